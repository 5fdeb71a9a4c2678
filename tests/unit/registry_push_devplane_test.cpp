// The client's packing and registry push against quelt-devplane: the token from its
// realm, the upload to its registry, and the deployed site served back unchanged.
#include <gtest/gtest.h>

#include <algorithm>

#include "devplane_fixture.h"
#include "fake_plane.h"
#include "harness.h"
#include "http.h"
#include "registry_push.h"
#include "site_fixture.h"
#include "site_pack.h"
#include "url.h"

using namespace quelt::test;

namespace {

class CountingClient : public quelt::http::Client {
 public:
  explicit CountingClient(quelt::http::Client* inner) : inner_(inner) {}
  quelt::Expected<quelt::http::Response, std::string> send(const quelt::http::Request& request) override {
    if (request.method == "POST") ++uploads;
    return inner_->send(request);
  }
  int uploads = 0;

 private:
  quelt::http::Client* inner_;
};

std::string url_path(const std::string& relative) {
  std::string out;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    out += "/" + quelt::urlencode(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

TEST(RegistryPushDevplane, PushedSiteIsDeployedAndServedByteForByte) {
  auto no_proxies = without_proxies();
  auto d = Devplane::start();
  ScopedEnv env{{"QUELT_EXTRA_CA_CERTS", d->ca_path}};
  auto http = quelt::http::make_client();
  ASSERT_TRUE(http) << http.error();
  CountingClient client(http->get());

  const std::string dir = temp_dir() + "/dist";
  write_sample_site(dir, 128 << 10, 64 << 10);
  auto site = quelt::pack_dir(dir);
  ASSERT_TRUE(site) << site.error();

  auto push = quelt::RegistryPush::connect(d->api, d->key, d->registry, "demo", "sample", &client);
  ASSERT_TRUE(push) << push.error();
  auto pushed = push->push_site(*site, {"v1", "latest"});
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(client.uploads, 2);

  // The same site again: the registry has both blobs, so nothing is uploaded.
  client.uploads = 0;
  auto again = push->push_site(*site, {"v2", "latest"});
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(client.uploads, 0);
  EXPECT_EQ(again->digest, pushed->digest);

  auto created = d->post("/v1/projects/demo/apps",
                         {{"spec",
                           {{"name", "sample"},
                            {"kind", "static"},
                            {"image", pushed->reference},
                            {"replicas", 1},
                            {"staticConfig", {{"spa", false}, {"notFound", nullptr}, {"immutable", nullptr}}}}}});
  ASSERT_EQ(created.status, 201) << created.body;
  auto running = d->wait_for_app(created.json()["metadata"]["id"], [](const nlohmann::json& j) {
    auto phase = j.value("/status/phase"_json_pointer, std::string());
    return phase == "Running" || phase == "Failed";
  });
  ASSERT_EQ(running.value("/status/phase"_json_pointer, std::string()), "Running") << running.dump();
  const std::string url = running.value("/status/url"_json_pointer, std::string());
  const int port = std::stoi(url.substr(url.rfind(':') + 1));

  const auto files = read_tree(dir);
  ASSERT_GT(files.size(), 5u);
  for (const auto& [path, content] : files) {
    auto r = raw_get(port, url_path(path));
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_TRUE(r.body == content) << path << " differs from the source file";
  }
}

}  // namespace
