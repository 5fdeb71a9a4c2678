// Loading and writing app.toml.
//
// The TOML reader parses text into generic tables; mapping those tables onto
// AppToml is done here, once, by a small Reader that checks every known key's
// type and reports the first problem with its key path and its position, worded
// like the reader's own syntax errors ("… (at line 3, column 12)"). The reader is
// used header-only and without exceptions so that nothing of it is loaded at
// start-up and no exception can leave this file.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
// The reader's internal assertions stay off in every build, as in release builds:
// some malformed headers ("[[ [x") trip one before the reader reports them, and a
// user's file must give a syntax error, never an abort.
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>

#include "manifest.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "text.h"

namespace quelt {
namespace {

std::string position(const toml::source_region& where) {
  return " (at line " + std::to_string(where.begin.line) + ", column " + std::to_string(where.begin.column) + ")";
}

bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A TOML basic string holding exactly `text`: quote, backslash and every control
// character escaped (TOML forbids them raw), other characters kept.
std::string toml_string(std::string_view raw) {
  std::string text = to_valid_utf8(raw);
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_string(key); }

const char* type_phrase(toml::node_type type) {
  switch (type) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// The reader's test for non-ASCII whitespace is undefined behaviour for three
// blocks of code points (U+00A1 to U+0499, U+2C5E to U+3057 but U+3000, U+FB26 to
// U+FEFE: its lookup table misses them), and it runs wherever whitespace may be
// skipped: between tokens, while looking ahead past a malformed value, and inside a
// multi-line string after a line-ending backslash. So the reader never sees those
// code points: each is replaced by a stand-in from the last private-use plane
// (U+100000 on, one per code point, in order), and every text taken out of the
// parsed document is mapped back. A document that holds a stand-in itself is
// refused before that. Stand-ins are single characters, so lines and columns stay.
struct Block {
  char32_t first, last;
};
constexpr Block kFragile[] = {{0x00A1, 0x0499}, {0x2C5E, 0x2FFF}, {0x3001, 0x3057}, {0xFB26, 0xFEFE}};
constexpr char32_t kStandInFirst = 0x100000;
constexpr char32_t kStandInCount = [] {
  char32_t n = 0;
  for (const Block& b : kFragile) n += b.last - b.first + 1;
  return n;
}();

bool is_stand_in(char32_t c) { return c >= kStandInFirst && c < kStandInFirst + kStandInCount; }

// The stand-in of a fragile code point, or 0.
char32_t stand_in_for(char32_t c) {
  char32_t offset = 0;
  for (const Block& b : kFragile) {
    if (c >= b.first && c <= b.last) return kStandInFirst + offset + (c - b.first);
    offset += b.last - b.first + 1;
  }
  return 0;
}

// The fragile code point a stand-in replaces.
char32_t fragile_for(char32_t stand_in) {
  char32_t offset = stand_in - kStandInFirst;
  for (const Block& b : kFragile) {
    if (offset <= b.last - b.first) return b.first + offset;
    offset -= b.last - b.first + 1;
  }
  return stand_in;
}

// Decodes the code point at `text[i]` of well-formed UTF-8; its length goes to `n`.
char32_t decode_at(std::string_view text, std::size_t i, std::size_t& n) {
  auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[k])); };
  char32_t lead = byte(i);
  n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (i + n > text.size()) return n = 1, lead;  // not well-formed: left as it is
  if (n == 1) return lead;
  if (n == 2) return ((lead & 0x1F) << 6) | (byte(i + 1) & 0x3F);
  if (n == 3) return ((lead & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
  return ((lead & 0x07) << 18) | ((byte(i + 1) & 0x3F) << 12) | ((byte(i + 2) & 0x3F) << 6) | (byte(i + 3) & 0x3F);
}

void encode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// `text` with every code point replaced by map(code point), or kept when that is 0.
template <typename Map>
std::string remap(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    char32_t c = decode_at(text, i, n);
    char32_t to = c < 0x80 ? 0 : map(c);
    if (to) encode(out, to);
    else out.append(text.substr(i, n));
  }
  return out;
}

std::string hide_fragile(std::string_view text) { return remap(text, stand_in_for); }
std::string restore_fragile(std::string_view text) {
  return remap(text, [](char32_t c) { return is_stand_in(c) ? fragile_for(c) : 0; });
}

// The byte offset of the first stand-in in well-formed `text`, if any.
std::optional<std::size_t> first_stand_in(std::string_view text) {
  for (std::size_t i = 0, n = 0; i < text.size(); i += n) {
    if (is_stand_in(decode_at(text, i, n))) return i;
  }
  return std::nullopt;
}

// " (at line L, column C)" for the byte offset `at` of `text`; columns count characters.
std::string position_of(std::string_view text, std::size_t at) {
  std::size_t line = 1, column = 1;
  for (std::size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') ++line, column = 1;
    else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  }
  return " (at line " + std::to_string(line) + ", column " + std::to_string(column) + ")";
}

// Maps generic TOML tables onto the model. The first problem wins; after it every
// call does nothing, so the mapping code below reads straight through.
class Reader {
 public:
  bool failed() const { return error_.has_value(); }
  const std::string& error() const { return *error_; }

