/*
 * Exposes Identity over HTTP: who the caller is, starting a session, and renewing or revoking one
 * by refresh token. identity_routes wraps one shared Sessions holder around the Identity
 * reference, and every handler reaches Identity through it.
 */
#include "identity/identity_api.h"

#include <httplib.h>

#include "api/http_reply.h"
#include "api/json_body.h"
#include "identity/identity.h"

namespace devplane {
namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// What the routes of this surface use.
struct Sessions {
  Identity& identity;
};

void get_me(Sessions&, const Params&, const Req&, Res& res) {
  // The reply is the same fixed description whatever token the caller used.
  send_json(res, 200,
            {{"metadata", {{"id", kAccountId}}},
             {"kind", "ServiceAccount"},
             {"username", "devplane"},
             {"displayName", "quelt-devplane service account"},
             {"org", "local"}});
}

void post_refresh(Sessions& s, const Params&, const Req& req, Res& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  if (!body->is_object() || !quelt::has_string(*body, "/refresh_token"))
    return send_error(res, 422, "body must be an object with a string \"refresh_token\"");
  auto session = s.identity.refresh(quelt::read_string(*body, "/refresh_token"));
  // A successful refresh returns only a new session token and its expiry, never a new refresh
  // token.
  if (!session) return send_error(res, 401, "refresh token unknown or revoked — sign in again");
  send_json(res, 200, {{"token", session->token}, {"expiresAt", session->expires_at}});
}

void post_logout(Sessions& s, const Params&, const Req& req, Res& res) {
  auto body = read_json_body(req, res);
  if (!body) return;
  // Once the body parses, the reply is 204 whether or not a refresh token was present or known.
  if (body->is_object() && quelt::has_string(*body, "/refresh_token"))
    s.identity.revoke(quelt::read_string(*body, "/refresh_token"));
  res.status = 204;
}

void post_session(Sessions& s, const Params&, const Req&, Res& res) {
  Session session = s.identity.new_session();
  send_json(res, 201,
            {{"token", session.token},
             {"refresh_token", session.refresh_token},
             {"account", kAccountId},
             {"expiresAt", session.expires_at}});
}

}  // namespace

std::vector<Route> identity_routes(Identity& identity) {
  auto s = std::make_shared<Sessions>(Sessions{identity});
  // The first two routes are marked true and the two /cli routes false; the /cli routes name the
  // refresh token in the body as what they take.
  return {
      {"GET", "/v1/me", "The signed-in identity", true, "", with(s, get_me)},
      {"POST", "/v1/auth/sessions", "Start a session for the calling identity (token and refresh token)", true, "",
       with(s, post_session)},
      {"POST", "/v1/auth/cli/refresh", "Renew a session token from a refresh token", false,
       "the refresh token in the body", with(s, post_refresh)},
      {"POST", "/v1/auth/cli/logout", "Revoke a refresh token", false, "the refresh token in the body",
       with(s, post_logout)},
  };
}

}  // namespace devplane
