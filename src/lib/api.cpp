/*
 * Turns control-plane HTTP exchanges into JSON results or CLI errors. Each verb method builds its
 * request with prepare, which joins the base URL and path and adds a JSON body if there is one.
 * send then adds the bearer token and sends through a client from the configured source. answer_of
 * passes network failures through and lets read_answer classify the response. Refused responses go
 * through refusal, which takes the exit code from the status (and, for quota reads, from the
 * body's "code") and the message from "detail".
 */
#include "api.h"

#include "credentials.h"
#include "http.h"
#include "text.h"

namespace quelt {
namespace {

// The control plane puts its human-readable text under "detail"; any other body,
// or a blank "detail", still yields a message from the status line.
std::string error_message(const json& doc, long status) {
  if (doc.is_object()) {
    auto detail = doc.find("detail");
    if (detail != doc.end() && detail->is_string() && !is_blank(detail->get_ref<const std::string&>()))
      return detail->get<std::string>();
  }
  // When "detail" is missing, blank or not a string, the message is built from the status alone,
  // e.g. "HTTP " plus status_text(404).
  return "HTTP " + http::status_text(status);
}

// Matching is a case-sensitive substring test on a string "code" only, so "project_quota_exceeded"
// and "budget_spent" both count, while a numeric code never does.
bool names_quota(const json& doc) {
  if (!doc.is_object()) return false;
  auto code = doc.find("code");
  if (code == doc.end() || !code->is_string()) return false;
  const std::string& text = code->get_ref<const std::string&>();
  return text.find("quota") != std::string::npos || text.find("budget") != std::string::npos;
}

}  // namespace

Code code_for_status(long status, Refusals refusals) {
  switch (status) {
    case 400:
    case 422: return Code::Usage;
    case 401:
    case 403: return Code::Auth;
    case 404: return Code::NotFound;
    case 409:
    case 412: return Code::Conflict;
    // A 429 is budget exhaustion only for callers that ask for quota handling; plain callers get a
    // general failure.
    case 429: return refusals == Refusals::quota ? Code::BudgetExhausted : Code::Failure;
    default: return Code::Failure;
  }
}

CliError refusal(const http::Response& res, Refusals refusals) {
  // With exceptions off, a body that is not JSON becomes a discarded value rather than throwing.
  // is_object then rejects it, so both helpers fall back.
  const json doc = json::parse(res.body, nullptr, false);
  Code code = code_for_status(res.status, refusals);
  // The body can raise any refused status to BudgetExhausted; for example, a 403 whose code is
  // "quota_exceeded" becomes BudgetExhausted instead of Auth.
  if (refusals == Refusals::quota && names_quota(doc)) code = Code::BudgetExhausted;
  return make_error(code, error_message(doc, res.status));
}

Expected<Api, CliError> Api::connect(const std::optional<std::string>& api_override, http::ClientSource http) {
  auto creds = Credentials::resolve(api_override);
  // Without credentials no session can be fetched, so this is reported as an auth error before any
  // network call.
  if (!creds) return fail(make_error(Code::Auth, "not logged in — run `quelt login` or set QUELT_API_TOKEN"));
  auto token = fresh_session(*creds, now_secs(), http);
  if (!token) return fail(make_error(Code::Auth, token.error()));
  return Api(creds->api_base, std::move(*token), std::move(http));
}

namespace {

// patch and del rely on the plain default here, so their 429s are always general failures.
Expected<json, CliError> answer_of(Expected<http::Response, CliError> res, Refusals refusals = Refusals::plain) {
  if (!res) return fail(std::move(res).error());
  return read_answer(*res, refusals);
}

}  // namespace

Expected<json, CliError> Api::get(std::string_view path, Refusals refusals) const {
  return answer_of(send(prepare("GET", path, nullptr)), refusals);
}
Expected<json, CliError> Api::post(std::string_view path, const json& body, Refusals refusals) const {
  return answer_of(send(prepare("POST", path, &body)), refusals);
}
Expected<json, CliError> Api::patch(std::string_view path, const json& body) const {
  return answer_of(send(prepare("PATCH", path, &body)));
}
Expected<json, CliError> Api::del(std::string_view path) const { return answer_of(send(prepare("DELETE", path, nullptr))); }
// fetch skips read_answer, so any status, even 500, comes back as a response; only a failure to
// send is an error.
Expected<http::Response, CliError> Api::fetch(std::string_view path) const { return send(prepare("GET", path, nullptr)); }

http::Request Api::prepare(std::string_view method, std::string_view path, const json* body) const {
  http::Request req;
  req.method = std::string(method);
  std::string base = base_url_;
  while (!base.empty() && base.back() == '/') base.pop_back();
  req.url = base + std::string(path);
  if (body) {
    // Only requests with a body get a Content-Type; GET and DELETE send none.
    req.body = dump_compact(*body);
    req.headers.push_back({"Content-Type", "application/json"});
  }
  return req;
}

Expected<http::Response, CliError> Api::send(http::Request req) const {
  // The token is set in send, so every request carries it, fetch included.
  req.bearer = token_;

  // Each request obtains its client anew, from the given source or else from http::client().
  auto client = http_ ? http_() : http::client();
  if (!client) return fail(make_error(Code::Network, "request failed: " + client.error()));
  auto res = (*client)->send(req);
  if (!res) return fail(make_error(Code::Network, "request failed: " + res.error()));
  return std::move(*res);
}

Expected<json, CliError> read_answer(const http::Response& res, Refusals refusals) {
  if (res.status >= 200 && res.status <= 299) {
    // An empty 2xx body, such as a 204's, is JSON null, not a parse failure.
    if (is_blank(res.body)) return json(nullptr);
    try {
      return json::parse(res.body);
    } catch (const json::exception& e) {
      return fail(make_error(Code::Failure, "bad response: " + parse_error_text(e)));
    }
  }
  return fail(refusal(res, refusals));
}

}  // namespace quelt
