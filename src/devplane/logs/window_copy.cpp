#include "logs/window_copy.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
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
        column.has_real = true;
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

// A stored value as GROUP BY compares it (reals aside): NULLs are one group;
// integers by value; texts and blobs by their bytes, never equal to each other.
struct GroupKey {
  std::uint8_t type;
  std::int64_t integer;
  std::string_view bytes;

  bool operator==(const GroupKey& o) const {
    return type == o.type && (type == SQLITE_INTEGER ? integer == o.integer : bytes == o.bytes);
  }
  // SQLite's order: NULL, numbers, texts, blobs; texts and blobs bytewise.
  bool operator<(const GroupKey& o) const {
    auto rank = [](std::uint8_t t) { return t == SQLITE_NULL ? 0 : t == SQLITE_INTEGER ? 1 : t == SQLITE_TEXT ? 2 : 3; };
    if (rank(type) != rank(o.type)) return rank(type) < rank(o.type);
    return type == SQLITE_INTEGER ? integer < o.integer : bytes < o.bytes;
  }
};

struct GroupKeyHash {
  std::size_t operator()(const GroupKey& k) const {
    return k.type == SQLITE_INTEGER ? std::hash<std::int64_t>()(k.integer)
                                    : std::hash<std::string_view>()(k.bytes) ^ k.type;
  }
};

}  // namespace

const std::vector<std::uint32_t>& WindowCopy::grouped_rows(const std::vector<int>& columns) const {
  auto cached = grouped_.find(columns);
  if (cached != grouped_.end()) return cached->second;
  std::vector<std::uint32_t> order(rows_);
  for (std::uint32_t row = 0; row < rows_; ++row) order[row] = row;
  // Split the rows by the first column, each part by the next, and so on.
  std::vector<std::pair<std::size_t, std::size_t>> parts = {{0, rows_}};
  for (int term : columns) {
    const bool descending = term < 0;
    const Column& column = columns_[static_cast<std::size_t>(descending ? -term - 1 : term)];
    std::vector<std::pair<std::size_t, std::size_t>> finer;
    for (auto [begin, end] : parts) {
      std::unordered_map<GroupKey, std::size_t, GroupKeyHash> group_of;
      std::vector<GroupKey> keys;
      std::vector<std::vector<std::uint32_t>> groups;
      for (std::size_t i = begin; i < end; ++i) {
        const Cell& cell = column.cells[order[i]];
        GroupKey key{cell.type, 0, {}};
        if (cell.type == SQLITE_INTEGER) key.integer = cell.value;
        else if (cell.type != SQLITE_NULL)
          key.bytes = std::string_view(column.bytes).substr(static_cast<std::size_t>(cell.value), cell.size);
        auto [at, added] = group_of.try_emplace(key, groups.size());
        if (added) {
          keys.push_back(key);
          groups.emplace_back();
        }
        groups[at->second].push_back(order[i]);
      }
      std::vector<std::size_t> by_key(groups.size());
      for (std::size_t g = 0; g < by_key.size(); ++g) by_key[g] = g;
      std::sort(by_key.begin(), by_key.end(),
                [&](std::size_t a, std::size_t b) { return descending ? keys[b] < keys[a] : keys[a] < keys[b]; });
      std::size_t at = begin;
      for (std::size_t g : by_key) {
        finer.emplace_back(at, at + groups[g].size());
        for (std::uint32_t row : groups[g]) order[at++] = row;
      }
    }
    parts = std::move(finer);
  }
  return grouped_.emplace(columns, std::move(order)).first->second;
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
    return SQLITE_OK;
  }
  // GROUP BY plain columns: the rows come grouped, so SQLite needs no sort.
  // The groups come in the order of the terms as given (SQLite may turn a
  // GROUP BY to serve an ORDER BY of the same columns, descending ones too).
  if (info->nOrderBy > 0 && sqlite3_vtab_distinct(info) == 1) {
    std::string columns;
    for (int i = 0; i < info->nOrderBy; ++i) {
      const int c = info->aOrderBy[i].iColumn;
      if (c < 0 || !copy.groupable(static_cast<std::size_t>(c))) return SQLITE_OK;
      columns += (i ? "," : "") + std::to_string(info->aOrderBy[i].desc ? -c - 1 : c);
    }
    info->idxStr = sqlite3_mprintf("%s", columns.c_str());
    info->needToFreeIdxStr = 1;
    info->orderByConsumed = 1;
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

int filter(sqlite3_vtab_cursor* cur, int index, const char* grouped_by, int argc, sqlite3_value** argv) {
  auto* cursor = reinterpret_cast<Cursor*>(cur);
  cursor->at = 0;
  cursor->only = nullptr;
  if (index > 0 && argc == 1) {
    cursor->only = cursor->copy->rows_holding(static_cast<std::size_t>(index - 1), argv[0]);
  } else if (grouped_by) {
    std::vector<int> columns;
    for (const char* p = grouped_by; *p;) {
      char* end = nullptr;
      columns.push_back(static_cast<int>(std::strtol(p, &end, 10)));
      p = *end == ',' ? end + 1 : end;
    }
    cursor->only = &cursor->copy->grouped_rows(columns);
  }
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
