#include "rpc_test_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#if !defined(RPC_SERVER_SCRIPT) || !defined(PYTHON3_PATH) || \
    !defined(OPENSSL_PATH)
#error "RPC_SERVER_SCRIPT, PYTHON3_PATH and OPENSSL_PATH must be defined"
#endif

namespace orvo::test {

namespace {

// Reads the first line the server prints: its port. Empty when it exited.
std::string readLine(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0 || c == '\n') {
      return line;
    }
    line += c;
  }
}

void runOpenssl(const std::vector<std::string>& args, const std::string& dir) {
  const ProgramResult result = runProgram(OPENSSL_PATH, args, {}, dir);
  if (result.exitStatus != 0) {
    throw std::runtime_error("openssl failed: " + result.err);
  }
}

}  // namespace

RpcTestServer::RpcTestServer(const RpcServerOptions& options)
    : tls_(!options.certFile.empty()) {
  std::vector<std::string> args{PYTHON3_PATH, RPC_SERVER_SCRIPT,
                                "--mode",     options.mode,
                                "--status",   std::to_string(options.status)};
  if (!options.body.empty()) {
    writeFile(dir_ / "body", options.body);
    args.insert(args.end(), {"--body-file", dir_ / "body"});
  }
  if (!options.bodies.empty()) {
    std::string lines;
    for (const std::string& body : options.bodies) {
      lines += body + "\n";
    }
    writeFile(dir_ / "bodies", lines);
    args.insert(args.end(), {"--bodies-file", dir_ / "bodies"});
  }
  if (options.chunk > 0) {
    args.insert(args.end(), {"--chunk", std::to_string(options.chunk)});
  }
  if (options.mode == "flood") {
    args.insert(
        args.end(),
        {"--flood-bytes", std::to_string(options.floodBytes), "--filler",
         std::string(1, options.filler), "--tail", options.tail});
  }
  if (options.record) {
    args.insert(args.end(), {"--record", dir_ / "request"});
  }
  if (options.port != 0) {
    args.insert(args.end(), {"--port", std::to_string(options.port)});
  }
  if (!options.log.empty()) {
    args.insert(args.end(), {"--log", options.log, "--name", options.name});
  }
  if (tls_) {
    args.insert(args.end(),
                {"--cert", options.certFile, "--key", options.keyFile});
  }
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  ChildSetup child;
  child.path = args.front();
  child.args.assign(args.begin() + 1, args.end());
  child.out = pipeFds[1];
  try {
    pid_ = startChild(child);
  } catch (...) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    throw;
  }
  ::close(pipeFds[1]);
  const std::string line = readLine(pipeFds[0]);
  ::close(pipeFds[0]);
  port_ = line.empty() ? 0 : std::stoi(line);
  if (port_ == 0) {
    throw std::runtime_error("the test server did not come up");
  }
}

RpcTestServer::~RpcTestServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitForChild(pid_);
  }
}

std::string RpcTestServer::url() const {
  return std::string(tls_ ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(port_) + "/";
}

std::optional<std::string> RpcTestServer::recordedRequest() const {
  return readFile(dir_ / "request");
}

std::string rpcServerCommand() {
  return std::string("'") + PYTHON3_PATH + "' '" + RPC_SERVER_SCRIPT + "'";
}

int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot find a free port");
  }
  // Bound but never listening, then closed: connecting is refused.
  const int port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

TestCertificates makeTestCertificates(const std::string& dir,
                                      const std::string& hostName) {
  writeFile(dir + "/openssl.cnf",
            "[req]\n"
            "distinguished_name = dn\n"
            "prompt = no\n"
            "[dn]\n"
            "CN = orvo test CA\n"
            "[ca_ext]\n"
            "basicConstraints = critical,CA:TRUE\n"
            "keyUsage = critical,keyCertSign,cRLSign\n"
            "subjectKeyIdentifier = hash\n"
            "[server_ext]\n"
            "basicConstraints = CA:FALSE\n"
            "keyUsage = critical,digitalSignature\n"
            "extendedKeyUsage = serverAuth\n"
            "subjectAltName = IP:127.0.0.1,DNS:localhost" +
                (hostName.empty() ? "" : ",DNS:" + hostName) +
                "\n"
                "subjectKeyIdentifier = hash\n");
  const std::vector<std::string> newKey{
      "-newkey",    "ec",    "-pkeyopt", "ec_paramgen_curve:prime256v1",
      "-nodes",     "-days", "2",        "-config",
      "openssl.cnf"};
  auto with = [&newKey](std::vector<std::string> args) {
    args.insert(args.end(), newKey.begin(), newKey.end());
    return args;
  };
  runOpenssl(with({"req", "-x509", "-extensions", "ca_ext", "-keyout", "ca.key",
                   "-out", "ca.pem"}),
             dir);
  runOpenssl(with({"req", "-new", "-subj", "/CN=127.0.0.1", "-keyout",
                   "server.key", "-out", "server.csr"}),
             dir);
  runOpenssl({"x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey",
              "ca.key", "-CAcreateserial", "-days", "2", "-extfile",
              "openssl.cnf", "-extensions", "server_ext", "-out", "server.pem"},
             dir);
  runOpenssl(with({"req", "-x509", "-subj", "/CN=127.0.0.1", "-extensions",
                   "server_ext", "-keyout", "self.key", "-out", "self.pem"}),
             dir);
  return TestCertificates{dir + "/ca.pem", dir + "/server.pem",
                          dir + "/server.key", dir + "/self.pem",
                          dir + "/self.key"};
}

}  // namespace orvo::test
