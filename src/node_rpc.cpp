#include "node_rpc.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "deadline.hpp"
#include "reply_decoder.hpp"
#include "settings.hpp"

// What this file relies on of libcurl, by the version that brought it
// (libcurl's symbols-in-versions list, and the "Added in" line of each
// manual page). A Mac has its own libcurl, older than Debian's on some
// versions of macOS; the build refuses one older than 7.87.0.
//
//   7.1     curl_easy_init curl_easy_setopt curl_easy_perform
//           curl_easy_cleanup curl_slist_append curl_slist_free_all
//           curl_free CURL_ERROR_SIZE CURLOPT_URL CURLOPT_POST
//           CURLOPT_POSTFIELDS CURLOPT_HTTPHEADER CURLOPT_ERRORBUFFER
//           CURLOPT_PROXY CURLOPT_WRITEFUNCTION
//   7.2     CURLOPT_POSTFIELDSIZE
//   7.4.1   curl_easy_getinfo
//   7.4.2   CURLOPT_CAINFO
//   7.7.2   CURLOPT_HEADERFUNCTION
//   7.8     curl_global_init CURL_GLOBAL_DEFAULT
//   7.9.7   CURLOPT_WRITEDATA
//   7.9.8   CURLOPT_CAPATH
//   7.10    CURLOPT_NOSIGNAL CURLOPT_HEADERDATA
//   7.10.8  CURLINFO_RESPONSE_CODE
//   7.12.0  curl_easy_strerror
//   7.16.2  CURLOPT_TIMEOUT_MS
//   7.21.5  CURLE_UNKNOWN_OPTION
//   7.34.0  CURLSSLBACKEND_OPENSSL
//   7.48.0  CURLINFO_TLS_SSL_PTR
//   7.62.0  curl_url curl_url_set curl_url_get curl_url_cleanup
//           CURLUPART_URL CURLUPART_HOST
//   7.84.0  CURLINFO_CAPATH (used only where the headers have it)
//   7.87.0  CURLOPT_QUICK_EXIT
//
// And of how it is built: with the threaded resolver (AsynchDNS, as Apple's
// and Debian's are), without which CURLOPT_TIMEOUT_MS cannot bound a lookup
// once CURLOPT_NOSIGNAL is set; with the 300 KiB cap on a response's headers
// (8.3.0, in Debian's 7.88.1 as a fix), without which endless headers pile up
// in memory until the time limit.

namespace orvo {

namespace {

// The whole request: the identifier is always 1, and every attempt sends
// these bytes from the first one.
constexpr std::string_view requestBody =
    R"({"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]})";
static_assert(requestBody.size() == 63);

// libcurl takes its limits as a long number of milliseconds.
constexpr long readinessLimitMs =
    static_cast<long>(readinessAttemptLimit.count());

void initCurlOnce() {
  // Never cleaned up: the library stays in use until the process ends.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  static_cast<void>(initialised);
}

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, EasyCleanup>;

struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};

HeaderList makeRequestHeaders() {
  HeaderList headers(
      curl_slist_append(nullptr, "Content-Type: application/json"));
  if (!headers) {
    return headers;
  }
  // libcurl only asks for 100-continue on larger bodies; the empty value
  // makes sure no version of it waits for one before sending our 63 bytes.
  curl_slist* extended = curl_slist_append(headers.get(), "Expect:");
  if (extended == nullptr) {
    return {};
  }
  return headers;
}

bool isLoopbackHost(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") {
    return true;
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24U) == 127U;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return IN6_IS_ADDR_LOOPBACK(&v6) != 0;
  }
  return false;
}

// The hashed certificate directory to verify servers against alone, or null
// to keep libcurl's defaults. OpenSSL parses a CA bundle whole, every
// certificate in it (some 140 on Debian, tens of ms), for each handshake;
// from a hashed directory it reads only the issuer it looks up. So where
// libcurl's TLS library is OpenSSL (or one of its forks, which libcurl
// reports as the same) and its built-in defaults name such a directory
// (Debian's /etc/ssl/certs, which update-ca-certificates keeps in step with
// the bundle), the directory serves alone: the same trust, read as needed.
// Where the two have drifted apart, a height query that the directory
// refuses asks once more with the defaults (queryHeight).
// Anywhere else (another TLS library, no default directory, a libcurl too
// old to tell) the defaults stand.
const char* hashedCertificateDirectory() {
  static const std::string directory = [] {
    std::string found;
#if CURL_AT_LEAST_VERSION(7, 84, 0)
    const Handle probe(curl_easy_init());
    curl_tlssessioninfo* tls = nullptr;
    char* path = nullptr;
    if (probe &&
        curl_easy_getinfo(probe.get(), CURLINFO_TLS_SSL_PTR, &tls) ==
            CURLE_OK &&
        tls != nullptr && tls->backend == CURLSSLBACKEND_OPENSSL &&
        curl_easy_getinfo(probe.get(), CURLINFO_CAPATH, &path) == CURLE_OK &&
        path != nullptr) {
      found = path;
    }
#endif
    return found;
  }();
  return directory.empty() ? nullptr : directory.c_str();
}

