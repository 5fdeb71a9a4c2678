#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "registry_push.h"

using quelt::PackedSite;
using quelt::RegistryPush;
namespace http = quelt::http;

namespace {

// Answers requests from a script, in order, and keeps every request it saw.
class ScriptedClient : public http::Client {
 public:
  struct Answer {
    long status = 200;
    std::vector<http::Header> headers;
    std::string body;
    std::string transport_error;  // when set, the request is not answered
  };

  quelt::Expected<http::Response, std::string> send(const http::Request& request) override {
    seen.push_back(request);
    if (request.body_source) {
      // Read as a connection would: in small pieces, up to the declared length.
      const http::BodySource& source = *request.body_source;
      std::string body;
      char piece[3];
      while (body.size() < source.length) {
        std::int64_t got = source.read(body.size(), piece, sizeof piece);
        if (got <= 0) return quelt::fail(std::string("body source ended early"));
        body.append(piece, static_cast<std::size_t>(got));
      }
      seen.back().body = body;
      seen.back().body_source.reset();
    }
    if (script.empty()) return quelt::fail(std::string("unexpected request " + request.method + " " + request.url));
    Answer a = script.front();
    script.pop_front();
    if (!a.transport_error.empty()) return quelt::fail(a.transport_error);
    http::Response r;
    r.status = a.status;
    r.headers = a.headers;
    r.body = a.body;
    return r;
  }

  std::deque<Answer> script;
  std::vector<http::Request> seen;
};

const std::string kLayerDigest = "sha256:" + std::string(64, 'a');
const std::string kConfigDigest = "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

RegistryPush connected(ScriptedClient& client) {
  client.script.push_back({200, {}, R"({"token":"reg-token"})", ""});
  auto push = RegistryPush::connect("https://plane.test", "api-token", "registry.test", "acme", "web", &client);
  EXPECT_TRUE(push) << push.error();
  client.seen.clear();
  return std::move(push).value();
}

PackedSite sample_site() {
  PackedSite site;
  site.blob = quelt::SiteBlob("layer bytes");
  site.digest = kLayerDigest;
  site.size = 1234;
  site.files = 3;
  return site;
}

}  // namespace

TEST(RegistryConnect, AsksTheControlPlaneForAPushToken) {
  ScriptedClient client;
  client.script.push_back({200, {}, R"({"token":"reg-token","expires_in":300})", ""});
  auto push =
      RegistryPush::connect("https://plane.test//", "api-token", "https://https://registry.test:5000//", "acme", "web",
                            &client);
  ASSERT_TRUE(push) << push.error();
  ASSERT_EQ(client.seen.size(), 1u);
  const auto& req = client.seen[0];
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.url,
            "https://plane.test/v1/registry/token?service=quelt-registry&scope=repository%3Aacme%2Fweb%3Apush%2Cpull");
  ASSERT_TRUE(req.basic.has_value());
  EXPECT_EQ(req.basic->first, "_token");
  EXPECT_EQ(req.basic->second, "api-token");
  EXPECT_FALSE(req.bearer.has_value());
  EXPECT_EQ(req.total_timeout, std::chrono::seconds(300));
  EXPECT_EQ(push->base(), "https://registry.test:5000");
  EXPECT_EQ(push->repo(), "acme/web");
  EXPECT_EQ(push->token(), "reg-token");
}

TEST(RegistryConnect, ReadsTheTokenOrSaysWhyNot) {
  struct Case {
    ScriptedClient::Answer answer;
    std::string token_or_error;
  } cases[] = {
      {{200, {}, R"({"token":"t1","access_token":"t2"})", ""}, "t1"},
      {{200, {}, R"({"access_token":"t2"})", ""}, "t2"},
      {{201, {}, R"({"token":"t3"})", ""}, "t3"},
      {{200, {}, R"({"token":7})", ""}, "registry token response had no token"},
      {{200, {}, R"({"token":null,"access_token":"t2"})", ""}, "registry token response had no token"},
      {{200, {}, R"({})", ""}, "registry token response had no token"},
      {{200, {}, R"(["token"])", ""}, "registry token response had no token"},
      {{403, {}, "missing permission", ""},
       "registry token denied (403 Forbidden) — do you have registry.write on acme? missing permission"},
      {{500, {}, "", ""}, "registry token denied (500 Internal Server Error) — do you have registry.write on acme? "},
      {{401, {}, R"({"access_token":"leaked-t"})", ""},
       "registry token denied (401 Unauthorized) — do you have registry.write on acme? "},
      {{0, {}, "", "Could not resolve host: plane.test"},
       "registry token request failed: Could not resolve host: plane.test"},
  };
  for (const auto& c : cases) {
    ScriptedClient client;
    client.script.push_back(c.answer);
    auto push = RegistryPush::connect("https://plane.test", "api-token", "registry.test", "acme", "web", &client);
    EXPECT_EQ(push ? push->token() : push.error(), c.token_or_error) << c.answer.body;
  }

  ScriptedClient client;
  client.script.push_back({200, {}, "<html>", ""});
  auto push = RegistryPush::connect("https://plane.test", "api-token", "registry.test", "acme", "web", &client);
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().rfind("bad token response: ", 0), 0u) << push.error();
  EXPECT_GT(push.error().size(), std::string("bad token response: ").size());

  // A broken answer is described, never quoted.
  ScriptedClient cut;
  cut.script.push_back({200, {}, R"({"token":"tok-secret-1)", ""});
  push = RegistryPush::connect("https://plane.test", "api-token", "registry.test", "acme", "web", &cut);
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().find("tok-secret-1"), std::string::npos) << push.error();
}

