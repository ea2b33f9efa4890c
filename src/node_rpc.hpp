#pragma once
// Placeholder until the RPC client lands.
#include <memory>
#include <string>

#include "expected.hpp"

namespace orvo {
std::string localRpcUrl();
std::string liveRpcUrl();
Expected<std::string> blockHeight(const std::string& url);
class ReadinessClient {
 public:
  ReadinessClient();
};
bool readinessProbe(ReadinessClient& client, const std::string& url);
}  // namespace orvo
