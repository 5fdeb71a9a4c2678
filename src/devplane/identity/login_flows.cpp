#include "identity/login_flows.h"

#include <algorithm>
#include <regex>

#include <httplib.h>

#include "api/http_reply.h"
#include "api/json_body.h"
#include "identity/crypto.h"
#include "identity/identity.h"
#include "login_flow.h"
#include "url.h"

namespace devplane {
namespace {

using quelt::json;
using Params = std::vector<std::string>;
using Req = httplib::Request;
using Res = httplib::Response;

// What the routes of the sign-in flows use.
struct SignIn {
  Identity& identity;
  PairingBook& pairings;
};

void send_page(Res& res, int status, const std::string& title, const std::string& inner) {
  res.status = status;
  // These headers keep the page out of caches and frames, and keep its URL out of referrers.
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("Referrer-Policy", "no-referrer");
  // title is escaped here but inner is inserted as given, so callers escape any text they put into
  // it.
  res.set_content("<!doctype html><meta charset=utf-8><title>" + html_escape(title) +
                      " · quelt-devplane</title><body style=\"font-family:system-ui;max-width:32rem;margin:4rem "
                      "auto\"><h2>" +
                      html_escape(title) + "</h2>" + inner + "</body>",
                  "text/html; charset=utf-8");
}

void send_message(Res& res, int status, const std::string& title, const std::string& message) {
  send_page(res, status, title, "<p id=message>" + html_escape(message) + "</p>");
}

// The fields of an application/x-www-form-urlencoded body; the last of a name wins.
std::map<std::string, std::string> form_fields(const std::string& body) {
  // "a=1&b=&c&a=2" yields a="2" and b="". "c" has no '=' and is skipped, as are the empty pieces
  // of "&&".
  std::map<std::string, std::string> fields;
  std::string_view rest = body;
  while (!rest.empty()) {
    std::string_view piece = rest.substr(0, rest.find('&'));
    // The min keeps the last piece, which has no '&' after it, from removing one character past
    // the end.
    rest.remove_prefix(std::min(rest.size(), piece.size() + 1));
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    fields[quelt::decode_query_value(piece.substr(0, eq))] = quelt::decode_query_value(piece.substr(eq + 1));
  }
  return fields;
}

std::string field(const std::map<std::string, std::string>& fields, const std::string& name) {
  auto it = fields.find(name);
  // A missing field reads as an empty string.
  return it == fields.end() ? std::string() : it->second;
}

// Only the CLI's own loopback listener may receive tokens.
bool valid_return_to(const std::string& url) {
  // regex_match must cover the whole string, so no query, extra path or other host gets through.
  // The port has one to five digits and no leading zero.
  static const std::regex re("http://127\\.0\\.0\\.1:([1-9][0-9]{0,4})/callback");
  std::smatch m;
  return std::regex_match(url, m, re) && std::stol(m[1].str()) <= 65535;
}

const char* kKeyHint =
    "<p style=\"color:#555\">The key is the service-account key that <code>quelt-devplane env</code> prints.</p>";

void send_sign_in_form(Res& res, int status, const std::string& return_to, const std::string& email,
                       const std::string& notice) {
  std::string inner;
  if (!notice.empty()) inner += "<p id=notice style=\"color:#b00\">" + html_escape(notice) + "</p>";
  // return_to and email are escaped into attribute values, and the key field is never refilled.
  // formnovalidate lets Deny submit even when the email field fails browser validation.
  inner += "<p>The quelt CLI on this machine asks to sign in.</p>"
           "<form method=post action=\"/v1/auth/cli/hrd\">"
           "<input type=hidden name=return_to value=\"" + html_escape(return_to) + "\">"
           "<p><label>Email <input id=email type=email name=email value=\"" + html_escape(email) + "\"></label></p>"
           "<p><label>Key <input id=key type=password name=key autocomplete=off></label></p>" +
           kKeyHint +
           "<p><button id=sign-in type=submit name=action value=allow>Sign in</button> "
           "<button id=deny type=submit name=action value=deny formnovalidate>Deny</button></p></form>";
  send_page(res, status, "Sign in", inner);
}

void get_hrd(SignIn&, const Params&, const Req& req, Res& res) {
  const std::string return_to = req.get_param_value("return_to");
  // Checked before the form is shown, so the form's hidden field never carries an arbitrary URL.
  if (!valid_return_to(return_to)) {
    return send_message(res, 400, "Sign-in refused",
                        "return_to must be the CLI's loopback address, http://127.0.0.1:PORT/callback.");
  }
  send_sign_in_form(res, 200, return_to, req.get_param_value("login_hint"), "");
}

void post_hrd(SignIn& c, const Params&, const Req& req, Res& res) {
  const auto fields = form_fields(req.body);
  const std::string return_to = field(fields, "return_to");
  // Checked again because the hidden field comes back from the browser and may have been changed.
  if (!valid_return_to(return_to)) {
    return send_message(res, 400, "Sign-in refused",
                        "return_to must be the CLI's loopback address, http://127.0.0.1:PORT/callback.");
  }
  // Set before both redirects, since the success Location carries the tokens.
  res.set_header("Cache-Control", "no-store");
  res.set_header("Referrer-Policy", "no-referrer");
  // Denying here needs no key, unlike on the verify page.
  if (field(fields, "action") == "deny") {
    res.status = 303;
    res.set_header("Location", return_to + "?error=access_denied");
    return;
  }
  if (!secrets_equal(field(fields, "key"), c.identity.key())) {
    // The typed email is kept and the form comes back with 401.
    return send_sign_in_form(res, 401, return_to, field(fields, "email"), "That key is not right.");
  }
  Session s = c.identity.new_session();
  res.status = 303;
  // valid_return_to admits no query string, so starting one with "?" here gives a well-formed URL.
  res.set_header("Location", return_to + "?token=" + quelt::urlencode(s.token) +
                                 "&refresh=" + quelt::urlencode(s.refresh_token) +
                                 "&account=" + quelt::urlencode(kAccountId));
}

// The origin is built from the port the request arrived on, not from its Host header.
std::string api_origin(const Req& req) { return "http://127.0.0.1:" + std::to_string(req.local_port); }

void post_pair(SignIn& c, const Params&, const Req& req, Res& res) {
  // The body must be readable JSON, but its content is not used.
  if (!read_json_body(req, res)) return;
  auto issued = c.pairings.open(req.remote_addr);
  // AddressFull becomes 429 with Retry-After set to one entry lifetime; BookFull becomes 503.
  if (!issued && issued.error() == PairingBook::Refusal::AddressFull) {
    res.set_header("Retry-After", std::to_string(PairingBook::kLifetimeSecs));
    return send_json(res, 429, {{"detail", "too many sign-ins are waiting from this address — finish or let them expire"}});
  }
  if (!issued) return send_json(res, 503, {{"detail", "too many sign-ins are waiting — try again later"}});
  send_json(res, 201,
            {{"pairingId", issued->id},
             {"secret", issued->secret},
             {"verificationUrl", api_origin(req) + "/v1/auth/cli/verify?pairing=" + issued->id},
             {"interval", PairingBook::kIntervalSecs},
             {"expiresIn", PairingBook::kLifetimeSecs}});
}

void post_claim(SignIn& c, const Params&, const Req& req, Res& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  if (!body->is_object() || !quelt::has_string(*body, "/pairing_id") || !quelt::has_string(*body, "/secret")) {
    return send_json(res, 422, {{"detail", "body must be an object with string \"pairing_id\" and \"secret\""}});
  }
  // The secret is checked inside claim. The session below is made only for Ready, after claim has
  // erased the entry, so a second poll gets 410.
  switch (c.pairings.claim(quelt::read_string(*body, "/pairing_id"), quelt::read_string(*body, "/secret"))) {
    case PairingBook::Claim::Pending: return send_json(res, 200, {{"status", "pending"}});
    case PairingBook::Claim::Gone:
      return send_json(res, 410, {{"detail", "this sign-in has expired, was denied or was already used"}});
    case PairingBook::Claim::Forbidden: return send_json(res, 403, {{"detail", "wrong pairing secret"}});
    case PairingBook::Claim::Ready: break;
  }
  Session s = c.identity.new_session();
  send_json(res, 200,
            {{"status", "ready"}, {"token", s.token}, {"refresh", s.refresh_token}, {"account", kAccountId}});
}

void send_verify_form(Res& res, int status, const std::string& pairing, const std::string& notice) {
  std::string inner;
  if (!notice.empty()) inner += "<p id=notice style=\"color:#b00\">" + html_escape(notice) + "</p>";
  inner += "<p>A quelt CLI asks to sign in. Approve only if you started <code>quelt login</code> yourself.</p>"
           "<form method=post action=\"/v1/auth/cli/verify\">"
           "<input type=hidden name=pairing value=\"" + html_escape(pairing) + "\">"
           "<p><label>Key <input id=key type=password name=key autocomplete=off></label></p>" +
           std::string(kKeyHint) +
           "<p><button id=approve type=submit name=action value=approve>Approve</button> "
           "<button id=deny type=submit name=action value=deny>Deny</button></p></form>";
  send_page(res, status, "Approve sign-in", inner);
}

const char* kPairingGone = "This sign-in request has expired or was already answered.";

void get_verify(SignIn& c, const Params&, const Req& req, Res& res) {
  const std::string pairing = req.get_param_value("pairing");
  // Unknown, expired and already decided ids all give 410.
  if (!c.pairings.waiting(pairing)) return send_message(res, 410, "Sign-in request gone", kPairingGone);
  send_verify_form(res, 200, pairing, "");
}

void post_verify(SignIn& c, const Params&, const Req& req, Res& res) {
  const auto fields = form_fields(req.body);
  const std::string pairing = field(fields, "pairing");
  // The order is waiting, then key, then action, so a stale pairing gets 410 without a key check.
  if (!c.pairings.waiting(pairing)) return send_message(res, 410, "Sign-in request gone", kPairingGone);
  // Deciding either way takes the key: a pairing's id alone lets no one end it.
  if (!secrets_equal(field(fields, "key"), c.identity.key())) {
    return send_verify_form(res, 401, pairing, "That key is not right.");
  }
  if (field(fields, "action") == "deny") {
    c.pairings.decide(pairing, false);
    return send_message(res, 200, "Sign-in denied", "The CLI will not be signed in. You can close this tab.");
  }
  // waiting and decide take the lock separately, so the entry can expire or be decided in between;
  // decide then returns false and the page says gone.
  if (!c.pairings.decide(pairing, true)) return send_message(res, 410, "Sign-in request gone", kPairingGone);
  send_message(res, 200, "Sign-in approved", "The CLI is signed in. You can close this tab and return to the terminal.");
}

// The sign-in and verification pages speak HTML forms, not JSON: their OpenAPI
// operation says so.
void describe_browser_page(json& op, const std::string& path, const std::string& method) {
  const json html = {{"text/html", {{"schema", {{"type", "string"}}}}}};
  auto query = [](const char* name, bool required) {
    return json{{"name", name}, {"in", "query"}, {"required", required}, {"schema", {{"type", "string"}}}};
  };
  if (method == "GET") {
    // Only the hrd page takes return_to (required) and login_hint (optional); the verify page
    // takes pairing.
    op["parameters"] = path == "/v1/auth/cli/hrd" ? json::array({query("return_to", true), query("login_hint", false)})
                                                  : json::array({query("pairing", true)});
  } else {
    op["requestBody"] = {{"required", true},
                         {"content", {{"application/x-www-form-urlencoded", {{"schema", {{"type", "object"}}}}}}}};
  }
  op["responses"] = {{"200", {{"description", "a page"}, {"content", html}}},
                     {"default", {{"description", "a page naming the problem"}, {"content", html}}}};
  // Only POST hrd redirects; POST verify answers with a 200 page.
  if (method == "POST" && path == "/v1/auth/cli/hrd") {
    op["responses"]["303"] = {{"description", "redirect to the CLI's loopback listener"}};
  }
}

}  // namespace

quelt::Expected<PairingBook::Issued, PairingBook::Refusal> PairingBook::open(const std::string& address) {
  std::lock_guard lock(mu_);
  // Purging first keeps expired entries from counting toward kMaxOpen or the per-address limit.
  purge_locked();
  if (entries_.size() >= kMaxOpen) return Refusal::BookFull;
  const auto from_address =
      std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.address == address; });
  if (static_cast<std::size_t>(from_address) >= kMaxOpenPerAddress) return Refusal::AddressFull;
  // The id is "pr_" plus 32 hex digits and the secret "ps_" plus 64. The secret goes only to the
  // caller, while the entry keeps its SHA-256 hex.
  Issued issued{"pr_" + random_hex(16), "ps_" + random_hex(32)};
  entries_[issued.id] = Entry{sha256_hex(issued.secret), address,
                              Clock::now() + std::chrono::seconds(kLifetimeSecs), State::Waiting};
  return issued;
}

