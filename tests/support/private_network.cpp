#include "private_network.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace orvo::test {

namespace {

bool entered = false;
// Certificates and the files bound over the system's; they live as long as
// the process and are removed at its normal end.
std::optional<TempDir> files;
std::optional<TestCertificates> certificates;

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
  files.emplace();
  try {
    certificates = makeTestCertificates(files->path(), publicHost);
  } catch (const std::exception& error) {
    return error.what();
  }
  writeFile(*files / "hosts", "127.0.0.1 localhost\n127.0.0.1 " + publicHost +
                                  "\n::1 localhost\n");
  if (std::string error = bindOver(*files / "hosts", "/etc/hosts");
      !error.empty()) {
    return error;
  }
  // The script's mount is made in this process's mount namespace, which
  // its child shares.
  const ProgramResult trusted =
      runProgram(TRUST_CA_SCRIPT, {certificates->caFile, *files / "certs"},
                 {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}, files->path());
  if (trusted.exitStatus != 0) {
    return "trusting the test CA failed: " + trusted.err;
  }
  entered = true;
  return "";
}

bool havePrivateNetwork() { return entered; }

const TestCertificates& privateNetworkCertificates() { return *certificates; }

ScopedTmpfs::ScopedTmpfs(std::string path, std::uint64_t bytes)
    : path_(std::move(path)) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              options.c_str()) != 0) {
    throw std::runtime_error(failure("mount tmpfs on " + path_));
  }
}

ScopedTmpfs::~ScopedTmpfs() { ::umount2(path_.c_str(), MNT_DETACH); }

}  // namespace orvo::test
