/*
 * Exercises fetching log pages over HTTP against a fake control plane. It covers pulling the
 * cursor out of Link headers, decoding rows and the meta header, and mapping error replies to
 * codes. It also covers follow, which keeps polling for new rows, and fetch_context, which queries
 * a window around each hit and merges the results. FakePlane serves canned or computed replies and
 * records every request, so tests check both what was printed and exactly what was sent.
 */
#include "logs/page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "fake_plane.h"
#include "identity.h"
#include "test_names.h"

namespace {

using quelt::Api;
using quelt::logs::Filters;
using quelt::logs::Page;
namespace scope = quelt::logs::scope;

// Keys in extra overwrite the id and createdAt set first.
json row(const std::string& id, std::int64_t t, json extra = json::object()) {
  json r = {{"id", id}, {"createdAt", t}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

std::vector<std::string> ids(const std::vector<json>& rows) {
  std::vector<std::string> out;
  // Rows without an id show as "?", so a test can see that such rows were kept.
  for (const json& r : rows) out.push_back(r.value("id", "?"));
  return out;
}

// The value of one query parameter as sent (still encoded).
std::string param(const Recorded& r, const std::string& name) {
  // Padding the query with '&' on both sides lets the first and last parameters match the same
  // "&name=" pattern. For "a=1&b=2", "&b=" is found at offset 4 of "&a=1&b=2&", and the value runs
  // to the next '&'.
  const std::string q = "&" + r.query + "&";
  auto at = q.find("&" + name + "=");
  if (at == std::string::npos) return "<absent>";
  // Skips the leading '&', the name and the '=' to land on the value.
  at += name.size() + 2;
  return q.substr(at, q.find('&', at) - at);
}

class LogPageTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so plane_ exists before api_ reads its URL.
  quelt::test::IsolatedEnv iso_;
  FakePlane plane_;
  Api api_{plane_.url() + "/", "tok"};
};

TEST(LogCursor, FromLinkHeaders) {
  struct Case {
    const char* link;
    std::optional<std::string> want;
  };
  // A rel="next" link wins even when listed second. rel may hold several tokens, match in any case
  // and go unquoted. A fragment is cut off, a comma inside a quoted title does not split links,
  // and the cursor is percent-decoded. A next link without a cursor gives none rather than falling
  // back to another link.
  const Case cases[] = {
      {"<https://api.example/v1/logs?scope=app&cursor=abc&limit=200>; rel=\"next\"", "abc"},
      {"</v1/logs?cursor=a%2Bb%3D%26c>; rel=\"next\"", "a+b=&c"},
      {"</v1/logs?cursor=old>; rel=\"prev\", </v1/logs?cursor=new>; rel=\"next\"", "new"},
      {"</v1/logs?cursor=x>; title=\"a, b\"; rel=\"prefetch next\"", "x"},
      {"</v1/logs?cursor=x#frag>; REL=NEXT", "x"},
      {"</v1/logs?limit=5>; rel=\"next\"", std::nullopt},
      // Links without rel="next": the cursor of the first link URI carrying one,
      // and nothing from outside the brackets.
      {"</v1/logs?cursor=abc>", "abc"},
      {"</v1/logs?cursor=one>; rel=\"prev\", </v1/logs?cursor=two>; rel=\"last\"", "one"},
      {"</v1/logs?cursor=one>, </v1/logs?cursor=two>", "one"},
      {"</v1/logs?limit=5>; rel=\"prev\", </v1/logs?cursor=two&limit=5>", "two"},
      {"</v1/logs?cursor=a%26b>; title=\"cursor=evil\", </v1/logs?cursor=two>", "a&b"},
      {"</v1/logs?limit=5>; cursor=evil", std::nullopt},
      {"</v1/logs?limit=5>; rel=\"prev\", </v1/logs?page=2>; title=\"x&cursor=evil\"", std::nullopt},
      // Not a list of links: the text after "cursor=".
      {"cursor=abc&limit=200", "abc"},
      {"x; cursor=abc\">", "abc"},
      {"cursor=", ""},
      {"</v1/logs?page=2>; rel=\"next\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(quelt::logs::cursor_from_link(c.link), c.want) << c.link;
}

TEST_F(LogPageTest, ReadsRowsCursorAndMeta) {
  plane_.on("GET", "/v1/logs",
            Reply::json(json::array({row("b", 2), row("a", 1)}))
                .with_header("Link", "</v1/logs?cursor=c%2F1&limit=2>; rel=\"next\"")
                .with_header("X-Quelt-Log-Meta", R"({"segmentsListed":3,"partial":false})"));
  auto page = quelt::logs::get_log_page(api_, "/v1/logs?scope=platform");
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(ids(page->rows), (std::vector<std::string>{"b", "a"}));
  // The cursor arrives percent-encoded as c%2F1 and comes back decoded.
  EXPECT_EQ(page->cursor, "c/1");
  EXPECT_EQ(page->meta, json({{"segmentsListed", 3}, {"partial", false}}));
  // partial() holds even though meta says partial false, because the page carries a cursor.
  EXPECT_TRUE(page->partial());
  auto sent = plane_.requests("GET", "/v1/logs");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/v1/logs?scope=platform");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok");
  plane_.expect_no_surprises();
}

TEST_F(LogPageTest, UnusableHeadersAndBodies) {
  // Each reply is registered with once(), and the four calls below receive them in turn.
  plane_.on("GET", "/v1/logs", Reply::json(json::object()).with_header("X-Quelt-Log-Meta", "{\"a\":\"é\"}")).once();
  plane_.on("GET", "/v1/logs", Reply::text(200, "  \n").with_header("X-Quelt-Log-Meta", "{not json")).once();
  plane_.on("GET", "/v1/logs", Reply::text(200, "<html>oops</html>")).once();
  plane_.on("GET", "/v1/logs", Reply::json(json::array()).with_header("X-Quelt-Log-Meta", R"({"partial":true})")).once();

  auto object = quelt::logs::get_log_page(api_, "/v1/logs?x=1");
  ASSERT_TRUE(object);
  // A JSON object body holds no rows but is still a valid, empty page.
  EXPECT_TRUE(object->rows.empty());
  EXPECT_FALSE(object->meta);  // not plain ASCII: absent
  // A whitespace-only body is also an empty page, and a meta header that is not JSON is dropped
  // instead of failing the call.
  auto blank = quelt::logs::get_log_page(api_, "/v1/logs?x=2");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->rows.empty());
  EXPECT_FALSE(blank->meta);
  // A body that is not JSON is a broken answer, not an empty page.
  auto html = quelt::logs::get_log_page(api_, "/v1/logs?x=3");
  ASSERT_FALSE(html);
  EXPECT_EQ(html.error().code, Code::Failure);
  EXPECT_THAT(html.error().message, StartsWith("bad response: "));
  auto partial = quelt::logs::get_log_page(api_, "/v1/logs?x=4");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->cursor);
  // With no cursor, a meta partial of true is enough to make the page partial.
  EXPECT_TRUE(partial->partial());
}

TEST_F(LogPageTest, ErrorsAndTheirCodes) {
  struct Case {
    Reply reply;
    Code code;
    std::string message;
  };
  // A code field in the body can override the status: budget codes give BudgetExhausted even on
  // 403 or 500, while "forbidden" on 403 gives Auth. The message is the detail when it is a
  // non-empty string, and otherwise the HTTP status line.
  const Case cases[] = {
      {Reply::json({{"detail", "no such app"}, {"code", "app_not_found"}}, 404), Code::NotFound, "no such app"},
      {Reply::text(503, "<html>down</html>", "text/html"), Code::Failure, "HTTP 503 Service Unavailable"},
      {Reply::json({{"detail", "slow down"}}, 429), Code::BudgetExhausted, "slow down"},
      {Reply::json({{"detail", "over"}, {"code", "scan_quota_exceeded"}}, 403), Code::BudgetExhausted, "over"},
      {Reply::json({{"code", "budget"}}, 500), Code::BudgetExhausted, "HTTP 500 Internal Server Error"},
      {Reply::json({{"detail", "bad"}, {"code", "invalid"}}, 400), Code::Usage, "bad"},
      {Reply::json({{"detail", 5}}, 422), Code::Usage, "HTTP 422 Unprocessable Entity"},
      {Reply::json({{"detail", ""}}, 400), Code::Usage, "HTTP 400 Bad Request"},  // a blank detail
      {Reply::json({{"detail", "who"}}, 401), Code::Auth, "who"},
      {Reply::json({{"detail", "no"}, {"code", "forbidden"}}, 403), Code::Auth, "no"},
      {Reply::json({{"detail", "c"}}, 409), Code::Conflict, "c"},
      {Reply::json(json::object(), 412), Code::Conflict, "HTTP 412 Precondition Failed"},
      {Reply::json(json::object(), 502), Code::Failure, "HTTP 502 Bad Gateway"},
  };
  // All replies are queued first, then consumed one per request in the same order as the cases.
  for (const Case& c : cases) plane_.on("GET", "/v1/logs", c.reply).once();
  for (const Case& c : cases) {
    auto page = quelt::logs::get_log_page(api_, "/v1/logs?scope=platform");
    ASSERT_FALSE(page) << c.message;
    EXPECT_EQ(page.error().code, c.code) << c.message;
    EXPECT_EQ(page.error().message, c.message);
  }

  // Nothing listens on this port, so the connection itself fails and maps to Network rather than
  // to an HTTP code.
  Api nowhere("https://127.0.0.1:" + std::to_string(quelt::test::unused_port()), "tok");
  auto down = quelt::logs::get_log_page(nowhere, "/v1/logs");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, Code::Network);
  EXPECT_THAT(down.error().message, StartsWith("request failed: "));
}

