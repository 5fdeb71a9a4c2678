// The HTTP client over libcurl: one easy handle per client, so that the requests
// of one command share connections, TLS sessions and the parsed root store.
#pragma once

#include <curl/curl.h>

#include <functional>

#include "http.h"
#include "roots.h"

namespace quelt::net {

using BodySink = std::function<bool(const char* data, std::size_t size)>;

class CurlClient final : public http::Client {
 public:
  explicit CurlClient(StorePtr roots);
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Expected<http::Response, std::string> send(const http::Request& request) override;
  // The same, handing the body to `sink` piece by piece instead of keeping it in the
  // response; a false return stops the transfer. Null: kept in the response.
  Expected<http::Response, std::string> send(const http::Request& request, const BodySink* sink);

 private:
  CURL* handle_;
  StorePtr roots_;
};

// A client over the built-in roots and $QUELT_EXTRA_CA_CERTS, or an error text.
Expected<std::unique_ptr<CurlClient>, std::string> make_curl_client();

}  // namespace quelt::net
