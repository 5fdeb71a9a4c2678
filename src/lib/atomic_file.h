// Replacing a user's file so that a crash, a full disk or a killed process never
// leaves it half-written: the new bytes go to a fresh file in the same directory,
// which is flushed to disk and then renamed over the old one.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace quelt {

// Writes `bytes` to `path` through a temporary sibling created with O_EXCL and
// `mode` (set exactly, whatever the umask), fsync'd, then renamed into place.
// The path itself is replaced: a symbolic link there is replaced by the file
// (resolve it first with `follow_symlinks` to write through it). Returns 0, or the
// errno of the step that failed; the old file is then untouched and the
// temporary file removed.
int replace_file(const std::string& path, std::string_view bytes, mode_t mode);

// Creates `path` holding `bytes`, never replacing anything already there: the
// bytes go to a temporary sibling created with O_EXCL and `mode` (narrowed by the
// umask, as any new file), are flushed, and the file is moved into place only if
// the name is still free. A crash leaves either no file or the whole file.
// Returns 0, EEXIST when something has the name (a dangling symlink included), or
// the errno of the step that failed.
int create_file(const std::string& path, std::string_view bytes, mode_t mode);

// Creates the directory `dir` and any missing parent, each new one with mode 0700
// exactly, whatever the umask: a new configuration directory is the user's
// alone. Directories that exist keep their mode. Returns 0, or the errno of the
// step that failed (ENOTDIR when something else has one of the names).
int create_private_dirs(const std::string& dir);

// The file a path finally names once every symbolic link at its last component is
// followed (relative targets are taken from the link's directory). A path that is
// not a link comes back unchanged; a dangling link gives the path it points to.
// Fails with the system error text after 40 links (a loop) or an unreadable link.
struct FollowedPath {
  std::string path;
  std::string error;  // empty on success
};
FollowedPath follow_symlinks(const std::string& path);

}  // namespace quelt