PairingBook::Claim PairingBook::claim(const std::string& id, const std::string& secret) {
  std::lock_guard lock(mu_);
  purge_locked();
  auto it = entries_.find(id);
  if (it == entries_.end()) return Claim::Gone;
  // A wrong secret leaves the entry as it was, so the right secret can still claim it.
  if (!secrets_equal(sha256_hex(secret), it->second.secret_hash)) return Claim::Forbidden;
  switch (it->second.state) {
    case State::Waiting: return Claim::Pending;
    // A decided entry is erased on its first correct claim, so Ready is returned once and the next
    // poll finds nothing.
    case State::Denied: entries_.erase(it); return Claim::Gone;
    case State::Approved: entries_.erase(it); return Claim::Ready;
  }
  // Reached only if state holds a value outside the three cases above.
  return Claim::Gone;
}

bool PairingBook::waiting(const std::string& id) {
  std::lock_guard lock(mu_);
  purge_locked();
  auto it = entries_.find(id);
  return it != entries_.end() && it->second.state == State::Waiting;
}

bool PairingBook::decide(const std::string& id, bool approve) {
  std::lock_guard lock(mu_);
  purge_locked();
  auto it = entries_.find(id);
  // Only a Waiting entry can be decided; a second decision returns false and changes nothing.
  if (it == entries_.end() || it->second.state != State::Waiting) return false;
  it->second.state = approve ? State::Approved : State::Denied;
  return true;
}