TEST(RegistryPushBlob, SkipsABlobTheRegistryHas) {
  ScriptedClient client;
  RegistryPush push = connected(client);
  client.script.push_back({200, {}, "", ""});
  EXPECT_EQ(push.push_blob(kLayerDigest, "site layer", "bytes"), std::nullopt);
  ASSERT_EQ(client.seen.size(), 1u);
  EXPECT_EQ(client.seen[0].method, "HEAD");
  EXPECT_EQ(client.seen[0].url, "https://registry.test/v2/acme/web/blobs/" + kLayerDigest);
  EXPECT_EQ(client.seen[0].bearer, std::optional<std::string>("reg-token"));
}

TEST(RegistryPushBlob, UploadsToTheLocationTheRegistryGives) {
  const std::string encoded = "sha256%3A" + std::string(64, 'a');
  struct Case {
    std::string location, put_url;
  } cases[] = {
      {"/v2/acme/web/blobs/uploads/u1", "https://registry.test/v2/acme/web/blobs/uploads/u1?digest=" + encoded},
      {"https://store.test/up/u2", "https://store.test/up/u2?digest=" + encoded},
      {"https://registry.test/v2/acme/web/blobs/uploads/u3?_state=x%3D",
       "https://registry.test/v2/acme/web/blobs/uploads/u3?_state=x%3D&digest=" + encoded},
      {"/up?x=1", "https://registry.test/up?x=1&digest=" + encoded},
  };
  for (const auto& c : cases) {
    ScriptedClient client;
    RegistryPush push = connected(client);
    client.script.push_back({404, {}, "", ""});
    client.script.push_back({202, {{"location", c.location}}, "", ""});
    client.script.push_back({201, {}, "", ""});
    EXPECT_EQ(push.push_blob(kLayerDigest, "site layer", std::string("la\0yer", 6)), std::nullopt);
    ASSERT_EQ(client.seen.size(), 3u);
    const auto& start = client.seen[1];
    EXPECT_EQ(start.method, "POST");
    EXPECT_EQ(start.url, "https://registry.test/v2/acme/web/blobs/uploads/");
    EXPECT_EQ(start.body, "");
    ASSERT_EQ(start.headers.size(), 1u);
    EXPECT_EQ(start.headers[0].name, "Content-Length");
    EXPECT_EQ(start.headers[0].value, "0");
    const auto& put = client.seen[2];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.url, c.put_url);
    EXPECT_EQ(put.body, std::string("la\0yer", 6));
    ASSERT_EQ(put.headers.size(), 1u);
    EXPECT_EQ(put.headers[0].name, "Content-Type");
    EXPECT_EQ(put.headers[0].value, "application/octet-stream");
    for (const auto& r : client.seen) {
      EXPECT_EQ(r.bearer, std::optional<std::string>("reg-token"));
      EXPECT_EQ(r.total_timeout, std::chrono::seconds(300));
    }
  }
}

