#pragma once

// A network of the tests' own for the black-box tests: the test process
// moves into new network and mount namespaces (so 127.0.0.1:8000 is ours
// and the machine's files stay untouched), names the public host on
// loopback through a bound /etc/hosts, trusts a CA it makes the way the
// system trusts its own (support/trust-ca), so that JSON-RPC endpoints there
// (RpcTestServer) stand in for the local node and the public host. The program
// under test inherits all of it.

#include <cstdint>
#include <string>

#include "rpc_test_server.hpp"

namespace orvo::test {

// Enters the namespaces and sets them up for `publicHost`. Call once, from
// main, before any thread starts. Returns an empty text on success, else
// why it could not be done (not root, no namespaces).
std::string enterPrivateNetwork(const std::string& publicHost);

// Whether enterPrivateNetwork succeeded.
bool havePrivateNetwork();

// The certificate and key of the public host, issued by the trusted CA.
// Only valid after enterPrivateNetwork succeeded.
const TestCertificates& privateNetworkCertificates();

// A tmpfs of `bytes` (whole pages) mounted over the directory `path` in the
// private mount namespace, unmounted at scope end: a disk of a size the
// test chooses, whose free space nothing else changes. Only valid after
// enterPrivateNetwork succeeded; throws when the mount fails.
class ScopedTmpfs {
 public:
  ScopedTmpfs(std::string path, std::uint64_t bytes);
  ~ScopedTmpfs();
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
  ScopedTmpfs(ScopedTmpfs&&) = delete;
  ScopedTmpfs& operator=(ScopedTmpfs&&) = delete;

 private:
  std::string path_;
};

}  // namespace orvo::test
