#pragma once

// A network of the tests' own for the black-box tests: the test process
// moves into new network and mount namespaces (so 127.0.0.1:8000 is ours
// and the machine's files stay untouched), names the public host on
// loopback through a bound /etc/hosts, trusts a CA it makes through a bound
// CA bundle, and serves JSON-RPC endpoints there. The program under test
// inherits all of it.

#include <sys/types.h>

#include <string>

#include "test_support.hpp"

namespace orvo::test {

// Enters the namespaces and sets them up for `publicHost`. Call once, from
// main, before any thread starts. Returns an empty text on success, else
// why it could not be done (not root, no namespaces).
std::string enterPrivateNetwork(const std::string& publicHost);

// Whether enterPrivateNetwork succeeded.
bool havePrivateNetwork();

struct EndpointOptions {
  int port = 8000;
  int status = 200;
  std::string body;
  bool tls = false;  // HTTPS with the certificate for the public host
  std::string log;   // file that gets "rpc [name]" per request
  std::string name = "node";
};

// A JSON-RPC endpoint on 127.0.0.1, running until scope end.
class Endpoint {
 public:
  explicit Endpoint(const EndpointOptions& options);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  Endpoint(Endpoint&&) = delete;
  Endpoint& operator=(Endpoint&&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace orvo::test
