#include "node_rpc.hpp"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "deadline.hpp"
#include "reply_bodies.hpp"
#include "rpc_test_server.hpp"
#include "settings.hpp"
#include "test_support.hpp"

#ifndef RPC_PROBE_PATH
#error "RPC_PROBE_PATH must name the rpc_probe helper"
#endif
#ifndef TRUST_CA_SCRIPT
#error "TRUST_CA_SCRIPT must name support/trust-ca"
#endif

namespace orvo {
namespace {

using test::DecodeCase;
using test::decodeCases;
using test::outcome;
using test::RpcServerOptions;
using test::RpcTestServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view requestBody =
    R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})";

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

RpcServerOptions replying(std::string body, int status = 200) {
  RpcServerOptions options;
  options.body = std::move(body);
  options.status = status;
  return options;
}

// Proxy variables of the machine running the tests must not leak in.
class NodeRpcTest : public ::testing::Test {
 protected:
  NodeRpcTest() {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
          "no_proxy", "NO_PROXY"}) {
      cleared_.push_back(std::make_unique<test::ScopedEnv>(name, std::nullopt));
    }
  }

 private:
  std::vector<std::unique_ptr<test::ScopedEnv>> cleared_;
};

TEST_F(NodeRpcTest, EndpointsAreTheLocalNodeAndThePublicHost) {
  EXPECT_EQ(localRpcUrl(), "http://127.0.0.1:8000/");
  EXPECT_EQ(liveRpcUrl(), "https://" + std::string(publicHost) + "/");
}

TEST_F(NodeRpcTest, BothCallsSendExactlyTheHeightRequest) {
  RpcServerOptions options = replying(R"({"result":"0x1"})");
  options.record = true;
  const RpcTestServer server(options);
  const std::string expected =
      "POST / HTTP/1.1\r\n"
      "Host: 127.0.0.1:" +
      std::to_string(server.port()) +
      "\r\n"
      "Accept: */*\r\n"
      "Content-Type: application/json\r\n"
      "Content-Length: 63\r\n"
      "\r\n" +
      std::string(requestBody);

  EXPECT_EQ(outcome(blockHeight(server.url())), "height 0x1");
  EXPECT_EQ(server.recordedRequest(), expected);

  ReadinessClient client;
  EXPECT_TRUE(readinessProbe(client, server.url()));
  EXPECT_EQ(server.recordedRequest(), expected);
}

class DecodeTest : public NodeRpcTest,
                   public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(DecodeTest, GivesTheHeightOrTheDecodingError) {
  const RpcTestServer server(replying(GetParam().body));
  EXPECT_EQ(outcome(blockHeight(server.url())), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Bodies, DecodeTest, ::testing::ValuesIn(decodeCases()),
                         [](const auto& testInfo) {
                           return testInfo.param.name;
                         });

// Strings, keys and escapes split across reads must come out whole.
TEST_F(NodeRpcTest, DecodesABodyArrivingByteByByte) {
  RpcServerOptions options =
      replying(R"( {"id":1,"r\u0065sult":"0x\u0031\ud83d\ude00", "x":[1.25]})");
  options.chunk = 1;
  const RpcTestServer server(options);
  EXPECT_EQ(outcome(blockHeight(server.url())), "height 0x1\xF0\x9F\x98\x80");
}

struct StatusCase {
  int status;
  std::string body;
  std::string height;
  bool ready;
};

TEST_F(NodeRpcTest, HeightIgnoresTheStatusWhileReadinessNeeds200) {
  const std::vector<StatusCase> cases = {
      {200, R"({"result":"0x10"})", "height 0x10", true},
      {500, R"({"result":"0x10"})", "height 0x10", false},
      {200, "", "error EOF", true},
      {404, "", "error EOF", false},
      {503, R"({"error":{"code":-1,"message":"starting"}})",
       "error no result in response", false},
  };
  ReadinessClient client;
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const RpcTestServer server(replying(c.body, c.status));
    EXPECT_EQ(outcome(blockHeight(server.url())), c.height);
    EXPECT_EQ(readinessProbe(client, server.url()), c.ready);
  }
}