  // The sub-table `key` of `parent`, or nullptr when it is absent (or after a failure).
  const toml::table* table(const toml::table* parent, std::string_view key, const std::string& path) {
    const toml::node* node = lookup(parent, key);
    if (!node) return nullptr;
    if (!node->is_table()) return wrong_type(*node, path, "a table"), nullptr;
    return node->as_table();
  }

  void text(const toml::table* parent, std::string_view key, const std::string& path,
            std::optional<std::string>& out) {
    const toml::node* node = lookup(parent, key);
    if (!node) return;
    if (!node->is_string()) return wrong_type(*node, path, "a string");
    out = restore_fragile(node->as_string()->get());
  }

  void integer(const toml::table* parent, std::string_view key, const std::string& path,
               std::optional<std::int64_t>& out) {
    const toml::node* node = lookup(parent, key);
    if (!node) return;
    // is_integer, not value<int64_t>: the latter would quietly accept 1.0.
    if (!node->is_integer()) return wrong_type(*node, path, "an integer");
    out = node->as_integer()->get();
  }

  void boolean(const toml::table* parent, std::string_view key, const std::string& path, bool& out) {
    const toml::node* node = lookup(parent, key);
    if (!node) return;
    if (!node->is_boolean()) return wrong_type(*node, path, "a boolean");
    out = node->as_boolean()->get();
  }

  void text_array(const toml::table* parent, std::string_view key, const std::string& path,
                  std::optional<std::vector<std::string>>& out) {
    const toml::node* node = lookup(parent, key);
    if (!node) return;
    if (!node->is_array()) return wrong_type(*node, path, "an array of strings");
    std::vector<std::string> items;
    const toml::array& array = *node->as_array();
    for (std::size_t i = 0; i < array.size(); ++i) {
      if (!array[i].is_string()) return wrong_type(array[i], path + "[" + std::to_string(i) + "]", "a string");
      items.push_back(restore_fragile(array[i].as_string()->get()));
    }
    out = std::move(items);
  }

  // `[env]`: every member is a string, or an inline table naming a secret and one
  // of its keys, `{ secret = "NAME", key = "KEY" }`, with nothing else in it.
  void env_map(const toml::table* table, const std::string& path, std::map<std::string, std::string>& texts,
               std::map<std::string, SecretKeyRef>& refs) {
    if (failed() || !table) return;
    constexpr const char* kExpected = "a string or { secret = \"NAME\", key = \"KEY\" }";
    for (auto&& [key, node] : *table) {
      const std::string member = path + "." + toml_key(key.str());
      if (node.is_string()) {
        texts[restore_fragile(key.str())] = restore_fragile(node.as_string()->get());
        continue;
      }
      const toml::table* ref = node.as_table();
      if (!ref) return wrong_type(node, member, "a string");
      const toml::node* secret = ref ? ref->get("secret") : nullptr;
      const toml::node* secret_key = ref ? ref->get("key") : nullptr;
      if (ref->size() != 2 || !secret || !secret->is_string() || !secret_key || !secret_key->is_string())
        return wrong_type(node, member, kExpected);
      refs[restore_fragile(key.str())] = {restore_fragile(secret->as_string()->get()),
                                       restore_fragile(secret_key->as_string()->get())};
    }
  }

  void missing(const toml::table& table, const std::string& field) {
    if (failed()) return;
    error_ = "missing field `" + field + "`" + position(table.source());
  }

 private:
  const toml::node* lookup(const toml::table* parent, std::string_view key) const {
    if (failed() || !parent) return nullptr;
    return parent->get(key);
  }

