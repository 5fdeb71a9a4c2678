// Whole writes to a file descriptor.
#pragma once

#include <string_view>

namespace quelt {

// Writes all of `bytes` to `fd`, retrying short and interrupted writes.
// Returns 0, or the errno of the write that failed.
int write_all(int fd, std::string_view bytes);

}  // namespace quelt
