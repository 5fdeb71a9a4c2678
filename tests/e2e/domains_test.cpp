// `quelt domains` against a scripted control plane.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"
#include "test_names.h"

namespace {

// The app id "app 1" from the listing served by serve() appears percent-encoded as app%201, so
// this exact path is what quelt must request.
const char* kDomains = "/v1/projects/demo/apps/app%201/domains";

// The three records cover the output mapping: a certificate of "c" or "" prints cert=requested, an
// empty object prints cert=none, and a missing dnsState prints dns=?; only d1 is marked default.
const json kRecords = json::array({
    {{"id", "d1"}, {"hostname", "shop.localhost"}, {"isDefault", true}, {"dnsState", "verified"}, {"certificate", "c"}},
    {{"id", "d 2"}, {"hostname", "Shop.example"}, {"isDefault", false}, {"certificate", json::object()}},
    {{"id", "d3"}, {"hostname", "www.example"}, {"dnsState", "pending"}, {"certificate", ""}},
});

// quelt looks up the app named shop through this listing to find its id; returning the plane lets
// callers chain further routes.
FakePlane& serve(FakePlane& plane) {
  plane.on("GET", "/v1/projects/demo/apps",
           Reply::json(json::array({{{"metadata", {{"id", "app 1"}}}, {"spec", {{"name", "shop"}}}}})));
  return plane;
}

// plane.env() points quelt at the fake plane; the project and app flags precede `domains`, so only
// the per-test subcommand words vary.
RunResult domains(const FakePlane& plane, std::vector<std::string> args) {
  RunOptions o;
  o.env = plane.env();
  o.args = {"--project", "demo", "-a", "shop", "domains"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return quelt::test::run(o);
}

}  // namespace

TEST(Domains, ListShowsDefaultDnsAndCertificateState) {
  FakePlane plane;
  serve(plane).on("GET", kDomains, Reply::json(kRecords));
  RunResult r = domains(plane, {"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "shop.localhost (default)  dns=verified cert=requested\n"
            "Shop.example  dns=? cert=none\n"
            "www.example  dns=pending cert=requested\n");
  RunResult j = domains(plane, {"--json", "list"});
  EXPECT_EQ(json::parse(j.out)["data"], kRecords);
  plane.expect_no_surprises();
}

TEST(Domains, AddPostsTheHostAsTyped) {
  FakePlane plane;
  // The hostname is posted with its case kept, and the 201 reply's record is not echoed in the
  // output.
  serve(plane).on("POST", kDomains, Reply::json({{"id", "d9"}, {"hostname", "API.example"}}, 201));
  RunResult r = domains(plane, {"add", "API.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓ Added API.example.\n"
            "  Point an A record for API.example at your project's ingress VIP (the load balancer's front-end), "
            "then `quelt domains check API.example`.\n");
  EXPECT_EQ(plane.requests("POST", kDomains)[0].body, R"({"spec":{"hostname":"API.example"}})");
}

TEST(Domains, AddRefusedByThePlatformCarriesItsMessage) {
  FakePlane plane;
  serve(plane).on("POST", kDomains, Reply::json({{"detail", "hostname already attached to another app"}}, 409));
  RunResult r = domains(plane, {"add", "taken.example"});
  // A 409 reply becomes status 5, with the platform's detail text carried into stderr.
  EXPECT_EQ(r.status, 5);
  EXPECT_THAT(r.err, ::testing::HasSubstr("hostname already attached to another app"));
}

TEST(Domains, RemoveDeletesByIdAndMatchesExactly) {
  FakePlane plane;
  serve(plane).on("GET", kDomains, Reply::json(kRecords));
  // The DELETE uses the record id "d 2", encoded as d%202, not the hostname; once() allows it a
  // single time.
  plane.on("DELETE", std::string(kDomains) + "/d%202", Reply::empty()).once();
  RunResult r = domains(plane, {"--json", "remove", "Shop.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["data"], (json{{"removed", "Shop.example"}}));

  // Matching is case-sensitive, so the lowercase spelling finds no record, fails with status 4,
  // and sends no second DELETE.
  RunResult missing = domains(plane, {"remove", "shop.example"});
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.err, "error: domain 'shop.example' not found\n");
  EXPECT_EQ(plane.requests("DELETE", std::string(kDomains) + "/d%202").size(), 1u);
  plane.expect_no_surprises();
}

TEST(Domains, CheckPrintsTheRecordState) {
  FakePlane plane;
  serve(plane).on("GET", kDomains, Reply::json(kRecords));
  RunResult r = domains(plane, {"check", "Shop.example"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Shop.example: dns=? cert=none\n");
  RunResult j = domains(plane, {"--json", "check", "www.example"});
  // In JSON mode, check returns the matching record exactly as served.
  EXPECT_EQ(json::parse(j.out)["data"], kRecords[2]);
  RunResult missing = domains(plane, {"check", "nope.example"});
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.err, "error: domain 'nope.example' not found\n");
}
