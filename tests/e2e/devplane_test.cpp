// quelt-devplane run for real: its API, its reconciler, its registry with token
// auth, and the static sites it serves.
#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "container_image.h"
#include "devplane_fixture.h"
#include "harness.h"
#include "test_names.h"

namespace quelt::test {
namespace {

using nlohmann::json;

// "S", "Z" …: the state letter of a process, or "" when it is gone.
std::string process_state(pid_t pid, pid_t* parent = nullptr) {
  // A /proc/<pid>/stat line reads "pid (comm) state ppid …". comm can contain spaces or ')', so
  // the search starts from the last ')'.
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  // The line needs at least ") S " followed by the ppid digits. An empty or truncated read returns
  // "".
  if (close == std::string::npos || close + 4 > stat.size()) return "";
  // For example, in "42 (sh) S 7 …" the state is at close+2 and the ppid starts at close+4, giving
  // 7.
  if (parent) *parent = std::atoi(stat.c_str() + close + 4);
  return stat.substr(close + 2, 1);
}

// Returns the first process under /proc whose parent is parent and whose comm starts with name, or
// -1 if there is none. A prefix match is used because comm ends in a newline and the kernel
// truncates it to 15 characters.
pid_t child_named(pid_t parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename();
    // Skips entries such as "self" that are not process ids.
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(pid_text);
    pid_t ppid = 0;
    // A process that exited between the listing and this read gives an empty state and is skipped.
    if (process_state(pid, &ppid).empty() || ppid != parent) continue;
    if (read_file("/proc/" + pid_text + "/comm").rfind(name, 0) == 0) return pid;
  }
  return -1;
}

TEST(Devplane, ContainerAppConvergesScalesAndIsDestroyed) {
  if (!containers_possible()) GTEST_SKIP() << "needs busybox-static, skopeo and bubblewrap";
  auto d = Devplane::start();
  const std::string v1 = push_sample_image(*d, "demo/web:1.0");
  const std::string v2 = push_sample_image(*d, "demo/web:1.1");
  ASSERT_FALSE(v1.empty() || v2.empty());
  auto created = d->post("/v1/projects/demo/apps", web_spec("web", v1, 2));
  ASSERT_EQ(created.status, 201) << created.body;
  const json doc = created.json();
  const std::string id = doc.value("/metadata/id"_json_pointer, std::string());
  EXPECT_EQ(doc.value("/spec/name"_json_pointer, std::string()), "web");
  // The create response already reports version 1 in phase Pending, before any reconciling is
  // seen.
  EXPECT_EQ(doc.value("/status/currentVersion"_json_pointer, 0), 1);
  EXPECT_EQ(doc.value("/status/phase"_json_pointer, std::string()), "Pending");

  std::set<std::string> seen;
  // The predicate runs on every poll, so seen collects each phase/message the polls caught until
  // the app settles.
  auto running = d->wait_for_app(id, [&](const json& j) {
    seen.insert(j.value("/status/phase"_json_pointer, std::string()) + "/" +
                j.value("/status/message"_json_pointer, std::string()));
    return settled(j);
  });
  ASSERT_TRUE(phase_is(running, "Running")) << running.dump();
  // Whatever the polls caught of the start names a step under way, never a wait.
  for (const std::string& s : seen)
    EXPECT_THAT(s, testing::MatchesRegex("Pending/|Running/|Starting/(pulling|unpacking|starting|waiting for) .+"))
        << json(seen).dump();
  EXPECT_EQ(running.value("/status/replicasReady"_json_pointer, 0), 2);
  const std::string url = running.value("/status/url"_json_pointer, std::string());
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  auto page = raw_get(port_of(url), "/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("quelt sample image"), std::string::npos);

  // The app list finds it by name; a second POST is version 2 of the same app.
  auto list = d->get("/v1/projects/demo/apps").json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].value("/metadata/id"_json_pointer, std::string()), id);
  // A POST with an existing name answers 200 instead of 201, with the same id and version 2.
  auto again = d->post("/v1/projects/demo/apps", web_spec("web", v2, 2));
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.json().value("/metadata/id"_json_pointer, std::string()), id);
  EXPECT_EQ(again.json().value("/status/currentVersion"_json_pointer, 0), 2);
  ASSERT_TRUE(phase_is(d->wait_for_app(id, settled), "Running"));

  auto deployments = d->get("/v1/projects/demo/apps/" + id + "/deployments").json();
  // Deployments are listed newest first: [0] is version 2, and [1] still names image v1.
  ASSERT_EQ(deployments.size(), 2u);
  EXPECT_EQ(deployments[0].value("version", 0), 2);
  EXPECT_EQ(deployments[0].value("outcome", ""), "Running");
  EXPECT_EQ(deployments[1].value("image", ""), v1);
  auto events = d->get("/v1/projects/demo/apps/" + id + "/events").json();
  std::set<std::string> keys;
  // Keying events by time and kind catches any event that is recorded twice.
  for (const auto& e : events) keys.insert(std::to_string(e.value("at", 0LL)) + "-" + e.value("kind", ""));
  EXPECT_EQ(keys.size(), events.size()) << "every event has its own instant and kind";
  EXPECT_GE(events.size(), 6u);

  // Scale merges into the spec; the replicas come up and the running app reports them.
  auto scaled = d->request("PATCH", "/v1/projects/demo/apps/" + id, R"({"spec": {"replicas": 3, "size": "small-1"}})");
  ASSERT_EQ(scaled.status, 200) << scaled.body;
  EXPECT_EQ(scaled.json().value("/spec/replicas"_json_pointer, 0), 3);
  EXPECT_EQ(scaled.json().value("/spec/size"_json_pointer, std::string()), "small-1");
  EXPECT_EQ(scaled.json().value("/spec/image"_json_pointer, std::string()), v2);
  auto three = d->wait_for_app(id, [](const json& j) { return j.value("/status/replicasReady"_json_pointer, 0) == 3; });
  EXPECT_EQ(three.value("/status/replicasReady"_json_pointer, 0), 3) << three.dump();
  // A PATCH that sets image to "x" is answered 422.
  EXPECT_EQ(d->request("PATCH", "/v1/projects/demo/apps/" + id, R"({"spec": {"image": "x"}})").status, 422);

  // Teardown is the reconciler's: the app goes once it has run.
  EXPECT_EQ(d->request("DELETE", "/v1/projects/demo/apps/" + id).status, 202);
  // Allows up to 300 × 100 ms (30 s) for the reconciler's teardown.
  for (int i = 0; i < 300 && d->get("/v1/projects/demo/apps/" + id).status != 404; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(d->get("/v1/projects/demo/apps/" + id).status, 404);
  EXPECT_EQ(raw_get(port_of(url), "/").status, 0) << "the app's port is closed";
  EXPECT_EQ(d->stop(), 0);
}