  void wrong_type(const toml::node& node, const std::string& path, const char* expected) {
    error_ = "invalid type for `" + path + "`: expected " + expected + ", found " + type_phrase(node.type()) +
             position(node.source());
  }

  std::optional<std::string> error_;
};

CliError invalid(const std::string& reason) { return make_error(Code::Usage, "invalid app.toml: " + reason); }

// Outside strings and comments a TOML document is ASCII; other characters there
// are refused with a clear position before the reader runs. Returns the syntax
// error, if any.
std::optional<std::string> non_ascii_outside_strings(std::string_view text) {
  enum class In { Code, Comment, Basic, Literal, MultiBasic, MultiLiteral } in = In::Code;
  std::size_t line = 1, column = 0;
  // A byte order mark may open the file.
  for (std::size_t i = text.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // A multi-line string's closing quotes may follow up to two quotes of its content.
    auto close_run = [&](char quote) {
      std::size_t run = 0;
      while (i + run < text.size() && text[i + run] == quote) ++run;
      if (run < 3) return false;
      i += run - 1;
      column += run - 1;
      return true;
    };
    if ((c & 0xC0) != 0x80) ++column;  // columns count characters, not bytes
    auto starts = [&](std::string_view s) { return text.substr(i, s.size()) == s; };
    switch (in) {
      case In::Code:
        if (c >= 0x80) {
          return "unexpected character outside a string (at line " + std::to_string(line) + ", column " +
                 std::to_string(column) + ")";
        }
        if (c == '#') in = In::Comment;
        else if (starts("\"\"\"")) in = In::MultiBasic, i += 2, column += 2;
        else if (starts("'''")) in = In::MultiLiteral, i += 2, column += 2;
        else if (c == '"') in = In::Basic;
        else if (c == '\'') in = In::Literal;
        break;
      case In::Comment:
        if (c == '\n') in = In::Code;
        break;
      case In::Basic:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i, ++column;
        else if (c == '"' || c == '\n') in = In::Code;
        break;
      case In::Literal:
        if (c == '\'' || c == '\n') in = In::Code;
        break;
      case In::MultiBasic:
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') ++i, ++column;
        else if (close_run('"')) in = In::Code;
        break;
      case In::MultiLiteral:
        if (close_run('\'')) in = In::Code;
        break;
    }
    if (c == '\n') ++line, column = 0;
  }
  return std::nullopt;
}

}  // namespace

Expected<AppToml, CliError> parse_app_toml(std::string_view text) {
  std::size_t valid = utf8_valid_prefix(text);
  if (valid != text.size()) return fail(invalid("invalid UTF-8" + position_of(text, valid)));
  if (auto error = non_ascii_outside_strings(text)) return fail(invalid(*error));
  if (auto at = first_stand_in(text)) {
    return fail(invalid("unsupported private-use character" + position_of(text, *at)));
  }
  const std::string shown = hide_fragile(text);
  toml::parse_result parsed = toml::parse(shown, std::string_view(kManifestFile));
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    return fail(invalid(restore_fragile(err.description()) + position(err.source())));
  }
  const toml::table& root = parsed.table();

  AppToml m;
  Reader r;
  std::optional<std::string> app;
  r.text(&root, "app", "app", app);
  r.text(&root, "project", "project", m.project);
  std::optional<std::string> kind;
  r.text(&root, "kind", "kind", kind);
  if (kind) m.kind = *kind;

  const toml::table* deploy = r.table(&root, "deploy", "deploy");
  r.text(deploy, "image", "deploy.image", m.deploy.image);

  const toml::table* http = r.table(&root, "http", "http");
  r.integer(http, "port", "http.port", m.http.port);
  const toml::table* checks = r.table(http, "checks", "http.checks");
  r.text(checks, "path", "http.checks.path", m.http.checks.path);
  r.text(checks, "interval", "http.checks.interval", m.http.checks.interval);
  r.text(checks, "timeout", "http.checks.timeout", m.http.checks.timeout);

  r.env_map(r.table(&root, "env", "env"), "env", m.env, m.env_secrets);

  const toml::table* scale = r.table(&root, "scale", "scale");
  r.integer(scale, "replicas", "scale.replicas", m.scale.replicas);
  r.text(scale, "size", "scale.size", m.scale.size);

  const toml::table* network = r.table(&root, "network", "network");
  r.text(network, "network", "network.network", m.network.network);
  r.text_array(network, "security_groups", "network.security_groups", m.network.security_groups);

  const toml::table* cron = r.table(&root, "cron", "cron");
  r.text(cron, "schedule", "cron.schedule", m.cron.schedule);
  r.text_array(cron, "command", "cron.command", m.cron.command);

  const toml::table* site = r.table(&root, "static", "static");
  r.text(site, "dir", "static.dir", m.static_site.dir);
  r.boolean(site, "spa", "static.spa", m.static_site.spa);
  r.text(site, "not_found", "static.not_found", m.static_site.not_found);
  r.text_array(site, "immutable", "static.immutable", m.static_site.immutable);

  if (!app) r.missing(root, "app");
  if (r.failed()) return fail(invalid(restore_fragile(r.error())));
  m.app = std::move(*app);
  return m;
}