TEST_F(NodeRpcTest, NothingListeningFailsAtOnceWithTheConnectionError) {
  const std::string url =
      "http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/";
  const auto start = std::chrono::steady_clock::now();
  const Expected<std::string> height = blockHeight(url);
  ReadinessClient client;
  EXPECT_FALSE(readinessProbe(client, url));
  // At once: no limit waited out.
  EXPECT_LT(secondsSince(start), test::secondsOf(test::limitMargin));
  ASSERT_FALSE(height);
  EXPECT_THAT(height.error().text, StartsWith("Post \"" + url + "\": "));
  EXPECT_THAT(height.error().text, HasSubstr("Couldn't connect to server"));
}

TEST_F(NodeRpcTest, TransportErrorWithoutLibcurlDetailStillSaysWhy) {
  const std::string url = "http://127.0.0.1:99999/";
  const Expected<std::string> height = blockHeight(url);
  ASSERT_FALSE(height);
  const std::string prefix = "Post \"" + url + "\": ";
  EXPECT_THAT(height.error().text, StartsWith(prefix));
  EXPECT_GT(height.error().text.size(), prefix.size());
}

TEST_F(NodeRpcTest, SilentServerEndsEachCallAtItsLimit) {
  RpcServerOptions options;
  options.mode = "silent";
  const RpcTestServer server(options);

  auto start = std::chrono::steady_clock::now();
  const Expected<std::string> height = blockHeight(server.url());
  const double heightSeconds = secondsSince(start);
  ASSERT_FALSE(height);
  EXPECT_THAT(height.error().text, StartsWith("Post \"" + server.url()));
  EXPECT_THAT(height.error().text,
              HasSubstr(test::timedOutAfter(heightQueryLimit)));
  EXPECT_LT(heightSeconds, test::secondsWithin(heightQueryLimit));

  ReadinessClient client;
  start = std::chrono::steady_clock::now();
  EXPECT_FALSE(readinessProbe(client, server.url()));
  const double readySeconds = secondsSince(start);
  // It waited its limit out, the shorter one.
  EXPECT_GT(readySeconds, test::secondsOf(readinessAttemptLimit) * 0.9);
  EXPECT_LT(readySeconds, test::secondsWithin(readinessAttemptLimit));
}

TEST_F(NodeRpcTest, ADeadlineShortensTheQueryAndStopsOneAfterIt) {
  RpcServerOptions options;
  options.mode = "silent";
  const RpcTestServer server(options);
  const std::chrono::milliseconds shorter = heightQueryLimit / 4;
  const auto start = std::chrono::steady_clock::now();
  const DeadlineScope deadline(start + shorter);
  const Expected<std::string> height = blockHeight(server.url());
  ASSERT_FALSE(height);
  // What is left of the deadline, a little less than `shorter`.
  EXPECT_THAT(height.error().text, HasSubstr("timed out after"));
  EXPECT_LT(secondsSince(start), test::secondsWithin(shorter));
  const Expected<std::string> late = blockHeight(server.url());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text,
            "Post \"" + server.url() +
                "\": not sent: the time limit of this run has passed");
}

// A valid reply followed by bytes that never stop: the height comes back as
// soon as the reply is complete, and readiness needs only the status.
TEST_F(NodeRpcTest, TricklingServerAnswersAtOnce) {
  RpcServerOptions options = replying(R"({"result":"0x2a"})");
  options.mode = "trickle";
  const RpcTestServer server(options);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(blockHeight(server.url())), "height 0x2a");
  ReadinessClient client;
  EXPECT_TRUE(readinessProbe(client, server.url()));
  // Neither waited for the stream to end, nor for a limit.
  EXPECT_LT(secondsSince(start), test::secondsOf(readinessAttemptLimit) * 0.9);
}

