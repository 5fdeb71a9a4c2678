/*
 * Turns server log rows into the published NDJSON shape. kSortedKeys fixes the printed keys and
 * the server key each one comes from. RowWriter writes a row straight into a string with one
 * reused serializer, while json_row builds the same keys as a JSON object. ndjson_rows feeds a
 * page body through ElementSplitter, a SAX handler that rebuilds each element of the top-level
 * array with the library's DOM builder and passes it to a callback, which writes that row at once.
 * The lines come out newest first and are then copied out in reverse, so the result is oldest
 * first.
 */
#include "logs/ndjson.h"

#include <memory>
#include <vector>

#include "logs/page.h"
#include "logs/query.h"

namespace quelt::logs {
namespace {

// The NDJSON keys in their printed (sorted) order, each with its server key;
// "time" is computed.
struct RowKey {
  // `name` is the printed key and `source` the server key; a null `source` marks the key whose
  // value is derived from "createdAt".
  const char* name;
  const char* source;
};
// RowWriter prints keys in this array's order, so the entries must stay sorted to match the key
// order json_row's object gives; for example, "node" is printed from the server's "nodeId".
constexpr RowKey kSortedKeys[] = {
    {"attributes", "attributes"}, {"component", "component"}, {"id", "id"},
    {"instance", "instance"},     {"level", "level"},         {"message", "message"},
    {"node", "nodeId"},           {"process", "process"},     {"resource", "resourceId"},
    {"severity", "severityNumber"}, {"source", "source"},     {"span_id", "spanId"},
    {"stream", "stream"},         {"time", nullptr},          {"trace_id", "traceId"},
    {"ts", "createdAt"},          {"ts_observed", "tsObserved"}, {"ts_origin", "tsOrigin"}};

// Splits the events of a top-level array into one JSON value per element, each
// built by the library's own DOM builder and handed over when complete.
class ElementSplitter : public nlohmann::json_sax<json> {
 public:
  // The sink sees a reference to element_ that is only valid during the call, because the next
  // element resets it.
  explicit ElementSplitter(std::function<void(const json&)> sink) : sink_(std::move(sink)) {}

  // A scalar that sits directly in the top array is a whole element on its own. A scalar outside
  // any element, such as a body that is only a number, is skipped, and true keeps the parse going.
  bool null() override { return scalar([](Dom& d) { return d.null(); }); }
  bool boolean(bool v) override { return scalar([v](Dom& d) { return d.boolean(v); }); }
  bool number_integer(number_integer_t v) override { return scalar([v](Dom& d) { return d.number_integer(v); }); }
  bool number_unsigned(number_unsigned_t v) override { return scalar([v](Dom& d) { return d.number_unsigned(v); }); }
  bool number_float(number_float_t v, const string_t& s) override {
    return scalar([v, &s](Dom& d) { return d.number_float(v, s); });
  }
  bool string(string_t& v) override { return scalar([&v](Dom& d) { return d.string(v); }); }
  bool binary(binary_t& v) override { return scalar([&v](Dom& d) { return d.binary(v); }); }
  // Keys only matter inside an element; the keys of a non-array body are dropped.
  bool key(string_t& k) override { return dom_ ? dom_->key(k) : true; }
  bool start_object(std::size_t n) override {
    // An object that cannot start an element only raises depth_, so its contents are skipped; an
    // object body therefore gives no rows.
    if (!open_element()) {
      ++depth_;
      return true;
    }
    ++inner_;
    return dom_->start_object(n);
  }
  bool end_object() override { return close([](Dom& d) { return d.end_object(); }); }
  bool start_array(std::size_t n) override {
    if (!open_element()) {
      // Only an array that is the body's outermost value sets top_array_; depth_ then becomes 1,
      // so that array's direct children open elements.
      if (depth_++ == 0) top_array_ = true;
      return true;
    }
    ++inner_;
    return dom_->start_array(n);
  }
  bool end_array() override { return close([](Dom& d) { return d.end_array(); }); }
  // Returning false stops the parse, so sax_parse reports failure and ndjson_rows gives nothing.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  using Dom = nlohmann::detail::json_sax_dom_parser<json>;