TEST(RegistryPushBlob, NamesTheStepThatFailed) {
  using A = ScriptedClient::Answer;
  const A missing{404, {}, "", ""};
  const A started{202, {{"Location", "/v2/acme/web/blobs/uploads/u"}}, "", ""};
  struct Case {
    std::vector<A> answers;
    std::string error;
  } cases[] = {
      {{{0, {}, "", "Connection refused"}}, "blob HEAD: Connection refused"},
      {{missing, {0, {}, "", "Connection reset"}}, "upload start: Connection reset"},
      {{missing, {401, {}, "denied", ""}}, "upload start for empty config: HTTP 401 Unauthorized"},
      {{missing, {202, {}, "", ""}}, "upload start returned no Location"},
      {{missing, {202, {{"Location", "/v2/\xc3\xa9"}}, "", ""}}, "upload start returned no Location"},
      {{missing, started, {0, {}, "", "Operation timed out"}}, "blob upload: Operation timed out"},
      {{missing, started, {400, {}, "DIGEST_INVALID", ""}}, "blob upload for empty config: HTTP 400 Bad Request"},
  };
  for (const auto& c : cases) {
    ScriptedClient client;
    RegistryPush push = connected(client);
    client.script.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(push.push_blob(kConfigDigest, "empty config", "{}"), std::optional<std::string>(c.error));
    EXPECT_TRUE(client.script.empty()) << c.error;
  }
}

TEST(RegistryPushSite, SerialisesTheManifestInKeyOrder) {
  EXPECT_EQ(quelt::site_manifest(sample_site()),
            R"({"annotations":{"dev.quelt.site.files":"3","org.opencontainers.image.created":"1970-01-01T00:00:00Z"},)"
            R"("artifactType":"application/vnd.quelt.static-site.v1",)"
            R"("config":{"digest":")" + kConfigDigest + R"(","mediaType":"application/vnd.oci.empty.v1+json","size":2},)"
            R"("layers":[{"digest":")" + kLayerDigest +
                R"(","mediaType":"application/vnd.oci.image.layer.v1.tar+zstd","size":1234}],)"
            R"("mediaType":"application/vnd.oci.image.manifest.v1+json","schemaVersion":2})");
}

TEST(RegistryPushSite, PutsTheManifestUnderEachTagThenItsDigest) {
  ScriptedClient client;
  RegistryPush push = connected(client);
  for (int i = 0; i < 2; ++i) client.script.push_back({200, {}, "", ""});  // both blobs present
  for (int i = 0; i < 3; ++i) client.script.push_back({201, {}, "", ""});
  PackedSite site = sample_site();
  auto pushed = push.push_site(site, {"v7", "latest"});
  ASSERT_TRUE(pushed) << pushed.error();

  std::string manifest = quelt::site_manifest(site);
  EXPECT_EQ(pushed->digest, quelt::sha256_digest(manifest));
  EXPECT_EQ(pushed->reference, "registry.test/acme/web@" + pushed->digest);
  ASSERT_EQ(client.seen.size(), 5u);
  EXPECT_EQ(client.seen[0].url, "https://registry.test/v2/acme/web/blobs/" + kLayerDigest);
  EXPECT_EQ(client.seen[1].url, "https://registry.test/v2/acme/web/blobs/" + kConfigDigest);
  const std::string refs[] = {"v7", "latest", pushed->digest};
  for (int i = 0; i < 3; ++i) {
    const auto& put = client.seen[2 + i];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.url, "https://registry.test/v2/acme/web/manifests/" + refs[i]);
    EXPECT_EQ(put.body, manifest);
    ASSERT_EQ(put.headers.size(), 1u);
    EXPECT_EQ(put.headers[0].value, "application/vnd.oci.image.manifest.v1+json");
    EXPECT_EQ(put.bearer, std::optional<std::string>("reg-token"));
  }
}

TEST(RegistryPushSite, StopsAtTheFirstFailure) {
  using A = ScriptedClient::Answer;
  const A present{200, {}, "", ""};
  struct Case {
    std::vector<A> answers;
    std::string error;
  } cases[] = {
      {{{500, {}, "", ""}, {503, {}, "", ""}}, "upload start for site layer: HTTP 503 Service Unavailable"},
      {{present, present, {201, {}, "", ""}, {400, {}, R"({"errors":[{"code":"TAG_INVALID"}]})", ""}},
       R"(manifest PUT latest: HTTP 400 Bad Request {"errors":[{"code":"TAG_INVALID"}]})"},
      {{present, present, {0, {}, "", "TLS handshake failed"}}, "manifest PUT: TLS handshake failed"},
  };
  for (const auto& c : cases) {
    ScriptedClient client;
    RegistryPush push = connected(client);
    client.script.assign(c.answers.begin(), c.answers.end());
    auto pushed = push.push_site(sample_site(), {"v7", "latest"});
    ASSERT_FALSE(pushed) << c.error;
    EXPECT_EQ(pushed.error(), c.error);
    EXPECT_TRUE(client.script.empty()) << c.error;
    EXPECT_EQ(client.seen.size(), c.answers.size()) << c.error;
  }
}
