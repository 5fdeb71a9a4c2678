/*
 * Test helpers: busybox_root builds a minimal root file system once and hands the same path to
 * every caller, and process_with scans the command lines in /proc so tests can tell whether any
 * process carrying a marker still runs.
 */
#include "runtime_support.h"

#include <filesystem>

#include "harness.h"

namespace devplane::runtime::test {

namespace fs = std::filesystem;

std::string busybox_root() {
  // The static local is built by the lambda once per process. It is empty when /bin/busybox is
  // missing, which callers treat as a reason to skip.
  static const std::string root = [] {
    if (!fs::exists("/bin/busybox")) return std::string();
    const std::string dir = quelt::test::temp_dir() + "/busybox-root";
    for (const char* d : {"bin", "etc", "www", "proc", "dev", "tmp"}) fs::create_directories(dir + "/" + d);
    fs::copy_file("/bin/busybox", dir + "/bin/busybox");
    for (const char* applet : {"sh", "echo", "sleep", "id", "hostname", "httpd", "mkdir", "cat", "pwd", "printf", "true"})
      fs::create_symlink("busybox", dir + "/bin/" + applet);
    quelt::test::write_file(dir + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nwww:x:1000:1000:www:/www:/bin/sh\n");
    quelt::test::write_file(dir + "/etc/group", "root:x:0:\nwww:x:1000:\n");
    quelt::test::write_file(dir + "/www/index.html", "<h1>busybox</h1>\n");
    return dir;
  }();
  return root;
}

bool process_with(const std::string& marker) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = quelt::test::read_file(entry.path().string() + "/cmdline");
    for (auto& c : cmdline)
      if (c == '\0') c = ' ';
    if (cmdline.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace devplane::runtime::test
