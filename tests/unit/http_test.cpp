#include "http.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"
#include "net_module.h"
#include "roots.h"
#include "test_ca.h"
#include "test_names.h"

using quelt::http::Request;
using quelt::http::Response;
using quelt::test::ScopedEnv;

namespace {

// Every test talks to 127.0.0.1 directly and trusts the process's test root.
class HttpTest : public ::testing::Test {
 protected:
  // Runs after no_proxies_ and env_ are built, so the test root is trusted on top of an
  // environment already cleared of proxy settings.
  void SetUp() override { env_.set("QUELT_EXTRA_CA_CERTS", quelt::test::test_ca().ca_cert); }

  // On failure it records a non-fatal test failure carrying the error text and returns null; on
  // success it hands over a new client, so each call starts without the connections of earlier
  // clients.
  static std::unique_ptr<quelt::http::Client> fresh_client() {
    auto c = quelt::http::make_client();
    if (!c) ADD_FAILURE() << c.error();
    return c ? std::move(*c) : nullptr;
  }

  // Builds a request holding only the URL; every other field keeps its default, which the tests
  // rely on to behave as a GET.
  static Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
  }

  // Declared before env_, so proxies are cleared first and, since members are destroyed in reverse
  // order, env_ is restored before the proxy variables are.
  std::unique_ptr<ScopedEnv> no_proxies_ = quelt::test::without_proxies();
  ScopedEnv env_;
};

// A known code gets its number and reason phrase; an unknown one such as 599 yields the number
// alone.
TEST(StatusText, CanonicalReasonPhrases) {
  EXPECT_EQ(quelt::http::status_text(404), "404 Not Found");
  EXPECT_EQ(quelt::http::status_text(503), "503 Service Unavailable");
  EXPECT_EQ(quelt::http::status_text(401), "401 Unauthorized");
  EXPECT_EQ(quelt::http::status_text(422), "422 Unprocessable Entity");
  EXPECT_EQ(quelt::http::status_text(599), "599");
}

// Lookup ignores case and returns the first match, so of two Link headers the earlier one wins; an
// absent name gives nullopt.
TEST(ResponseHeader, FirstOfThatNameIgnoringCase) {
  Response r;
  r.headers = {{"Link", "<a>"}, {"link", "<b>"}};
  EXPECT_EQ(r.header("LINK"), "<a>");
  EXPECT_EQ(r.header("Location"), std::nullopt);
}

// The request target keeps its query, the bearer token becomes an Authorization header, and the
// client adds no User-Agent or Accept header of its own.
TEST_F(HttpTest, GetOverTlsSendsOnlyWhatWasAsked) {
  FakePlane plane;
  plane.on("GET", "/v1/me", Reply::text(200, "hello", "text/plain").with_header("X-Trace", "t1"));
  auto client = fresh_client();
  Request req = get(plane.url() + "/v1/me?x=1");
  req.bearer = "tok-abc";
  req.headers = {{"X-Custom", "yes"}};
  auto res = client->send(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "hello");
  EXPECT_EQ(res->header("x-trace"), "t1");

  auto seen = plane.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/me?x=1");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok-abc");
  EXPECT_EQ(seen[0].header("X-Custom"), "yes");
  EXPECT_EQ(seen[0].header("User-Agent"), std::nullopt);
  EXPECT_EQ(seen[0].header("Accept"), std::nullopt);
  plane.expect_no_surprises();
}

