#include "logs/window_copy.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include <sqlite3.h>

namespace devplane {

// Rows by value of one column, for equality look-ups: a join on a column finds
// its matches without scanning the whole window for each outer row.
struct WindowCopy::Index {
  std::unordered_map<std::string_view, std::vector<std::uint32_t>> texts;
  std::unordered_map<std::int64_t, std::vector<std::uint32_t>> integers;
};

WindowCopy::WindowCopy() = default;
WindowCopy::~WindowCopy() = default;

void WindowCopy::keep(const std::array<bool, kWindowColumnCount>& kept) {
  for (std::size_t c = 0; c < kWindowColumnCount; ++c) columns_[c].kept = kept[c];
}

std::uint64_t WindowCopy::add_row(sqlite3_stmt* s) {
  std::uint64_t size = 0;
  int result = 0;
  for (Column& column : columns_) {
    if (!column.kept) continue;
    // The value itself, read without the statement's per-call checks.
    sqlite3_value* v = sqlite3_column_value(s, result++);
    Cell& cell = column.cells.emplace_back();
    cell.type = static_cast<std::uint8_t>(sqlite3_value_type(v));
    switch (cell.type) {
      case SQLITE_INTEGER:
        cell.value = sqlite3_value_int64(v);
        size += 8;
        break;
      case SQLITE_FLOAT: {
        const double d = sqlite3_value_double(v);
        std::memcpy(&cell.value, &d, sizeof d);
        size += 8;
        break;
      }
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const void* p = cell.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_value_text(v))
                                                 : sqlite3_value_blob(v);
        cell.size = static_cast<std::uint32_t>(sqlite3_value_bytes(v));
        cell.value = static_cast<std::int64_t>(column.bytes.size());
        if (cell.size > 0) column.bytes.append(static_cast<const char*>(p), cell.size);
        size += cell.size;
        break;
      }
      default: break;
    }
  }
  ++rows_;
  return size;
}

const std::vector<std::uint32_t>* WindowCopy::rows_holding(std::size_t c, sqlite3_value* value) const {
  const Column& column = columns_[c];
  const bool text = std::string_view(kWindowColumns[c].type) == "TEXT";
  // A text column holds texts (and blobs, which equal no text); an integer
  // column holds integers, and reals only where no integer equals them.
  // Other pairings compare by rules a plain look-up does not follow.
  const int type = sqlite3_value_type(value);
  if (!column.kept || type != (text ? SQLITE_TEXT : SQLITE_INTEGER)) return nullptr;
  if (!index_[c]) {
    auto index = std::make_unique<Index>();
    for (std::uint32_t row = 0; row < column.cells.size(); ++row) {
      const Cell& cell = column.cells[row];
      if (text && cell.type == SQLITE_TEXT)
        index->texts[std::string_view(column.bytes).substr(static_cast<std::size_t>(cell.value), cell.size)]
            .push_back(row);
      else if (!text && cell.type == SQLITE_INTEGER)
        index->integers[cell.value].push_back(row);
    }
    index_[c] = std::move(index);
  }
  static const std::vector<std::uint32_t> kNone;
  if (text) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(value));
    auto found = index_[c]->texts.find(std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(value))));
    return found == index_[c]->texts.end() ? &kNone : &found->second;
  }
  auto found = index_[c]->integers.find(sqlite3_value_int64(value));
  return found == index_[c]->integers.end() ? &kNone : &found->second;
}

namespace {

struct Table {
  sqlite3_vtab base{};
  const WindowCopy* copy = nullptr;
};

struct Cursor {
  sqlite3_vtab_cursor base{};
  const WindowCopy* copy = nullptr;
  std::size_t at = 0;
  const std::vector<std::uint32_t>* only = nullptr;  // the rows of a look-up, or every row

