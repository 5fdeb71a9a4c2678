// A database's connection string as the platform hands it out in the credential
// secret: "postgresql://user:password@host:port/database?options" or
// "redis://default:password@host:port". What a client program needs from it, with
// the password kept apart so that it can travel in the client's environment
// instead of on its command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quelt {

struct ConnectionUri {
  std::string scheme;    // lower case: "postgresql", "redis", …
  std::string user;      // percent-decoded; empty when none
  std::string password;  // percent-decoded; empty when none
  std::string host;      // an IPv6 literal without its brackets
  std::string port;      // as written; empty when absent
  std::string path;      // after the "/" that ends the authority, percent-decoded
  // The whole string without the password (and without the user information when
  // no user is named): what a client may be given on its command line.
  std::string without_password;
};

// The parts of `uri`, or nothing when it is not "scheme://[user[:password]@]host…".
std::optional<ConnectionUri> parse_connection_uri(std::string_view uri);

}  // namespace quelt