Expected<AppToml, CliError> load_app_toml() {
  CliError missing = make_error(Code::NotFound, std::string("no ") + kManifestFile +
                                                    " in the current directory (run `quelt init`)");
  int fd = ::open(kManifestFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(missing);
  std::string text;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(missing);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!is_valid_utf8(text)) return fail(missing);
  return parse_app_toml(text);
}

namespace {

void key_line(std::string& out, std::string_view key, const std::string& value) {
  out += toml_key(key);
  out += " = ";
  out += value;
  out += '\n';
}

void text_line(std::string& out, std::string_view key, const std::optional<std::string>& value) {
  if (value) key_line(out, key, toml_string(*value));
}

void integer_line(std::string& out, std::string_view key, const std::optional<std::int64_t>& value) {
  if (value) key_line(out, key, std::to_string(*value));
}

void array_line(std::string& out, std::string_view key, const std::optional<std::vector<std::string>>& value) {
  if (!value) return;
  std::string list = "[";
  for (std::size_t i = 0; i < value->size(); ++i) {
    if (i) list += ", ";
    list += toml_string((*value)[i]);
  }
  list += "]";
  key_line(out, key, list);
}

void header(std::string& out, std::string_view name) {
  out += "\n[";
  out += name;
  out += "]\n";
}

}  // namespace

std::string render_app_toml(const AppToml& m) {
  std::string out;
  text_line(out, "app", m.app);
  text_line(out, "project", m.project);
  text_line(out, "kind", m.kind);

  header(out, "deploy");
  text_line(out, "image", m.deploy.image);

  if (m.http.port) {
    header(out, "http");
    integer_line(out, "port", m.http.port);
  }
  header(out, "http.checks");
  text_line(out, "path", m.http.checks.path);
  text_line(out, "interval", m.http.checks.interval);
  text_line(out, "timeout", m.http.checks.timeout);

  header(out, "env");
  for (const auto& [key, value] : m.env) key_line(out, key, toml_string(value));
  for (const auto& [key, ref] : m.env_secrets)
    key_line(out, key, "{ secret = " + toml_string(ref.secret) + ", key = " + toml_string(ref.key) + " }");

  header(out, "scale");
  integer_line(out, "replicas", m.scale.replicas);
  text_line(out, "size", m.scale.size);

  header(out, "network");
  text_line(out, "network", m.network.network);
  array_line(out, "security_groups", m.network.security_groups);

  header(out, "cron");
  text_line(out, "schedule", m.cron.schedule);
  array_line(out, "command", m.cron.command);

  header(out, "static");
  text_line(out, "dir", m.static_site.dir);
  key_line(out, "spa", m.static_site.spa ? "true" : "false");
  text_line(out, "not_found", m.static_site.not_found);
  array_line(out, "immutable", m.static_site.immutable);
  return out;
}

std::vector<std::string> manifest_problems(const AppToml& m) {
  std::vector<std::string> problems;
  if (is_blank(m.app)) problems.push_back("`app` is required");
  if (m.kind != "static" && (!m.deploy.image || is_blank(*m.deploy.image)))
    problems.push_back("[deploy].image is required (or pass --image at deploy)");
  if (m.kind == "cron" && (!m.cron.schedule || is_blank(*m.cron.schedule)))
    problems.push_back("[cron].schedule is required for a cron app");
  if (m.kind == "web" && !m.http.port) problems.push_back("[http].port is required for a web app");
  return problems;
}

}  // namespace quelt
