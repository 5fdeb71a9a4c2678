// The private copy of a log window that one read-only statement runs on: the
// rows' values held in memory column by column, newest first, shown to a fresh
// in-memory database as the table `logs`. The table only reads; the store it
// was copied from is never attached to that database.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_value;

namespace devplane {

// A column of the table a statement sees, and where it comes from in the store.
struct WindowColumn {
  const char* name;
  const char* type;    // declared type: its affinity governs comparisons
  const char* source;  // expression over the store's logs table
};
inline constexpr std::size_t kWindowColumnCount = 17;
inline constexpr std::array<WindowColumn, kWindowColumnCount> kWindowColumns = {{
    {"id", "TEXT", "'log-' || seq"},       {"ts", "INTEGER", "created_at"},         {"ts_origin", "INTEGER", "ts_origin"},
    {"ts_observed", "INTEGER", "ts_observed"}, {"level", "TEXT", "level"},         {"severity", "INTEGER", "severity"},
    {"source", "TEXT", "source"},          {"stream", "TEXT", "stream"},            {"process", "TEXT", "process"},
    {"instance", "INTEGER", "instance"},   {"resource", "TEXT", "resource_id"},     {"component", "TEXT", "component"},
    {"node", "TEXT", "node_id"},           {"message", "TEXT", "message"},          {"attributes", "TEXT", "attributes"},
    {"trace_id", "TEXT", "trace_id"},      {"span_id", "TEXT", "span_id"}}};

class WindowCopy {
 public:
  // One value: an integer, a double's bits or where a text or blob starts in
  // the column's bytes; `type` is SQLite's fundamental type.
  struct Cell {
    std::int64_t value = 0;
    std::uint32_t size = 0;
    std::uint8_t type = 5;  // SQLITE_NULL
  };
  struct Column {
    bool kept = false;  // columns not kept read as NULL
    bool has_real = false;
    std::vector<Cell> cells;
    std::string bytes;
  };

  WindowCopy();
  ~WindowCopy();
  WindowCopy(const WindowCopy&) = delete;
  WindowCopy& operator=(const WindowCopy&) = delete;

  // Which columns rows will hold (none until this is called); before the first row.
  void keep(const std::array<bool, kWindowColumnCount>& kept);

  // Appends one row from the current row of `s`, whose result columns are the
  // kept columns in table order. Returns the row's bytes: each text's or
  // blob's length and 8 for each number.
  std::uint64_t add_row(sqlite3_stmt* s);
  std::size_t rows() const { return rows_; }
  const Column& column(std::size_t c) const { return columns_[c]; }

  // The rows whose column `c` holds `value` under the column's affinity and the
  // binary collation, in table order; null when that cannot be looked up (the
  // caller then scans every row). Built on first use for each column.
  const std::vector<std::uint32_t>* rows_holding(std::size_t c, sqlite3_value* value) const;

  // Whether rows can be grouped by column `c` comparing values as they are
  // stored: a kept column without reals (a real can equal an integer).
  bool groupable(std::size_t c) const { return columns_[c].kept && !columns_[c].has_real; }

  // Every row, ordered so that rows holding the same values in `columns` are
  // adjacent (the order GROUP BY needs): groups in SQLite's order of those
  // values, ascending (column c) or descending (-c - 1), rows within a group in
  // table order. Built on first use for each list of columns, all groupable.
  const std::vector<std::uint32_t>& grouped_rows(const std::vector<int>& columns) const;

 private:
  struct Index;
  std::array<Column, kWindowColumnCount> columns_;
  std::size_t rows_ = 0;
  mutable std::array<std::unique_ptr<Index>, kWindowColumnCount> index_;
  mutable std::map<std::vector<int>, std::vector<std::uint32_t>> grouped_;
};

// Creates main.logs in `db` over `copy`, which must outlive every statement
// that reads it. False when the database refused.
bool create_window_table(sqlite3* db, const WindowCopy& copy);

}  // namespace devplane