// Each method gets its own route on /thing, registered with once(). An empty body must go out with
// no Content-Type and no Expect header, and the reply body arrives as compact JSON.
TEST_F(HttpTest, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::string body;
    std::optional<std::string> content_type;
    std::string expect_body;
    std::optional<std::string> expect_type;
  };
  const std::vector<Case> cases = {
      {"POST", R"({"a":1})", "application/json", R"({"a":1})", "application/json"},
      {"POST", "", std::nullopt, "", std::nullopt},  // no form type slipped in
      {"PUT", "blob", "application/octet-stream", "blob", "application/octet-stream"},
      {"PATCH", R"({"b":2})", "application/json", R"({"b":2})", "application/json"},
      {"DELETE", "", std::nullopt, "", std::nullopt},
      {"GET", "", std::nullopt, "", std::nullopt},
  };
  FakePlane plane;
  for (const auto& c : cases) plane.on(c.method, "/thing", Reply::json({{"ok", true}}, 201)).once();
  auto client = fresh_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    Request req = get(plane.url() + "/thing");
    req.method = c.method;
    req.body = c.body;
    if (c.content_type) req.headers.push_back({"Content-Type", *c.content_type});
    auto res = client->send(req);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, R"({"ok":true})");
    // back() is the request just sent, since the loop sends one request at a time.
    auto seen = plane.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.expect_body);
    EXPECT_EQ(seen.header("Content-Type"), c.expect_type);
    EXPECT_EQ(seen.header("Expect"), std::nullopt);
  }
  plane.expect_no_surprises();
}

// The reply carries headers and no body; the client must still return the status and the digest
// header.
TEST_F(HttpTest, HeadReadsNoBody) {
  FakePlane plane;
  plane.on("HEAD", "/blob", Reply::empty(200).with_header("Docker-Content-Digest", "sha256:00"));
  Request req = get(plane.url() + "/blob");
  req.method = "HEAD";
  auto res = fresh_client()->send(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("docker-content-digest"), "sha256:00");
}

// A 404 is still a successful exchange: the value holds the status and the HTML body, and only
// transport failures become errors.
TEST_F(HttpTest, ErrorStatusesAreResponses) {
  FakePlane plane;
  plane.on("GET", "/missing", Reply::text(404, "<html>nope</html>", "text/html"));
  auto res = fresh_client()->send(get(plane.url() + "/missing"));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "<html>nope</html>");
}

TEST_F(HttpTest, RedirectKeepsCredentialsOnlyOnTheSameHostAndPort) {
  FakePlane origin;
  FakePlane other;
  origin.on("GET", "/same", Reply::redirect("/landing"));
  origin.on("GET", "/landing", Reply::text(200, "same"));
  origin.on("GET", "/away", Reply::redirect(other.url() + "/landing", 307));
  other.on("GET", "/landing", Reply::text(200, "other"));
  auto client = fresh_client();

  for (bool basic : {false, true}) {
    SCOPED_TRACE(basic ? "basic" : "bearer");
    Request same = get(origin.url() + "/same");
    Request away = get(origin.url() + "/away");
    if (basic) {
      same.basic = away.basic = std::make_pair(std::string("user"), std::string("s3cret"));
    } else {
      same.bearer = away.bearer = "tok-abc";
    }
    auto r1 = client->send(same);
    ASSERT_TRUE(r1) << r1.error();
    EXPECT_EQ(r1->body, "same");
    // back() picks the latest /landing request, the one this iteration made.
    EXPECT_TRUE(origin.requests("GET", "/landing").back().header("Authorization").has_value());

    auto r2 = client->send(away);
    ASSERT_TRUE(r2) << r2.error();
    EXPECT_EQ(r2->body, "other");
    EXPECT_TRUE(origin.requests("GET", "/away").back().header("Authorization").has_value());
    EXPECT_EQ(other.requests("GET", "/landing").back().header("Authorization"), std::nullopt);
  }
  origin.expect_no_surprises();
  other.expect_no_surprises();
}

