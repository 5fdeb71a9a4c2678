// The HTTP client over libcurl: one easy handle per client, so that the requests
// of one command share connections, TLS sessions and the parsed root store.
#pragma once

#include <functional>

#include <curl/curl.h>

#include "http.h"
#include "roots.h"

namespace quelt::net {

using BodySink = std::function<bool(const char* data, std::size_t size)>;

class CurlClient final : public http::Client {
 public:
  // Verifies TLS peers against `roots`.
  explicit CurlClient(StorePtr roots);
  // Verifies TLS peers against the store `make_roots` returns on the first TLS
  // handshake: a command that speaks only plain HTTP never pays for it.
  explicit CurlClient(std::function<StorePtr()> make_roots);
  ~CurlClient() override;
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Expected<http::Response, std::string> send(const http::Request& request) override;
  // The same, handing the body to `sink` piece by piece instead of keeping it in the
  // response; a false return stops the transfer. Null: kept in the response.
  Expected<http::Response, std::string> send(const http::Request& request, const BodySink* sink);

  // The root store, made now if it was not yet; null when it cannot be made.
  X509_STORE* roots();

 private:
  CURL* handle_;
  StorePtr roots_;
  std::function<StorePtr()> make_roots_;
};

// A client over the built-in roots and $QUELT_EXTRA_CA_CERTS, or an error text.
Expected<std::unique_ptr<CurlClient>, std::string> make_curl_client();

}  // namespace quelt::net
