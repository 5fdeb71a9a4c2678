#include "credentials.h"

#include "atomic_file.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"
#include "base64url.h"
#include "defaults.h"
#include "http.h"
#include "json_util.h"
#include "text.h"

namespace quelt {
namespace {

std::string trim_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// An environment variable that is set and valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// The four members, in the order the file keeps them.
std::string render(const Credentials& c) {
  auto field = [](const char* key, const std::string& value) {
    return std::string("  \"") + key + "\": " + dump_compact(json(value));
  };
  return "{\n" + field("api_base", c.api_base) + ",\n" + field("account", c.account) + ",\n" +
         field("session_token", c.session_token) + ",\n" + field("refresh_token", c.refresh_token) + "\n}";
}

}  // namespace

Expected<std::string, std::string> Credentials::path() {
  auto home = env_text("HOME");
  if (!home) return fail(std::string("HOME not set"));
  return *home + "/.config/quelt/credentials.json";
}

std::optional<Credentials> Credentials::load() {
  auto p = path();
  if (!p) return std::nullopt;
  int fd = open(p->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0) return std::nullopt;

  json doc;
  std::string error;
  if (!parse_strict(text, doc, error) || !doc.is_object()) return std::nullopt;
  for (const char* key : {"api_base", "account", "session_token", "refresh_token"}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
  }
  return Credentials{doc["api_base"].get<std::string>(), doc["account"].get<std::string>(),
                     doc["session_token"].get<std::string>(), doc["refresh_token"].get<std::string>()};
}

std::optional<std::string> Credentials::save() const {
  auto p = path();
  if (!p) return p.error();
  std::filesystem::path file(*p);
  if (int err = create_private_dirs(file.parent_path().string()))
    return "cannot create " + file.parent_path().string() + ": " + std::strerror(err);

  // The file holds tokens: its temporary sibling is created 0600, never widened
  // then narrowed, and only a whole file is ever renamed into place.
  if (int err = replace_file(file.string(), render(*this), 0600))
    return "cannot write " + file.string() + ": " + std::strerror(err);
  return std::nullopt;
}

std::optional<Credentials> Credentials::resolve(const std::optional<std::string>& api_override) {
  auto key = env_text("QUELT_API_TOKEN");
  if (key && !is_blank(*key)) {
    Credentials c;
    c.session_token = std::string(trim(*key));
    if (api_override) {
      c.api_base = *api_override;
    } else if (auto base = env_text("QUELT_API")) {
      c.api_base = *base;
    } else {
      c.api_base = kDefaultApiBase;
    }
    c.api_base = trim_trailing_slashes(std::move(c.api_base));
    return c;
  }
  // A stored session keeps talking to the base it was created with.
  return load();
}

Expected<std::string, std::string> fresh_session(Credentials& creds) { return fresh_session(creds, now_secs()); }

Expected<std::string, std::string> fresh_session(Credentials& creds, std::int64_t now,
                                                 const http::ClientSource& http) {
  if (creds.refresh_token.empty() && !creds.session_token.empty()) return creds.session_token;
  if (auto exp = jwt_exp(creds.session_token); exp && *exp > now && *exp - now > 120) return creds.session_token;

  http::Request req;
  req.method = "POST";
  req.url = trim_trailing_slashes(creds.api_base) + "/v1/auth/cli/refresh";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = dump_compact(json{{"refresh_token", creds.refresh_token}});
  auto client = http ? http() : http::client();
  if (!client) return fail("refresh request failed: " + client.error());
  auto res = (*client)->send(req);
  if (!res) return fail("refresh request failed: " + res.error());
  if (res->status < 200 || res->status > 299) {
    return fail("refresh rejected (" + http::status_text(res->status) + ") — run `quelt login`");
  }

  json doc;
  try {
    doc = json::parse(res->body);
  } catch (const json::exception& e) {
    return fail("bad refresh response: " + parse_error_text(e));
  }
  if (!doc.is_object()) return fail(std::string("bad refresh response: expected a JSON object"));
  auto token = doc.find("token");
  if (token == doc.end()) return fail(std::string("bad refresh response: missing field `token`"));
  if (!token->is_string()) return fail(std::string("bad refresh response: `token` is not a string"));

  Credentials updated = creds;
  updated.session_token = token->get<std::string>();
  if (auto err = updated.save()) return fail("could not persist refreshed token: " + *err);
  creds = std::move(updated);
  return creds.session_token;
}

std::optional<std::int64_t> jwt_exp(std::string_view token) {
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = token.substr(first + 1);
  std::string_view payload = rest.substr(0, rest.find('.'));
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  json doc;
  try {
    doc = json::parse(*bytes);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (!doc.is_object()) return std::nullopt;
  auto exp = doc.find("exp");
  if (exp == doc.end()) return std::nullopt;
  if (exp->is_number_unsigned()) {
    auto u = exp->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (exp->is_number_integer()) return exp->get<std::int64_t>();
  return std::nullopt;
}

std::int64_t now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

}  // namespace quelt