// Covers four redirects: https to plain http is refused before the http server is contacted, a 307
// on the same origin resends POST with its body, a 308 to another origin with a body is refused,
// and a 303 to another origin succeeds.
TEST_F(HttpTest, RedirectsNeverLeaveHttpsNorCarryABodyToAnotherOrigin) {
  FakePlane origin;
  FakePlane other;
  FakePlane plain(FakePlane::Scheme::Http);
  origin.on("GET", "/down", Reply::redirect(plain.url() + "/landing"));
  origin.on("POST", "/keep", Reply::redirect("/landing", 307));
  origin.on("POST", "/landing", Reply::text(200, "same"));
  origin.on("PUT", "/away", Reply::redirect(other.url() + "/landing", 308));
  origin.on("POST", "/see-other", Reply::redirect(other.url() + "/landing", 303));
  other.on("GET", "/landing", Reply::text(200, "other"));
  plain.on("GET", "/landing", Reply::text(200, "plain"));
  auto client = fresh_client();

  auto down = client->send(get(origin.url() + "/down"));
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error(), HasSubstr("redirect from https"));
  EXPECT_TRUE(plain.requests().empty());

  Request keep = get(origin.url() + "/keep");
  keep.method = "POST";
  keep.body = R"({"refresh_token":"r-123"})";
  auto kept = client->send(keep);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->body, "same");
  EXPECT_EQ(origin.requests("POST", "/landing").back().body, keep.body) << "the same origin gets the body again";

  Request away = get(origin.url() + "/away");
  away.method = "PUT";
  away.body = R"({"value":"s3cret"})";
  auto refused = client->send(away);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error(), HasSubstr("another origin"));
  EXPECT_TRUE(other.requests().empty());

  // A 303 turns the request into a GET without the body: nothing to protect.
  Request see = get(origin.url() + "/see-other");
  see.method = "POST";
  see.body = "x=1";
  auto seen = client->send(see);
  ASSERT_TRUE(seen) << seen.error();
  EXPECT_EQ(seen->body, "other");
  EXPECT_EQ(other.requests("GET", "/landing").back().body, "");
  origin.expect_no_surprises();
  other.expect_no_surprises();
}

// 64u << 20 is 67,108,864 bytes: a body of exactly that size is returned whole, and one byte more
// fails with this exact text.
TEST_F(HttpTest, ResponseBodiesAreCappedAt64MiB) {
  FakePlane plane;
  plane.on("GET", "/at-cap", Reply::text(200, std::string(64u << 20, 'x')));
  plane.on("GET", "/over", Reply::text(200, std::string((64u << 20) + 1, 'x')));
  auto client = fresh_client();
  auto at = client->send(get(plane.url() + "/at-cap"));
  ASSERT_TRUE(at) << at.error();
  EXPECT_EQ(at->body.size(), 64u << 20);
  auto over = client->send(get(plane.url() + "/over"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "response body larger than 64 MiB");
}

// The handler reads a counter from the query and redirects to the next value: the first request
// has an empty query and goes to /loop?1, then /loop?2 and so on. The reply to /loop?10 would be
// an eleventh hop, so the client stops there with an error mentioning redirect.
TEST_F(HttpTest, RedirectsStopAfterTenHops) {
  FakePlane plane;
  plane.on("GET", "/loop", [](const quelt::test::Recorded& r) {
    int n = r.query.empty() ? 0 : std::stoi(r.query);
    return Reply::redirect("/loop?" + std::to_string(n + 1));
  });
  auto res = fresh_client()->send(get(plane.url() + "/loop"));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error(), HasSubstr("redirect"));
  EXPECT_EQ(plane.requests().size(), 11u);  // the request and ten hops
}

// after() delays the response head and body_after() delays the body, so each limit can be hit on
// its own; each failure text names the stage that ran out of time.
TEST_F(HttpTest, HeadAndBodyHaveSeparateLimits) {
  FakePlane plane;
  plane.on("GET", "/slow-head", Reply::text(200, "late").after(3000ms));
  plane.on("GET", "/slow-body", Reply::text(200, "late").body_after(3000ms));
  // Each stage takes 1.5 s: within 2 s each, but not within 1 s overall.
  plane.on("GET", "/both", Reply::text(200, "in time").after(1500ms).body_after(1500ms));
  auto client = fresh_client();

  Request head = get(plane.url() + "/slow-head");
  head.head_timeout = 1s;
  auto r1 = client->send(head);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error(), "timed out after 1 s waiting for the response");

  Request body = get(plane.url() + "/slow-body");
  body.body_timeout = 1s;
  auto r2 = client->send(body);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "timed out after 1 s reading the response body");

  Request both = get(plane.url() + "/both");
  both.head_timeout = 2s;
  both.body_timeout = 2s;
  auto r3 = client->send(both);
  ASSERT_TRUE(r3) << r3.error();
  EXPECT_EQ(r3->body, "in time");

  // The 2 s stage limits stay set; the 1 s total runs out during the 1.5 s wait for the head and
  // gives the plain timeout text.
  both.total_timeout = 1s;
  auto r4 = client->send(both);
  ASSERT_FALSE(r4);
  EXPECT_EQ(r4.error(), "timed out after 1 s");
}

