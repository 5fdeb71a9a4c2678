// The reconciler of a real quelt-devplane: it moves each deployment to Running or
// Failed, tears down what is deleted, moves one-off runs to their exit, and after a
// restart serves every app again (its files pulled again when they are gone, on
// another port when its own was taken).
#include <chrono>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "container_image.h"
#include "devplane_fixture.h"
#include "harness.h"

namespace quelt::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;

// The messages of the app's timeline events of `kind`, oldest first.
std::vector<std::string> events_of(const Devplane& d, const std::string& id, const std::string& kind) {
  // A missing kind or message reads as an empty string through value(), so an event without a kind
  // never matches a non-empty kind.
  std::vector<std::string> out;
  for (const json& e : d.get(app_path(id) + "/events").json())
    if (e.value("kind", "") == kind) out.push_back(e.value("message", ""));
  return out;
}

// A socket listening on 127.0.0.1:port, or -1.
int hold_port(int port) {
  // Binding and listening on the loopback port occupies it until the caller closes the returned
  // descriptor.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // If socket failed, the short-circuit skips bind and listen. If bind or listen fails, for
  // example because the port is already in use, the descriptor is closed so no failure leaks it.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(Reconciler, DeleteIsALevelTriggeredTeardown) {
  NEEDS_CONTAINERS();
  auto d = Devplane::start();
  const std::string image = sample(*d, "1");
  const std::string id = deploy_web(*d, "web", image);
  const std::string url = d->get(app_path(id)).json().value("/status/url"_json_pointer, std::string());
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  ASSERT_EQ(raw_get(port, "/").status, 200);

  auto first = d->request("DELETE", app_path(id));
  EXPECT_EQ(first.status, 202) << first.body;
  auto again = d->request("DELETE", app_path(id));
  // The second DELETE may arrive before or after teardown has finished, so either answer is
  // accepted.
  EXPECT_TRUE(again.status == 202 || again.status == 404) << "a repeated DELETE is harmless: " << again.status;

  // Polls the app's status until it reads 404; the last value polled is returned and checked.
  auto gone = poll_until([&] { return d->get(app_path(id)).status; }, [](int s) { return s == 404; });
  EXPECT_EQ(gone, 404);
  EXPECT_EQ(d->get("/v1/projects/demo/apps").json(), json::array());
  // A status of 0 from raw_get is expected here rather than any HTTP status: the port no longer
  // answers.
  EXPECT_EQ(raw_get(port, "/").status, 0) << "the app's port is closed";
  EXPECT_EQ(d->request("DELETE", app_path(id)).status, 404);

  // The name is free again.
  auto reborn = d->post("/v1/projects/demo/apps", web_spec("web", image));
  // 201 means a new app was created under the old name, not an update of the deleted one.
  EXPECT_EQ(reborn.status, 201) << reborn.body;
}

TEST(Reconciler, RunsMoveThroughTheirStatesToTheirExitStatus) {
  NEEDS_CONTAINERS();
  auto d = Devplane::start();
  const std::string image = sample(*d, "1");
  const std::string id = deploy_web(*d, "web", image);
  auto first = d->request("POST", app_path(id) + "/runs", R"({"spec":{"command":["sh","-c","echo ok"]}})");
  ASSERT_EQ(first.status, 201) << first.body;
  // Run names are the app's name plus a per-app counter, starting at 1.
  EXPECT_EQ(first.json().value("name", ""), "web-run-1");
  EXPECT_EQ(first.json().value("status", ""), "Pending");
  EXPECT_EQ(first.json().value("image", ""), image) << "the app's image by default";
  auto second =
      d->request("POST", app_path(id) + "/runs", R"({"spec":{"command":["migrate"],"image":"example/tools:1"}})");
  ASSERT_EQ(second.status, 201) << second.body;
  EXPECT_EQ(second.json().value("name", ""), "web-run-2");

  // Waits until no run is still Pending or Running. Only then do both runs have their final
  // status.
  auto runs = poll_until([&] { return d->get(app_path(id) + "/runs").json(); },
                   [](const json& list) {
                     for (const json& r : list)
                       if (r.value("status", "") == "Pending" || r.value("status", "") == "Running") return false;
                     return true;
                   });
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].value("name", ""), "web-run-2") << "newest first";
  EXPECT_EQ(runs[0].value("status", ""), "Failed");
  EXPECT_THAT(runs[0].value("message", ""), HasSubstr("images must be pushed to this platform's registry"));
  EXPECT_TRUE(runs[0]["exitCode"].is_null()) << "it never started";
  EXPECT_TRUE(runs[0]["durationMs"].is_null()) << "it never started";
  EXPECT_EQ(runs[1].value("status", ""), "Succeeded");
  EXPECT_EQ(runs[1].value("exitCode", -1), 0);
  EXPECT_TRUE(runs[1]["startedAt"].is_string() && runs[1]["finishedAt"].is_string()) << runs[1].dump();
  ASSERT_TRUE(runs[1]["durationMs"].is_number_integer()) << runs[1].dump();
  EXPECT_GE(runs[1]["durationMs"].get<std::int64_t>(), 0);
  EXPECT_LT(runs[1]["durationMs"].get<std::int64_t>(), 60'000) << "an echo takes no minute";
  EXPECT_EQ(runs[1].value("command", json()), json::array({"sh", "-c", "echo ok"}));

  std::vector<std::string> run_events;
  // "Running" also starts with "Run", so it has to be excluded by name. The two runs progress on
  // their own, which is why the order of the events is not checked.
  for (const json& e : d->get(app_path(id) + "/events").json())
    if (e.value("kind", "").rfind("Run", 0) == 0 && e.value("kind", "") != "Running")
      run_events.push_back(e.value("kind", ""));
  EXPECT_THAT(run_events,
              testing::UnorderedElementsAre("RunCreated", "RunCreated", "RunStarted", "RunSucceeded", "RunFailed"));

  struct Refused {
    const char* body;
    const char* detail;
  };
  const Refused refused[] = {
      {R"({"spec":{"command":"ls"}})", "spec.command must be an array of strings"},
      {R"({"spec":{"command":["ls", 1]}})", "spec.command must be an array of strings"},
      {R"({"spec":{"command":[],"image":" "}})", "spec.image must be a non-empty string"},
  };
  for (const Refused& r : refused) {
    auto res = d->request("POST", app_path(id) + "/runs", r.body);
    EXPECT_EQ(res.status, 422) << r.body;
    EXPECT_EQ(res.json().value("detail", ""), r.detail);
  }
}

