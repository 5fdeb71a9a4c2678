// The HTTP client over libcurl: one easy handle per client, so that the requests
// of one command share connections, TLS sessions and the parsed root store.
#pragma once

#include <curl/curl.h>

#include "http.h"
#include "roots.h"

namespace quelt::net {

class CurlClient final : public http::Client {
 public:
  explicit CurlClient(StorePtr roots);
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Expected<http::Response, std::string> send(const http::Request& request) override;

 private:
  CURL* handle_;
  StorePtr roots_;
};

// A client over the built-in roots and $QUELT_EXTRA_CA_CERTS, or an error text.
Expected<std::unique_ptr<http::Client>, std::string> make_curl_client();

}  // namespace quelt::net
