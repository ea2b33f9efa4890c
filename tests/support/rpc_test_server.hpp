#pragma once

// Real JSON-RPC stand-ins for the node RPC tests and benchmark: a loopback
// HTTP(S) server run as a child process (rpc_server.py), a port nobody
// listens on, and a test CA with server certificates made by openssl.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace orvo::test {

struct RpcServerOptions {
  // "reply", "silent" (accept, never answer), "trickle" (a reply, then
  // endless bytes), "udp" (a datagram sink standing in for a resolver), or
  // one that never stops sending: "flood" (status 200, the body, then
  // floodBytes of filler and the tail), "headers" (header lines without
  // end), "long-header" (one header line without end), "garbage" (bytes that
  // are not HTTP).
  std::string mode = "reply";
  int status = 200;
  std::string body;
  // "reply": bodies for the requests in turn, the last one again and again
  // (body unused); a node whose height moves on, say.
  std::vector<std::string> bodies;
  int chunk = 0;  // write the body this many bytes at a time (0: at once)
  long long floodBytes = 0;  // "flood": bytes of filler, 0 without end
  char filler = '0';
  std::string tail;     // "flood": sent after the filler
  bool record = false;  // keep the raw request bytes (recordedRequest)
  int port = 0;         // 0: a free port
  // When set, every request adds "rpc [name]" to this file.
  std::string log;
  std::string name = "node";
  // Serve TLS with this certificate and key when set.
  std::string certFile;
  std::string keyFile;
};

// A server on 127.0.0.1 (at a free port unless one is given), stopped at scope
// end. Throws when it does not come up.
class RpcTestServer {
 public:
  explicit RpcTestServer(const RpcServerOptions& options = {});
  ~RpcTestServer();
  RpcTestServer(const RpcTestServer&) = delete;
  RpcTestServer& operator=(const RpcTestServer&) = delete;
  RpcTestServer(RpcTestServer&&) = delete;
  RpcTestServer& operator=(RpcTestServer&&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/", or https when serving TLS.
  std::string url() const;
  // The raw bytes of the last request, once one was recorded.
  std::optional<std::string> recordedRequest() const;

 private:
  TempDir dir_;
  bool tls_ = false;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The command line that starts rpc_server.py, for scripts run elsewhere (in
// a namespace): the interpreter and the script, each single-quoted.
std::string rpcServerCommand();

// A loopback TCP port that nothing listens on (bound, then released).
int unusedPort();

// A test CA and certificates for 127.0.0.1 / localhost (and `hostName`, when
// given): one issued by the CA, one self-signed. Files under `dir`.
struct TestCertificates {
  std::string caFile;
  std::string serverCert;
  std::string serverKey;
  std::string selfSignedCert;
  std::string selfSignedKey;
};
TestCertificates makeTestCertificates(const std::string& dir,
                                      const std::string& hostName = "");

}  // namespace orvo::test