  std::size_t row() const { return only ? (*only)[at] : at; }
  bool done() const { return at >= (only ? only->size() : copy->rows()); }
};

int connect(sqlite3* db, void* aux, int, const char* const*, sqlite3_vtab** out, char**) {
  std::string schema = "CREATE TABLE logs(";
  for (const WindowColumn& c : kWindowColumns) schema += std::string(c.name) + " " + c.type + ", ";
  schema.resize(schema.size() - 2);
  schema += ")";
  if (int rc = sqlite3_declare_vtab(db, schema.c_str()); rc != SQLITE_OK) return rc;
  // Only a statement of its own database may read it, never a trigger or view.
  sqlite3_vtab_config(db, SQLITE_VTAB_DIRECTONLY);
  auto* table = new Table;
  table->copy = static_cast<const WindowCopy*>(aux);
  *out = &table->base;
  return SQLITE_OK;
}

int disconnect(sqlite3_vtab* vtab) {
  delete reinterpret_cast<Table*>(vtab);
  return SQLITE_OK;
}

// A whole scan costs a row each; an equality with another table's column (a
// join) is looked up. An equality with a constant is left to SQLite's filter:
// one scan is cheaper than building a look-up for it.
int best_index(sqlite3_vtab* vtab, sqlite3_index_info* info) {
  const WindowCopy& copy = *reinterpret_cast<Table*>(vtab)->copy;
  const double rows = static_cast<double>(copy.rows()) + 1;
  info->estimatedCost = rows;
  info->estimatedRows = static_cast<sqlite3_int64>(rows);
  for (int i = 0; i < info->nConstraint; ++i) {
    const auto& c = info->aConstraint[i];
    if (!c.usable || c.op != SQLITE_INDEX_CONSTRAINT_EQ || c.iColumn < 0) continue;
    if (!copy.column(static_cast<std::size_t>(c.iColumn)).kept) continue;
    const char* collation = sqlite3_vtab_collation(info, i);
    if (collation && sqlite3_stricmp(collation, "BINARY") != 0) continue;
    sqlite3_value* constant = nullptr;
    if (sqlite3_vtab_rhs_value(info, i, &constant) == SQLITE_OK) continue;
    info->idxNum = c.iColumn + 1;
    info->aConstraintUsage[i].argvIndex = 1;
    info->aConstraintUsage[i].omit = 0;  // SQLite still checks every row returned
    info->estimatedCost = 10;
    info->estimatedRows = 10;
    break;
  }
  return SQLITE_OK;
}

int open_cursor(sqlite3_vtab* vtab, sqlite3_vtab_cursor** out) {
  auto* cursor = new Cursor;
  cursor->copy = reinterpret_cast<Table*>(vtab)->copy;
  *out = &cursor->base;
  return SQLITE_OK;
}

int close_cursor(sqlite3_vtab_cursor* cur) {
  delete reinterpret_cast<Cursor*>(cur);
  return SQLITE_OK;
}

int filter(sqlite3_vtab_cursor* cur, int index, const char*, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<Cursor*>(cur);
  cursor->at = 0;
  cursor->only = index > 0 && argc == 1
                     ? cursor->copy->rows_holding(static_cast<std::size_t>(index - 1), argv[0])
                     : nullptr;
  return SQLITE_OK;
}

int next(sqlite3_vtab_cursor* cur) {
  ++reinterpret_cast<Cursor*>(cur)->at;
  return SQLITE_OK;
}

int eof(sqlite3_vtab_cursor* cur) { return reinterpret_cast<Cursor*>(cur)->done() ? 1 : 0; }

int column(sqlite3_vtab_cursor* cur, sqlite3_context* ctx, int c) {
  const auto* cursor = reinterpret_cast<Cursor*>(cur);
  const WindowCopy::Column& col = cursor->copy->column(static_cast<std::size_t>(c));
  if (!col.kept) return SQLITE_OK;  // NULL
  const WindowCopy::Cell& cell = col.cells[cursor->row()];
  switch (cell.type) {
    case SQLITE_INTEGER: sqlite3_result_int64(ctx, cell.value); break;
    case SQLITE_FLOAT: {
      double d;
      std::memcpy(&d, &cell.value, sizeof d);
      sqlite3_result_double(ctx, d);
      break;
    }
    case SQLITE_TEXT:
      sqlite3_result_text(ctx, col.bytes.data() + cell.value, static_cast<int>(cell.size), SQLITE_STATIC);
      break;
    case SQLITE_BLOB:
      sqlite3_result_blob(ctx, col.bytes.data() + cell.value, static_cast<int>(cell.size), SQLITE_STATIC);
      break;
    default: break;
  }
  return SQLITE_OK;
}

int rowid(sqlite3_vtab_cursor* cur, sqlite3_int64* out) {
  *out = static_cast<sqlite3_int64>(reinterpret_cast<Cursor*>(cur)->row()) + 1;
  return SQLITE_OK;
}

sqlite3_module window_module() {
  sqlite3_module m{};
  m.xCreate = connect;
  m.xConnect = connect;
  m.xBestIndex = best_index;
  m.xDisconnect = disconnect;
  m.xDestroy = disconnect;
  m.xOpen = open_cursor;
  m.xClose = close_cursor;
  m.xFilter = filter;
  m.xNext = next;
  m.xEof = eof;
  m.xColumn = column;
  m.xRowid = rowid;
  return m;
}

}  // namespace

bool create_window_table(sqlite3* db, const WindowCopy& copy) {
  static const sqlite3_module kModule = window_module();
  return sqlite3_create_module_v2(db, "window_copy", &kModule, const_cast<WindowCopy*>(&copy), nullptr) ==
             SQLITE_OK &&
         sqlite3_exec(db, "CREATE VIRTUAL TABLE main.logs USING window_copy", nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace devplane