// The server records the client's source port, so the same port on the first two requests means
// one reused connection, and the second client's different port shows clients do not share
// connections.
TEST_F(HttpTest, ConnectionsAreReusedWithinAClient) {
  FakePlane plane;
  plane.on("GET", "/a", Reply::text(200, "a"));
  auto one = fresh_client();
  ASSERT_TRUE(one->send(get(plane.url() + "/a")));
  ASSERT_TRUE(one->send(get(plane.url() + "/a")));
  auto two = fresh_client();
  ASSERT_TRUE(two->send(get(plane.url() + "/a")));
  auto seen = plane.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_NE(seen[0].remote_port, seen[2].remote_port);
}

// Each case fails as a transport error: a closed local port, a name under .invalid that never
// resolves, an unsupported scheme and text that is no URL. The token, sent both as bearer and in
// the query, must appear in no message, while the host or cause must.
TEST_F(HttpTest, TransportFailuresAreTextsWithoutCredentials) {
  std::string dead = "https://127.0.0.1:" + std::to_string(quelt::test::unused_port());

  struct Case {
    std::string url;
    std::string expect;
  };
  // The expected text rotocol matches both Protocol and protocol.
  const std::vector<Case> cases = {
      {dead + "/v1/me", "127.0.0.1"},
      {"https://nowhere.invalid/v1/me", "nowhere.invalid"},
      {"ftp://127.0.0.1/x", "rotocol"},
      {"not a url", "URL"},
  };
  auto client = fresh_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request req = get(c.url);
    req.bearer = "secret-token-1234";
    // Appended even to the text that is no URL, so the token sits in every URL the client is
    // given.
    req.url += "?secret-token-1234";
    auto res = client->send(req);
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error(), HasSubstr(c.expect));
    EXPECT_THAT(res.error(), Not(HasSubstr("secret-token-1234")));
  }
}

// The server is signed by a second CA made in a subdirectory of the test root's directory, which
// nothing trusts by default.
TEST_F(HttpTest, TrustsBuiltInRootsAndTheExtraFileButNeverTheSystemStore) {
  std::string dir = quelt::test::test_ca().dir + "/other";
  quelt::test::TestCa other = quelt::test::make_test_ca(dir);
  FakePlane plane(other);
  plane.on("GET", "/ok", Reply::text(200, "trusted"));

  {
    // The system store, pointed at the unknown root, must make no difference.
    ScopedEnv env{{"QUELT_EXTRA_CA_CERTS", std::nullopt}, {"SSL_CERT_FILE", other.ca_cert}, {"SSL_CERT_DIR", dir}};
    // QUELT_EXTRA_CA_CERTS is unset here, so only the built-in roots apply and the SSL_CERT_FILE
    // and SSL_CERT_DIR values must have no effect.
    auto res = fresh_client()->send(get(plane.url() + "/ok"));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error(), HasSubstr("certificate"));
  }
  {
    // The process's root is trusted too, but it did not sign this server.
    auto res = fresh_client()->send(get(plane.url() + "/ok"));
    ASSERT_FALSE(res);
    EXPECT_THAT(res.error(), HasSubstr("certificate"));
  }
  // Not inside braces, so this setting lasts to the end of the test and replaces the fixture's
  // root with the second CA.
  ScopedEnv env{{"QUELT_EXTRA_CA_CERTS", other.ca_cert}};
  auto res = fresh_client()->send(get(plane.url() + "/ok"));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "trusted");
}

