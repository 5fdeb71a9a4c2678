/*
 * Checks how a page of log rows becomes output. text_line formats one row for people to read.
 * render_page writes rows oldest first to out and a footer or a JSON summary to err. The JSON
 * route maps each server row onto a fixed eighteen-key object. append_json_row and ndjson_rows
 * build the same bytes without holding the row object or the whole page, and the tests compare the
 * two routes directly.
 */
#include "logs/render.h"

#include "logs/ndjson.h"

#include <gtest/gtest.h>

namespace {

using quelt::json;
using quelt::logs::Filters;
using quelt::logs::Page;
using quelt::logs::render_page;
using quelt::logs::text_line;
namespace scope = quelt::logs::scope;

// One second in nanoseconds.
constexpr std::int64_t kSec = 1'000'000'000;
constexpr std::int64_t kTen = (1714550400LL + 2 * 3600) * kSec;  // 2024-05-01T10:00:00Z

// The escape byte that opens each colour code in the expected lines.
const std::string kEsc = "\x1b";

TEST(LogText, Lines) {
  struct Case {
    const char* what;
    json row;
    bool colour, utc;
    std::string want;
  };
  // A text line is the time, the level upper-cased and padded to six characters, a source column
  // padded to fifteen, then the message. The source shows the component over the resource id, and
  // the process gets "/instance" only for an integer instance in the signed range. In colour,
  // "Warn" gets the reset but no colour code, because the match uses the raw level.
  const Case cases[] = {
      {"warn in colour, process/instance",
       {{"createdAt", kTen + 5}, {"level", "warn"}, {"message", "disk low"}, {"process", "web"}, {"instance", 2}},
       true, false, "10:00:00 " + kEsc + "[33mWARN  " + kEsc + "[0m web/2          disk low"},
      {"error and event colours",
       {{"createdAt", kTen}, {"level", "error"}, {"component", "vmm"}}, true, false,
       "10:00:00 " + kEsc + "[31mERROR " + kEsc + "[0m vmm            "},
      {"event", {{"createdAt", kTen}, {"level", "event"}}, true, false,
       "10:00:00 " + kEsc + "[36mEVENT " + kEsc + "[0m -              "},
      {"colour compares before upper-casing", {{"createdAt", kTen}, {"level", "Warn"}}, true, false,
       "10:00:00 WARN  " + kEsc + "[0m -              "},
      {"no colour, no level", {{"createdAt", kTen}, {"message", "m"}, {"resourceId", "pod-1"}}, false, false,
       "10:00:00 INFO   pod-1          m"},
      {"text instance shows the process alone", {{"createdAt", kTen}, {"process", "web"}, {"instance", "2"}}, false,
       false, "10:00:00 INFO   web            "},
      {"instance past the signed range", {{"createdAt", kTen}, {"process", "w"}, {"instance", 18446744073709551615ULL}},
       false, false, "10:00:00 INFO   w              "},
      {"component before resource", {{"createdAt", kTen}, {"component", "c"}, {"resourceId", "r"}}, false, false,
       "10:00:00 INFO   c              "},
      {"no createdAt", {{"message", "x"}}, false, false, "00:00:00 INFO   -              x"},
      {"no createdAt, utc", {{"message", "x"}}, false, true, "1970-01-01T00:00:00.000Z INFO   -              x"},
      {"utc", {{"createdAt", kTen + 123'456'789}}, false, true, "2024-05-01T10:00:00.123Z INFO   -              "},
      {"before 1970", {{"createdAt", -1}}, false, false, "23:59:59 INFO   -              "},
      {"padding counts characters",
       {{"createdAt", kTen}, {"level", "ümlaut"}, {"process", "wébsérvér"}, {"message", "ok"}}, false, false,
       "10:00:00 ÜMLAUT wébsérvér      ok"},
      {"full upper-casing, long levels kept", {{"createdAt", kTen}, {"level", "straße"}}, false, false,
       "10:00:00 STRASSE -              "},
      {"message of another type", {{"createdAt", kTen}, {"message", 5}}, false, false, "10:00:00 INFO   -              "},
      // Server text can never drive the terminal.
      {"control characters become escapes",
       {{"createdAt", kTen},
        {"level", "x\x1b[2J"},
        {"process", "p\r"},
        {"message", "a\x1b]52;c;aGk=\x07" "b\r\nc\td\x7f\u009b!"}},
       false, false, "10:00:00 X\\x1b[2J p\\r            a\\x1b]52;c;aGk=\\x07b\\r\\nc\td\\x7f\\u009b!"},
  };
  // The case name is streamed on failure to identify the row.
  for (const Case& c : cases) EXPECT_EQ(text_line(c.row, c.colour, c.utc), c.want) << c.what;
}

Page rows_page(std::vector<std::int64_t> instants) {
  Page p;
  // Each row's id and message carry its instant, so the output order can be read back from the
  // text.
  for (auto t : instants) p.rows.push_back({{"id", "r" + std::to_string(t)}, {"createdAt", t}, {"message", std::to_string(t)}});
  return p;
}

TEST(LogText, OldestFirstThenFooterAndCursor) {
  // Rows are given newest first and must print oldest first.
  Page page = rows_page({3 * kSec, 2 * kSec, 1 * kSec});
  page.meta = json{{"segmentsListed", 12}, {"segmentsFetched", 3}, {"bytesScanned", 2048}};
  auto r = render_page(page, scope::App{"p", "a"}, Filters{}, false, false, false);
  EXPECT_EQ(r.out,
            "00:00:01 INFO   -              1000000000\n"
            "00:00:02 INFO   -              2000000000\n"
            "00:00:03 INFO   -              3000000000\n");
  // The footer shows fetched over listed segments and the scanned bytes, with 2048 bytes shown as
  // 2.0 KB.
  EXPECT_EQ(r.err, "3 rows · scanned 3/12 segments (2.0 KB)\n");

  page.cursor = "abc";
  r = render_page(page, scope::App{"p", "a"}, Filters{}, false, false, false);
  // A cursor adds the truncation warning and a separate line with the cursor to pass back.
  EXPECT_EQ(r.err, "3 rows · scanned 3/12 segments (2.0 KB) · ⚠ truncated — pass --cursor to continue\ncursor: abc\n");

  // Without scan counts there is no footer, but the cursor is still given.
  page.meta = json{{"segmentsListed", 0}, {"partial", true}};
  r = render_page(page, scope::App{"p", "a"}, Filters{}, false, false, false);
  EXPECT_EQ(r.err, "cursor: abc\n");

  // A meta "partial" alone truncates too.
  page.cursor.reset();
  page.meta = json{{"segmentsFetched", 1}, {"partial", true}};
  r = render_page(page, scope::App{"p", "a"}, Filters{}, false, false, false);
  // A fetched count alone is enough for a footer here, with the missing listed count shown as 0.
  EXPECT_EQ(r.err, "3 rows · scanned 1/0 segments (0 B) · ⚠ truncated — pass --cursor to continue\n");
}

TEST(LogText, ColourOnlyForATerminalAndWithoutNoColor) {
  using quelt::logs::use_colour;
  // Colour needs the first argument false, the second null or empty, and the third true; changing
  // any one of these turns it off.
  EXPECT_TRUE(use_colour(false, nullptr, true));
  EXPECT_TRUE(use_colour(false, "", true));
  EXPECT_FALSE(use_colour(false, "1", true));
  EXPECT_FALSE(use_colour(true, nullptr, true));
  EXPECT_FALSE(use_colour(false, nullptr, false));
}

TEST(LogText, ByteSizes) {
  EXPECT_EQ(quelt::logs::format_bytes(0), "0 B");
  EXPECT_EQ(quelt::logs::format_bytes(1023), "1023 B");
  EXPECT_EQ(quelt::logs::format_bytes(1024), "1.0 KB");
  // 1048575 bytes is 1023.999 KB, which rounds to 1024.0 KB without moving up to MB.
  EXPECT_EQ(quelt::logs::format_bytes(1048575), "1024.0 KB");
  EXPECT_EQ(quelt::logs::format_bytes(1048576), "1.0 MB");
  // There is no GB step at this size: 5 × 2^30 bytes shows as 5120.0 MB.
  EXPECT_EQ(quelt::logs::format_bytes(5ULL << 30), "5120.0 MB");
}

TEST(LogJson, RowsCarryAllEighteenKeys) {
  Page page;
  page.rows.push_back({{"id", "r1"}, {"createdAt", 0}});
  // Keys come out sorted, every absent field is null, and createdAt 0 fills both ts and the
  // formatted time.
  auto r = render_page(page, scope::Platform{}, Filters{}, true, true, false);
  EXPECT_EQ(r.out,
            "{\"attributes\":null,\"component\":null,\"id\":\"r1\",\"instance\":null,\"level\":null,\"message\":null,"
            "\"node\":null,\"process\":null,\"resource\":null,\"severity\":null,\"source\":null,\"span_id\":null,"
            "\"stream\":null,\"time\":\"1970-01-01T00:00:00.000Z\",\"trace_id\":null,\"ts\":0,\"ts_observed\":null,"
            "\"ts_origin\":null}\n");
}

TEST(LogJson, DirectWriterMatchesTheRowObject) {
  // The first row sets every mapped field plus an extra key that must be dropped. The rest give
  // createdAt as uint64 max, a string, a double and -1, and then rows that are not objects.
  const json rows[] = {
      json::parse(R"({"id":"a","createdAt":1714550400000000000,"tsOrigin":5,"tsObserved":6,"level":"warn",
        "severityNumber":13,"source":"container","stream":"stderr","process":"web","instance":2,"resourceId":"pod-1",
        "component":"c","nodeId":"n","message":"ünï \u001b[31m \"q\" \\ \n","attributes":{"z":1,"a":[1.5,null]},
        "traceId":"t","spanId":"s","extra":"dropped"})"),
      json::parse(R"({"createdAt":18446744073709551615})"),
      json::parse(R"({"createdAt":"12"})"),
      json::parse(R"({"createdAt":1.5})"),
      json::parse(R"({"createdAt":-1})"),
      json::array({1, 2}),
      json("text"),
  };
  for (const json& row : rows) {
    std::string direct;
    quelt::logs::append_json_row(direct, row);
    // The direct writer must match dumping json_row byte for byte, including the escapes in the
    // message.
    EXPECT_EQ(direct, quelt::dump_compact(quelt::logs::json_row(row))) << row.dump();
    EXPECT_EQ(quelt::logs::json_row(row).size(), 18u);
  }
  // A createdAt past the int64 range gives a null time instead of a wrapped one.
  EXPECT_EQ(quelt::logs::json_row(rows[1])["time"], nullptr);
  EXPECT_EQ(quelt::logs::json_row(rows[4])["time"], "1969-12-31T23:59:59.999Z");
}

