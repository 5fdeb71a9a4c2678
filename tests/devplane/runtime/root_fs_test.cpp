// Files read from inside an image's root: only regular files, and never a wait on
// what the image put there instead (a FIFO in place of /etc/passwd).
#include "runtime/root_fs.h"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"

namespace devplane::runtime {
namespace {

TEST(RootFs, AFifoInTheImageIsRefusedWithoutWaiting) {
  const std::string root = quelt::test::temp_dir();
  std::filesystem::create_directories(root + "/etc");
  quelt::test::write_file(root + "/etc/group", "root:x:0:\n");
  const std::string fifo = root + "/etc/passwd";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  auto read = std::async(std::launch::async, [&] { return read_file_in_root(root, "etc/passwd", 1 << 20); });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) {
    // Blocked in open: a writer that comes and goes lets it return.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  EXPECT_TRUE(answered) << "reading a FIFO blocked";
  EXPECT_EQ(read.get(), "");
  EXPECT_EQ(read_file_in_root(root, "etc/group", 1 << 20), "root:x:0:\n");
  EXPECT_EQ(read_file_in_root(root, "etc/shadow", 1 << 20), "");
}

}  // namespace
}  // namespace devplane::runtime