TEST(Devplane, AnImageFromAnotherRegistryEndsFailed) {
  auto d = Devplane::start();
  // An image from the example/ registry, not devplane's own, must end Failed with the image named
  // in the message.
  auto created = d->post("/v1/projects/demo/apps", web_spec("broken", "example/web:fail"));
  ASSERT_EQ(created.status, 201);
  auto done = d->wait_for_app(created.json()["metadata"]["id"], settled);
  ASSERT_TRUE(phase_is(done, "Failed")) << done.dump();
  EXPECT_NE(done.value("/status/message"_json_pointer, std::string()).find("example/web:fail"), std::string::npos);
  auto deployments = d->get("/v1/projects/demo/apps/" + done["metadata"]["id"].get<std::string>() + "/deployments").json();
  EXPECT_EQ(deployments[0].value("outcome", ""), "Failed");
}

TEST(Devplane, RegistryTokensAreCheckedAndScoped) {
  auto d = Devplane::start();
  // Token requests by case: no credentials gives 401, a wrong key 401, a user other than "_token"
  // 401, another project 403, and a malformed repository path 400.
  EXPECT_EQ(registry_token(*d, "repository:demo/site:pull", "", "").status, 401);
  EXPECT_EQ(registry_token(*d, "repository:demo/site:pull", "_token", "wrong").status, 401);
  EXPECT_EQ(registry_token(*d, "repository:demo/site:pull", "admin", d->key).status, 401);
  EXPECT_EQ(registry_token(*d, "repository:other/site:pull", "_token", d->key).status, 403);
  EXPECT_EQ(registry_token(*d, "repository:Demo/../x:pull", "_token", d->key).status, 400);
  auto ok = registry_token(*d, "repository:demo/site:push,pull", "_token", d->key);
  ASSERT_EQ(ok.status, 200) << ok.body;

  // The registry itself: no token, and a token for another repository, are refused.
  const std::vector<TarEntry> files = {{"index.html", "<p>hi</p>\n"}};
  const std::string layer = zstd_bytes(tar_bytes(files));
  // Without a token, or with one scoped to demo/other, a push to demo/site gets 401.
  EXPECT_EQ(RegistryClient(*d, "").push_blob("demo/site", layer), 401);
  const std::string other = registry_token(*d, "repository:demo/other:push,pull", "_token", d->key).json()["token"];
  EXPECT_EQ(RegistryClient(*d, other).push_blob("demo/site", layer), 401);
  const std::string digest = RegistryClient(*d, ok.json()["token"]).push_site("demo/site", layer, 1, "v1");
  ASSERT_FALSE(digest.empty());

  // skopeo follows the registry's challenge to devplane's realm with Basic credentials.
  const std::string certs = temp_dir();
  // skopeo reads CA files named *.crt from the directory passed as --cert-dir.
  std::filesystem::copy_file(d->ca_path, certs + "/ca.crt");
  RunOptions o;
  // timeout puts a 60 s limit on skopeo.
  o.program = "/usr/bin/timeout";
  o.args = {"60", "skopeo", "inspect", "--raw", "--cert-dir", certs, "--creds", "_token:" + d->key,
            "docker://" + d->registry + "/demo/site:v1"};
  auto good = run(o);
  ASSERT_EQ(good.status, 0) << good.err;
  // The digest of the raw manifest that skopeo fetched must equal the one push_site returned.
  EXPECT_EQ(sha256_digest(good.out), digest);
  // args[7] is the value after "--creds", so only the key changes for the second run.
  o.args[7] = "_token:not-a-key";
  auto bad = run(o);
  EXPECT_NE(bad.status, 0);
}