// The NDJSON road that never holds the page prints what the row road prints.
TEST(LogJson, StreamedLinesMatchTheRows) {
  // The bodies include non-object rows, an object and a number in place of an array, an empty
  // array, and an array nested in an array.
  const char* bodies[] = {
      R"([{"id":"b","createdAt":2,"attributes":{"z":[1,{"y":2}],"a":"x"}},{"id":"a","createdAt":1},
          [1,2],"text",null,7,{"createdAt":18446744073709551615,"message":"m\u001b"}])",
      "[]",
      R"({"rows":[{"id":"x"}]})",
      "5",
      R"([[{"id":"deep"}]])",
  };
  for (const char* body : bodies) {
    json parsed = json::parse(body);
    Page page;
    // Only an array body yields rows, so the object and number bodies give an empty page on the
    // row route too.
    if (parsed.is_array()) page.rows = parsed.get<std::vector<json>>();
    auto expected = render_page(page, scope::Platform{}, Filters{}, true, false, false);
    Page streamed;
    streamed.ndjson = quelt::logs::ndjson_rows(body);
    ASSERT_TRUE(streamed.ndjson) << body;
    // The streamed count must equal the parsed page's, so the nested [[...]] counts as one row.
    EXPECT_EQ(streamed.size(), page.size()) << body;
    auto got = render_page(streamed, scope::Platform{}, Filters{}, true, false, false);
    EXPECT_EQ(got.out, expected.out) << body;
    EXPECT_EQ(got.err, expected.err) << body;
  }
  // A truncated array and a non-JSON body are refused instead of yielding a partial stream.
  EXPECT_FALSE(quelt::logs::ndjson_rows("[{\"id\":"));
  EXPECT_FALSE(quelt::logs::ndjson_rows("<html>"));
}