// Counts PEM begin markers by searching again from one past each hit, then expects the parsed
// roots to match that count, so no block of the bundle is dropped.
TEST(BuiltInRoots, EveryCertificateOfTheBundleIsLoaded) {
  std::string_view pem = quelt::net::builtin_roots_pem();
  std::size_t blocks = 0;
  for (std::size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1)) {
    ++blocks;
  }
  EXPECT_GT(blocks, 100u);
  EXPECT_EQ(quelt::net::builtin_roots().size(), blocks);
}

// Each bad value of QUELT_EXTRA_CA_CERTS makes make_client itself fail, before any request, with a
// message starting with the variable name: the system error text for an unreadable path, no
// certificate for an empty or non-PEM file, and a separate text for a PEM block whose content is
// not a certificate.
TEST(ExtraCaCerts, UnusableFileIsAnErrorNamingTheVariable) {
  std::string dir = quelt::test::test_ca().dir;
  quelt::test::write_file(dir + "/empty.pem", "");
  quelt::test::write_file(dir + "/junk.pem", "not a certificate\n");
  quelt::test::write_file(dir + "/broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  struct Case {
    std::string file;
    std::string expect;
  };
  const std::vector<Case> cases = {
      {dir + "/absent.pem", "QUELT_EXTRA_CA_CERTS: cannot read " + dir + "/absent.pem: No such file or directory"},
      {dir, "QUELT_EXTRA_CA_CERTS: cannot read " + dir + ": Is a directory"},
      {dir + "/empty.pem", "QUELT_EXTRA_CA_CERTS: no certificate in " + dir + "/empty.pem"},
      {dir + "/junk.pem", "QUELT_EXTRA_CA_CERTS: no certificate in " + dir + "/junk.pem"},
      {dir + "/broken.pem", "QUELT_EXTRA_CA_CERTS: " + dir + "/broken.pem holds a block that is not a certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ScopedEnv env{{"QUELT_EXTRA_CA_CERTS", c.file}};
    auto client = quelt::http::make_client();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), c.expect);
  }
}

// The proxy is a plain HTTP plane whose route is the absolute URL, the target a client sends to a
// forward proxy. Since the fixture cleared all proxy variables, only each case's values apply:
// lower case beats upper case, ALL_PROXY serves as a fallback, and NO_PROXY naming the host sends
// the request direct.
TEST_F(HttpTest, ProxyVariablesInEitherCase) {
  FakePlane proxy(FakePlane::Scheme::Http);
  proxy.on("GET", "http://proxied.invalid/x", Reply::text(200, "via proxy"));
  const std::string good = proxy.url();
  const std::string dead = "http://127.0.0.1:1";
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, std::string>> vars;
    bool proxied;
  };
  const std::vector<Case> cases = {
      {"lower", {{"http_proxy", good}}, true},
      {"upper", {{"HTTP_PROXY", good}}, true},
      {"lower wins", {{"http_proxy", good}, {"HTTP_PROXY", dead}}, true},
      {"lower wins over upper", {{"http_proxy", dead}, {"HTTP_PROXY", good}}, false},
      {"all", {{"ALL_PROXY", good}}, true},
      {"no_proxy", {{"HTTP_PROXY", good}, {"NO_PROXY", "proxied.invalid"}}, false},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the variables after each case, so one case's settings never reach the next.
    ScopedEnv env;
    for (const auto& [k, v] : c.vars) env.set(k, v);
    auto res = fresh_client()->send(get("http://proxied.invalid/x"));
    if (c.proxied) {
      ASSERT_TRUE(res) << res.error();
      EXPECT_EQ(res->body, "via proxy");
    } else {
      // Unproxied cases only check that the reply did not come from the proxy; whether the request
      // then fails is left open.
      EXPECT_FALSE(res && res->body == "via proxy");
    }
  }
}

// An https URL must go through a CONNECT to the host on port 443 rather than a plain proxied GET;
// the proxy's 403 refuses the tunnel, so send fails.
TEST_F(HttpTest, HttpsGoesThroughTheProxyTunnel) {
  FakePlane proxy(FakePlane::Scheme::Http);
  proxy.on("CONNECT", "proxied.invalid:443", Reply::text(403, "no tunnels here"));
  ScopedEnv env{{"HTTPS_PROXY", proxy.url()}};
  auto res = fresh_client()->send(get("https://proxied.invalid/x"));
  ASSERT_FALSE(res);
  proxy.expect_no_surprises();
}

