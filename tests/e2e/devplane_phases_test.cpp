// What devplane says while it deploys is what it does: every phase message names a
// step under way (pulling, unpacking, starting, waiting for readiness), none
// narrates a wait that does not happen, and the timeline records each step once.
// And `quelt logs --all` tells the apps of a project apart by their process.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "container_image.h"
#include "devplane_fixture.h"
#include "harness.h"
#include "test_names.h"

namespace quelt::test {
namespace {

using testing::MatchesRegex;

// Polls the project's apps as fast as devplane answers, keeping every distinct
// "name phase/message" in the order first seen, until destroyed.
class PhaseWatch {
 public:
  // The polling thread is started in the initializer list, and thread_ is the last member
  // declared, so d_, stop_, mu_ and seen_ are all constructed before loop() first runs.
  explicit PhaseWatch(const Devplane& d) : d_(d), thread_([this] { loop(); }) {}
  // Setting stop_ and then joining means the thread is finished before seen_ and the mutex are
  // destroyed. A poll already under way still completes first, so destruction can take one
  // devplane round trip plus 2 ms.
  ~PhaseWatch() {
    stop_ = true;
    thread_.join();
  }
  // Returns the entries recorded for app, in first-seen order, with the "app " prefix removed. For
  // example, "hello Starting/unpacking site" becomes "Starting/unpacking site". The space in the
  // prefix stops "web" from also taking the entries of an app named "web2".
  std::vector<std::string> of(const std::string& app) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& s : seen_)
      if (s.rfind(app + " ", 0) == 0) out.push_back(s.substr(app.size() + 1));
    return out;
  }