TEST(LogJson, SummaryOnStderr) {
  Page empty;
  Filters f;
  f.since = 0;
  auto r = render_page(empty, scope::App{"p", "web"}, f, true, false, false);
  EXPECT_EQ(r.out, "");
  // With no rows, stdout stays empty and stderr gets one compact JSON object with sorted keys; the
  // app scope is written as kind plus app.
  EXPECT_EQ(r.err,
            "{\"cursor\":null,\"meta\":null,\"partial\":false,\"rows\":0,\"scope\":{\"app\":\"web\",\"kind\":\"app\"},"
            "\"since\":\"1970-01-01T00:00:00.000Z\",\"until\":null}\n");

  Page page = rows_page({2, 1});
  page.cursor = "c1";
  page.meta = json{{"segmentsListed", 1}};
  f.until = kSec;
  struct Case {
    quelt::logs::Scope scope;
    json want;
  };
  // Each scope kind writes its own keys: a project its project, a resource its id, and the
  // platform only its kind.
  const Case cases[] = {{scope::Project{"p"}, {{"kind", "project"}, {"project", "p"}}},
                        {scope::Platform{}, {{"kind", "platform"}}},
                        {scope::Resource{"p", "pod-1"}, {{"kind", "resource"}, {"id", "pod-1"}}}};
  for (const Case& c : cases) {
    r = render_page(page, c.scope, f, true, false, false);
    json summary = json::parse(r.err);
    EXPECT_EQ(summary["scope"], c.want);
    EXPECT_EQ(summary["rows"], 2);
    // partial is true because the page has a cursor.
    EXPECT_EQ(summary["partial"], true);
    EXPECT_EQ(summary["cursor"], "c1");
    EXPECT_EQ(summary["meta"], page.meta);
    EXPECT_EQ(summary["until"], "1970-01-01T00:00:01.000Z");
    // Oldest first on stdout.
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')).find("\"id\":\"r1\""), r.out.find("\"id\":\"r1\""));
    EXPECT_LT(r.out.find("\"id\":\"r1\""), r.out.find("\"id\":\"r2\""));
  }
}

TEST(LogJson, Schema) {
  json s = quelt::logs::row_schema();
  EXPECT_EQ(s["$schema"], "https://json-schema.org/draft/2020-12/schema");
  EXPECT_EQ(s["title"], "quelt log row");
  EXPECT_EQ(s["type"], "object");
  // Four keys are required, although json_row writes all eighteen, with absent ones as null.
  EXPECT_EQ(s["required"], json::array({"id", "ts", "level", "message"}));
  ASSERT_EQ(s["properties"].size(), 18u);
  json row = quelt::logs::json_row(json::object());
  // Every schema property must exist in the row built from an empty object, with exactly a type
  // and a description, and "null" as its second type.
  for (const auto& [key, prop] : s["properties"].items()) {
    EXPECT_TRUE(row.contains(key)) << key;
    ASSERT_EQ(prop.size(), 2u) << key;
    EXPECT_EQ(prop["type"][1], "null") << key;
    EXPECT_TRUE(prop["description"].is_string()) << key;
  }
  EXPECT_EQ(s["properties"]["attributes"]["type"], json::array({"object", "null"}));
  EXPECT_EQ(s["properties"]["instance"]["type"], json::array({"integer", "null"}));
}

}  // namespace