TEST(Reconciler, RestartKeepsAppsAndServesThemAgain) {
  if (!containers_possible()) GTEST_SKIP() << "needs busybox-static, skopeo and bubblewrap";
  auto d = Devplane::start();
  const std::vector<TarEntry> files = {{"index.html", "<h1>kept</h1>\n"}};
  const std::string site = deploy_site(*d, "kept", files, json::object());
  const std::string image = push_sample_image(*d, "demo/web:2");
  ASSERT_FALSE(image.empty());
  auto web = d->post("/v1/projects/demo/apps", web_spec("web", image)).json()["metadata"]["id"].get<std::string>();
  auto api = d->post("/v1/projects/demo/apps", web_spec("api", image)).json()["metadata"]["id"].get<std::string>();
  auto before = d->wait_for_app(site, settled);
  ASSERT_TRUE(phase_is(before, "Running")) << before.dump();
  ASSERT_TRUE(phase_is(d->wait_for_app(web, settled), "Running"));
  auto api_before = d->wait_for_app(api, settled);
  ASSERT_TRUE(phase_is(api_before, "Running")) << api_before.dump();
  const std::string url = before.value("/status/url"_json_pointer, std::string());
  const std::string api_url = api_before.value("/status/url"_json_pointer, std::string());

  // A broken second version fails; the first goes on serving, before and after the
  // restart: a site, and a container app whose new image cannot start.
  const std::string broken = deploy_site(*d, "kept", {{"../escape.txt", "x"}}, json::object(), 200);
  // Deploying under an existing name returns the same app id: this is version 2 of the site, not a
  // new app.
  ASSERT_EQ(broken, site);
  ASSERT_TRUE(phase_is(d->wait_for_app(site, settled), "Failed"));
  EXPECT_EQ(raw_get(port_of(url), "/").body, files[0].content);
  const std::string bad = push_sample_variant(*d, "demo/api", "bad", {}, {"/nope"});
  ASSERT_FALSE(bad.empty());
  // A POST with an existing app name answers 200, not 201: it updates the api app to a new
  // version.
  ASSERT_EQ(d->post("/v1/projects/demo/apps", web_spec("api", bad)).status, 200);
  // The wait also requires currentVersion 2, so that a Failed status left over from version 1
  // cannot end it.
  ASSERT_TRUE(phase_is(d->wait_for_app(api, [](const json& j) {
    return phase_is(j, "Failed") && j.value("/status/currentVersion"_json_pointer, 0) == 2;
  }), "Failed"));
  EXPECT_EQ(raw_get(port_of(api_url), "/").status, 200);
  // These are copied before stop so the restarted devplane can be given the same state directory
  // and registry port.
  const std::string state = d->state_dir;
  const int registry_port = d->registry_port;
  const std::string key = d->key;
  // Starting a second devplane while the first still holds the state directory must throw.
  EXPECT_THROW(Devplane::start(state), std::runtime_error) << "a second devplane on the same state must refuse";
  ASSERT_EQ(d->stop(), 0);

  auto again = Devplane::start(state, registry_port);
  EXPECT_EQ(again->key, key) << "the service-account key survives a restart";
  auto apps = again->get("/v1/projects/demo/apps").json();
  // The three apps are the site, web and api, all kept across the restart.
  ASSERT_EQ(apps.size(), 3u);
  auto after = again->get("/v1/projects/demo/apps/" + site).json();
  EXPECT_EQ(after.value("/status/phase"_json_pointer, std::string()), "Failed");
  EXPECT_EQ(after.value("/status/currentVersion"_json_pointer, 0), 2);
  // Same URL as before the restart: the site's version 1 serves on its old port.
  EXPECT_EQ(after.value("/status/url"_json_pointer, std::string()), url);
  EXPECT_EQ(raw_get(port_of(url), "/").body, files[0].content);
  // The container app that was running starts again, behind the same URL.
  auto container = again->wait_for_app(web, [](const json& j) { return j.value("/status/replicasReady"_json_pointer, 0) == 1; });
  EXPECT_EQ(container.value("/status/phase"_json_pointer, std::string()), "Running") << container.dump();
  EXPECT_EQ(raw_get(port_of(container.value("/status/url"_json_pointer, std::string())), "/").status, 200);
  // The failed container app's first version serves again; the app stays Failed at v2.
  int api_status = 0;
  // Up to 300 tries, 50 ms apart, which gives the restored version about 15 s to start answering.
  for (int i = 0; i < 300 && api_status != 200; ++i) {
    api_status = raw_get(port_of(api_url), "/").status;
    if (api_status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(api_status, 200) << "the version that was serving did not come back";
  auto api_after = again->get("/v1/projects/demo/apps/" + api).json();
  EXPECT_TRUE(phase_is(api_after, "Failed")) << api_after.dump();
  EXPECT_EQ(api_after.value("/status/currentVersion"_json_pointer, 0), 2);
  std::string restored;
  for (const auto& e : again->get("/v1/projects/demo/apps/" + api + "/events").json())
    if (e.value("kind", "") == "Restoring") restored = e.value("message", "");
  EXPECT_EQ(restored, "devplane started; v1 serves again (v2 failed)");

  // A deploy after the restart continues the version sequence.
  auto next = again->post("/v1/projects/demo/apps", web_spec("web", image));
  // web had only version 1, so the next deploy is version 2: the counter was not reset by the
  // restart.
  EXPECT_EQ(next.json().value("/status/currentVersion"_json_pointer, 0), 2);
  EXPECT_EQ(again->stop(), 0);
}

// A site whose files went missing while devplane was down is pulled again; one
// whose port another program took while devplane was down moves to another.
TEST(Reconciler, ASiteComesBackWhenItsFilesOrItsPortAreGone) {
  auto d = Devplane::start();
  const std::vector<TarEntry> files = {{"index.html", "<h1>back</h1>\n"}};
  const std::string gone = deploy_site(*d, "gone", files, json::object());
  const std::string taken = deploy_site(*d, "taken", files, json::object());
  const json gone_before = d->wait_for_app(gone, settled);
  const json taken_before = d->wait_for_app(taken, settled);
  ASSERT_TRUE(phase_is(gone_before, "Running")) << gone_before.dump();
  ASSERT_TRUE(phase_is(taken_before, "Running")) << taken_before.dump();
  const std::string gone_url = gone_before.value("/status/url"_json_pointer, std::string());
  const std::string taken_url = taken_before.value("/status/url"_json_pointer, std::string());
  const std::string state = d->state_dir;
  const int registry_port = d->registry_port;
  ASSERT_EQ(d->stop(), 0);

  // The site's files are deleted while devplane is down, so the restart finds them missing and
  // pulls them again.
  std::filesystem::remove_all(state + "/sites/" + gone);
  // The taken site's port is occupied before the restart, so devplane has to move that site to a
  // different port.
  const int holder = hold_port(port_of(taken_url));
  ASSERT_GE(holder, 0) << "cannot take " << taken_url;
  auto again = Devplane::start(state, registry_port);

  // The restore runs as the API starts answering: its events say when it has.
  EXPECT_THAT(poll_until([&] { return events_of(*again, gone, "Restoring"); }, [](const auto& e) { return !e.empty(); }),
              testing::ElementsAre("site files missing; pulling again"));
  const json pulled = again->wait_for_app(gone, [](const json& j) { return phase_is(j, "Running"); });
  ASSERT_TRUE(phase_is(pulled, "Running")) << pulled.dump();
  EXPECT_EQ(pulled.value("/status/url"_json_pointer, std::string()), gone_url) << "its own port was free";
  EXPECT_EQ(raw_get(port_of(gone_url), "/").body, files[0].content);
  EXPECT_TRUE(std::filesystem::exists(state + "/sites/" + gone)) << "the files are back";

  const auto moves = poll_until([&] { return events_of(*again, taken, "Moved"); }, [](const auto& e) { return !e.empty(); });
  const json moved = again->get(app_path(taken)).json();
  EXPECT_TRUE(phase_is(moved, "Running")) << moved.dump();
  const std::string moved_url = moved.value("/status/url"_json_pointer, std::string());
  ASSERT_NE(moved_url, taken_url);
  EXPECT_EQ(raw_get(port_of(moved_url), "/").body, files[0].content);
  EXPECT_THAT(moves, testing::ElementsAre("port " + std::to_string(port_of(taken_url)) + " was taken; now at " + moved_url));
  ::close(holder);
  EXPECT_EQ(again->stop(), 0);
}

}  // namespace quelt::test
