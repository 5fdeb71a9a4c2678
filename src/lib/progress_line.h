// One line of progress on a terminal, redrawn in place and erased when done.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quelt {

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  // Redraws closer together than this are skipped: at most ten a second.
  static constexpr auto kMinInterval = std::chrono::milliseconds(100);

  // Draws on `fd` when `enabled`; a disabled line draws nothing at all.
  explicit ProgressLine(bool enabled, int fd = 2) : enabled_(enabled), fd_(fd) {}
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  bool enabled() const { return enabled_; }

  // Replaces the line with `text`, unless the last drawing is less than
  // kMinInterval old. The text is cut to the terminal's width.
  void update(std::string_view text, Clock::time_point now = Clock::now());

  // Erases the line if anything is drawn; the next update draws at once.
  void clear();

 private:
  bool enabled_;
  int fd_;
  bool drawn_ = false;
  Clock::time_point last_{};
};

// "512 B", "1.5 KiB", "12.3 MiB", "2.0 GiB".
std::string human_bytes(std::uint64_t bytes);

}  // namespace quelt
