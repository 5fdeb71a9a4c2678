// Remote pairing: the control plane issues a pairing and a one-time secret; the
// user signs in at the verification URL on any device while this process polls the
// claim endpoint with the secret. The secret is never printed or stored.
#include <chrono>
#include <cstdint>

#include "clock.h"
#include "http.h"
#include "login.h"
#include "login_flow.h"
#include "text.h"

namespace quelt {
namespace {

// The decoded answer of the pairing start; decode_pairing requires all five members, and
// `interval` and `expires_in` are passed raw to pairing_interval_secs and pairing_lifetime_secs
// before use.
struct PairResp {
  std::string pairing_id;
  std::string secret;
  std::string verification_url;
  std::int64_t interval = 0;
  std::int64_t expires_in = 0;
};

// Only `status` is required when decoding; the three credentials may be absent, and their presence
// is checked by login_by_pairing only once the status is "ready".
struct ClaimResp {
  std::string status;
  std::optional<std::string> token;
  std::optional<std::string> refresh;
  std::optional<std::string> account;
};

// A JSON object, strictly: duplicate members are an error. The error is the decoder's text.
Expected<json, std::string> decode_object(const std::string& body) {
  json doc;
  std::string error;
  if (!parse_strict(body, doc, error)) return fail(std::move(error));
  if (!doc.is_object()) return fail(std::string("expected a JSON object"));
  return doc;
}

// A missing optional key returns nullopt without touching `error`, so callers tell absent from
// broken only by `error`; a present key of the wrong type sets `error` even when optional, e.g.
// `"token": null` gives "`token` is not a string".
std::optional<std::string> string_member(const json& doc, const char* key, bool required, std::string& error) {
  auto it = doc.find(key);
  if (it == doc.end()) {
    if (required) error = std::string("missing field `") + key + "`";
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = std::string("`") + key + "` is not a string";
    return std::nullopt;
  }
  return it->get<std::string>();
}

// Takes any integer that fits in int64: 5 and -3 pass, while 2.5, "5" and an unsigned value above
// INT64_MAX such as 18446744073709551615 fail.
std::optional<std::int64_t> int_member(const json& doc, const char* key, std::string& error) {
  auto it = doc.find(key);
  if (it == doc.end()) {
    error = std::string("missing field `") + key + "`";
    return std::nullopt;
  }
  // Non-negative integers are tested first as unsigned, so a value is read as int64 only after it
  // is known to fit.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  error = std::string("`") + key + "` is not a signed integer";
  return std::nullopt;
}

Expected<PairResp, std::string> decode_pairing(const std::string& body) {
  auto doc = decode_object(body);
  if (!doc) return fail(std::move(doc).error());
  std::string error;
  auto id = string_member(*doc, "pairingId", true, error);
  // Each lookup runs only while `error` is empty, so the first failure's message is kept and the
  // dereferences below are reached only when every member was found.
  auto secret = error.empty() ? string_member(*doc, "secret", true, error) : std::nullopt;
  auto url = error.empty() ? string_member(*doc, "verificationUrl", true, error) : std::nullopt;
  auto interval = error.empty() ? int_member(*doc, "interval", error) : std::nullopt;
  auto expires = error.empty() ? int_member(*doc, "expiresIn", error) : std::nullopt;
  if (!error.empty()) return fail(std::move(error));
  return PairResp{*id, *secret, *url, *interval, *expires};
}

Expected<ClaimResp, std::string> decode_claim(const std::string& body) {
  auto doc = decode_object(body);
  if (!doc) return fail(std::move(doc).error());
  std::string error;
  ClaimResp c;
  auto status = string_member(*doc, "status", true, error);
  // A credential that is absent stays nullopt with no error.
  if (error.empty()) c.token = string_member(*doc, "token", false, error);
  if (error.empty()) c.refresh = string_member(*doc, "refresh", false, error);
  if (error.empty()) c.account = string_member(*doc, "account", false, error);
  if (!error.empty()) return fail(std::move(error));
  c.status = *status;
  return c;
}

// A client is taken from the source for each request, and its failure is returned as is; the HTTP
// status is not checked here, so callers inspect it.
Expected<http::Response, std::string> post_json(const http::ClientSource& http, const std::string& url,
                                                const json& body) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = dump_compact(body);
  auto client = http();
  if (!client) return fail(client.error());
  return (*client)->send(req);
}

}  // namespace

MaybeError login_by_pairing(Session& s, const std::string& base, const std::optional<std::string>& email) {
  const Output& out = s.out();
  // A blank or absent email still sends `login_hint`, as JSON null.
  json hint = email && !is_blank(*email) ? json(*email) : json(nullptr);
  auto res = post_json(s.http(), base + "/v1/auth/cli/pair", json{{"login_hint", hint}});
  if (!res) return make_error(Code::Network, "could not start remote login: " + res.error());
  // Only 4xx and 5xx statuses are refused here; any other status goes on to be decoded.
  if (res->status >= 400 && res->status <= 599) {
    return make_error(Code::Network, "could not start remote login: HTTP " + http::status_text(res->status));
  }
  auto pairing = decode_pairing(res->body);
  if (!pairing) return make_error(Code::Failure, "bad pairing response: " + pairing.error());

  const auto interval = std::chrono::seconds(pairing_interval_secs(pairing->interval));
  const std::int64_t lifetime = pairing_lifetime_secs(pairing->expires_in);
  // The deadline is the clock's current time plus the lifetime computed above, which is also the
  // lifetime reported to the user.
  const Poll poll(s.clock(), interval, s.clock().now() + std::chrono::seconds(lifetime));

  if (out.is_json()) {
    out.event("", json{{"action", "open_url"}, {"url", pairing->verification_url}, {"expires_in_secs", lifetime}});
  } else {
    out.line("To sign in, open this URL in a browser on any device:");
    out.line("\n  " + pairing->verification_url + "\n");
    out.line("Waiting for you to finish signing in… (Ctrl-C to cancel)");
  }

  // Built once and resent unchanged on every poll; the secret only ever leaves in this body.
  const json claim_body = {{"pairing_id", pairing->pairing_id}, {"secret", pairing->secret}};
  while (true) {
    // The wait comes before the first claim, so the first claim is sent one interval after the URL
    // is shown, and expiry is checked after each wait.
    poll.wait();
    if (poll.expired()) return make_error(Code::Auth, kLoginTimedOut);
    auto claim = post_json(s.http(), base + "/v1/auth/cli/claim", claim_body);
    // Transport failures, and below any non-2xx status except 410, are retried until the deadline.
    if (!claim) continue;
    if (claim->status == 410) return make_error(Code::Auth, "login expired — run `quelt login` again");
    if (claim->status < 200 || claim->status > 299) continue;
    auto result = decode_claim(claim->body);
    // A 2xx answer that does not decode ends the login instead of being retried.
    if (!result) return make_error(Code::Failure, "bad claim response: " + result.error());
    if (result->status != "ready") continue;
    auto present = [](const std::optional<std::string>& v) { return v && !is_blank(*v); };
    // A "ready" answer missing or with a blank credential fails rather than storing a partial
    // session.
    if (!present(result->token) || !present(result->refresh) || !present(result->account)) {
      return make_error(Code::Failure, "server returned an incomplete login result");
    }
    return finish_login(s, base, *result->token, *result->refresh, *result->account);
  }
}

}  // namespace quelt
