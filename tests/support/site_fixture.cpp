/*
 * Writes a sample site that comes out the same on every run: random-looking text and binary files
 * from a fixed-seed generator, plus files with awkward names and modes. read_tree reads a tree
 * back into a map of relative path to content for comparison with the source. find_program
 * searches PATH, and sh runs a shell script through the harness's run(), so its output gets the
 * same secret and sanitizer checks.
 */
#include "site_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace fs = std::filesystem;

namespace quelt::test {
namespace {

void put(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

}  // namespace

void write_sample_site(const std::string& dir, std::size_t text_bytes, std::size_t binary_bytes) {
  // The fixed seed makes the same arguments always produce byte-identical files.
  std::mt19937_64 rng(20261213);
  static const char* kWords[] = {"static", "site", "deploy", "layer", "<div>", "</div>", "hello", "world",
                                 "class=\"nav\"", "margin: 0;", "function", "return", "{", "}", "\n", "é"};
  // Forty pages spread over five section directories by i % 5. Each page grows until it reaches
  // text_bytes / 40, so it can overshoot by one word and one number; text_bytes 4000 gives at
  // least 100 bytes per page.
  const std::size_t text_files = 40;
  for (std::size_t i = 0; i < text_files; ++i) {
    std::string body;
    std::size_t want = text_bytes / text_files;
    while (body.size() < want) {
      body += kWords[rng() % std::size(kWords)];
      body += ' ';
      // About one word in seven is followed by a number, with no space before the next word.
      if (rng() % 7 == 0) body += std::to_string(rng() % 100000);
    }
    put(dir + "/pages/section-" + std::to_string(i % 5) + "/page-" + std::to_string(i) + ".html", body);
  }
  const std::size_t binary_files = 4;
  for (std::size_t i = 0; i < binary_files; ++i) {
    // Each blob has binary_bytes / 4 bytes after truncation, so binary_bytes 10 gives four 2-byte
    // blobs, 8 bytes in all.
    std::string body(binary_bytes / binary_files, '\0');
    for (auto& c : body) c = static_cast<char>(rng());
    put(dir + "/assets/blob-" + std::to_string(i) + ".bin", body);
  }
  put(dir + "/.well-known/security.txt", "Contact: mailto:security@example.com\n");
  put(dir + "/.htaccess", "deny from none\n");
  put(dir + "/empty.txt", "");
  put(dir + "/bin/run.sh", "#!/bin/sh\necho hi\n");
  chmod((dir + "/bin/run.sh").c_str(), 0755);
  put(dir + "/a/b", "a slash b");
  put(dir + "/a-b", "a dash b");
  // "n/" plus 98 characters makes a relative path of exactly 100 bytes, and the line below makes
  // one of 101.
  put(dir + "/n/" + std::string(98, 'x'), "exactly one hundred");
  put(dir + "/n/" + std::string(99, 'y'), "one hundred and one");
  std::string accented;
  for (int i = 0; i < 70; ++i) accented += "\xc3\xa9";  // 140 bytes of "é"
  put(dir + "/intl/" + accented + ".txt", "accents");
  // This directory holds no files, so read_tree leaves it out.
  fs::create_directories(dir + "/empty-dir/inside");
}

std::map<std::string, std::string> read_tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  // Only regular files are read. Symbolic links to directories are followed, and keys are paths
  // relative to dir.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    std::ifstream f(it->path(), std::ios::binary);
    out[fs::relative(it->path(), dir).string()] = std::string(std::istreambuf_iterator<char>(f), {});
  }
  return out;
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // Falls back to "/usr/bin:/bin" when PATH is not set.
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    std::string candidate = d + "/" + name;
    // Returns the first executable match in PATH order.
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

int sh(const std::string& script, std::initializer_list<std::string> args, std::string* out, std::string* err) {
  RunOptions o;
  o.program = "/bin/sh";
  // "sh" becomes $0, so the caller's args start at $1.
  o.args = {"-c", script, "sh"};
  for (const auto& a : args) o.args.push_back(a);
  RunResult r = run(o);
  if (out) *out = r.out;
  if (err) *err = r.err;
  return r.status;
}

}  // namespace quelt::test
