// The line is drawn as a carriage return, the text and "erase to the end of the line",
// so that a shorter text leaves nothing of a longer one behind; erasing is the same
// without text. Text wider than the terminal would wrap, and a carriage return could
// no longer get back to its start, so it is cut to the width (by whole UTF-8
// characters). Write errors are ignored: progress is a courtesy, the command's own
// output reports any broken stream.
#include "progress_line.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

#include "fd_io.h"

namespace quelt {

void ProgressLine::update(std::string_view text, Clock::time_point now) {
  if (!enabled_) return;
  if (drawn_ && now - last_ < kMinInterval) return;
  std::size_t width = 0;
  winsize ws{};
  if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1) width = ws.ws_col - 1;
  std::string line = "\r";
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    if (starts_char && width > 0 && ++shown > width) break;
    line += text[i];
  }
  line += "\x1b[K";
  (void)write_all(fd_, line);
  drawn_ = true;
  last_ = now;
}

void ProgressLine::clear() {
  if (!enabled_ || !drawn_) return;
  (void)write_all(fd_, "\r\x1b[K");
  drawn_ = false;
}

std::string human_bytes(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes) / 1024;
  int unit = 0;
  while (v >= 1024 && unit < 3) {
    v /= 1024;
    ++unit;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f %s", v, kUnits[unit]);
  return buf;
}

}  // namespace quelt
