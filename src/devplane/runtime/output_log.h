// The output of replicas and runs, one row per line, in devplane's database
// (table app_output). The rows carry what a log store needs: the app, the instance
// (replica or run name), the stream, a level guessed from the line, the text and the
// time in nanoseconds. Rows older than the retention are deleted when lines arrive.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "expected.h"
#include "json_util.h"
#include "runtime/container_runtime.h"

struct sqlite3;

namespace devplane::runtime {

class OutputLog {
 public:
  OutputLog() = default;
  ~OutputLog();
  OutputLog(const OutputLog&) = delete;
  OutputLog& operator=(const OutputLog&) = delete;

  // Opens its own connection to the database at `path` and makes the table.
  quelt::Expected<bool, std::string> open(const std::string& path, std::int64_t retention_s = 7 * 24 * 3600);
  // Appends the lines in one transaction.
  void append(std::vector<OutputLine>&& lines);
  // The app's lines, oldest first: {"instance", "stream", "level", "message", "atNs"}.
  std::vector<quelt::json> lines(const std::string& app_id, std::size_t limit = 1000);

 private:
  sqlite3* db_ = nullptr;
  std::mutex mu_;
  std::int64_t retention_ns_ = 0;
  std::int64_t last_prune_ns_ = 0;
};

}  // namespace devplane::runtime