// Follow: polls from the newest instant seen, inclusively, so that a row sharing
// that instant is not skipped; rows already printed are dropped; a burst larger
// than the limit is followed through its cursors and printed whole.
TEST_F(LogPageTest, FollowLosesNoRowAndPrintsNoRowTwice) {
  // The first page already printed b and a, so poll 1 asks from t2 and prints only c. Poll 2
  // repeats b and c and prints nothing. Polls 3 and 4 form one burst joined through cursor k1,
  // where c is dropped again and the id-less row is kept. Poll 5 starts from t3 + 2, and its 500
  // ends the loop.
  constexpr std::int64_t t1 = 1000, t2 = 2000, t3 = 3000;
  int polls = 0;
  // The handler counts requests to pick each reply, so poll n is sent[n - 1] below.
  plane_.on("GET", "/v1/logs", [&](const Recorded& r) {
    ++polls;
    if (polls == 1) {
      // c shares b's instant and arrived after the first page.
      return Reply::json(json::array({row("c", t2), row("b", t2)}));
    }
    if (polls == 2) return Reply::json(json::array({row("b", t2), row("c", t2)}));  // nothing new
    if (polls == 3) {
      // A burst of three with a limit of two: the first page, then its cursor.
      return Reply::json(json::array({row("f", t3 + 2), row("e", t3 + 1)}))
          .with_header("Link", "</v1/logs?cursor=k1>; rel=\"next\"")
          .with_header("X-Quelt-Log-Meta", R"({"segmentsListed":1,"segmentsFetched":1})");
    }
    if (polls == 4) {
      EXPECT_EQ(param(r, "cursor"), "k1");
      return Reply::json(json::array({row("d", t3), row("c", t2), {{"message", "no id"}, {"createdAt", t3}}}));
    }
    return Reply::json({{"detail", "gone"}}, 500);
  });

  // Stands for the page already printed before follow starts.
  Page first;
  first.rows = {row("b", t2), row("a", t1)};
  Filters f;
  f.since = 0;
  f.until = 99999;
  // until and cursor are set here but no poll sends them, while level and limit carry over to
  // every poll.
  f.cursor = "old";
  f.limit = 2;
  f.level = "info";
  std::vector<std::pair<std::vector<std::string>, Filters>> printed;
  std::vector<Page> pages;
  int pauses = 0;
  // The 5 is the instant to start from when no row has one; it goes unused here because the first
  // page has instants.
  quelt::CliError end = quelt::logs::follow(
      api_, scope::App{"p", "web"}, f, first, 5,
      [&](const Page& p, const Filters& shown) {
        printed.push_back({ids(p.rows), shown});
        pages.push_back(p);
      },
      [&] { ++pauses; });

  EXPECT_EQ(end.code, Code::Failure);
  EXPECT_EQ(end.message, "gone");
  // A pause comes before every poll except the one that follows a cursor, so five requests make
  // four pauses.
  EXPECT_EQ(pauses, 4);
  // Poll 2 found nothing new and printed nothing, so only two pages reach the printer.
  ASSERT_EQ(printed.size(), 2u);
  EXPECT_EQ(printed[0].first, (std::vector<std::string>{"c"}));
  // Newest first within the page, so the burst prints oldest first.
  EXPECT_EQ(printed[1].first, (std::vector<std::string>{"f", "e", "d", "?"}));
  // The joined burst is printed as one page, without the cursor or meta of its first part.
  EXPECT_FALSE(pages[1].cursor);
  EXPECT_FALSE(pages[1].meta);
  // The filters shown with the burst keep the since it was fetched from.
  EXPECT_EQ(printed[1].second.since, t2);

  auto sent = plane_.requests("GET", "/v1/logs");
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(param(sent[0], "since"), std::to_string(t2));  // inclusive: not t2 + 1
  EXPECT_EQ(param(sent[0], "until"), "<absent>");
  EXPECT_EQ(param(sent[0], "cursor"), "<absent>");
  EXPECT_EQ(param(sent[0], "level"), "info");
  EXPECT_EQ(param(sent[0], "limit"), "2");
  EXPECT_EQ(param(sent[1], "since"), std::to_string(t2));
  EXPECT_EQ(param(sent[2], "since"), std::to_string(t2));
  EXPECT_EQ(param(sent[3], "since"), std::to_string(t2));
  // After the burst, the newest instant seen is t3 + 2 from row f, so the next poll starts there.
  EXPECT_EQ(param(sent[4], "since"), std::to_string(t3 + 2));
  EXPECT_EQ(param(sent[4], "cursor"), "<absent>");
}

