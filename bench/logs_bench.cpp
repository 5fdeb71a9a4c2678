// Generates a page of server log rows, and renders one timing the renderer.
//
//   logs_bench generate FILE ROWS       a JSON array of ROWS access-log rows, newest first
//   logs_bench render FILE text|ndjson  parses FILE and prints it as quelt logs would;
//                                       "parse S render S" on stderr
#include <chrono>
#include <ctime>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "logs/page.h"
#include "logs/render.h"
#include "output.h"

namespace {

int generate(const std::string& file, long rows) {
  std::mt19937_64 rng(7);
  static const char* kPaths[] = {"/", "/about", "/docs/getting-started", "/assets/app.js", "/missing", "/api/v1/items"};
  static const char* kLevels[] = {"info", "info", "info", "warn", "error"};
  const std::int64_t newest = 1714550400LL * 1'000'000'000;
  std::string out = "[";
  for (long i = 0; i < rows; ++i) {
    const std::int64_t t = newest - i * 1'000'000 - static_cast<std::int64_t>(rng() % 1000);
    const char* path = kPaths[rng() % 6];
    const char* level = kLevels[rng() % 5];
    const int status = level[0] == 'w' ? 404 : level[0] == 'e' ? 500 : 200;
    const unsigned bytes = static_cast<unsigned>(rng() % 50000);
    quelt::json row = {{"id", "log-" + std::to_string(rows - i)},
                       {"createdAt", t},
                       {"tsOrigin", nullptr},
                       {"tsObserved", t},
                       {"level", level},
                       {"severityNumber", status == 200 ? 9 : status == 404 ? 13 : 17},
                       {"source", "container"},
                       {"stream", "stdout"},
                       {"process", "web"},
                       {"instance", static_cast<int>(rng() % 3)},
                       {"resourceId", "pod-4f2a9c81d3b7e605-0"},
                       {"component", nullptr},
                       {"nodeId", "devplane"},
                       {"message", std::string("GET ") + path + " " + std::to_string(status) + " " +
                                       std::to_string(bytes) + " B 0.4 ms"},
                       {"attributes",
                        {{"method", "GET"}, {"path", path}, {"status", status}, {"bytes", bytes}, {"durationMs", 0.4}}},
                       {"traceId", nullptr},
                       {"spanId", nullptr}};
    if (i) out += ',';
    out += quelt::dump_compact(row);
  }
  out += "]\n";
  std::ofstream(file, std::ios::binary) << out;
  return 0;
}

int render(const std::string& file, bool ndjson) {
  // CPU time of this process: on a shared machine the wall clock mostly measures the neighbours.
  struct Clock {
    static double now() {
      timespec ts{};
      clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    }
  };
  std::ifstream in(file, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto t0 = Clock::now();
  quelt::logs::Page page;
  // As `quelt logs` reads a page: only as NDJSON lines when that is all it prints.
  if (ndjson) page.ndjson = quelt::logs::ndjson_rows(text);
  else page.rows = std::move(quelt::json::parse(text).get_ref<quelt::json::array_t&>());
  const auto t1 = Clock::now();
  quelt::logs::Filters filters;
  filters.since = 0;
  quelt::logs::emit(page, quelt::logs::scope::App{"demo", "web"}, filters, ndjson, false, false);
  const auto t2 = Clock::now();
  std::fprintf(stderr, "parse %.3f render %.3f\n", t1 - t0, t2 - t1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(argv[2], std::stol(argv[3]));
  if (mode == "render" && argc == 4) return render(argv[2], std::string(argv[3]) == "ndjson");
  std::fprintf(stderr, "usage: logs_bench generate FILE ROWS | render FILE text|ndjson\n");
  return 2;
}
