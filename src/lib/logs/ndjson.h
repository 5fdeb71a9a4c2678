// The published NDJSON row, and the fast road from a page body to its lines.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json_util.h"

namespace quelt::logs {

// The published NDJSON row: eighteen keys, server values copied, "time" computed.
json json_row(const json& row);

// Appends json_row(row) as compact JSON, without building the object.
void append_json_row(std::string& out, const json& row);

// Writes NDJSON rows into one text; one serializer serves a whole page.
class RowWriter {
 public:
  explicit RowWriter(std::string& out);
  ~RowWriter();
  void write(const json& row);

 private:
  std::string& out_;
  struct Impl;
  Impl* impl_;
};

// A page's rows as NDJSON lines, oldest first, and how many there are.
struct NdjsonRows {
  std::string lines;
  std::size_t count = 0;
};

// Reads a page body (a JSON array of rows, newest first) straight into NDJSON
// lines, one row at a time, never holding the whole page as JSON values: the
// road of `logs --json` when the rows are only printed. A body that is not an
// array gives no rows; nothing when the body is not JSON at all.
std::optional<NdjsonRows> ndjson_rows(std::string_view body);

}  // namespace quelt::logs