TEST_F(HttpTest, TheNetworkModuleServesThroughItsCInterface) {
  FakePlane plane;
  plane.on("GET", "/v1/me", Reply::text(200, "from the module").with_header("X-Answer", "42"));
  plane.on("PUT", "/up", [](const quelt::test::Recorded& r) { return Reply::text(201, r.body); });
  // Paths are tried in order, so the missing first one is passed over for the built module.
  auto api = quelt::http::load_net_module({"/nonexistent/quelt-net.so", QUELT_NET_MODULE});
  ASSERT_TRUE(api) << api.error();
  auto client = quelt::http::make_module_client(*api);
  ASSERT_TRUE(client) << client.error();

  auto res = (*client)->send(get(plane.url() + "/v1/me"));
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "from the module");
  EXPECT_EQ(res->header("x-answer"), "42");

  // A streamed body is read through a callback across the interface.
  const std::string payload = "streamed across";
  Request put = get(plane.url() + "/up");
  put.method = "PUT";
  // The callback copies up to n bytes from offset and returns how many it copied; since the route
  // echoes the request body, a matching reply proves every byte crossed the interface.
  put.body_source = quelt::http::BodySource{payload.size(), [&](std::uint64_t offset, char* buf, std::size_t n) {
                                              n = std::min<std::size_t>(n, payload.size() - offset);
                                              std::memcpy(buf, payload.data() + offset, n);
                                              return static_cast<std::int64_t>(n);
                                            }};
  res = (*client)->send(put);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->body, payload);

  // A callback that throws fails the exchange; nothing unwinds through the module.
  put.body_source->read = [](std::uint64_t, char*, std::size_t) -> std::int64_t {
    throw std::runtime_error("the disk went away");
  };
  res = (*client)->send(put);
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error(), HasSubstr("reading the request body"));
}

TEST(NetModule, AModuleOfAnotherInterfaceVersionIsRefused) {
  auto api = quelt::http::load_net_module({QUELT_NET_MODULE_OTHER_VERSION});
  ASSERT_FALSE(api);
  // A module built for another interface version is refused with a message asking for a reinstall.
  EXPECT_THAT(api.error(), HasSubstr("belongs to another version of quelt — reinstall quelt"));
}

TEST(NetModule, MissingModuleIsAClearError) {
  // With no path present, the error names the module and lists every path tried, joined with or.
  auto entry = quelt::http::load_net_module({"/nonexistent/a/quelt-net.so", "/nonexistent/b/quelt-net.so"});
  ASSERT_FALSE(entry);
  EXPECT_EQ(entry.error(),
            "network support is missing: quelt-net.so not found (looked for /nonexistent/a/quelt-net.so or "
            "/nonexistent/b/quelt-net.so) — reinstall quelt");
}

}  // namespace

TEST_F(HttpTest, StreamedBodyIsReadInPiecesAndReadAgainForARedirect) {
  // 3 << 20 is 3,145,728 bytes, large enough that the client must call the callback more than
  // once.
  std::string payload(3 << 20, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>((i * 131) >> 7);
  FakePlane plane;
  plane.on("POST", "/up", Reply::json({{"ok", true}}, 201));
  plane.on("PUT", "/up", Reply::json({{"ok", true}}, 201));
  plane.on("PUT", "/moved", Reply::redirect("/up", 307));
  auto client = fresh_client();
  // The third case answers with a 307 to /up, so its body must be read again from offset 0, and
  // the last recorded request is at /up in every case.
  for (const char* c : {"POST /up", "PUT /up", "PUT /moved"}) {
    SCOPED_TRACE(c);
    // Splits each case at its space into method and path.
    std::string method(c, std::strchr(c, ' ')), path = std::strchr(c, ' ') + 1;
    std::size_t reads = 0;
    Request req = get(plane.url() + path);
    req.method = method;
    req.headers.push_back({"Content-Type", "application/octet-stream"});
    req.body_source = quelt::http::BodySource{payload.size(), [&](std::uint64_t offset, char* buf, std::size_t n) {
                                                ++reads;
                                                n = std::min<std::size_t>(n, payload.size() - offset);
                                                std::memcpy(buf, payload.data() + offset, n);
                                                return static_cast<std::int64_t>(n);
                                              }};
    auto res = client->send(req);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->status, 201);
    auto seen = plane.requests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.path, "/up");
    EXPECT_TRUE(seen.body == payload) << seen.body.size() << " bytes arrived";
    // A Content-Length equal to the full size shows the body went out with a declared length.
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(payload.size()));
    EXPECT_GT(reads, 1u) << "read in pieces";
  }
  plane.expect_no_surprises();
}

