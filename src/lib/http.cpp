/*
 * Connects the program's HTTP Client interface to a network module reached through a C function
 * table. The table comes from the entry point when it is linked in, or else from a module loaded
 * with dlopen from beside the executable or ../lib/quelt. ModuleClient turns a Request into the
 * module's C request. It hands over callbacks that stream the request body in and collect the
 * response body, then copies the status and headers into owned strings before the result is handed
 * back to the module. client() builds one shared client on first success and reuses it afterwards;
 * status_text formats a code with its reason phrase.
 */
#include "http.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "net_module.h"

// Defined by the network module. Programs that link its objects directly (the
// tests, the benchmarks) resolve it at link time; the quelt executable leaves it
// null and loads the module instead. Either way every request crosses the same C
// interface.
extern "C" __attribute__((weak)) const quelt_net_api* quelt_net_interface(void);

namespace quelt::http {

// Names are compared without regard to ASCII case and only at equal length; the first match wins,
// so "content-type" finds "Content-Type" and later duplicates are ignored.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  }
  return std::nullopt;
}

namespace {

// Codes not listed give nullptr, so status_text prints the number alone, as "299".
const char* reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

std::string executable_dir() {
  char buf[PATH_MAX];
  // readlink does not add a terminator, so `n` serves as the length; on failure the result is ".",
  // which makes the candidates relative to the working directory.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  // "/usr/bin/quelt" gives "/usr/bin".
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Expected<const quelt_net_api*, std::string> network_interface() {
  // The weak symbol is non-null only when the module is linked in; then the table comes straight
  // from it and nothing is loaded or cached.
  if (quelt_net_interface) return quelt_net_interface();
  // Only a successful load is cached; a failed one returns early, so the next call tries again.
  static const quelt_net_api* loaded = nullptr;
  if (!loaded) {
    auto api = load_net_module(net_module_candidates());
    if (!api) return fail(std::move(api).error());
    loaded = *api;
  }
  return loaded;
}

// The callbacks the module calls back into. They run inside libcurl's frames, so
// nothing may be thrown out of them: a failure becomes the module's error value.
std::int64_t read_body(void* user, std::uint64_t offset, char* buffer, std::size_t size) noexcept {
  try {
    // The module gets a byte count, or -1 with errno set to EIO when the source throws.
    return static_cast<const BodySource*>(user)->read(offset, buffer, size);
  } catch (...) {
    errno = EIO;
    return -1;
  }
}

struct BodySink {
  std::string* body;
  bool out_of_memory = false;
};

// Returns 0 on success and 1 when appending fails; the flag lets send report a memory failure
// rather than whatever error the module gives.
int write_body(void* user, const char* data, std::size_t size) noexcept {
  auto* sink = static_cast<BodySink*>(user);
  try {
    sink->body->append(data, size);
    return 0;
  } catch (...) {
    sink->out_of_memory = true;
    return 1;
  }
}

class ModuleClient final : public Client {
 public:
  ModuleClient(const quelt_net_api* api, quelt_net_client* handle) : api_(api), handle_(handle) {}
  ~ModuleClient() override { api_->client_free(handle_); }
  ModuleClient(const ModuleClient&) = delete;
  ModuleClient& operator=(const ModuleClient&) = delete;

  Expected<Response, std::string> send(const Request& request) override {
    std::vector<quelt_net_header> headers;
    headers.reserve(request.headers.size());
    // The C headers point into the request's own strings, with explicit lengths, so they are valid
    // only while `request` lives, which covers this call.
    for (const Header& h : request.headers) headers.push_back({h.name.data(), h.name.size(), h.value.data(), h.value.size()});
    Response response;
    BodySink sink{&response.body};

    quelt_net_request r{};
    r.method = request.method.c_str();
    r.url = request.url.c_str();
    r.headers = headers.data();
    r.header_count = headers.size();
    r.body = request.body.data();
    r.body_len = request.body.size();
    if (request.body_source) {
      r.read = &read_body;
      // The C interface takes a plain void*; read_body casts it back to const, so the source is
      // only ever read.
      r.read_user = const_cast<BodySource*>(&*request.body_source);
      r.body_length = request.body_source->length;
    }
    if (request.bearer) r.bearer = request.bearer->c_str();
    if (request.basic) {
      r.basic_user = request.basic->first.c_str();
      r.basic_password = request.basic->second.c_str();
    }
    r.head_timeout_secs = request.head_timeout.count();
    r.body_timeout_secs = request.body_timeout.count();
    // -1 stands for no overall time limit.
    r.total_timeout_secs = request.total_timeout ? request.total_timeout->count() : -1;
    r.write = &write_body;
    r.write_user = &sink;

    // The result is the module's: it goes back to the module, whatever happens here.
    auto release = [api = api_](quelt_net_result* res) { api->result_free(res); };
    // The deleter hands the result back to the module on every return path below, including the
    // early failures.
    std::unique_ptr<quelt_net_result, decltype(release)> result(api_->send(handle_, &r), release);
    if (!result) return fail(std::string("network support ran out of memory"));
    // Checked before the module's own error so that the message names the failed body append.
    if (sink.out_of_memory) return fail(std::string("out of memory reading the response body"));
    if (result->error) return fail(std::string(result->error, result->error_len));
    response.status = result->status;
    // Names and values are copied into owned strings, since the module's buffers are freed with
    // the result.
    for (std::size_t i = 0; i < result->header_count; ++i) {
      const quelt_net_header& h = result->headers[i];
      response.headers.push_back({std::string(h.name, h.name_len), std::string(h.value, h.value_len)});
    }
    return response;
  }

 private:
  const quelt_net_api* api_;
  quelt_net_client* handle_;
};

}  // namespace

std::string status_text(long status) {
  const char* reason = reason_phrase(status);
  std::string out = std::to_string(status);
  if (reason) {
    out += ' ';
    out += reason;
  }
  return out;
}

std::vector<std::string> net_module_candidates() {
  std::string dir = executable_dir();
  // For "/usr/bin/quelt" the candidates are "/usr/bin/<name>" and then
  // "/usr/bin/../lib/quelt/<name>".
  return {dir + "/" + kNetModuleName, dir + "/../lib/quelt/" + kNetModuleName};
}

Expected<const quelt_net_api*, std::string> load_net_module(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    // A file that does not exist is skipped, but one that exists and fails to load ends the search
    // with an error.
    if (access(path.c_str(), F_OK) != 0) continue;
    // RTLD_NOW resolves every symbol at load, so a broken module fails here; the handle is kept
    // open because the returned table lives inside it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail("network support could not be loaded: " + std::string(dlerror()));
    void* entry = dlsym(handle, QUELT_NET_ENTRY_POINT);
    if (!entry) return fail("network support could not be loaded: " + path + " has no " + QUELT_NET_ENTRY_POINT);
    const quelt_net_api* api = reinterpret_cast<quelt_net_interface_fn>(entry)();
    // A table from a module with another ABI version is refused rather than called.
    if (!api || api->abi_version != QUELT_NET_ABI_VERSION) {
      return fail("network support could not be loaded: " + path + " belongs to another version of quelt — reinstall quelt");
    }
    return api;
  }
  std::string where;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    where += (i == 0 ? "" : i + 1 == candidates.size() ? " or " : ", ") + candidates[i];
  }
  return fail("network support is missing: " + std::string(kNetModuleName) + " not found (looked for " + where +
              ") — reinstall quelt");
}

Expected<std::unique_ptr<Client>, std::string> make_module_client(const quelt_net_api* api) {
  char* error = nullptr;
  quelt_net_client* handle = api->client_new(&error);
  if (!handle) {
    // The module's error text is copied before text_free releases it.
    std::string text = error ? error : "network client could not be created";
    api->text_free(error);
    return fail(std::move(text));
  }
  return std::unique_ptr<Client>(new ModuleClient(api, handle));
}

Expected<std::unique_ptr<Client>, std::string> make_client() {
  auto api = network_interface();
  if (!api) return fail(std::move(api).error());
  return make_module_client(*api);
}

Expected<Client*, std::string> client() {
  // Kept for the life of the process so that its connections serve every request,
  // and never destroyed: at exit OpenSSL may already have cleaned up beneath it.
  static Client* shared = nullptr;
  // A failed construction is not stored, so a later call tries again.
  if (!shared) {
    auto made = make_client();
    if (!made) return fail(std::move(made).error());
    shared = made->release();
  }
  return shared;
}

}  // namespace quelt::http
