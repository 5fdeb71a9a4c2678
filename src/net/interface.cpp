// The module's side of the C interface (net_abi.h): requests arrive as plain
// structs, are carried out by CurlClient, and leave as results this side owns
// until quelt hands them back. No exception leaves any function here.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "curl_client.h"
#include "net_abi.h"

// The opaque handle handed across the C interface: it owns the CurlClient, so the delete in
// client_free tears down the libcurl handle and the root store with it.
struct quelt_net_client {
  std::unique_ptr<quelt::net::CurlClient> curl;
};

namespace quelt::net {
namespace {

// The result and everything its pointers point into.
struct Result {
  // The struct handed out to quelt; its module_private points back at this enclosing Result, which
  // is how result_free recovers and deletes everything, error text and header strings included.
  quelt_net_result c{};
  bool failed = false;
  std::string error;
  std::vector<http::Header> headers;
  // Each view points into a string held in headers, so both vectors must stay untouched from the
  // time c.headers is set until result_free.
  std::vector<quelt_net_header> views;
};

// Copies with the terminating NUL and uses malloc so that text_free can release it with free;
// returns null when allocation fails.
char* copy_text(const std::string& text) noexcept {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

// bad_alloc is caught before std::exception because it derives from it. Building the texts can
// itself throw, which is why send calls this inside a nested try.
std::string what_of(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return "network support ran out of memory";
  } catch (const std::exception& ex) {
    return std::string("network support failed: ") + ex.what();
  } catch (...) {
    return "network support failed";
  }
}

// The read lambda captures `r` by reference, so the Request is only usable while the caller's
// struct lives, as it does for the span of send. A read callback takes precedence over an inline
// body. Header strings are built from their lengths, so names need no NUL. A negative total
// timeout, such as -1, leaves total_timeout unset.
http::Request to_request(const quelt_net_request& r) {
  http::Request req;
  req.method = r.method;
  req.url = r.url;
  for (std::size_t i = 0; i < r.header_count; ++i) {
    const quelt_net_header& h = r.headers[i];
    req.headers.push_back({std::string(h.name, h.name_len), std::string(h.value, h.value_len)});
  }
  if (r.read) {
    req.body_source = http::BodySource{r.body_length, [&r](std::uint64_t offset, char* buffer, std::size_t size) {
                                         return r.read(r.read_user, offset, buffer, size);
                                       }};
  } else if (r.body_len > 0) {
    req.body.assign(r.body, r.body_len);
  }
  if (r.bearer) req.bearer = r.bearer;
  if (r.basic_user && r.basic_password) req.basic = std::pair{std::string(r.basic_user), std::string(r.basic_password)};
  req.head_timeout = std::chrono::seconds(r.head_timeout_secs);
  req.body_timeout = std::chrono::seconds(r.body_timeout_secs);
  if (r.total_timeout_secs >= 0) req.total_timeout = std::chrono::seconds(r.total_timeout_secs);
  return req;
}

// Clears *error first, so the caller sees null on success. On failure the result is null and
// *error is malloc'd text, or null if even that copy failed.
quelt_net_client* client_new(char** error) noexcept {
  if (error) *error = nullptr;
  try {
    auto made = make_curl_client();
    if (made) return new quelt_net_client{std::move(*made)};
    if (error) *error = copy_text(made.error());
  } catch (...) {
    if (error) *error = copy_text(what_of(std::current_exception()));
  }
  return nullptr;
}

void client_free(quelt_net_client* client) noexcept { delete client; }

// Returns null only when the Result cannot be allocated; every other outcome, including a thrown
// exception, yields a result that the caller must pass to result_free.
quelt_net_result* send(quelt_net_client* client, const quelt_net_request* request) noexcept {
  auto* result = new (std::nothrow) Result;
  if (!result) return nullptr;
  result->c.module_private = result;
  try {
    if (!client || !request || !request->method || !request->url || !request->write) {
      result->failed = true;
      result->error = "network support was called without a client, method, URL or body sink";
    } else {
      // The caller's write callback reports success with 0; any other value makes the sink return
      // false, which stops the transfer.
      BodySink sink = [request](const char* data, std::size_t size) {
        return request->write(request->write_user, data, size) == 0;
      };
      auto response = client->curl->send(to_request(*request), &sink);
      if (!response) {
        result->failed = true;
        // Guarantees a non-empty error text, so a failed result never reports a zero-length error.
        result->error = std::move(response).error();
        if (result->error.empty()) result->error = "the exchange failed";
      } else {
        result->c.status = response->status;
        result->headers = std::move(response->headers);
        // Reserving means push_back never reallocates views. The headers were moved into the
        // Result first, so the pointers taken from their strings remain valid until result_free.
        result->views.reserve(result->headers.size());
        for (const http::Header& h : result->headers) {
          result->views.push_back({h.name.data(), h.name.size(), h.value.data(), h.value.size()});
        }
        result->c.headers = result->views.data();
        result->c.header_count = result->views.size();
      }
    }
  } catch (...) {
    // Resetting c also clears module_private, so it is restored at once; without it result_free
    // could not find the Result.
    result->c = quelt_net_result{};
    result->c.module_private = result;
    result->views.clear();
    result->failed = true;
    // what_of allocates and may throw. The fallback is a static array, and the early return skips
    // the block below, which would otherwise point the error at the empty std::string.
    try {
      result->error = what_of(std::current_exception());
    } catch (...) {
      static const char kNoMemory[] = "network support ran out of memory";
      result->c.error = kNoMemory;
      result->c.error_len = sizeof kNoMemory - 1;
      return &result->c;
    }
  }
  // The one place that fills in the failure fields. c.error points into result->error and stays
  // valid until result_free.
  if (result->failed) {
    result->c.status = 0;
    result->c.headers = nullptr;
    result->c.header_count = 0;
    result->c.error = result->error.c_str();
    result->c.error_len = result->error.size();
  }
  return &result->c;
}

// Deletes through module_private, not through the pointer passed in, because that pointer
// addresses the c member inside the Result.
void result_free(quelt_net_result* result) noexcept {
  if (result) delete static_cast<Result*>(result->module_private);
}

// Pairs with copy_text's malloc, for error texts from client_new.
void text_free(char* text) noexcept { std::free(text); }

}  // namespace
}  // namespace quelt::net

// The only function given default visibility here. It returns the address of the same static table
// on every call, so the pointer stays valid for the life of the process.
extern "C" __attribute__((visibility("default"))) const quelt_net_api* quelt_net_interface(void) {
  static const quelt_net_api api{QUELT_NET_ABI_VERSION,   &quelt::net::client_new,  &quelt::net::client_free,
                                 &quelt::net::send,       &quelt::net::result_free, &quelt::net::text_free};
  return &api;
}