// The peak resident size of this process in KiB; nullopt where /proc does
// not tell.
std::optional<long> peakMemoryKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::stol(line.substr(6));
    }
  }
  return std::nullopt;
}

// The same, after resetting the peak to the current size; nullopt where
// /proc cannot do that.
std::optional<long> resetPeakMemoryKiB() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  if (!clear) {
    return std::nullopt;
  }
  return peakMemoryKiB();
}

struct HostileCase {
  const char* name;
  RpcServerOptions server;
  bool https;  // talk TLS to it
  // The height error: a transport error saying `error`, or exactly `error`
  // (a decoding error).
  bool transport;
  std::string error;
  bool ready;  // what one readiness attempt says
};

void PrintTo(const HostileCase& hostileCase, std::ostream* out) {
  *out << hostileCase.name;
}

RpcServerOptions hostile(std::string mode, std::string body = "",
                         long long floodBytes = 0, std::string tail = "") {
  RpcServerOptions options;
  options.mode = std::move(mode);
  options.body = std::move(body);
  options.floodBytes = floodBytes;
  options.tail = std::move(tail);
  return options;
}

constexpr long long hundredMegabytes = 100LL << 20;

RpcServerOptions flooding(std::string body, char filler) {
  RpcServerOptions options = hostile("flood", std::move(body));
  options.filler = filler;
  return options;
}

// libcurl words a timeout "Operation" or "Connection timed out after N
// milliseconds" by phase. Its words for the endless header cases come from
// its caps: 300 KiB of header lines in all, 100 KiB for one line.
const std::vector<HostileCase> hostileCases = {
    {"endless_result_string", hostile("flood", R"({"result":")"), false, true,
     "timed out after", true},
    {"hundred_megabyte_result",
     hostile("flood", R"({"result":")", hundredMegabytes, R"("})"), false,
     false, "string too large", true},
    {"endless_unrelated_string", hostile("flood", R"({"pad":")"), false, true,
     "timed out after", true},
    {"endless_white_space", flooding("", ' '), false, true, "timed out after",
     true},
    {"endless_array", flooding(R"({"pad":)", '['), false, false, "too deep",
     true},
    {"endless_header_lines", hostile("headers"), false, true,
     "Too large response headers", false},
    {"endless_header_line", hostile("long-header"), false, true,
     "Out of memory", false},
    {"garbage_instead_of_http", hostile("garbage"), false, true,
     "Received HTTP/0.9 when not allowed", false},
    {"tls_handshake_never_answered", hostile("silent"), true, true,
     "timed out after", false},
};

class HostileServerTest : public NodeRpcTest,
                          public ::testing::WithParamInterface<HostileCase> {};

// Whatever a server sends, or fails to send, a height query ends with an
// error within its limit and a readiness attempt within its own, and
// neither keeps what the server pours in.
TEST_P(HostileServerTest, EndsInTimeWithAnErrorAndBoundedMemory) {
  const HostileCase& c = GetParam();
  const RpcTestServer server(c.server);
  const std::string url = std::string(c.https ? "https" : "http") +
                          "://127.0.0.1:" + std::to_string(server.port()) + "/";

  const std::optional<long> before = resetPeakMemoryKiB();
  auto start = std::chrono::steady_clock::now();
  const Expected<std::string> height = blockHeight(url);
  const double heightSeconds = secondsSince(start);
  const std::optional<long> after = peakMemoryKiB();
  ASSERT_FALSE(height) << "height of " << height.value().size() << " bytes";
  if (c.transport) {
    EXPECT_THAT(height.error().text, StartsWith("Post \"" + url + "\": "));
    EXPECT_THAT(height.error().text, HasSubstr(c.error));
  } else {
    EXPECT_EQ(height.error().text, c.error);
  }
  EXPECT_LT(heightSeconds, test::secondsWithin(heightQueryLimit));
  if (before && after) {
    EXPECT_LT(*after - *before, 32L << 10) << "KiB more at the peak";
  }

  ReadinessClient client;
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(readinessProbe(client, url), c.ready);
  EXPECT_LT(secondsSince(start), test::secondsWithin(readinessAttemptLimit));
}