// Callers must hold mu_. Entries expire by time whatever their state, so an approved entry that is
// never claimed is also removed.
void PairingBook::purge_locked() {
  const auto now = Clock::now();
  // An entry expiring exactly now already counts as expired.
  std::erase_if(entries_, [&](const auto& e) { return e.second.expires <= now; });
}

std::vector<Route> login_flow_routes(Identity& identity, PairingBook& pairings) {
  auto s = std::make_shared<SignIn>(SignIn{identity, pairings});
  const char* form = "none: a browser form; signing in takes the service-account key";
  // path and method point to string literals, so the returned describers can keep the raw
  // pointers.
  auto page = [](const char* path, const char* method) {
    return [path, method](json& op) { describe_browser_page(op, path, method); };
  };
  // Only the four HTML routes get a page describer; pair and claim get none.
  return {
      {"GET", "/v1/auth/cli/hrd", "Sign-in page of the browser login (HTML)", false, form, with(s, get_hrd),
       page("/v1/auth/cli/hrd", "GET")},
      {"POST", "/v1/auth/cli/hrd", "Sign in or deny; redirects to the CLI's loopback listener", false, form,
       with(s, post_hrd), page("/v1/auth/cli/hrd", "POST")},
      {"POST", "/v1/auth/cli/pair", "Start a remote sign-in: pairing id, one-time secret, verification URL", false,
       "none", with(s, post_pair)},
      {"POST", "/v1/auth/cli/claim", "Poll a remote sign-in: pending, then ready once, then 410", false,
       "the pairing secret in the body", with(s, post_claim)},
      {"GET", "/v1/auth/cli/verify", "Verification page of a remote sign-in (HTML)", false, form, with(s, get_verify),
       page("/v1/auth/cli/verify", "GET")},
      {"POST", "/v1/auth/cli/verify", "Approve or deny a remote sign-in", false, form, with(s, post_verify),
       page("/v1/auth/cli/verify", "POST")},
  };
}

}  // namespace devplane