TEST_F(LogPageTest, FollowWithoutInstantsStartsAtNow) {
  // A 401 makes the first poll fail, so follow returns Auth right away.
  plane_.on("GET", "/v1/logs", Reply::json(json::object(), 401));
  Page first;
  first.rows = {json{{"id", "x"}}};
  quelt::CliError end = quelt::logs::follow(api_, scope::Platform{}, Filters{}, first, 777, [](auto&, auto&) {}, [] {});
  EXPECT_EQ(end.code, Code::Auth);
  // The only row has no createdAt, so the poll starts at the instant passed in, 777.
  EXPECT_EQ(param(plane_.requests()[0], "since"), "777");
}

TEST_F(LogPageTest, ContextWindowsAroundAtMostTwentyHits) {
  Page hits;
  // Hit i sits at 1000 × (30 − i), so h0 is at 30000 and each later hit is 1000 ns older.
  for (int i = 0; i < 25; ++i) hits.rows.push_back(row("h" + std::to_string(i), 1000 * (30 - i), {{"resourceId", "pod-" + std::to_string(i)}}));
  // No resourceId: skipped, no query; the cap counts page positions, so it still
  // takes one of the twenty places.
  hits.rows.insert(hits.rows.begin() + 1, row("nores", 5));
  plane_.on("GET", "/v1/logs", [](const Recorded& r) {
    // The handler reads the resource and the window start back from each request to build its
    // reply.
    const std::string pod = param(r, "resource");
    const std::int64_t since = std::stoll(param(r, "since"));
    // Every window holds its hit and a row shared with the next window.
    return Reply::json(json::array({row("shared-" + std::to_string(since + 1000), since + 1000),
                                    row(pod, since + 100, {{"resourceId", pod}})}));
  });
  // With radius 100 and limit 7, h0 at 30000 asks for 29900 to 30100. Its app scope becomes a
  // project scope narrowed to the hit's resource.
  auto merged = quelt::logs::fetch_context(api_, scope::App{"p", "web"}, hits, 100, 7);
  ASSERT_TRUE(merged) << merged.error().message;
  auto sent = plane_.requests("GET", "/v1/logs");
  // Twenty page positions minus the nores row give nineteen queries; the last five hits get none.
  ASSERT_EQ(sent.size(), 19u);
  EXPECT_EQ(sent[0].target,
            "/v1/logs?scope=project&scopeId=p&resource=pod-0&excludeAudit=true&limit=7&since=29900&until=30100");
  // No reply here sends meta or a cursor, so the partial mark comes from hits that got no window.
  EXPECT_EQ(merged->meta, json({{"partial", true}}));
  EXPECT_FALSE(merged->cursor);
  // Newest first, each id once.
  const std::vector<std::string> merged_ids = ids(merged->rows);
  const std::set<std::string> unique(merged_ids.begin(), merged_ids.end());
  EXPECT_EQ(unique.size(), merged->rows.size());
  for (std::size_t i = 1; i < merged->rows.size(); ++i)
    EXPECT_GE(quelt::logs::row_instant(merged->rows[i - 1]), quelt::logs::row_instant(merged->rows[i]));
}

