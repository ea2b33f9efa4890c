// Placeholder until the RPC client lands.
#include "node_rpc.hpp"

#include "settings.hpp"

namespace orvo {
std::string localRpcUrl() { return "http://127.0.0.1:8000/"; }
std::string liveRpcUrl() { return "https://" + std::string(publicHost) + "/"; }
Expected<std::string> blockHeight(const std::string& url) {
  return Error{"Post \"" + url + "\": not built yet"};
}
ReadinessClient::ReadinessClient() = default;
bool readinessProbe(ReadinessClient& /*client*/, const std::string& /*url*/) {
  return false;
}
}  // namespace orvo