 private:
  void loop() {
    while (!stop_) {
      // Each poll fetches every app of project demo. A body that is not an array, such as an error
      // object, is skipped and polling continues.
      const json apps = d_.get("/v1/projects/demo/apps").json();
      if (apps.is_array()) {
        std::lock_guard lock(mu_);
        for (const json& a : apps) {
          // Missing fields default to "", so an app with no message gives "name Phase/". This is
          // where the "Pending/" and "Running/" forms that the tests match come from.
          const std::string s = a.value("/spec/name"_json_pointer, std::string()) + " " +
                                a.value("/status/phase"_json_pointer, std::string()) + "/" +
                                a.value("/status/message"_json_pointer, std::string());
          // The linear search removes duplicates but keeps insertion order. A state that comes
          // back later is not appended again, so seen_ holds only first appearances.
          if (std::find(seen_.begin(), seen_.end(), s) == seen_.end()) seen_.push_back(s);
        }
      }
      // The 2 ms pause keeps the gap between polls short enough to catch phases that last only
      // briefly.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const Devplane& d_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> seen_;
  std::thread thread_;
};

// Builds one "kind message" string per event of app id, in the order devplane returns them. For
// example, kind "Pulling" and message "pulling image X" give "Pulling pulling image X".
std::vector<std::string> event_lines(const Devplane& d, const std::string& id) {
  std::vector<std::string> out;
  for (const json& e : d.get("/v1/projects/demo/apps/" + id + "/events").json())
    out.push_back(e.value("kind", "") + " " + e.value("message", ""));
  return out;
}

TEST(DevplanePhases, AStaticSiteSaysEachStepAndNoWait) {
  auto d = Devplane::start();
  std::vector<std::string> seen;
  std::string id;
  {
    PhaseWatch watch(*d);
    id = deploy_site(*d, "hello", {{"index.html", "<h1>hi</h1>\n"}, {"a.css", "a{}\n"}, {"b.js", "1;\n"}},
                     json::object());
    auto running = d->wait_for_app(id, settled);
    ASSERT_TRUE(phase_is(running, "Running")) << running.dump();
    // wait_for_app polls on its own, so the watcher may not have stored the final state yet. 20 ms
    // allows it several more 2 ms polls to record "Running/".
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The entries are read while the watch is still alive. The end of the block then stops its
    // thread before any assertion runs.
    seen = watch.of("hello");
  }
  ASSERT_FALSE(seen.empty());
  // Because of() returns first appearances in order, a last entry of "Running/" means no new state
  // first showed up after the app was running.
  EXPECT_EQ(seen.back(), "Running/");
  // MatchesRegex must match the whole string, so any message outside these alternatives fails.
  // That includes a "waiting for …" message, which a site never should show.
  for (const std::string& s : seen)
    EXPECT_THAT(s, MatchesRegex("Pending/|Starting/pulling site artifact|Starting/unpacking site|"
                                "Starting/starting the site server|Running/"))
        << testing::PrintToString(seen);
  const std::vector<std::string> events = event_lines(*d, id);
  // Exactly four events: the deploy, the pull, the pulled result and the running notice, each
  // recorded once.
  ASSERT_EQ(events.size(), 4u) << testing::PrintToString(events);
  EXPECT_THAT(events[0], MatchesRegex("Deploying deployment v1 of .*/demo/hello@sha256:[0-9a-f]{64}"));
  EXPECT_THAT(events[1], MatchesRegex("Pulling pulling image 127\\.0\\.0\\.1:[0-9]+/demo/hello@sha256:[0-9a-f]{64}"));
  EXPECT_THAT(events[2], MatchesRegex("Pulled pulled .* \\(3 files\\)"));
  EXPECT_THAT(events[3], MatchesRegex("Running v1 is running at http://127\\.0\\.0\\.1:[0-9]+/"));
}

TEST(DevplanePhases, AnImageSaysEachStepAndNoWait) {
  if (!containers_possible()) GTEST_SKIP() << "needs busybox-static, skopeo and bubblewrap";
  auto d = Devplane::start();
  const std::string image = push_sample_tag(*d, "demo/web", "1");
  ASSERT_FALSE(image.empty());
  // The same image is deployed twice. The changed VERSION env makes the second POST a new version
  // of the same app, so the second pass finds its layers already present.
  for (int version : {1, 2}) {
    SCOPED_TRACE("version " + std::to_string(version));
    std::vector<std::string> seen;
    std::string id;
    {
      PhaseWatch watch(*d);
      json spec = web_spec("web", image, 2);
      spec["spec"]["env"] = {{"VERSION", std::to_string(version)}};
      auto posted = d->post("/v1/projects/demo/apps", spec);
      ASSERT_TRUE(posted.status == 200 || posted.status == 201) << posted.body;
      id = posted.json().value("/metadata/id"_json_pointer, std::string());
      // Matching on currentVersion stops the second pass from returning at once on the settled
      // Running state left by version 1.
      auto running = d->wait_for_app(id, [&](const json& j) {
        return settled(j) && j.value("/status/currentVersion"_json_pointer, 0) == version;
      });
      ASSERT_TRUE(phase_is(running, "Running")) << running.dump();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      seen = watch.of("web");
    }
    // Version 1 pulls and unpacks the image; version 2 finds it cached.
    for (const std::string& s : seen)
      EXPECT_THAT(s, MatchesRegex("Pending/|Running/|Starting/pulling image|"
                                  "Starting/pulling layer 1 of 1 \\([0-9.]+ [KM]?B\\)|Starting/unpacking layer 1 of 1|"
                                  "Starting/starting 2 replicas|"
                                  "Starting/waiting for replicas to accept connections \\([01] of 2 ready\\)"))
          << testing::PrintToString(seen);
    // This version's events are the last four of the timeline.
    const std::vector<std::string> all = event_lines(*d, id);
    // The timeline keeps growing across passes: 4 events after version 1 and 8 after version 2.
    ASSERT_EQ(all.size(), 4u * version) << testing::PrintToString(all);
    // Copies out only the four events of this version, the last four of the timeline.
    const std::vector<std::string> events(all.end() - 4, all.end());
    EXPECT_EQ(events[0], "Deploying deployment v" + std::to_string(version) + " of " + image);
    EXPECT_EQ(events[1], "Pulling pulling image " + image);
    // The pulled event says "unpacked" for version 1 and "cached" for version 2.
    EXPECT_THAT(events[2], MatchesRegex("Pulled pulled .* \\(sha256:[0-9a-f]{12}, " +
                                        std::string(version == 1 ? "unpacked" : "cached") + "\\)"));
    EXPECT_THAT(events[3], MatchesRegex("Running v" + std::to_string(version) +
                                        " is running at http://127\\.0\\.0\\.1:[0-9]+/"));
  }
}

// Each row of `logs --all` names its app in its process: the site's requests and
// the lines of the image's replica, with levels read from the lines' structure and
// the stream recorded.
TEST(DevplanePhases, LogsAllTellsTheAppsApart) {
  if (!containers_possible()) GTEST_SKIP() << "needs busybox-static, skopeo and bubblewrap";
  auto d = Devplane::start();
  const std::string site = deploy_site(*d, "hello", {{"index.html", "<h1>hi</h1>\n"}}, json::object());
  const std::string image = push_sample_variant(
      *d, "demo/shop", "1",
      {"sh", "-c",
       "echo 'API_KEY=abc DEBUG=1'; echo 'ERROR: cannot reach the cache' >&2; echo 'starting up' >&2; "
       "exec httpd -f -p 127.0.0.1:$PORT -h /www"});
  ASSERT_FALSE(image.empty());
  auto posted = d->post("/v1/projects/demo/apps", web_spec("shop", image));
  ASSERT_EQ(posted.status, 201) << posted.body;
  const std::string shop = posted.json().value("/metadata/id"_json_pointer, std::string());
  // Both apps must be Running before their log lines can be expected.
  for (const std::string& id : {site, shop}) ASSERT_TRUE(phase_is(d->wait_for_app(id, settled), "Running"));
  // The site has already settled, so this call returns at once and is only used to read its URL.
  const int port = port_of(d->wait_for_app(site, settled).value("/status/url"_json_pointer, std::string()));
  // This request is what produces the site's "GET / 200" log row that is checked below.
  EXPECT_EQ(raw_get(port, "/").status, 200);

  const std::string dir = temp_dir();
  // The app.toml in dir gives quelt_at a project "demo" to work in, so `logs --all` covers that
  // project's apps.
  write_file(dir + "/app.toml", "app = \"hello\"\nproject = \"demo\"\nkind = \"static\"\n[static]\ndir = \"dist\"\n");
  std::map<std::string, std::string> rows;  // message → "process level stream"
  // Tries up to 100 times, 50 ms apart (about 5 s in all), because log lines can reach devplane
  // after the apps are already running.
  for (int i = 0; i < 100 && rows.size() < 4; ++i) {
    auto r = quelt_at(*d, dir, {"--json", "logs", "--all", "--since", "5m", "--no-follow"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Clearing on each try makes rows reflect only the latest output, so a partial earlier read
    // does not linger.
    rows.clear();
    std::size_t at = 0;
    while (at < r.out.size()) {
      std::size_t nl = r.out.find('\n', at);
      // If the last line has no trailing newline, the rest of the output is taken as the line.
      if (nl == std::string::npos) nl = r.out.size();
      // With exceptions turned off, a line that is not JSON parses to a discarded value. That
      // value fails is_object() and is skipped.
      const json row = json::parse(r.out.substr(at, nl - at), nullptr, false);
      at = nl + 1;
      if (!row.is_object() || !row.contains("message") || row.contains("command")) continue;
      // Named as the text view labels a row: process, then "/" and the instance when there is one.
      const json instance = row.value("instance", json());
      const std::string label =
          row.value("process", "-") + (instance.is_number_integer() ? "/" + instance.dump() : "");
      // A message that appears more than once keeps the label of its last row.
      rows[row.value("message", "")] = label + " " + row.value("level", "-") + " " + row.value("stream", "-");
    }
    if (rows.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The level follows the content and not the stream. The stderr line starting "ERROR:" is an
  // error, while the other stderr line is info.
  EXPECT_EQ(rows["API_KEY=abc DEBUG=1"], "shop/web/1 info stdout");
  EXPECT_EQ(rows["ERROR: cannot reach the cache"], "shop/web/1 error stderr");
  EXPECT_EQ(rows["starting up"], "shop/web/1 info stderr");
  bool site_row = false;
  for (const auto& [message, what] : rows)
    if (message.rfind("GET / 200", 0) == 0) site_row = what == "hello/static info stdout";
  EXPECT_TRUE(site_row) << testing::PrintToString(rows);

  auto text = quelt_at(*d, dir, {"logs", "--all", "--since", "5m", "--no-follow", "--no-color"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_THAT(text.out, testing::HasSubstr("hello/static "));
  // The site's rows have no instance, so the text view must not add a trailing "/".
  EXPECT_THAT(text.out, testing::Not(testing::HasSubstr("hello/static/")));
  EXPECT_THAT(text.out, testing::HasSubstr("shop/web/1 "));
}

}  // namespace
}  // namespace quelt::test