TEST_F(LogPageTest, ContextIsPartialWhenANeighbourhoodIs) {
  Page hits;
  // Only h1 has a nodeId, and a radius of 10 makes each window 20 ns wide.
  hits.rows = {row("h1", 5000, {{"resourceId", "pod-1"}, {"nodeId", "n1"}}), row("h2", 4000, {{"resourceId", "pod-2"}})};
  plane_.on("GET", "/v1/logs", Reply::json(json::array({row("a", 5000)}))
                                   .with_header("X-Quelt-Log-Meta", R"({"segmentsListed":2,"partial":false})"))
      .once();
  plane_.on("GET", "/v1/logs", Reply::json(json::array({row("a", 5000), row("b", 4000)}))
                                   .with_header("Link", "</v1/logs?cursor=more>; rel=\"next\""))
      .once();
  auto merged = quelt::logs::fetch_context(api_, scope::Platform{}, hits, 10, 200);
  ASSERT_TRUE(merged);
  // "a" comes back from both windows and is kept once.
  EXPECT_EQ(ids(merged->rows), (std::vector<std::string>{"a", "b"}));
  // The first reply's meta is kept and marked partial because the second window returned a cursor,
  // which was not followed.
  EXPECT_EQ(merged->meta, json({{"segmentsListed", 2}, {"partial", true}}));
  auto sent = plane_.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The platform scope stays, narrowed to the hit's node.
  EXPECT_EQ(sent[0].target, "/v1/logs?scope=platform&excludeAudit=true&limit=200&nodeId=n1&since=4990&until=5010");
  // h2's resourceId does not narrow the platform scope; only a nodeId does.
  EXPECT_EQ(sent[1].target, "/v1/logs?scope=platform&excludeAudit=true&limit=200&since=3990&until=4010");

  plane_.on("GET", "/v1/logs", Reply::json({{"detail", "nope"}}, 404));
  // A failing window fails the whole call with that window's code.
  auto failed = quelt::logs::fetch_context(api_, scope::Platform{}, hits, 10, 200);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, Code::NotFound);
}

}  // namespace
