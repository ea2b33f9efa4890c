#include "private_network.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#ifndef NODE_SERVER_PATH
#error "NODE_SERVER_PATH must name tests/support/node_server.py"
#endif

namespace orvo::test {

namespace {

bool entered = false;
// Certificates and the files bound over the system's; lives as long as the
// process.
TempDir* files = nullptr;

std::string failure(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

bool bringLoopbackUp() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  ::close(sock);
  return up;
}

std::string openssl(const std::vector<std::string>& args) {
  const ProgramResult result = runProgram(
      "/usr/bin/openssl", args, {"PATH=/usr/bin:/bin"}, files->path());
  return result.exitStatus == 0 ? "" : "openssl failed: " + result.err;
}

std::string makeCertificates(const std::string& host) {
  writeFile(*files / "server.ext", "subjectAltName=DNS:" + host +
                                       "\n"
                                       "basicConstraints=CA:FALSE\n"
                                       "extendedKeyUsage=serverAuth\n");
  const std::vector<std::string> ecKey = {
      "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ecKey.begin(), ecKey.end());
  ca.insert(ca.end(),
            {"-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj",
             "/CN=orvo test CA", "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> request = {"req"};
  request.insert(request.end(), ecKey.begin(), ecKey.end());
  request.insert(request.end(), {"-keyout", "server.key", "-out", "server.csr",
                                 "-subj", "/CN=" + host});
  const std::vector<std::string> sign = {
      "x509",       "-req",   "-in",    "server.csr",      "-CA",
      "ca.crt",     "-CAkey", "ca.key", "-CAcreateserial", "-out",
      "server.crt", "-days",  "2",      "-extfile",        "server.ext"};
  for (const auto& args : {ca, request, sign}) {
    if (std::string error = openssl(args); !error.empty()) {
      return error;
    }
  }
  return "";
}

std::string bindOver(const std::string& source, const std::string& target) {
  if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return failure("bind " + source + " over " + target);
  }
  return "";
}

}  // namespace

std::string enterPrivateNetwork(const std::string& publicHost) {
  if (::geteuid() != 0) {
    return "needs root for network and mount namespaces";
  }
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return failure("unshare");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return failure("making mounts private");
  }
  if (!bringLoopbackUp()) {
    return failure("bringing up lo");
  }
  files = new TempDir();  // NOLINT: lives until the process ends
  if (std::string error = makeCertificates(publicHost); !error.empty()) {
    return error;
  }
  writeFile(*files / "hosts", "127.0.0.1 localhost\n127.0.0.1 " + publicHost +
                                  "\n::1 localhost\n");
  for (const auto& [source, target] :
       {std::pair{*files / "hosts", std::string("/etc/hosts")},
        std::pair{*files / "ca.crt",
                  std::string("/etc/ssl/certs/ca-certificates.crt")}}) {
    if (std::string error = bindOver(source, target); !error.empty()) {
      return error;
    }
  }
  entered = true;
  return "";
}

bool havePrivateNetwork() { return entered; }

Endpoint::Endpoint(const EndpointOptions& options) {
  std::vector<std::string> args = {
      "/usr/bin/python3", NODE_SERVER_PATH,
      "--port",           std::to_string(options.port),
      "--status",         std::to_string(options.status),
      "--body",           options.body,
      "--name",           options.name};
  if (!options.log.empty()) {
    args.insert(args.end(), {"--log", options.log});
  }
  if (options.tls) {
    args.insert(args.end(), {"--cert", *files / "server.crt", "--key",
                             *files / "server.key"});
  }
  std::vector<char*> argv;
  for (std::string& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    throw std::runtime_error(failure("pipe"));
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(ready[1], STDOUT_FILENO);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  // Wait (bounded) for the server to say it listens.
  std::string said;
  pollfd watch{ready[0], POLLIN, 0};
  while (said.find("ready\n") == std::string::npos &&
         ::poll(&watch, 1, 10000) > 0) {
    char buffer[64];
    const ssize_t got = ::read(ready[0], buffer, sizeof buffer);
    if (got <= 0) {
      break;
    }
    said.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ready[0]);
  if (said.find("ready\n") == std::string::npos) {
    throw std::runtime_error("endpoint on port " +
                             std::to_string(options.port) + " did not start");
  }
}

Endpoint::~Endpoint() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace orvo::test
