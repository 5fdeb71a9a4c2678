#include "http.h"

#include <dlfcn.h>
#include <strings.h>
#include <unistd.h>

#include <climits>

#include "net_module.h"

// Defined by the network module. Programs that link its objects directly (the
// tests, the benchmarks) resolve it at link time; the quelt executable leaves it
// null and loads the module instead.
extern "C" __attribute__((weak)) quelt::http::Client* quelt_net_make_client(std::string* error);

namespace quelt::http {

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (h.name.size() == name.size() && strncasecmp(h.name.data(), name.data(), name.size()) == 0) return h.value;
  }
  return std::nullopt;
}

namespace {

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
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

Expected<MakeClientFn, std::string> network_entry() {
  if (quelt_net_make_client) return &quelt_net_make_client;
  static MakeClientFn loaded = nullptr;
  if (!loaded) {
    auto entry = load_net_module(net_module_candidates());
    if (!entry) return fail(std::move(entry).error());
    loaded = *entry;
  }
  return loaded;
}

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
  return {dir + "/" + kNetModuleName, dir + "/../lib/quelt/" + kNetModuleName};
}

Expected<MakeClientFn, std::string> load_net_module(const std::vector<std::string>& candidates) {
  for (const std::string& path : candidates) {
    if (access(path.c_str(), F_OK) != 0) continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return fail("network support could not be loaded: " + std::string(dlerror()));
    void* entry = dlsym(handle, kNetEntryPoint);
    if (!entry) return fail("network support could not be loaded: " + path + " has no " + kNetEntryPoint);
    return reinterpret_cast<MakeClientFn>(entry);
  }
  std::string where;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    where += (i == 0 ? "" : i + 1 == candidates.size() ? " or " : ", ") + candidates[i];
  }
  return fail("network support is missing: " + std::string(kNetModuleName) + " not found (looked for " + where +
              ") — reinstall quelt");
}

Expected<std::unique_ptr<Client>, std::string> make_client() {
  auto entry = network_entry();
  if (!entry) return fail(std::move(entry).error());
  std::string error;
  Client* c = (*entry)(&error);
  if (!c) return fail(error.empty() ? std::string("network client could not be created") : error);
  return std::unique_ptr<Client>(c);
}

Expected<Client*, std::string> client() {
  // Kept for the life of the process so that its connections serve every request,
  // and never destroyed: at exit OpenSSL may already have cleaned up beneath it.
  static Client* shared = nullptr;
  if (!shared) {
    auto made = make_client();
    if (!made) return fail(std::move(made).error());
    shared = made->release();
  }
  return shared;
}

}  // namespace quelt::http
