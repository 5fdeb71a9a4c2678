#include "connection_uri.h"

#include <algorithm>

#include "url.h"

namespace quelt {

std::optional<ConnectionUri> parse_connection_uri(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  ConnectionUri parsed;
  for (char c : uri.substr(0, sep)) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return std::nullopt;
    parsed.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }

  // The authority ends at the first "/", "?" or "#"; the user information at its last "@".
  const std::size_t start = sep + 3;
  const std::size_t end = std::min(uri.find_first_of("/?#", start), uri.size());
  const std::string_view authority = uri.substr(start, end - start);
  const std::size_t at = authority.rfind('@');
  std::string_view host_port = authority;
  std::string_view user_written;
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    user_written = userinfo.substr(0, colon);
    parsed.user = percent_decode(user_written);
    if (colon != std::string_view::npos) parsed.password = percent_decode(userinfo.substr(colon + 1));
    host_port = authority.substr(at + 1);
  }

  if (!host_port.empty() && host_port.front() == '[') {
    const std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    parsed.host = std::string(host_port.substr(1, close - 1));
    std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      parsed.port = std::string(rest.substr(1));
    }
  } else {
    const std::size_t colon = host_port.rfind(':');
    parsed.host = std::string(host_port.substr(0, colon));
    if (colon != std::string_view::npos) parsed.port = std::string(host_port.substr(colon + 1));
  }
  if (parsed.host.empty()) return std::nullopt;

  if (end < uri.size() && uri[end] == '/') {
    const std::size_t path_end = std::min(uri.find_first_of("?#", end), uri.size());
    parsed.path = percent_decode(uri.substr(end + 1, path_end - end - 1));
  }

  parsed.without_password = std::string(uri.substr(0, start));
  if (!user_written.empty()) parsed.without_password += std::string(user_written) + "@";
  parsed.without_password += std::string(host_port);
  parsed.without_password += std::string(uri.substr(end));
  return parsed;
}

}  // namespace quelt
