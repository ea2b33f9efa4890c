// Stand-in for the node program, for the tests against a real Docker engine:
// the recipe downloads it from the stand-in public host and the container
// runs it with the node's options.
//
//   stand-in-node --p2p-port P --rpc-port R --peers A,B --data-dir D
//                 [--validator-address V]
//
// Any other option, a missing one or a missing value ends it with status 2,
// so a wrong launch argument shows as a container that does not answer. It
// accepts connections on the peer port (and closes them), answers every
// POST on the RPC port with the eth_blockNumber reply for its height, and
// keeps its state under the data directory:
//   D/height     the height, in decimal; grows by one every second and is
//                read back on start, so it survives a new container
//   D/arguments  the arguments it was given, each followed by a NUL byte
//
// Built static: the base image holds nothing it could link against.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Options {
  int p2pPort = 0;
  int rpcPort = 0;
  std::string dataDir;
};

std::optional<int> portNumber(const std::string& text) {
  if (text.empty() || text.size() > 5 ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int port = std::stoi(text);
  return port > 0 && port < 65536 ? std::optional<int>(port) : std::nullopt;
}

std::optional<Options> parseOptions(const std::vector<std::string>& args) {
  std::map<std::string, std::string> given;
  for (std::size_t i = 0; i < args.size(); i += 2) {
    const bool known = args[i] == "--p2p-port" || args[i] == "--rpc-port" ||
                       args[i] == "--peers" || args[i] == "--data-dir" ||
                       args[i] == "--validator-address";
    if (!known || i + 1 >= args.size() || given.contains(args[i])) {
      (void)std::fprintf(stderr, "stand-in-node: bad option %s\n",
                         args[i].c_str());
      return std::nullopt;
    }
    given[args[i]] = args[i + 1];
  }
  Options options;
  const std::optional<int> p2p = portNumber(given["--p2p-port"]);
  const std::optional<int> rpc = portNumber(given["--rpc-port"]);
  options.dataDir = given["--data-dir"];
  if (!p2p || !rpc || given["--peers"].empty() || options.dataDir.empty()) {
    (void)std::fprintf(stderr, "stand-in-node: missing option\n");
    return std::nullopt;
  }
  options.p2pPort = *p2p;
  options.rpcPort = *rpc;
  return options;
}

// A listening TCP socket on every address of the container, or -1.
int listenOn(int port) {
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    return -1;
  }
  const int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(sock, 16) != 0) {
    ::close(sock);
    return -1;
  }
  return sock;
}

std::uint64_t storedHeight(const std::string& path) {
  std::ifstream file(path);
  std::uint64_t height = 0;
  file >> height;
  return height;
}

void storeHeight(const std::string& path, std::uint64_t height) {
  const std::string part = path + ".part";
  std::ofstream(part) << height << "\n";
  (void)std::rename(part.c_str(), path.c_str());
}

std::string hex(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

// Reads one HTTP request (headers and a Content-Length body, bounded) and
// answers it. Good enough for the program's one POST per connection.
void answer(
    int client,
    std::uint64_t height) {  // NOLINT(bugprone-easily-swappable-parameters)
  std::string request;
  std::array<char, 4096> buffer{};
  pollfd watch{client, POLLIN, 0};
  std::size_t wanted = std::string::npos;
  while (request.size() < wanted && ::poll(&watch, 1, 2000) > 0) {
    const ssize_t got = ::read(client, buffer.data(), buffer.size());
    if (got <= 0) {
      break;
    }
    request.append(buffer.data(), static_cast<std::size_t>(got));
    const std::size_t end = request.find("\r\n\r\n");
    if (end != std::string::npos && wanted == std::string::npos) {
      std::size_t length = 0;
      const std::size_t header = request.find("Content-Length:");
      if (header != std::string::npos && header < end) {
        length = std::stoul(request.substr(header + 15));
      }
      wanted = end + 4 + length;
    }
  }
  const bool isPost = request.starts_with("POST ");
  const std::string body =
      isPost ? R"({"jsonrpc":"2.0","id":1,"result":")" + hex(height) + "\"}"
             : "";
  const std::string reply =
      std::string(isPost ? "HTTP/1.1 200 OK" : "HTTP/1.1 405 Not Allowed") +
      "\r\nContent-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::size_t sent = 0;
  while (sent < reply.size()) {
    const ssize_t put =
        ::write(client, reply.data() + sent, reply.size() - sent);
    if (put < 0 && errno == EINTR) {
      continue;
    }
    if (put <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(put);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the container's first process it would ignore SIGTERM by default,
  // and `docker stop` would wait out its grace period.
  (void)std::signal(SIGTERM, [](int) { ::_exit(0); });
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::optional<Options> options = parseOptions(args);
  if (!options) {
    return 2;
  }
  {
    std::ofstream record(options->dataDir + "/arguments", std::ios::binary);
    for (const std::string& arg : args) {
      record << arg << '\0';
    }
  }
  const std::string heightFile = options->dataDir + "/height";
  std::uint64_t height = storedHeight(heightFile);
  storeHeight(heightFile, height);

  const int peers = listenOn(options->p2pPort);
  const int rpc = listenOn(options->rpcPort);
  if (peers < 0 || rpc < 0) {
    std::perror("stand-in-node: listen");
    return 1;
  }
  std::printf("stand-in node: peers %d, rpc %d, height %llu\n",
              options->p2pPort, options->rpcPort,
              static_cast<unsigned long long>(height));
  (void)std::fflush(stdout);

  std::time_t lastTick = std::time(nullptr);
  std::array<pollfd, 2> watch = {pollfd{peers, POLLIN, 0},
                                 pollfd{rpc, POLLIN, 0}};
  while (true) {
    ::poll(watch.data(), watch.size(), 250);
    const std::time_t now = std::time(nullptr);
    if (now > lastTick) {
      height += static_cast<std::uint64_t>(now - lastTick);
      lastTick = now;
      storeHeight(heightFile, height);
    }
    for (const pollfd& ready : watch) {
      if ((ready.revents & POLLIN) == 0) {
        continue;
      }
      const int client = ::accept4(ready.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        continue;
      }
      if (ready.fd == rpc) {
        answer(client, height);
      }
      ::close(client);
    }
  }
}
