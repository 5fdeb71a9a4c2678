// The one HTTP layer every network call of the program goes through.
//
// The stack behind it (libcurl with OpenSSL) is loaded only when a command first
// asks for a client, so that commands that never touch the network start fast.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "expected.h"

namespace quelt::http {

struct Header {
  std::string name;
  std::string value;
};

// A request body read in pieces while it is sent, for uploads too large to hold in
// memory. `read(offset, buffer, size)` copies up to `size` bytes of the body, starting
// `offset` bytes in, into `buffer` and returns how many (0 only at the end), or -1 when
// the source fails (errno tells why). Reads may go back to an earlier offset when the
// body has to be sent again (a redirect).
struct BodySource {
  std::uint64_t length = 0;
  std::function<std::int64_t(std::uint64_t offset, char* buffer, std::size_t size)> read;
};

struct Request {
  std::string method = "GET";  // GET, HEAD, POST, PUT, PATCH or DELETE
  std::string url;
  std::vector<Header> headers;  // sent as given, after the authorisation header
  std::string body;             // sent for POST, PUT and PATCH (possibly empty)
  // Sent instead of `body` when set (POST, PUT and PATCH), with its length declared.
  // With `total_timeout`, the limit then counts from the last piece read, so that it
  // bounds a stalled upload and the wait for the answer, not a long one.
  std::optional<BodySource> body_source;
  // "Authorization: Bearer …"; never sent to a host other than the URL's own.
  std::optional<std::string> bearer;
  // HTTP Basic credentials (user, password); same host rule as `bearer`.
  std::optional<std::pair<std::string, std::string>> basic;
  // Time allowed until the response head has arrived, then again for the body.
  std::chrono::seconds head_timeout{30};
  std::chrono::seconds body_timeout{30};
  // When set, one limit for the whole exchange instead of the two above.
  std::optional<std::chrono::seconds> total_timeout;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in arrival order
  std::string body;

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// "404 Not Found": the status and its canonical reason phrase, never the server's text.
std::string status_text(long status);

// A client for one command: connections are reused between its requests.
class Client {
 public:
  virtual ~Client() = default;
  // Sends one request and reads the whole response. Redirects are followed up to
  // 10 hops. A transport failure (DNS, connect, TLS, time-out, too many redirects,
  // bad URL) returns its text; any HTTP status is a Response.
  virtual Expected<Response, std::string> send(const Request& request) = 0;
};

// The process's client, created on first use. Fails with a text when the network
// stack cannot be loaded or the extra CA file ($QUELT_EXTRA_CA_CERTS) is unusable.
Expected<Client*, std::string> client();

// Where a caller gets its client from: client() in the program, a double in tests.
using ClientSource = std::function<Expected<Client*, std::string>()>;

// A client of its own (own connections), configured from the environment as it is
// now. For code that must not share the process's client, and for tests.
Expected<std::unique_ptr<Client>, std::string> make_client();

}  // namespace quelt::http
