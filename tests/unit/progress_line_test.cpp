#include "progress_line.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>

using quelt::ProgressLine;
using namespace std::chrono_literals;

namespace {

// What a progress line writes, read back from a pipe.
class Drawn {
 public:
  Drawn() {
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) ADD_FAILURE() << "pipe failed";
  }
  ~Drawn() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[1]; }
  std::string take() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2];
};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(ProgressLine, RedrawsInPlaceAtMostTenTimesASecondAndErasesWhenDone) {
  Drawn drawn;
  const ProgressLine::Clock::time_point t0{};
  {
    ProgressLine line(true, drawn.fd());
    // An update every 10 ms for two seconds.
    for (int ms = 0; ms < 2000; ms += 10) line.update("step " + std::to_string(ms), t0 + std::chrono::milliseconds(ms));
    std::string out = drawn.take();
    EXPECT_EQ(count(out, "\r"), 20u) << out;
    EXPECT_EQ(out.rfind("\rstep 0\x1b[K\r", 0), 0u);
    EXPECT_NE(out.find("\rstep 100\x1b[K"), std::string::npos);
    EXPECT_EQ(out.find("\rstep 110\x1b"), std::string::npos);
    EXPECT_TRUE(out.ends_with("\rstep 1900\x1b[K")) << out;

    line.clear();
    EXPECT_EQ(drawn.take(), "\r\x1b[K");
    line.clear();
    EXPECT_EQ(drawn.take(), "") << "nothing drawn, nothing to erase";
    // After an erase the next text shows at once, however soon.
    line.update("again", t0 + 1901ms);
    EXPECT_EQ(drawn.take(), "\ragain\x1b[K");
  }
  EXPECT_EQ(drawn.take(), "\r\x1b[K") << "a line still drawn is erased when it goes";
}

TEST(ProgressLine, DisabledDrawsNothing) {
  Drawn drawn;
  {
    ProgressLine line(false, drawn.fd());
    line.update("step", {});
    line.clear();
  }
  EXPECT_EQ(drawn.take(), "");
}

TEST(HumanBytes, PicksTheUnitAndOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  for (Case c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KiB"}, Case{1536, "1.5 KiB"},
                 Case{5u << 20, "5.0 MiB"}, Case{(std::uint64_t{2} << 30) + (std::uint64_t{1} << 29), "2.5 GiB"},
                 Case{std::uint64_t{3} << 40, "3.0 TiB"}, Case{std::uint64_t{2048} << 40, "2048.0 TiB"}}) {
    EXPECT_EQ(quelt::human_bytes(c.bytes), c.text) << c.bytes;
  }
}
