// Asks an endpoint through the node RPC client and prints the outcome, for
// tests that must run the client inside namespaces of their own.
// Usage: rpc_probe height URL   prints "height:<text>" or "error:<text>"
//        rpc_probe ready URL    prints "ready:true" or "ready:false"

#include <iostream>
#include <string>

#include "node_rpc.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: rpc_probe height|ready URL\n";
    return 2;
  }
  const std::string what = argv[1];
  const std::string url = argv[2];
  if (what == "ready") {
    orvo::ReadinessClient client;
    std::cout << "ready:"
              << (orvo::readinessProbe(client, url) ? "true" : "false") << "\n";
    return 0;
  }
  const orvo::Expected<std::string> height = orvo::blockHeight(url);
  std::cout << (height ? "height:" + height.value()
                       : "error:" + height.error().text)
            << "\n";
  return 0;
}
