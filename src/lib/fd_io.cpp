/*
 * Writes a buffer completely to a descriptor, looping over partial writes and restarting after
 * signal interruptions.
 */
#include "fd_io.h"

#include <cerrno>
#include <unistd.h>

namespace quelt {

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace quelt