  // Starts an element when the parser is directly inside the top-level array;
  // false for anything else (a body that is not an array, or its members).
  bool open_element() {
    // While an element is open, every event belongs to it.
    if (dom_) return true;
    if (!top_array_ || depth_ != 1) return false;
    // element_ restarts from null. The false argument turns off the builder's exceptions, so its
    // failures come back as false returns.
    element_ = json();
    dom_ = std::make_unique<Dom>(element_, false);
    return true;
  }
  template <class F>
  bool scalar(F f) {
    if (!open_element()) return true;
    const bool ok = f(*dom_);
    // inner_ still 0 after a scalar means the scalar was the whole element.
    if (inner_ == 0) finish();
    return ok;
  }
  template <class F>
  bool close(F f) {
    // A close outside an element unwinds depth_, including the close of the top array itself.
    if (!dom_) {
      --depth_;
      return true;
    }
    const bool ok = f(*dom_);
    // The element is complete when the container that opened it closes.
    if (--inner_ == 0) finish();
    return ok;
  }
  void finish() {
    sink_(element_);
    dom_.reset();
  }

  std::function<void(const json&)> sink_;
  std::unique_ptr<Dom> dom_;
  json element_;
  int inner_ = 0;   // nesting inside the current element
  int depth_ = 0;   // nesting outside any element
  // Set once the body's outermost value is an array.
  bool top_array_ = false;
};

}  // namespace

struct RowWriter::Impl {
  explicit Impl(std::string& out)
      : writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ', json::error_handler_t::replace) {}
  nlohmann::detail::serializer<json> writer;
};

RowWriter::RowWriter(std::string& out) : out_(out), impl_(new Impl(out)) {}
RowWriter::~RowWriter() { delete impl_; }

// Writes all eighteen keys every time: a key the row lacks, or any key of a non-object row,
// becomes null. For {"nodeId":"n1"} the output has "node":"n1" and null elsewhere, including
// "time".
void RowWriter::write(const json& row) {
  const bool object = row.is_object();
  out_ += '{';
  bool first = true;
  for (const RowKey& k : kSortedKeys) {
    if (!first) out_ += ',';
    first = false;
    out_ += '"';
    out_ += k.name;
    out_ += "\":";
    if (!k.source) {
      if (has_instant(row)) {
        out_ += '"';
        out_ += rfc3339(row_instant(row));
        out_ += '"';
      } else {
        out_ += "null";
      }
      continue;
    }
    if (object) {
      if (auto it = row.find(k.source); it != row.end()) {
        // Compact output with ensure_ascii off, so non-ASCII text is written as it is.
        impl_->writer.dump(*it, false, false, 0);
        continue;
      }
    }
    out_ += "null";
  }
  out_ += '}';
}

// A writer is built for each call; for many rows, one RowWriter shared across them avoids this.
void append_json_row(std::string& out, const json& row) { RowWriter(out).write(row); }

// Gives the same keys and values as RowWriter::write, as an object instead of text.
json json_row(const json& row) {
  json out = json::object();
  for (const RowKey& k : kSortedKeys) {
    if (!k.source) {
      out[k.name] = has_instant(row) ? json(rfc3339(row_instant(row))) : json(nullptr);
      continue;
    }
    json value = nullptr;
    if (row.is_object()) {
      if (auto it = row.find(k.source); it != row.end()) value = *it;
    }
    out[k.name] = std::move(value);
  }
  return out;
}

std::optional<NdjsonRows> ndjson_rows(std::string_view body) {
  // Each row is written as it completes, newest first, into one buffer; the
  // lines are then copied out in reverse.
  std::string newest_first;
  // The reserve assumes the output is about the body's size plus an eighth.
  newest_first.reserve(body.size() + body.size() / 8);
  std::vector<std::size_t> starts;
  RowWriter writer(newest_first);
  ElementSplitter splitter([&](const json& row) {
    // Each start is recorded before writing, so line k spans from starts[k] to starts[k+1], or to
    // the end for the last line.
    starts.push_back(newest_first.size());
    writer.write(row);
    newest_first += '\n';
  });
  // Text that is not JSON fails here; JSON that is not an array parses fine and gives zero rows.
  if (!json::sax_parse(body, &splitter)) return std::nullopt;
  NdjsonRows out;
  out.count = starts.size();
  out.lines.reserve(newest_first.size());
  std::size_t end = newest_first.size();
  // Walks the starts from the last one, each line ending where the previous copy began. For
  // example, with starts 0, 10, 25 and size 40, it copies [25,40), then [10,25), then [0,10).
  for (auto it = starts.rbegin(); it != starts.rend(); ++it) {
    out.lines.append(newest_first, *it, end - *it);
    end = *it;
  }
  return out;
}

}  // namespace quelt::logs
