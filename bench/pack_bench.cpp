// Generates a site tree for the packing benchmark, and packs one timing pack_dir.
//
//   pack_bench generate DIR FILES MEGABYTES [BINARY_PERCENT]
//                                  a deterministic tree: text pages, plus a few
//                                  incompressible binary assets making up
//                                  BINARY_PERCENT of the bytes (default 25)
//   pack_bench pack DIR [WORKERS [LAYOUT]]
//                                  packs DIR (WORKERS 0: the default), prints one line
//                                  of figures; with LAYOUT, then writes an OCI image
//                                  layout there holding the site artifact as quelt
//                                  pushes it (tag "latest")
//   pack_bench push DIR             packs DIR once, then for every line read from stdin,
//                                  "API TOKEN REGISTRY CA_FILE PROJECT APP", pushes the
//                                  site there as a deploy does (a client of its own per
//                                  line) and prints the seconds it took, the client's
//                                  set-up and the token included;
//                                  the first line printed is "packed SIZE file|memory"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <iostream>
#include <sstream>

#include "http.h"
#include "registry_push.h"
#include "site_pack.h"

namespace fs = std::filesystem;

namespace {

int generate(const std::string& dir, std::size_t files, std::size_t megabytes, std::size_t binary_percent) {
  std::mt19937_64 rng(7);
  static const char* kWords[] = {"<div class=\"card\">", "</div>", "<p>", "</p>", "deploy", "static", "function",
                                 "return", "const", "margin: 0 auto;", "color: #333;", "{", "}", "\n", "\t",
                                 "site", "layer", "hello", "world", "<a href=\"/docs\">", "</a>"};
  const std::size_t total = megabytes << 20;
  // Binary assets (images, fonts) that do not compress: few files, many bytes.
  const std::size_t binary_files = std::max<std::size_t>(1, files / 200);
  const std::size_t binary_bytes = total / 100 * binary_percent;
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

int write_layout(const quelt::PackedSite& site, const std::string& out);

int pack(const std::string& dir, unsigned workers, const std::string& layout) {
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
  return layout.empty() ? 0 : write_layout(*site, layout);
}

void write_bytes(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

int write_layout(const quelt::PackedSite& site_value, const std::string& out) {
  const quelt::PackedSite* site = &site_value;
  std::string blobs = out + "/blobs/sha256/";
  fs::create_directories(blobs);
  {
    std::ofstream layer(blobs + site->digest.substr(7), std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (std::uint64_t at = 0; at < site->size;) {
      std::int64_t got = site->blob.read_at(at, buf.data(), buf.size());
      if (got <= 0) {
        std::fprintf(stderr, "pack_bench: reading the layer failed\n");
        return 1;
      }
      layer.write(buf.data(), got);
      at += static_cast<std::uint64_t>(got);
    }
  }
  write_bytes(blobs + quelt::sha256_digest("{}").substr(7), "{}");
  std::string manifest = quelt::site_manifest(*site);
  std::string manifest_digest = quelt::sha256_digest(manifest);
  write_bytes(blobs + manifest_digest.substr(7), manifest);
  write_bytes(out + "/oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  write_bytes(out + "/index.json",
              R"({"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":")" +
                  manifest_digest + R"(","size":)" + std::to_string(manifest.size()) +
                  R"(,"annotations":{"org.opencontainers.image.ref.name":"latest"}}]})");
  return 0;
}

int push(const std::string& dir) {
  auto site = quelt::pack_dir(dir);
  if (!site) {
    std::fprintf(stderr, "pack_bench: %s\n", site.error().c_str());
    return 1;
  }
  // The first line tells the driver that packing is over.
  std::printf("packed %llu %s\n", static_cast<unsigned long long>(site->size), site->blob.in_file() ? "file" : "memory");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string api, token, registry, ca, project, app;
    if (!(words >> api >> token >> registry >> ca >> project >> app)) {
      std::fprintf(stderr, "pack_bench: bad line: %s\n", line.c_str());
      return 2;
    }
    // Every registry has a CA of its own: a fresh client reads it.
    setenv("QUELT_EXTRA_CA_CERTS", ca.c_str(), 1);
    auto start = std::chrono::steady_clock::now();
    auto client = quelt::http::make_client();
    if (!client) {
      std::fprintf(stderr, "pack_bench: %s\n", client.error().c_str());
      return 1;
    }
    auto registry_push = quelt::RegistryPush::connect(api, token, registry, project, app, client->get());
    if (!registry_push) {
      std::fprintf(stderr, "pack_bench: %s\n", registry_push.error().c_str());
      return 1;
    }
    auto pushed = registry_push->push_site(*site, {"latest"});
    if (!pushed) {
      std::fprintf(stderr, "pack_bench: %s\n", pushed.error().c_str());
      return 1;
    }
    std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "generate" && (argc == 5 || argc == 6))
    return generate(argv[2], std::stoul(argv[3]), std::stoul(argv[4]), argc == 6 ? std::stoul(argv[5]) : 25);
  if (verb == "pack" && argc >= 3 && argc <= 5)
    return pack(argv[2], argc >= 4 ? std::stoul(argv[3]) : 0, argc == 5 ? argv[4] : "");
  if (verb == "push" && argc == 3) return push(argv[2]);
  std::fprintf(stderr,
               "usage: pack_bench generate DIR FILES MEGABYTES [BINARY_PERCENT] | pack DIR [WORKERS [LAYOUT]] | push "
               "DIR\n");
  return 2;
}