// True when `url` names a loopback address. A URL libcurl cannot parse is
// not loopback; the request itself then reports the problem.
bool isLoopbackUrl(const std::string& url) {
  const std::unique_ptr<CURLU, UrlCleanup> parsed(curl_url());
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  char* rawHost = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &rawHost, 0) != CURLUE_OK) {
    return false;
  }
  const std::unique_ptr<char, CurlFree> host(rawHost);
  return isLoopbackHost(host.get());
}

// How an https server's certificate is verified.
enum class Trust {
  // Against hashedCertificateDirectory() alone where there is one, else as
  // LibcurlDefaults.
  DirectoryWhereItServes,
  // libcurl's own defaults: its bundle and its directory both.
  LibcurlDefaults,
};

// Sets up `handle` for one POST of the request to `url`. False when libcurl
// refused an option, so a request is never sent without its time limit.
bool prepareRequest(CURL* handle, const std::string& url, long limitMs,
                    curl_slist* headers, char* errorBuffer, Trust trust) {
  bool ok = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK;
  ok = ok && curl_easy_setopt(handle, CURLOPT_POST, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(handle, CURLOPT_POSTFIELDS, requestBody.data()) ==
                 CURLE_OK;
  ok =
      ok && curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE,
                             static_cast<long>(requestBody.size())) == CURLE_OK;
  ok = ok && curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
  // Timeouts by the clock, not by SIGALRM: the resolver runs on a thread and
  // the one limit covers the whole exchange, resolving included.
  ok = ok && curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok = ok && curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, limitMs) == CURLE_OK;
  // Without this, libcurl waits for a resolver thread it gave up on before
  // returning, so a resolver that never answers would outlast the limit by
  // minutes. The thread is left to finish on its own instead. The build
  // refuses a libcurl without it, so only an older one at run time than at
  // build time (an older macOS than the build's) answers "unknown option".
  // The request then goes on without it: only a resolver that never answers
  // can hold it past its limit, where refusing every request would report a
  // running node as down.
  if (ok) {
    const CURLcode quickExit = curl_easy_setopt(handle, CURLOPT_QUICK_EXIT, 1L);
    ok = quickExit == CURLE_OK || quickExit == CURLE_UNKNOWN_OPTION;
  }
  ok = ok &&
       curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorBuffer) == CURLE_OK;
  // libcurl would send even 127.0.0.1 through a proxy named in http_proxy or
  // all_proxy, and the local node would look down while it runs. An empty
  // proxy means "direct"; null restores the default for a reused handle.
  const char* proxy = isLoopbackUrl(url) ? "" : nullptr;
  ok = ok && curl_easy_setopt(handle, CURLOPT_PROXY, proxy) == CURLE_OK;
  const char* directory = trust == Trust::DirectoryWhereItServes
                              ? hashedCertificateDirectory()
                              : nullptr;
  if (directory != nullptr) {
    ok = ok && curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr) == CURLE_OK;
    ok = ok && curl_easy_setopt(handle, CURLOPT_CAPATH, directory) == CURLE_OK;
  }
  return ok;
}

Error transportError(const std::string& url, CURLcode code,
                     const char* errorBuffer) {
  // libcurl leaves its buffer empty for some failures (a bad port number).
  const std::string cause =
      *errorBuffer != '\0' ? errorBuffer : curl_easy_strerror(code);
  return Error{"Post \"" + url + "\": " + cause};
}

// Feeds the body to the decoder as libcurl delivers it and ends the transfer
// once the first JSON value is complete or has failed, so a server that
// keeps sending after a valid reply does not hold the answer back.
struct BodyDecoder {
  ReplyDecoder reply;
  bool stopped = false;  // we ended the transfer ourselves
};

std::size_t onBodyBytes(char* data, std::size_t size, std::size_t count,
                        void* userdata) {
  auto* decoder = static_cast<BodyDecoder*>(userdata);
  const std::size_t length = size * count;
  if (!decoder->reply.feed(std::string_view(data, length))) {
    // Returning less than `length` makes libcurl drop the connection at once
    // with CURLE_WRITE_ERROR; `stopped` tells that apart from a real one.
    decoder->stopped = true;
    return 0;
  }
  return length;
}

// The decoded height, once the body has ended (or we ended it).
Expected<std::string> decodedHeight(BodyDecoder& decoder) {
  return decoder.reply.finish();
}

