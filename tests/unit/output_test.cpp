#include <gtest/gtest.h>

#include "json_util.h"

using quelt::json;

TEST(DumpCompact, SortsKeysAndKeepsUtf8Raw) {
  json v = json::object();
  v["ok"] = true;
  v["command"] = "deploy";
  v["data"] = json{{"version", 3}, {"name", "caf\xc3\xa9"}, {"id", "a\"b\\c\n\x01"}};
  EXPECT_EQ(quelt::dump_compact(v),
            "{\"command\":\"deploy\",\"data\":{\"id\":\"a\\\"b\\\\c\\n\\u0001\",\"name\":\"caf\xc3\xa9\",\"version\":3},"
            "\"ok\":true}");
}