// The source declares 2 MiB but yields only good bytes; past them every read returns result, -1
// with errno set to EIO or 0 for an early end.
TEST_F(HttpTest, StreamedBodyThatFailsOrEndsEarlyIsATransportFailure) {
  FakePlane plane;
  plane.on("PUT", "/up", Reply::json({{"ok", true}}, 201));
  struct Case {
    std::uint64_t good;     // bytes read before the failure
    std::int64_t result;    // what every read past them returns
    std::string error;
  };
  // 768 KiB: past the first piece, so part of the body is on the wire already.
  for (const Case& c : {Case{0, -1, "reading the request body: Input/output error"},
                        Case{0, 0, "reading the request body: it ended early"},
                        Case{768 << 10, -1, "reading the request body: Input/output error"},
                        Case{768 << 10, 0, "reading the request body: it ended early"}}) {
    SCOPED_TRACE(std::to_string(c.good) + " good bytes, then " + std::to_string(c.result));
    Request req = get(plane.url() + "/up");
    req.method = "PUT";
    req.body_source = quelt::http::BodySource{2 << 20, [&](std::uint64_t offset, char* buf, std::size_t n) {
                                                if (offset >= c.good) {
                                                  // Set on both paths, yet a return of 0 is reported
                                                  // as an early end, so errno only feeds the -1
                                                  // message.
                                                  errno = EIO;
                                                  return c.result;
                                                }
                                                n = std::min<std::size_t>(n, c.good - offset);
                                                std::memset(buf, 'x', n);
                                                return static_cast<std::int64_t>(n);
                                              }};
    auto res = fresh_client()->send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), c.error);
  }
  // In none of the four cases may the server record a complete PUT.
  EXPECT_TRUE(plane.requests("PUT", "/up").empty()) << "a cut-off body never reads as a whole request";
}

// A streamed body with a bearer token meets a 307 and a 308 to another origin; both are refused
// before the other plane is contacted, and origin records exactly one request per method.
TEST_F(HttpTest, StreamedBodyGoesToNoOtherOriginOnARedirect) {
  FakePlane origin;
  FakePlane other;
  origin.on("PUT", "/away", Reply::redirect(other.url() + "/landing", 307));
  origin.on("POST", "/away", Reply::redirect(other.url() + "/landing", 308));
  other.on("PUT", "/landing", Reply::json({{"ok", true}}, 201));
  other.on("POST", "/landing", Reply::json({{"ok", true}}, 201));
  std::string payload(1 << 20, 's');
  for (const char* method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    Request req = get(origin.url() + "/away");
    req.method = method;
    req.bearer = "tok-abc";
    req.body_source = quelt::http::BodySource{payload.size(), [&](std::uint64_t offset, char* buf, std::size_t n) {
                                                n = std::min<std::size_t>(n, payload.size() - offset);
                                                std::memcpy(buf, payload.data() + offset, n);
                                                return static_cast<std::int64_t>(n);
                                              }};
    auto res = fresh_client()->send(req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "refused to follow a redirect to another origin with the request body");
  }
  EXPECT_TRUE(other.requests().empty());
  EXPECT_EQ(origin.requests().size(), 2u);
}