INSTANTIATE_TEST_SUITE_P(Servers, HostileServerTest,
                         ::testing::ValuesIn(hostileCases),
                         [](const auto& testInfo) {
                           return testInfo.param.name;
                         });

TEST_F(NodeRpcTest, OneReadinessClientServesManyAttempts) {
  ReadinessClient client;
  const std::string deadUrl =
      "http://127.0.0.1:" + std::to_string(test::unusedPort()) + "/";
  EXPECT_FALSE(readinessProbe(client, deadUrl));
  const RpcTestServer up(replying(R"({"result":"0x1"})"));
  EXPECT_TRUE(readinessProbe(client, up.url()));
  EXPECT_FALSE(readinessProbe(client, deadUrl));
  const RpcTestServer failing(replying("", 500));
  EXPECT_FALSE(readinessProbe(client, failing.url()));
  EXPECT_TRUE(readinessProbe(client, up.url()));
}

class TlsTest : public NodeRpcTest {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    certificates_ = test::makeTestCertificates(dir_->path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static RpcServerOptions serving(const std::string& cert,
                                  const std::string& key) {
    RpcServerOptions options = replying(R"({"result":"0x3"})");
    options.certFile = cert;
    options.keyFile = key;
    return options;
  }

  // Script lines of a namespace that serve the reply in `bodyFile` over
  // HTTPS: on 443 with a certificate of the test CA, on 8443 with a
  // self-signed one that no CA vouches for.
  static std::string servingTrustedAndSelfSigned(const std::string& bodyFile) {
    const std::string body = "' --body-file '" + bodyFile + "'\n";
    return "serve --port 443 --cert '" + certificates_.serverCert +
           "' --key '" + certificates_.serverKey + body +
           "serve --port 8443 --cert '" + certificates_.selfSignedCert +
           "' --key '" + certificates_.selfSignedKey + body;
  }

  static std::vector<std::string> outputLines(const std::string& out) {
    std::istringstream stream(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  static test::TempDir* dir_;
  static test::TestCertificates certificates_;
};

test::TempDir* TlsTest::dir_ = nullptr;
test::TestCertificates TlsTest::certificates_;

TEST_F(TlsTest, CertificateFromATrustedCaWorks) {
  const RpcTestServer server(
      serving(certificates_.serverCert, certificates_.serverKey));
  EXPECT_EQ(
      outcome(blockHeightWithCaBundle(server.url(), certificates_.caFile)),
      "height 0x3");
}

TEST_F(TlsTest, UntrustedOrSelfSignedCertificateIsATransportError) {
  const RpcTestServer issued(
      serving(certificates_.serverCert, certificates_.serverKey));
  const RpcTestServer selfSigned(
      serving(certificates_.selfSignedCert, certificates_.selfSignedKey));
  const std::vector<Expected<std::string>> outcomes = {
      // The system's trust store does not know the test CA.
      blockHeight(issued.url()),
      blockHeight(selfSigned.url()),
      blockHeightWithCaBundle(selfSigned.url(), certificates_.caFile),
  };
  const std::vector<std::string> urls = {issued.url(), selfSigned.url(),
                                         selfSigned.url()};
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_FALSE(outcomes[i]);
    EXPECT_THAT(outcomes[i].error().text, StartsWith("Post \"" + urls[i]));
    EXPECT_THAT(outcomes[i].error().text, HasSubstr("certificate"));
  }
}

// A proxy variable pointing nowhere must not make a running local node look
// down.
class LoopbackProxyTest : public NodeRpcTest,
                          public ::testing::WithParamInterface<const char*> {};

TEST_P(LoopbackProxyTest, LoopbackRequestsGoDirect) {
  const test::ScopedEnv proxy(
      GetParam(), "http://127.0.0.1:" + std::to_string(test::unusedPort()));
  const RpcTestServer server(replying(R"({"result":"0x8"})"));
  EXPECT_EQ(outcome(blockHeight(server.url())), "height 0x8");
  ReadinessClient client;
  EXPECT_TRUE(readinessProbe(client, server.url()));
}

INSTANTIATE_TEST_SUITE_P(ProxyVariables, LoopbackProxyTest,
                         ::testing::Values("http_proxy", "all_proxy",
                                           "ALL_PROXY"),
                         [](const auto& testInfo) {
                           return std::string(testInfo.param);
                         });

// Runs `script` with sh in network, mount and PID namespaces of its own,
// loopback up; whatever it starts ends with it. nullopt when this machine
// cannot make the namespaces. The script sees $PROBE (rpc_probe), $SERVER
// (the rpc_server.py command line), $TRUST_CA (support/trust-ca), $WORK (a
// scratch directory) and a shell function `serve ARGS...` that starts a
// server and waits until it listens.
std::optional<test::ProgramResult> runInNamespaces(const std::string& script) {
  const test::TempDir work;
  const std::vector<std::string> env = {
      "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
      std::string("PROBE=") + RPC_PROBE_PATH,
      std::string("TRUST_CA=") + TRUST_CA_SCRIPT,
      "SERVER=" + test::rpcServerCommand(), "WORK=" + work.path()};
  const std::string preamble =
      "set -eu\n"
      "ip link set lo up\n"
      "servers=0\n"
      "serve() {\n"
      "  servers=$((servers + 1))\n"
      "  ready=\"$WORK/ready.$servers\"\n"
      "  eval \"$SERVER \\\"\\$@\\\"\" > \"$ready\" &\n"
      "  tries=0\n"
      "  while [ ! -s \"$ready\" ] && [ $tries -lt 200 ]; do\n"
      "    sleep 0.05; tries=$((tries + 1))\n"
      "  done\n"
      "}\n";
  for (const std::vector<std::string>& prefix :
       // A /proc of the new PID namespace: LeakSanitizer reads the probe's
       // threads there and fails on the outer one's.
       {std::vector<std::string>{"-n", "-m", "-p", "-f", "--mount-proc"},
        std::vector<std::string>{"-r", "-n", "-m", "-p", "-f",
                                 "--mount-proc"}}) {
    std::vector<std::string> check = prefix;
    check.insert(check.end(), {"sh", "-c", "ip link set lo up"});
    if (test::runProgram("/usr/bin/unshare", check, env, work.path())
            .exitStatus != 0) {
      continue;
    }
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {"sh", "-c", preamble + script});
    return test::runProgram("/usr/bin/unshare", args, env, work.path());
  }
  return std::nullopt;
}

#define RUN_IN_NAMESPACES_OR_SKIP(result, script)                            \
  const std::optional<test::ProgramResult> result = runInNamespaces(script); \
  if (!(result)) {                                                           \
    GTEST_SKIP() << "needs network and mount namespaces (unshare -n -m), "   \
                    "not available here";                                    \
  }

TEST_F(NodeRpcTest, LocalNodeAnswersOnItsPortDespiteProxyVariables) {
  const test::TempDir dir;
  test::writeFile(dir / "body", R"({"result":"0x99"})");
  RUN_IN_NAMESPACES_OR_SKIP(
      result,
      "serve --port 8000 --body-file '" + (dir / "body") +
          "'\n"
          "export http_proxy=http://127.0.0.1:9 all_proxy=http://127.0.0.1:9\n"
          "\"$PROBE\" height '" +
          localRpcUrl() + "'\n\"$PROBE\" ready '" + localRpcUrl() + "'\n");
  EXPECT_EQ(result->out, "height:0x99\nready:true\n") << result->err;
}

TEST_F(NodeRpcTest, PublicEndpointKeepsTheProxyFromTheEnvironment) {
  const test::TempDir dir;
  test::writeFile(dir / "body", R"({"result":"0x1"})");
  RUN_IN_NAMESPACES_OR_SKIP(
      result,
      "serve --port 3128 --status 403 --record \"$WORK/request\"\n"
      "https_proxy=http://127.0.0.1:3128 \"$PROBE\" height '" +
          liveRpcUrl() +
          "' > /dev/null\n"
          "head -n 1 \"$WORK/request\"\n");
  EXPECT_EQ(result->out,
            "CONNECT " + std::string(publicHost) + ":443 HTTP/1.1\r\n")
      << result->err;
}

TEST_F(NodeRpcTest, ResolverThatNeverAnswersEndsWithinTheLimit) {
  const test::TempDir dir;
  test::writeFile(dir / "resolv.conf",
                  "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  test::writeFile(dir / "hosts", "127.0.0.1 localhost\n");
  const auto start = std::chrono::steady_clock::now();
  RUN_IN_NAMESPACES_OR_SKIP(result, "mount --bind '" + (dir / "resolv.conf") +
                                        "' /etc/resolv.conf\n"
                                        "mount --bind '" +
                                        (dir / "hosts") +
                                        "' /etc/hosts\n"
                                        "serve --mode udp --port 53\n"
                                        "\"$PROBE\" height '" +
                                        liveRpcUrl() + "'\n");
  // The namespaces' and the servers' start-up on top: a second margin.
  EXPECT_LT(secondsSince(start),
            test::secondsWithin(heightQueryLimit + test::limitMargin));
  EXPECT_THAT(result->out, StartsWith("error:Post \"" + liveRpcUrl() + "\": "))
      << result->err;
  EXPECT_THAT(result->out, HasSubstr(test::timedOutAfter(heightQueryLimit)));
}

// The system's trust store decides, inside namespaces where the test CA is
// trusted as the system trusts its own CAs (support/trust-ca): a certificate
// it issued is accepted; one for another name, and one from a CA nobody
// trusts, fail with libcurl's own words.
TEST_F(TlsTest, SystemTrustStoreDecidesHttps) {
  const test::TempDir dir;
  test::writeFile(dir / "body", R"({"result":"0x44"})");
  test::writeFile(dir / "hosts", "127.0.0.1 localhost\n127.0.0.1 other.test\n");
  RUN_IN_NAMESPACES_OR_SKIP(result,
                            "\"$TRUST_CA\" '" + certificates_.caFile +
                                "' \"$WORK/certs\"\n"
                                "mount --bind '" +
                                (dir / "hosts") + "' /etc/hosts\n" +
                                servingTrustedAndSelfSigned(dir / "body") +
                                "\"$PROBE\" height https://127.0.0.1/\n"
                                "\"$PROBE\" height https://other.test/\n"
                                "\"$PROBE\" height https://127.0.0.1:8443/\n");
  const std::vector<std::string> outcomes = outputLines(result->out);
  ASSERT_EQ(outcomes.size(), 3U) << result->out << result->err;
  EXPECT_EQ(outcomes[0], "height:0x44");
  EXPECT_EQ(outcomes[1],
            "error:Post \"https://other.test/\": SSL: no alternative "
            "certificate subject name matches target host name 'other.test'");
  EXPECT_THAT(outcomes[2], StartsWith("error:Post \"https://127.0.0.1:8443/\": "
                                      "SSL certificate problem: "));
}

// Where libcurl's TLS library is OpenSSL and its defaults name a hashed
// certificate directory, that directory serves alone: with the bundle gone
// from it, a certificate from a CA the directory knows still verifies.
// Reading the bundle as well would fail here ("error setting certificate
// file").
TEST_F(TlsTest, HashedDirectoryServesWithoutTheBundle) {
  const std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(),
                                                      curl_easy_cleanup);
  curl_tlssessioninfo* tls = nullptr;
  char* directory = nullptr;
  if (!handle ||
      curl_easy_getinfo(handle.get(), CURLINFO_TLS_SSL_PTR, &tls) != CURLE_OK ||
      tls == nullptr || tls->backend != CURLSSLBACKEND_OPENSSL ||
      curl_easy_getinfo(handle.get(), CURLINFO_CAPATH, &directory) !=
          CURLE_OK ||
      directory == nullptr || std::string(directory) != "/etc/ssl/certs") {
    GTEST_SKIP() << "libcurl here does not default to OpenSSL with "
                    "/etc/ssl/certs";
  }
  const test::TempDir dir;
  test::writeFile(dir / "body", R"({"result":"0x45"})");
  RUN_IN_NAMESPACES_OR_SKIP(
      result, "\"$TRUST_CA\" '" + certificates_.caFile +
                  "' \"$WORK/certs\"\n"
                  "rm \"$WORK/certs/ca-certificates.crt\"\n"
                  "serve --port 443 --cert '" +
                  certificates_.serverCert + "' --key '" +
                  certificates_.serverKey + "' --body-file '" + (dir / "body") +
                  "'\n\"$PROBE\" height https://127.0.0.1/\n");
  EXPECT_EQ(result->out, "height:0x45\n") << result->err;
}

// Where the hashed directory knows less than the bundle (a CA appended to
// the bundle without a rehash), the system still trusts the CA, as plain
// libcurl does: a refusal by the directory alone is asked once more with
// libcurl's defaults. A CA that neither knows is still refused, in
// libcurl's words.
TEST_F(TlsTest, CaTrustedThroughTheBundleAloneIsTrusted) {
  const test::TempDir dir;
  test::writeFile(dir / "body", R"({"result":"0x46"})");
  RUN_IN_NAMESPACES_OR_SKIP(
      result, "\"$TRUST_CA\" --bundle-only '" + certificates_.caFile +
                  "' \"$WORK/certs\"\n" +
                  servingTrustedAndSelfSigned(dir / "body") +
                  "\"$PROBE\" height https://127.0.0.1/\n"
                  "\"$PROBE\" height https://127.0.0.1:8443/\n");
  const std::vector<std::string> outcomes = outputLines(result->out);
  ASSERT_EQ(outcomes.size(), 2U) << result->out << result->err;
  EXPECT_EQ(outcomes[0], "height:0x46");
  EXPECT_THAT(outcomes[1], StartsWith("error:Post \"https://127.0.0.1:8443/\": "
                                      "SSL certificate problem: "));
}

// The repeat with libcurl's defaults has only what is left of the one
// limit: a server slow to a refused handshake still ends the query within
// that limit, with the repeat's own error.
TEST_F(TlsTest, RepeatedVerificationKeepsToTheOneLimit) {
  const test::TempDir dir;
  test::writeFile(dir / "body", R"({"result":"0x47"})");
  RUN_IN_NAMESPACES_OR_SKIP(
      result, "serve --port 8443 --handshake-delay 3.5 --cert '" +
                  certificates_.selfSignedCert + "' --key '" +
                  certificates_.selfSignedKey + "' --body-file '" +
                  (dir / "body") +
                  "'\n"
                  "start=$(date +%s%N)\n"
                  "\"$PROBE\" height https://127.0.0.1:8443/\n"
                  "echo $((($(date +%s%N) - start) / 1000000))\n");
  std::istringstream lines(result->out);
  std::string outcome;
  std::string milliseconds;
  ASSERT_TRUE(std::getline(lines, outcome) && std::getline(lines, milliseconds))
      << result->out << result->err;
  EXPECT_THAT(outcome, StartsWith("error:Post \"https://127.0.0.1:8443/\": "));
  EXPECT_THAT(outcome, HasSubstr("timed out after"));
  EXPECT_LT(std::stod(milliseconds) / 1000,
            test::secondsWithin(heightQueryLimit));
}

}  // namespace
}  // namespace orvo
