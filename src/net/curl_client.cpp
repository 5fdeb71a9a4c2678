// libcurl has one time-out for the whole transfer; the program wants 30 seconds
// to get the response head and then 30 more for the body. So every exchange keeps
// its own deadline: the header callback moves it when a head is complete (to the
// body's limit, or to a fresh head limit when a redirect is about to be
// followed), and the progress callback, which libcurl calls at least once a
// second even when nothing arrives, aborts the transfer once it has passed.
#include "curl_client.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <strings.h>

#include <openssl/ssl.h>

namespace quelt::net {
namespace {

using Clock = std::chrono::steady_clock;

// Response bodies beyond this are refused rather than held in memory.
constexpr std::size_t kMaxBody = 64u << 20;

struct Exchange {
  CurlClient* client = nullptr;
  CURL* handle = nullptr;
  const http::Request* request = nullptr;
  bool with_body = false;
  // Set when the transfer was stopped on purpose; the text says why.
  std::string refusal;
  http::Response response;
  bool in_body = false;
  Clock::time_point deadline;
  bool timed_out = false;
  std::string timeout_text;
  // Headers of the head being read; only the last complete head's are kept.
  std::vector<http::Header> pending;
  long pending_status = 0;
  // A streamed request body: the next offset to read, and why reading failed.
  std::uint64_t body_offset = 0;
  std::string body_error;
  // Where the response body goes when not into `response.body`, and its size so far.
  const BodySink* sink = nullptr;
  std::size_t body_size = 0;
};

// Pieces of a streamed request body are read this large: fewer, larger TLS records.
constexpr long kUploadBuffer = 512 * 1024;

std::string seconds_text(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// "scheme://host:port" of `url`, or of `relative` resolved against it; empty
// when it cannot be parsed.
std::string origin_of(const char* url, const char* relative = nullptr) {
  CURLU* u = curl_url();
  if (!u) return {};
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
      (!relative || curl_url_set(u, CURLUPART_URL, relative, CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK)) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      out = std::string(scheme) + "://" + host + ":" + port;
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

void enter_body(Exchange& ex) {
  if (ex.in_body) return;
  ex.in_body = true;
  if (!ex.request->total_timeout) ex.deadline = Clock::now() + ex.request->body_timeout;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    ex.pending.clear();
    // "HTTP/1.1 404 Not Found": the code is the second word.
    std::size_t sp = line.find(' ');
    ex.pending_status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    return line.size();
  }
  std::string_view content = trim(line);
  if (!content.empty()) {
    std::size_t colon = content.find(':');
    if (colon != std::string_view::npos) {
      ex.pending.push_back({std::string(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1)))});
    }
    return line.size();
  }
  // End of a head.
  long status = ex.pending_status;
  if (status >= 100 && status < 200) return line.size();  // interim answer; the real head follows
  const http::Header* location = nullptr;
  for (const auto& h : ex.pending)
    if (!location && strcasecmp(h.name.c_str(), "location") == 0) location = &h;
  bool has_location = location != nullptr;
  if (status >= 300 && status < 400 && location) {
    char* current = nullptr;
    curl_easy_getinfo(ex.handle, CURLINFO_EFFECTIVE_URL, &current);
    std::string here = current ? origin_of(current) : "";
    std::string there = current ? origin_of(current, location->value.c_str()) : "";
    if (here.rfind("https:", 0) == 0 && there.rfind("https:", 0) != 0) {
      ex.refusal = "refused to follow a redirect from https to another scheme";
      return 0;
    }
    // 307 and 308 send the body again, and a body may hold tokens or secrets: it
    // goes to no origin but the one it was meant for. (Other redirects drop it.)
    if ((status == 307 || status == 308) && ex.with_body && (here.empty() || there != here)) {
      ex.refusal = "refused to follow a redirect to another origin with the request body";
      return 0;
    }
  }
  ex.response.headers = std::move(ex.pending);
  ex.pending.clear();
  if (status >= 300 && status < 400 && has_location) {
    // Another request is about to go out: it gets its own time for its head.
    if (!ex.request->total_timeout) ex.deadline = Clock::now() + ex.request->head_timeout;
  } else {
    enter_body(ex);
  }
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  enter_body(ex);
  std::size_t n = size * count;
  if (ex.body_size + n > kMaxBody) {
    ex.refusal = "response body larger than 64 MiB";
    return 0;
  }
  ex.body_size += n;
  if (!ex.sink) {
    ex.response.body.append(data, n);
  } else if (!(*ex.sink)(data, n)) {
    ex.refusal = "the response body could not be stored";
    return 0;
  }
  return n;
}

size_t on_read_body(char* buffer, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const http::BodySource& source = *ex.request->body_source;
  std::uint64_t left = source.length - std::min(ex.body_offset, source.length);
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  std::int64_t got = source.read(ex.body_offset, buffer, want);
  if (got <= 0) {
    // The declared length can no longer be honoured: end the transfer.
    ex.body_error = got < 0 ? std::strerror(errno) : "it ended early";
    return CURL_READFUNC_ABORT;
  }
  ex.body_offset += static_cast<std::uint64_t>(got);
  // A long upload is not a slow one: the overall limit counts from the last piece.
  if (ex.request->total_timeout) ex.deadline = Clock::now() + *ex.request->total_timeout;
  return static_cast<size_t>(got);
}

int on_seek_body(void* user, curl_off_t offset, int origin) {
  auto& ex = *static_cast<Exchange*>(user);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  ex.body_offset = static_cast<std::uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& ex = *static_cast<Exchange*>(user);
  if (Clock::now() < ex.deadline) return 0;
  ex.timed_out = true;
  if (ex.request->total_timeout) {
    ex.timeout_text = "timed out after " + seconds_text(*ex.request->total_timeout);
  } else if (ex.in_body) {
    ex.timeout_text = "timed out after " + seconds_text(ex.request->body_timeout) + " reading the response body";
  } else {
    ex.timeout_text = "timed out after " + seconds_text(ex.request->head_timeout) + " waiting for the response";
  }
  return 1;
}

// Installs the process's parsed roots instead of letting each handshake parse a
// bundle of its own.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  X509_STORE* store = ex.client->roots();
  if (!store) {
    ex.refusal = "the built-in root certificates are unusable";
    return CURLE_SSL_CACERT_BADFILE;
  }
  X509_STORE_up_ref(store);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

// libcurl reads every proxy variable in both cases except HTTP_PROXY, which it
// ignores in upper case (a CGI program would get it from a request header).
// This program is no CGI program: honour it, the lower-case one still winning.
const char* upper_case_http_proxy(std::string_view url) {
  if (url.size() < 7 || strncasecmp(url.data(), "http://", 7) != 0) return nullptr;
  if (std::getenv("http_proxy")) return nullptr;
  const char* upper = std::getenv("HTTP_PROXY");
  return upper && *upper ? upper : nullptr;
}

void replace_all(std::string& text, const std::string& secret) {
  // Too short to be a secret, and replacing it would garble the message.
  if (secret.size() < 4) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), "***");
  }
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool has_header(const http::Request& r, const char* name) {
  for (const auto& h : r.headers) {
    if (strcasecmp(h.name.c_str(), name) == 0) return true;
  }
  return false;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

CurlClient::CurlClient(StorePtr roots) : handle_(nullptr), roots_(std::move(roots)) {
  global_init();
  handle_ = curl_easy_init();
}

CurlClient::CurlClient(std::function<StorePtr()> make_roots) : handle_(nullptr), make_roots_(std::move(make_roots)) {
  global_init();
  handle_ = curl_easy_init();
}

X509_STORE* CurlClient::roots() {
  if (!roots_ && make_roots_) roots_ = make_roots_();
  return roots_.get();
}

CurlClient::~CurlClient() {
  if (handle_) curl_easy_cleanup(handle_);
}

Expected<http::Response, std::string> CurlClient::send(const http::Request& request) {
  return send(request, nullptr);
}

Expected<http::Response, std::string> CurlClient::send(const http::Request& request, const BodySink* sink) {
  if (!handle_) return fail(std::string("cannot start an HTTP transfer"));
  CURL* h = handle_;
  // Reset forgets the previous request's options but keeps its connections.
  curl_easy_reset(h);

  Exchange ex;
  ex.client = this;
  ex.handle = h;
  ex.request = &request;
  ex.sink = sink;
  ex.deadline = Clock::now() + (request.total_timeout ? *request.total_timeout : request.head_timeout);
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never takes an https exchange down to plain http.
  bool secure = request.url.size() >= 8 && strncasecmp(request.url.c_str(), "https://", 8) == 0;
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBody));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // HTTP/1.1 even where the server offers HTTP/2. Requests go one at a time, so
  // multiplexing gains nothing, and a large upload over HTTP/2 goes out as small
  // flow-controlled frames: against the registry that cost a quarter of the upload
  // rate and more CPU on both ends.
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  // A backstop for the connection phase; the progress callback normally fires first.
  auto connect_limit = request.total_timeout ? *request.total_timeout : request.head_timeout;
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count() * 1000 + 500));

  // Trust only the compiled-in roots (and the extra file), never the system store.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &ex);
  if (const char* proxy = upper_case_http_proxy(request.url)) curl_easy_setopt(h, CURLOPT_PROXY, proxy);

  const std::string& m = request.method;
  bool with_body = false;
  if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (m == "POST" || m == "PUT" || m == "PATCH") {
    with_body = true;
    ex.with_body = request.body_source ? request.body_source->length > 0 : !request.body.empty();
    if (request.body_source) {
      // Read in pieces as the connection takes them; the length is declared up front.
      auto length = static_cast<curl_off_t>(request.body_source->length);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, on_read_body);
      curl_easy_setopt(h, CURLOPT_READDATA, &ex);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, on_seek_body);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
      curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBuffer);
      if (m == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, length);
      } else {
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, length);
      }
    } else {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  } else if (m == "DELETE") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "DELETE");
  } else {
    return fail("unsupported HTTP method " + m);
  }

  // An empty value after the colon removes a header libcurl would add itself.
  curl_slist* list = nullptr;
  list = curl_slist_append(list, "Accept:");
  list = curl_slist_append(list, "Expect:");
  if (with_body && !has_header(request, "Content-Type")) list = curl_slist_append(list, "Content-Type:");
  // libcurl sends a custom Authorization header (like its own basic credentials)
  // only to the host and port of the original URL, never on to a redirect target.
  if (request.bearer) list = curl_slist_append(list, ("Authorization: Bearer " + *request.bearer).c_str());
  for (const auto& hd : request.headers) {
    // "Name;" is libcurl's way of sending a header with an empty value.
    std::string line = hd.value.empty() ? hd.name + ";" : hd.name + ": " + hd.value;
    list = curl_slist_append(list, line.c_str());
  }
  std::unique_ptr<curl_slist, SlistFree> headers(list);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.basic) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(h, CURLOPT_USERNAME, request.basic->first.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, request.basic->second.c_str());
  }

  CURLcode rc = curl_easy_perform(h);
  // The options point into this frame's objects; drop them before returning.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK) {
    std::string text;
    if (ex.timed_out) {
      text = ex.timeout_text;
    } else if (!ex.refusal.empty()) {
      text = ex.refusal;
    } else if (rc == CURLE_FILESIZE_EXCEEDED) {
      text = "response body larger than 64 MiB";
    } else if (!ex.body_error.empty()) {
      text = "reading the request body: " + ex.body_error;
    } else if (errbuf[0]) {
      text = errbuf;
    } else {
      text = curl_easy_strerror(rc);
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Error texts can quote what was sent; no credential may leave in one.
    if (request.bearer) replace_all(text, *request.bearer);
    if (request.basic) replace_all(text, request.basic->second);
    return fail(std::move(text));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  ex.response.status = status;
  return std::move(ex.response);
}

Expected<std::unique_ptr<CurlClient>, std::string> make_curl_client() {
  // The extra file is read now, so that a broken one is reported whatever the
  // command does; the large built-in bundle is parsed on the first TLS handshake.
  auto extra = extra_certs();
  if (!extra) return fail(std::move(extra).error());
  auto kept = std::make_shared<std::vector<CertPtr>>(std::move(*extra));
  return std::make_unique<CurlClient>([kept]() -> StorePtr {
    if (builtin_roots().empty()) return nullptr;
    return store_of(builtin_roots(), *kept);
  });
}

}  // namespace quelt::net

