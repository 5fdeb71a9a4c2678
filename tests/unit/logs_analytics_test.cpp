/*
 * Checks the analytic renderers, which turn decoded JSON answers into terminal text. render_stats
 * draws a sparkline, a time caption, a row count and facet lines, and render_table lays out
 * columns. analytic_cost_line summarises the scan, and sql_body builds the request body for an SQL
 * query. Each test feeds hand-built JSON, including wrong types and extreme numbers, and compares
 * the exact output.
 */
#include "logs/analytics.h"

#include <gtest/gtest.h>

namespace {

using quelt::json;
using quelt::logs::analytic_cost_line;
using quelt::logs::render_stats;
using quelt::logs::render_table;
namespace scope = quelt::logs::scope;

// Wraps each plain number as a {"total": n} bucket but passes objects and strings through as the
// bucket itself, so one list can mix well-formed buckets with malformed ones.
json buckets(std::initializer_list<json> totals) {
  json out = json::array();
  for (const json& t : totals) out.push_back(t.is_object() || t.is_string() ? t : json{{"total", t}});
  return out;
}

TEST(LogStats, SparklineCaptionAndRows) {
  // The window runs from 0 to one second in nanoseconds. The expected bars fit a level of
  // round(total × 7 / peak) on the eight blocks from ▁ to █. So 5 of peak 10 gives 3.5, rounded to
  // level 4, ▅, and 0 gives a blank.
  json answer = {{"buckets", buckets({0, 5, 10})}, {"since", 0}, {"until", 1'000'000'000}, {"total", 15}};
  EXPECT_EQ(render_stats(answer),
            " ▅█\n1970-01-01T00:00:00.000Z  →  1970-01-01T00:00:01.000Z   (peak 10/bucket)\n15 rows\n");

  // Halves round away from zero; anything but a positive unsigned total is a blank.
  answer = {{"buckets", buckets({1, 14, 7, -3, "x", json::object(), 1.5})}, {"since", "x"}, {"until", 1}};
  // With peak 14, a total of 1 gives 0.5, rounded up to ▂, and 7 gives 3.5, rounded to ▅. A string
  // since leaves the caption start empty, an until of 1 ns shows as zero milliseconds, and no
  // total means 0 rows.
  EXPECT_EQ(render_stats(answer), "▂█▅    \n  →  1970-01-01T00:00:00.000Z   (peak 14/bucket)\n0 rows\n");
  answer = {{"buckets", buckets({1, 15})}};
  // Each block is three UTF-8 bytes, so seven bytes hold two bars and the newline; 1 of peak 15 is
  // about 0.47 and rounds down to ▁.
  EXPECT_EQ(render_stats(answer).substr(0, 7), "▁█\n");

  // No rows in any bucket: no sparkline, no caption.
  EXPECT_EQ(render_stats({{"buckets", buckets({0, 0})}, {"total", 0}}), "0 rows\n");
  EXPECT_EQ(render_stats(json::array()), "0 rows\n");
  // The largest unsigned 64-bit total prints in full, not wrapped negative.
  EXPECT_EQ(render_stats({{"total", 18446744073709551615ULL}}), "18446744073709551615 rows\n");
}

TEST(LogStats, Facets) {
  json answer = {
      {"total", 3},
      {"facets",
       {{"process", {{"a", 1}, {"b", 8}, {"c", 3}, {"d", 3}, {"e", 9}, {"f", 2}, {"g", 3}, {"h", "x"}}},
        {"level", {{"warn", 2}, {"info", 1}}},
        {"averyverylongfacet", {{"v", 1}}},
        {"broken", 5},
        {"stream", json::object()},
        {"source", {{"evil\x1b[2J", 1}}}}}};
  // Facets are sorted by name, padded to ten characters plus a space; a non-object facet is
  // dropped and an empty one prints only its name. Values go by count, highest first, ties in key
  // order. Non-numeric counts are dropped, only six are kept (so a 1 falls off), and control bytes
  // print as escapes.
  EXPECT_EQ(render_stats(answer),
            "3 rows\n"
            "  averyverylongfacet v 1\n"
            "  level      warn 2 · info 1\n"
            "  process    e 9 · b 8 · c 3 · d 3 · g 3 · f 2\n"
            "  source     evil\\x1b[2J 1\n"
            "  stream     \n");
}

TEST(LogTable, CellsWidthsAndCuts) {
  // 75 characters, past the 60-character column cap, so the cell is cut to exactly sixty with no
  // marker.
  const std::string long_cell(75, 'x');
  // The integer column name 7 is ignored; cells missing from a row, and every cell of a row that
  // is not an object, print as "—".
  json answer = {{"columns", json::array({"route", "n", 7, "ünï"})},
                 {"rows", json::array({{{"route", "/a"}, {"n", 12}, {"ünï", nullptr}},
                                       {{"route", long_cell}, {"n", 1.5}, {"ünï", {{"k", true}}}},
                                       {{"n", "tab\there\nnl"}},
                                       "not an object"})}};
  const std::string dash = "—";
  const std::string sixty(60, 'x');
  // Widths are the longest cell in characters. route is capped at 60. n is 12 for "tab\there\nnl",
  // because the newline becomes the two characters \n while the tab stays. ünï is 10 for
  // {"k":true}. Columns are joined by two spaces.
  EXPECT_EQ(render_table(answer),
            "route" + std::string(55, ' ') + "  n             ünï       \n" +
            [] {
              std::string rule;
              for (int i = 0; i < 60; ++i) rule += "─";
              rule += "  ";
              for (int i = 0; i < 12; ++i) rule += "─";
              rule += "  ";
              for (int i = 0; i < 10; ++i) rule += "─";
              return rule + "\n";
            }() +
            "/a" + std::string(58, ' ') + "  12            " + dash + "         \n" +
            sixty + "  1.5           {\"k\":true}\n" +
            dash + std::string(59, ' ') + "  tab\there\\nnl  " + dash + "         \n" +
            dash + std::string(59, ' ') + "  " + dash + "             " + dash + "         \n");
  // No columns and no rows still give an empty header line and an empty rule line.
  EXPECT_EQ(render_table(json::object()), "\n\n");
  EXPECT_EQ(render_table({{"columns", json::array({"a"})}}), "a\n─\n");
}

TEST(LogCost, Line) {
  // Without a meta key there is no cost line at all, and likewise for an answer that is not an
  // object.
  EXPECT_EQ(analytic_cost_line({{"rows", 1}}), std::nullopt);
  EXPECT_EQ(analytic_cost_line(json::array()), std::nullopt);
  // A meta that exists but lacks counts, or is not an object, gives a line of zeros.
  EXPECT_EQ(analytic_cost_line({{"meta", {{"segmentsFetched", 0}}}}), "scanned 0/0 segments (0 B)");
  EXPECT_EQ(analytic_cost_line({{"meta", "odd"}}), "scanned 0/0 segments (0 B)");
  EXPECT_EQ(analytic_cost_line({{"meta", {{"segmentsFetched", 2}, {"segmentsListed", 5}, {"bytesScanned", 1048576},
                                          {"partial", true}}}}),
            "scanned 2/5 segments (1.0 MB) · ⚠ the scan budget bit — this answer covers only part of the window");
  // Only a boolean true counts as partial; the string "true" does not.
  EXPECT_EQ(analytic_cost_line({{"meta", {{"partial", "true"}}}}), "scanned 0/0 segments (0 B)");
}

TEST(LogSql, BodyHoldsOnlyTheStatementScopeAndWindow) {
  quelt::logs::Filters f;
  f.since = 10;
  f.level = "error";
  f.q = "x";
  f.cursor = "c";
  f.limit = 5;
  // Level, q, cursor and limit are left out of the body; until is absent only because it is not
  // set yet.
  EXPECT_EQ(quelt::logs::sql_body(scope::App{"p", "web"}, f, "SELECT 1"),
            json({{"sql", "SELECT 1"}, {"scopeId", "p"}, {"app", "web"}, {"since", 10}}));
  f.until = 20;
  // A project sends only scopeId, a resource adds resource, and the platform scope sends scope
  // "platform" with no scopeId.
  EXPECT_EQ(quelt::logs::sql_body(scope::Project{"p"}, f, "s"),
            json({{"sql", "s"}, {"scopeId", "p"}, {"since", 10}, {"until", 20}}));
  EXPECT_EQ(quelt::logs::sql_body(scope::Resource{"p", "pod-1"}, f, "s"),
            json({{"sql", "s"}, {"scopeId", "p"}, {"resource", "pod-1"}, {"since", 10}, {"until", 20}}));
  EXPECT_EQ(quelt::logs::sql_body(scope::Platform{}, f, "s"),
            json({{"sql", "s"}, {"scope", "platform"}, {"since", 10}, {"until", 20}}));
}

}  // namespace
