/*
 * Finds the Docker client configuration directory and edits its config.json so that a registry
 * host names a credential helper. The edit follows any link at the path, reads the target if it
 * exists and parses it strictly. It sets the one entry and writes the whole document back through
 * replace_file, using the old file's permission bits or 0600 for a new file. It also formats the
 * one-line JSON record that the credential helper prints for `get`.
 */
#include "docker_config.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "atomic_file.h"
#include "json_util.h"
#include "text.h"

namespace quelt {
namespace {

// The whole file; nothing when it does not exist; an error text when it cannot be read.
Expected<std::optional<std::string>, std::string> read_if_present(const std::string& path) {
  // O_CLOEXEC keeps the descriptor from leaking into child processes; ENOENT alone means "no
  // file", and every other open failure is an error.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail("cannot read " + path + ": " + std::strerror(errno));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried, not reported.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The message is built before close so that errno still holds the read's error.
      std::string err = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return fail(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

const char* kLeftAlone = " — it was left as it is; fix or move it and try again";

}  // namespace

Expected<DockerConfigDir, std::string> docker_config_dir() {
  const char* configured = std::getenv("DOCKER_CONFIG");
  // A DOCKER_CONFIG that is unset, blank or not valid UTF-8 falls through to HOME instead of
  // failing; when it is used, messages show it exactly as given.
  if (configured && is_valid_utf8(configured) && !is_blank(configured)) {
    return DockerConfigDir{configured, configured};
  }
  const char* home = std::getenv("HOME");
  if (!home || !*home || !is_valid_utf8(home)) return fail(std::string("HOME not set"));
  return DockerConfigDir{std::string(home) + "/.docker", "~/.docker"};
}

std::optional<std::string> set_cred_helper(const std::string& path, const std::string& registry,
                                           const std::string& helper) {
  FollowedPath target = follow_symlinks(path);
  // Messages keep naming `path` as the caller gave it, not the link target.
  if (!target.error.empty()) return "cannot read " + path + ": " + target.error;

  auto text = read_if_present(target.path);
  if (!text) return text.error();

  json doc = json::object();
  // 0600 applies to a new file, or when stat of an existing one fails; otherwise all permission
  // bits, special ones included, are carried over.
  mode_t mode = 0600;
  if (*text) {
    std::string reason;
    if (!parse_strict(**text, doc, reason)) return path + " is not valid JSON (" + reason + ")" + kLeftAlone;
    if (!doc.is_object()) {
      return path + " holds a JSON " + std::string(doc.type_name()) + ", not an object" + kLeftAlone;
    }
    struct stat st;
    if (::stat(target.path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  }

  auto helpers = doc.find("credHelpers");
  // A missing credHelpers, or one that holds a non-object such as a string, is replaced by an
  // empty object before the entry is set.
  if (helpers == doc.end() || !helpers->is_object()) doc["credHelpers"] = json::object();
  doc["credHelpers"][registry] = helper;

  // replace_file reports failure as a nonzero errno value, which is turned into text here.
  if (int err = replace_file(target.path, dump_pretty(doc), mode)) {
    return "cannot write " + path + ": " + std::strerror(err);
  }
  return std::nullopt;
}

std::string helper_record(std::string_view input, bool key, const std::string& secret) {
  // Only the surrounding white space of the input is trimmed; the record ends with a newline so
  // that it is one complete line.
  json record = {{"ServerURL", std::string(trim(input))}, {"Username", key ? "_apikey" : "_token"}, {"Secret", secret}};
  return dump_compact(record) + "\n";
}

}  // namespace quelt
