// Generates a site tree for the packing benchmark, and packs one timing pack_dir.
//
//   pack_bench generate DIR FILES MEGABYTES   a deterministic tree: mostly text pages,
//                                            plus a few incompressible binary assets
//   pack_bench pack DIR [WORKERS]             packs DIR, prints one line of figures
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "site_pack.h"

namespace fs = std::filesystem;

namespace {

int generate(const std::string& dir, std::size_t files, std::size_t megabytes) {
  std::mt19937_64 rng(7);
  static const char* kWords[] = {"<div class=\"card\">", "</div>", "<p>", "</p>", "deploy", "static", "function",
                                 "return", "const", "margin: 0 auto;", "color: #333;", "{", "}", "\n", "\t",
                                 "site", "layer", "hello", "world", "<a href=\"/docs\">", "</a>"};
  const std::size_t total = megabytes << 20;
  // A quarter of the bytes are binary assets (images, fonts) that do not compress.
  const std::size_t binary_files = std::max<std::size_t>(1, files / 200);
  const std::size_t binary_bytes = total / 4;
  const std::size_t text_files = files - binary_files;
  const std::size_t text_bytes = total - binary_bytes;
  std::string body;
  for (std::size_t i = 0; i < files; ++i) {
    bool binary = i >= text_files;
    std::size_t mean = binary ? binary_bytes / binary_files : text_bytes / text_files;
    std::size_t want = mean / 2 + rng() % (mean + 1);
    body.clear();
    if (binary) {
      body.resize(want);
      for (std::size_t k = 0; k + 8 <= want; k += 8) {
        std::uint64_t v = rng();
        std::memcpy(&body[k], &v, 8);
      }
    } else {
      while (body.size() < want) {
        body += kWords[rng() % std::size(kWords)];
        if (rng() % 5 == 0) body += std::to_string(rng() % 10000);
        body += ' ';
      }
    }
    std::string path = dir + "/section-" + std::to_string(i % 37) + "/part-" + std::to_string(i % 11) + "/" +
                       (binary ? "asset-" + std::to_string(i) + ".bin" : "page-" + std::to_string(i) + ".html");
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << body;
  }
  return 0;
}

int pack(const std::string& dir, unsigned workers) {
  auto start = std::chrono::steady_clock::now();
  auto site = workers ? quelt::pack_dir(dir, workers) : quelt::pack_dir(dir);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!site) {
    std::fprintf(stderr, "pack_bench: %s\n", site.error().c_str());
    return 1;
  }
  std::printf("files %u bytes %llu size %llu seconds %.3f digest %s\n", site->files,
              static_cast<unsigned long long>(site->bytes), static_cast<unsigned long long>(site->size), seconds,
              site->digest.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "generate" && argc == 5) return generate(argv[2], std::stoul(argv[3]), std::stoul(argv[4]));
  if (verb == "pack" && (argc == 3 || argc == 4)) return pack(argv[2], argc == 4 ? std::stoul(argv[3]) : 0);
  std::fprintf(stderr, "usage: pack_bench generate DIR FILES MEGABYTES | pack DIR [WORKERS]\n");
  return 2;
}
