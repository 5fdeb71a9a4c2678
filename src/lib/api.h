// The authenticated control-plane client: a base URL and a bearer token.
#pragma once

#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "error.h"
#include "expected.h"
#include "http.h"
#include "json_util.h"

namespace quelt {

// How refused requests map to exit codes. The log reads add quota refusals: HTTP
// 429, or an error body whose "code" text contains "quota" or "budget", is
// budget_exhausted.
enum class Refusals { plain, quota };

// The exit code of a refused request's status: 400/422 usage, 401/403 auth, 404
// not_found, 409/412 conflict, with Refusals::quota 429 budget_exhausted;
// anything else failure.
Code code_for_status(long status, Refusals refusals = Refusals::plain);

// The error of a refused request: the body's "detail" text as the message (else,
// or when it is blank, the status line); the code by code_for_status, and with
// Refusals::quota by the body's "code" text too.
CliError refusal(const http::Response& res, Refusals refusals = Refusals::plain);

// What an answer of the control plane means: a 2xx body as JSON (null when blank,
// a "bad response" failure when it is not JSON); any other status as its refusal.
Expected<json, CliError> read_answer(const http::Response& res, Refusals refusals = Refusals::plain);

class Api {
 public:
  // Requests go through the client `http` hands out; by default the process's client.
  Api(std::string base_url, std::string token, http::ClientSource http = {})
      : base_url_(std::move(base_url)), token_(std::move(token)), http_(std::move(http)) {}

  // Resolves the identity (service-account key, else the stored session, refreshed
  // when close to expiry) and returns a client for it.
  static Expected<Api, CliError> connect(const std::optional<std::string>& api_override,
                                         http::ClientSource http = {});

  // `path` starts with "/" and carries any query; build it with api_path().
  Expected<json, CliError> get(std::string_view path, Refusals refusals = Refusals::plain) const;
  Expected<json, CliError> post(std::string_view path, const json& body, Refusals refusals = Refusals::plain) const;
  Expected<json, CliError> patch(std::string_view path, const json& body) const;
  Expected<json, CliError> del(std::string_view path) const;

  // GET `path` and the whole answer, whatever its status, for a reader of its
  // headers; only a request that could not be made is an error (network).
  Expected<http::Response, CliError> fetch(std::string_view path) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }

 private:
  // The shared tail of every request: adds the bearer token and sends.
  Expected<http::Response, CliError> send(http::Request request) const;
  http::Request prepare(std::string_view method, std::string_view path, const json* body) const;

  std::string base_url_;
  std::string token_;
  http::ClientSource http_;
};

}  // namespace quelt