// One exchange with `url` within `limitMs`; `code` gets libcurl's answer.
Expected<std::string> attemptHeight(const std::string& url,
                                    const std::string* caBundlePath,
                                    Trust trust, long limitMs, CURLcode& code) {
  const Handle handle(curl_easy_init());
  const HeaderList headers = makeRequestHeaders();
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  BodyDecoder decoder;
  if (!handle || !headers ||
      !prepareRequest(handle.get(), url, limitMs, headers.get(),
                      errorBuffer.data(), trust) ||
      curl_easy_setopt(handle.get(), CURLOPT_WRITEFUNCTION, onBodyBytes) !=
          CURLE_OK ||
      curl_easy_setopt(handle.get(), CURLOPT_WRITEDATA, &decoder) != CURLE_OK ||
      (caBundlePath != nullptr &&
       (curl_easy_setopt(handle.get(), CURLOPT_CAINFO, caBundlePath->c_str()) !=
            CURLE_OK ||
        curl_easy_setopt(handle.get(), CURLOPT_CAPATH, nullptr) != CURLE_OK))) {
    code = CURLE_OUT_OF_MEMORY;
    return transportError(url, code, errorBuffer.data());
  }
  code = curl_easy_perform(handle.get());
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && decoder.stopped)) {
    return transportError(url, code, errorBuffer.data());
  }
  return decodedHeight(decoder);
}

Expected<std::string> queryHeight(const std::string& url,
                                  const std::string* caBundlePath) {
  initCurlOnce();
  const auto start = std::chrono::steady_clock::now();
  // Under a deadline, the query ends by it; a limit of 0 would mean none
  // to libcurl.
  const std::chrono::milliseconds limit = withinDeadline(heightQueryLimit);
  if (limit.count() <= 0) {
    return Error{"Post \"" + url +
                 "\": not sent: the time limit of this run has passed"};
  }
  const bool directoryAlone =
      caBundlePath == nullptr && hashedCertificateDirectory() != nullptr;
  CURLcode code = CURLE_OK;
  Expected<std::string> height =
      attemptHeight(url, caBundlePath, Trust::DirectoryWhereItServes,
                    static_cast<long>(limit.count()), code);
  // The directory can know less than the bundle: a CA appended to the
  // bundle without a rehash, a hash link to the wrong file. libcurl's own
  // defaults then decide, as they would for any other client here, in what
  // is left of the one limit. (With OpenSSL an unknown issuer is
  // CURLE_PEER_FAILED_VERIFICATION, like every other verification failure.)
  if (!directoryAlone || code != CURLE_PEER_FAILED_VERIFICATION) {
    return height;
  }
  const auto left =
      limit - std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start);
  if (left.count() <= 0) {
    return height;
  }
  return attemptHeight(url, nullptr, Trust::LibcurlDefaults,
                       static_cast<long>(left.count()), code);
}

struct ReadinessAttempt {
  CURL* handle = nullptr;
  bool headersDone = false;
};

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count,
                         void* userdata) {
  auto* attempt = static_cast<ReadinessAttempt*>(userdata);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(attempt->handle, CURLINFO_RESPONSE_CODE, &status);
    // A 1xx block is followed by the real response; wait for that one.
    if (status >= 200) {
      attempt->headersDone = true;
      return 0;  // the status is all we need: end before the body
    }
  }
  return length;
}

std::size_t discardBody(char* /*data*/, std::size_t /*size*/,
                        std::size_t /*count*/, void* /*userdata*/) {
  return 0;  // never read: the header callback ends the transfer before this
}

}  // namespace

std::string localRpcUrl() {
  return "http://127.0.0.1:" + std::string(rpcPort) + "/";
}

std::string liveRpcUrl() { return "https://" + std::string(publicHost) + "/"; }

Expected<std::string> blockHeight(const std::string& url) {
  return queryHeight(url, nullptr);
}

Expected<std::string> blockHeightWithCaBundle(const std::string& url,
                                              const std::string& caBundlePath) {
  return queryHeight(url, &caBundlePath);
}

void ReadinessClient::HandleCleanup::operator()(void* handle) const {
  curl_easy_cleanup(handle);
}

void ReadinessClient::HeaderListFree::operator()(curl_slist* list) const {
  curl_slist_free_all(list);
}

ReadinessClient::ReadinessClient() {
  initCurlOnce();
  handle_.reset(curl_easy_init());
  headers_.reset(makeRequestHeaders().release());
}

bool readinessProbe(ReadinessClient& client, const std::string& url) {
  CURL* handle = client.handle_.get();
  if (handle == nullptr || !client.headers_) {
    return false;
  }
  std::array<char, CURL_ERROR_SIZE> errorBuffer{};
  ReadinessAttempt attempt{handle};
  const bool prepared =
      prepareRequest(handle, url, readinessLimitMs, client.headers_.get(),
                     errorBuffer.data(), Trust::DirectoryWhereItServes) &&
      curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeaderLine) ==
          CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_HEADERDATA, &attempt) == CURLE_OK &&
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, discardBody) == CURLE_OK;
  const CURLcode code =
      prepared ? curl_easy_perform(handle) : CURLE_FAILED_INIT;
  // The handle keeps pointers to this call's buffer and attempt: clear them
  // before they go out of scope.
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, nullptr);
  const bool responded =
      code == CURLE_OK || (code == CURLE_WRITE_ERROR && attempt.headersDone);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return responded && status == 200;
}

}  // namespace orvo
