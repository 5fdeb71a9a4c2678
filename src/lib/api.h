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

// What an answer of the control plane means: a 2xx body as JSON (null when blank,
// a "bad response" failure when it is not JSON); any other status as an error whose
// message is the body's "detail" text (else, or when it is blank, the status line)
// and whose code follows the status.
Expected<json, CliError> read_answer(const http::Response& res);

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
  Expected<json, CliError> get(std::string_view path) const;
  Expected<json, CliError> post(std::string_view path, const json& body) const;
  Expected<json, CliError> patch(std::string_view path, const json& body) const;
  Expected<json, CliError> del(std::string_view path) const;

  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }

 private:
  // The shared tail of the four verbs: adds the bearer token, sends, and maps
  // the outcome to a JSON value or an error.
  Expected<json, CliError> send(http::Request request) const;
  http::Request prepare(std::string_view method, std::string_view path, const json* body) const;

  std::string base_url_;
  std::string token_;
  http::ClientSource http_;
};

}  // namespace quelt