TEST(Devplane, StaticSiteIsServedByteForByte) {
  auto d = Devplane::start();
  std::string binary;
  // Produces 70000 bytes derived from the index, starting with a zero byte, so the site carries a
  // large non-text file.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>((i * 7919) & 0xFF);
  const std::vector<TarEntry> files = {
      {"index.html", "<!doctype html><h1>home</h1>\n"},
      {"404.html", "<h1>missing</h1>\n"},
      {"assets/app.3f9a.js", "console.log('hi');\n"},
      {"assets/logo.bin", binary},
      {"docs/index.html", "<h1>docs</h1>\n"},
      {"empty.txt", ""},
  };
  std::filesystem::create_directories(d->state_dir + "/sites");
  // This file sits beside the site directories and is the target of the traversal attempts below.
  write_file(d->state_dir + "/sites/secret.txt", "not for the web");
  // No SPA fallback, 404.html for missing paths, and long-lived caching for paths under assets/.
  const std::string id =
      deploy_site(*d, "site", files, {{"spa", false}, {"notFound", "404.html"}, {"immutable", {"assets/"}}});
  auto running = d->wait_for_app(id, settled);
  ASSERT_TRUE(phase_is(running, "Running")) << running.dump();
  const int port = port_of(running.value("/status/url"_json_pointer, std::string()));

  // Every file, including the empty one and the binary, must come back with status 200 and
  // identical bytes.
  for (const auto& f : files) {
    auto r = raw_get(port, "/" + f.name);
    EXPECT_EQ(r.status, 200) << f.name;
    EXPECT_EQ(r.body, f.content) << f.name;
  }
  EXPECT_EQ(raw_get(port, "/").body, files[0].content);
  EXPECT_EQ(raw_get(port, "/docs/").body, files[4].content);
  // A directory requested without its slash is redirected to the slash form.
  EXPECT_EQ(raw_get(port, "/docs").status, 301);

  EXPECT_EQ(raw_get(port, "/docs").headers["location"], "/docs/");
  EXPECT_EQ(raw_get(port, "/assets/app.3f9a.js").headers["cache-control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(raw_get(port, "/index.html").headers["cache-control"], "no-cache");
  EXPECT_EQ(raw_get(port, "/assets/app.3f9a.js").headers["content-type"], "text/javascript; charset=utf-8");
  auto missing = raw_get(port, "/no/such/page");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "<h1>missing</h1>\n");

  // No request path reaches a file outside the site, encoded or not.
  for (const char* target : {"/../../secret.txt", "/%2e%2e/%2e%2e/secret.txt", "/%2E%2E%2F%2E%2E%2Fsecret.txt",
                             "/assets/..%2f..%2f..%2fsecret.txt", "/..%5c..%5csecret.txt", "/./../../secret.txt",
                             "/%252e%252e/%252e%252e/secret.txt", "//../../secret.txt"}) {
    // Each target tries a different spelling of "..", percent-encoded, double-encoded or using a
    // backslash. None may return 200 or the file's text.
    auto r = raw_get(port, target);
    EXPECT_NE(r.body, "not for the web") << target;
    EXPECT_NE(r.status, 200) << target;
  }
  EXPECT_EQ(d->stop(), 0);
}

TEST(Devplane, StaticConfigSpaAndCacheHeaders) {
  auto d = Devplane::start();
  const std::vector<TarEntry> files = {{"index.html", "<div id=app></div>\n"}, {"static/main.js", "run()\n"}};
  const std::string id = deploy_site(*d, "spa", files, {{"spa", true}, {"notFound", nullptr}, {"immutable", {"static/*.js"}}});
  auto running = d->wait_for_app(id, settled);
  ASSERT_TRUE(phase_is(running, "Running")) << running.dump();
  const int port = port_of(running.value("/status/url"_json_pointer, std::string()));
  // With spa on, an unknown route is answered with index.html, status 200 and no-cache.
  auto route = raw_get(port, "/settings/profile");
  EXPECT_EQ(route.status, 200);
  EXPECT_EQ(route.body, files[0].content);
  EXPECT_EQ(route.headers["cache-control"], "no-cache");
  auto script = raw_get(port, "/static/main.js");
  EXPECT_EQ(script.body, files[1].content);
  EXPECT_EQ(script.headers["cache-control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(raw_get(port, "/index.html").headers["cache-control"], "no-cache");
}

TEST(Devplane, UnsafeArtifactsAreRefused) {
  auto d = Devplane::start();
  struct Case {
    const char* app;
    std::vector<TarEntry> entries;
  };
  // The third TarEntry field is the tar type flag: '1' is a hard link, '2' a symlink, '3' a
  // character device and '6' a FIFO. The fourth field is the link target.
  const std::vector<Case> cases = {
      {"dotdot", {{"index.html", "ok"}, {"../../escaped.txt", "x"}}},
      {"nested-dotdot", {{"a/../../escaped.txt", "x"}}},
      {"absolute", {{"/tmp/escaped-by-devplane-test.txt", "x"}}},
      {"symlink", {{"index.html", "", '2', "/etc/passwd"}}},
      {"symlink-dir", {{"up", "", '2', "../.."}, {"up/escaped.txt", "x"}}},
      {"hardlink", {{"index.html", "", '1', "/etc/passwd"}}},
      {"device", {{"null", "", '3'}}},
      {"fifo", {{"pipe", "", '6'}}},
  };
  std::vector<std::pair<std::string, std::string>> ids;
  // All cases are deployed first and waited on afterwards, so they reconcile side by side.
  for (const auto& c : cases) ids.emplace_back(c.app, deploy_site(*d, c.app, c.entries, json::object()));
  for (const auto& [app, id] : ids) {
    auto done = d->wait_for_app(id, settled);
    EXPECT_TRUE(phase_is(done, "Failed")) << app << ": " << done.dump();
    // "refus" matches both "refused" and "refusing".
    EXPECT_NE(done.value("/status/message"_json_pointer, std::string()).find("refus"), std::string::npos)
        << app << ": " << done.dump();
  }
  // Besides the Failed phase, no entry may have been written outside the site directories.
  EXPECT_FALSE(std::filesystem::exists(d->state_dir + "/escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists(d->state_dir + "/sites/escaped.txt"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/escaped-by-devplane-test.txt"));
}

TEST(Devplane, RegistryDiesWithDevplane) {
  auto d = Devplane::start();
  // The registry is found as a direct child of devplane by its comm name.
  const pid_t registry = child_named(d->pid, "docker-registry");
  ASSERT_GT(registry, 0);
  ::kill(d->pid, SIGKILL);  // no orderly shutdown: the kernel has to tell the child
  ::waitpid(d->pid, nullptr, 0);
  d->pid = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string state = process_state(registry);
  // Polls every 20 ms for up to 10 s. A zombie counts as dead, since it has exited and only waits
  // to be reaped.
  while (!state.empty() && state != "Z" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state = process_state(registry);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << "the registry outlived devplane (state " << state << ")";
}

}  // namespace
}  // namespace quelt::test
