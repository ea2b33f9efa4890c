#pragma once

// The one way this program talks to a node: an HTTP POST of a fixed JSON-RPC
// request for the latest block number ("eth_blockNumber"), to the local node
// or to the public network's endpoint.

#include <memory>
#include <string>

#include "expected.hpp"

// libcurl's handle type CURL is plain void, so only the header list needs a
// declaration here and users of this header need no libcurl include.
struct curl_slist;

namespace orvo {

// The local node's JSON-RPC endpoint: "http://127.0.0.1:8000/".
std::string localRpcUrl();
// The public network's endpoint: "https://" + publicHost + "/".
std::string liveRpcUrl();

// Asks the endpoint at `url` for its block height, within heightQueryLimit
// (settings.hpp) for the whole exchange, name resolution included. Gives the
// "result" text of the reply's first JSON value as ReplyDecoder reads it,
// whatever the HTTP status. Errors: `Post "<url>": ` and libcurl's words when
// no response arrived; else the decoder's. Where only the system's hashed
// certificate directory was asked and it refused the server's certificate,
// the exchange is made once more with libcurl's own trust defaults, in what
// is left of the limit; its error is then the one given. Requests to a
// loopback address never go through a proxy; any other keeps libcurl's
// handling of the proxy variables.
Expected<std::string> blockHeight(const std::string& url);

// For tests only: blockHeight, but an https server's certificate is verified
// against the CA certificates in the file `caBundlePath` instead of the
// system's trust store. Verification is never switched off.
Expected<std::string> blockHeightWithCaBundle(const std::string& url,
                                              const std::string& caBundlePath);

// One libcurl handle set up for readiness attempts (readinessAttemptLimit
// for the whole exchange), reused by every attempt it is given to. A client
// whose handle could not be made answers every attempt with false.
class ReadinessClient {
 public:
  ReadinessClient();

 private:
  friend bool readinessProbe(ReadinessClient& client, const std::string& url);

  struct HandleCleanup {
    void operator()(void* handle) const;
  };
  struct HeaderListFree {
    void operator()(curl_slist* list) const;
  };
  std::unique_ptr<void, HandleCleanup> handle_;
  std::unique_ptr<curl_slist, HeaderListFree> headers_;
};

// One readiness attempt: POSTs the height request to `url` and is true
// exactly when a response with status 200 arrived within
// readinessAttemptLimit. The body is never read; the response is released
// before returning.
bool readinessProbe(ReadinessClient& client, const std::string& url);

}  // namespace orvo
