// The cost of devplane writing log rows: LogStore::append into a fresh store,
// one row per call as sites and containers log, spread over a few apps and the
// platform plane.
//
//   log_append_bench DIR ROWS     prints "append: N rows, S s wall, S s cpu, U us/row (cpu)"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "logs/log_store.h"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: log_append_bench DIR ROWS\n");
    return 2;
  }
  const long rows = std::stol(argv[2]);
  devplane::LogStore store;
  if (auto opened = store.open(std::string(argv[1]) + "/logs.db"); !opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  static const char* kApps[] = {"web", "api", "worker"};
  const std::int64_t start_ns = devplane::now_ns() - rows * 1'000'000LL;
  const auto wall0 = std::chrono::steady_clock::now();
  const double cpu0 = cpu_seconds();
  for (long i = 0; i < rows; ++i) {
    devplane::LogRecord r;
    r.created_at = r.ts_observed = start_ns + i * 1'000'000LL;
    if (i % 50 == 49) {
      r.platform = true;
      r.component = "reconciler";
      r.message = "demo/web v3 rollout: replica " + std::to_string(i % 3) + " ready";
    } else {
      r.project = "demo";
      r.app = kApps[i % 3];
      r.source = "container";
      r.stream = "stdout";
      r.process = "web";
      r.instance = i % 2;
      r.resource_id = "pod-" + r.app + "-" + std::to_string(i % 2);
      r.message = "GET /page/" + std::to_string(i % 50) + " 200 " + std::to_string(i % 5000) + " B 0.4 ms";
      r.attributes = {{"method", "GET"}, {"path", "/page/" + std::to_string(i % 50)}, {"status", 200}};
    }
    store.append(std::move(r));
  }
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  if (store.count() != rows) {
    std::fprintf(stderr, "append: %lld rows stored, %ld expected\n", static_cast<long long>(store.count()), rows);
    return 1;
  }
  std::printf("append: %ld rows, %.3f s wall, %.3f s cpu, %.1f us/row (cpu)\n", rows, wall, cpu, cpu / rows * 1e6);
  return 0;
}
