// A packed site pushed to a real OCI registry over TLS, with the token from a fake
// control plane, then read back with skopeo, curl, the zstd command and GNU tar.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fake_plane.h"
#include "harness.h"
#include "http.h"
#include "json_util.h"
#include "registry_push.h"
#include "registry_server.h"
#include "site_fixture.h"
#include "site_pack.h"
#include "test_ca.h"

using namespace quelt::test;

namespace {

// Passes requests on to a real client and keeps their methods and URLs.
class RecordingClient : public quelt::http::Client {
 public:
  explicit RecordingClient(quelt::http::Client* inner) : inner_(inner) {}
  quelt::Expected<quelt::http::Response, std::string> send(const quelt::http::Request& request) override {
    seen.push_back(request.method + " " + request.url);
    return inner_->send(request);
  }
  std::vector<std::string> seen;

 private:
  quelt::http::Client* inner_;
};

}  // namespace

TEST(RegistryPushReal, PushesASiteThatStandardToolsReadBack) {
  for (const char* tool : {"docker-registry", "skopeo", "curl", "zstd", "tar"})
    ASSERT_NE(find_program(tool), "") << tool << " is needed";
  auto no_proxies = without_proxies();
  const TestCa& ca = test_ca();
  ScopedEnv env{{"QUELT_EXTRA_CA_CERTS", ca.ca_cert}};
  std::string error;
  auto registry = RegistryServer::start(ca.server_cert, ca.server_key, &error);
  ASSERT_TRUE(registry) << error;
  FakePlane plane;
  plane.on("GET", "/v1/registry/token?service=quelt-registry&scope=repository%3Aacme%2Fweb%3Apush%2Cpull",
           Reply::json({{"token", "pushing-token"}}))
      .once();
  auto own_client = quelt::http::make_client();
  ASSERT_TRUE(own_client) << own_client.error();
  RecordingClient client(own_client->get());

  std::string site_dir = temp_dir() + "/site";
  write_sample_site(site_dir, 256 << 10, 64 << 10);
  auto site = quelt::pack_dir(site_dir);
  ASSERT_TRUE(site) << site.error();

  auto push = quelt::RegistryPush::connect(plane.url() + "/", "api-key", "https://" + registry->host() + "/", "acme",
                                           "web", &client);
  ASSERT_TRUE(push) << push.error();
  EXPECT_EQ(push->token(), "pushing-token");
  auto token_requests = plane.requests();
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(token_requests[0].header("Authorization"), "Basic X3Rva2VuOmFwaS1rZXk=");  // _token:api-key
  plane.expect_no_surprises();

  client.seen.clear();
  auto pushed = push->push_site(*site, {"v1", "latest"});
  ASSERT_TRUE(pushed) << pushed.error() << "\n" << registry->log();
  auto is_upload = [](const std::string& r) { return r.rfind("POST ", 0) == 0; };
  EXPECT_EQ(std::count_if(client.seen.begin(), client.seen.end(), is_upload), 2);  // both blobs were new
  EXPECT_EQ(pushed->reference, registry->host() + "/acme/web@" + pushed->digest);
  std::string manifest = quelt::site_manifest(*site);
  EXPECT_EQ(pushed->digest, quelt::sha256_digest(manifest));

  // skopeo reads the manifest back byte for byte, under both tags and the digest.
  std::string cert_dir = temp_dir();
  write_file(cert_dir + "/ca.crt", ca.ca_pem);
  std::string served;
  for (const std::string& ref : std::vector<std::string>{":v1", ":latest", "@" + pushed->digest}) {
    RunOptions o;
    o.program = find_program("skopeo");
    o.args = {"inspect", "--raw", "--cert-dir", cert_dir, "docker://" + registry->host() + "/acme/web" + ref};
    RunResult r = run(o);
    ASSERT_EQ(r.status, 0) << ref << ": " << r.err;
    EXPECT_EQ(r.out, manifest) << ref;
    served = r.out;
  }
  quelt::json parsed = quelt::json::parse(served);
  EXPECT_EQ(parsed["layers"][0]["digest"], site->digest);
  EXPECT_EQ(parsed["layers"][0]["size"], site->size);

  // The layer blob, fetched independently, unpacks with standard tools into the source.
  std::string work = temp_dir();
  std::string err;
  ASSERT_EQ(sh("curl -sSf --cacert \"$1\" -H 'Authorization: Bearer any' -o \"$2\" \"$3\"",
               {ca.ca_cert, work + "/layer.tar.zst",
                "https://" + registry->host() + "/v2/acme/web/blobs/" + site->digest},
               nullptr, &err),
            0)
      << err;
  std::string layer = read_file(work + "/layer.tar.zst");
  EXPECT_EQ(quelt::sha256_digest(layer), site->digest);
  std::string listing;
  ASSERT_EQ(sh("zstd -dc < \"$1\" | tar --quoting-style=literal -tf -", {work + "/layer.tar.zst"}, &listing, &err),
            0)
      << err;
  auto source = read_tree(site_dir);
  std::vector<std::string> expected_names;
  for (const auto& [path, content] : source) expected_names.push_back(path);
  std::sort(expected_names.begin(), expected_names.end(), quelt::tar::path_less);
  std::vector<std::string> names;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  EXPECT_EQ(names, expected_names);
  ASSERT_EQ(sh("mkdir \"$2\" && zstd -dc < \"$1\" | tar -xf - -C \"$2\"", {work + "/layer.tar.zst", work + "/out"},
               nullptr, &err),
            0)
      << err;
  EXPECT_TRUE(read_tree(work + "/out") == source);

  // The same site again: both blobs are found, nothing is uploaded, same digest.
  auto again = quelt::pack_dir(site_dir);
  ASSERT_TRUE(again) << again.error();
  client.seen.clear();
  auto repushed = push->push_site(*again, {"v2", "latest"});
  ASSERT_TRUE(repushed) << repushed.error();
  EXPECT_EQ(repushed->digest, pushed->digest);
  std::string base = "https://" + registry->host() + "/v2/acme/web/";
  EXPECT_EQ(client.seen, (std::vector<std::string>{
                             "HEAD " + base + "blobs/" + site->digest,
                             "HEAD " + base + "blobs/" + quelt::sha256_digest("{}"),
                             "PUT " + base + "manifests/v2",
                             "PUT " + base + "manifests/latest",
                             "PUT " + base + "manifests/" + pushed->digest,
                         }));
}
