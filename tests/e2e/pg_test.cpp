// `quelt pg` against a scripted control plane: the order and endpoint bodies,
// re-running create, the wait until the database is usable, failover and destroy.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"
#include "test_names.h"

namespace {

const char* kInstances = "/v1/projects/demo/service-instances";
const char* kInstance = "/v1/projects/demo/service-instances/i-1";
const char* kEndpoints = "/v1/projects/demo/service-instances/i-1/endpoints";

const json kCatalog = json::array({{{"metadata", {{"id", "off-pg"}}}, {"spec", {{"name", "postgres"}}}},
                                   {{"metadata", {{"id", "off-kv"}}}, {"spec", {{"name", "valkey"}}}}});
const json kNetworks = json::array({{{"metadata", {{"id", "n-1"}}}, {"spec", {{"name", "edge"}}}},
                                    {{"metadata", {{"id", "n-2"}}}, {"spec", {{"name", "paas"}, {"default", true}}}}});

json instance(const std::string& phase, const std::string& offering = "off-pg", const std::string& plan = "dev") {
  return {{"metadata", {{"id", "i-1"}}},
          {"spec", {{"name", "db"}, {"offering", offering}, {"plan", plan}}},
          {"status", {{"phase", phase}}}};
}

json endpoint(const std::string& vip) {
  json ep = {{"spec", {{"instance", "i-1"}, {"network", "n-2"}}}};
  if (!vip.empty()) ep["status"] = {{"vip", vip}};
  return ep;
}

// `prints_secret`: the run's job is to show the connection URI (`pg uri`, or the
// `uri` member that `pg create --json` hands to scripts).
RunResult pg(const FakePlane& plane, std::vector<std::string> args, bool prints_secret = false) {
  RunOptions o;
  o.prints_secret = prints_secret;
  o.env = plane.env();
  o.args = {"--project", "demo"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return quelt::test::run(o);
}

// The catalog, no instance yet, and the order answered with id i-1.
void serve_order(FakePlane& plane, const json& networks = kNetworks) {
  plane.on("GET", "/v1/projects/demo/service-catalog", Reply::json(kCatalog));
  plane.on("GET", kInstances, Reply::json(json::array())).once();
  plane.on("POST", kInstances, Reply::json(instance("Pending"), 201)).once();
  plane.on("GET", "/v1/projects/demo/networks", Reply::json(networks));
}

void serve_credentials(FakePlane& plane, const std::string& uri) {
  plane.on("GET", "/v1/projects/demo/secrets",
           Reply::json(json::array({{{"metadata", {{"id", "s-7"}}}, {"spec", {{"name", "svc-db"}}}}})));
  plane.on("POST", "/v1/projects/demo/secrets/s-7/reveal", Reply::json({{"data", {{"uri", uri}}}}));
}

}  // namespace

TEST(Pg, OrderBodiesCarryOnlyTheParametersThatApply) {
  struct Case {
    std::vector<std::string> flags;
    json params;  // null: no "params" member
  };
  const std::vector<Case> cases = {
      {{}, nullptr},
      {{"--auto-failover", "--failover-after", "5"}, nullptr},
      {{"--topology", "single", "--auto-failover"}, {{"topology", "single"}}},
      {{"--topology", "replica", "--failover-after", "5"}, {{"topology", "replica"}}},
      {{"--topology", "replica", "--auto-failover", "--failover-after", "0", "--persistence", "aof", "--fsync",
        "always"},
       {{"topology", "replica"},
        {"autoFailover", true},
        {"autoFailoverGraceSeconds", 0},
        {"persistence", {{"fsync", "always"}, {"mode", "aof"}}}}},
      {{"--fsync", "no"}, {{"persistence", {{"fsync", "no"}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.flags).dump());
    FakePlane plane;
    serve_order(plane);
    plane.on("GET", kEndpoints, Reply::json(json::array())).once();
    plane.on("POST", kEndpoints, Reply::json({}, 201)).once();
    std::vector<std::string> args = {"pg", "create", "db", "--detach", "--security-group", "sg-b", "--security-group",
                                     "sg-a"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = pg(plane, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ Ordered db (postgres/dev).\n✓ Wiring private endpoint into your network…\n");
    json spec = {{"name", "db"}, {"offering", "off-pg"}, {"plan", "dev"}};
    if (!c.params.is_null()) spec["params"] = c.params;
    EXPECT_EQ(plane.requests("POST", kInstances)[0].json(), (json{{"spec", spec}}));
    EXPECT_EQ(plane.requests("POST", kEndpoints)[0].body, R"({"spec":{"network":"n-2","securityGroups":["sg-b","sg-a"]}})");
    plane.expect_no_surprises();
  }
}

TEST(Pg, ReplicaWithoutPersistenceFailsBeforeTheCatalog) {
  FakePlane plane;
  RunResult r = pg(plane, {"pg", "create", "db", "--topology", "replica", "--persistence", "none"});
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("--topology replica needs a persistence mode"));
  EXPECT_TRUE(plane.requests().empty());
}

TEST(Pg, UnknownOfferingIsNotFound) {
  FakePlane plane;
  plane.on("GET", "/v1/projects/demo/service-catalog", Reply::json(kCatalog));
  RunResult r = pg(plane, {"pg", "create", "db", "--offering", "mysql"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "error: no offering 'mysql' in the catalog — ask an operator to publish one\n");
}

TEST(Pg, CreateWaitsUntilAddressAndCredentialsExist) {
  // Ready at once, but the address comes with the second poll and the credential
  // secret with the third: only then is the database usable.
  FakePlane plane;
  serve_order(plane);
  plane.on("GET", kEndpoints, Reply::json(json::array())).once();
  plane.on("POST", kEndpoints, Reply::json({}, 201)).once();
  plane.on("GET", kInstance, Reply::json(instance("Ready")));
  plane.on("GET", kEndpoints, Reply::json(json::array({endpoint("")}))).once();
  plane.on("GET", kEndpoints, Reply::json(json::array({endpoint("127.0.0.5")})));
  plane.on("GET", "/v1/projects/demo/secrets", Reply::json(json::array())).once();
  plane.on("GET", kInstances, Reply::json(json::array({instance("Ready")}))).once();  // db exists, no secret yet
  serve_credentials(plane, "postgres://u:p@127.0.0.5:5432/db");
  RunResult r = pg(plane, {"pg", "create", "db"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "✓ Ordered db (postgres/dev).\n"
            "✓ Wiring private endpoint into your network…\n"
            "✓ db is ready at 127.0.0.5.\n"
            "  DATABASE_URL = postgres://u:***@127.0.0.5:5432/db  (quelt pg uri db shows it in full)\n"
            "  reference it in an app:  quelt pg attach db\n");
  EXPECT_EQ(plane.requests("GET", kInstance).size(), 3u);
  plane.expect_no_surprises();
}

TEST(Pg, RerunningCreateOrdersOnceAndKeepsTheEndpoint) {
  FakePlane plane;
  plane.on("GET", "/v1/projects/demo/service-catalog", Reply::json(kCatalog));
  plane.on("GET", kInstances, Reply::json(json::array({instance("Ready")})));
  plane.on("GET", "/v1/projects/demo/networks", Reply::json(json::array({kNetworks[0]})));
  plane.on("GET", kEndpoints, Reply::json(json::array({endpoint("127.0.0.5")})));
  plane.on("GET", kInstance, Reply::json(instance("Ready")));
  serve_credentials(plane, "postgres://u:pw@127.0.0.5/db");
  RunResult r = pg(plane, {"--json", "pg", "create", "db"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["data"], (json{{"instance", "i-1"},
                                              {"name", "db"},
                                              {"phase", "Ready"},
                                              {"secret", "svc-db"},
                                              {"uri", "postgres://u:pw@127.0.0.5/db"},
                                              {"vip", "127.0.0.5"}}));
  RunResult human = pg(plane, {"pg", "create", "db"});
  EXPECT_THAT(human.out, HasSubstr("• db is already reachable in network n-2; leaving it there.\n"));
  EXPECT_TRUE(plane.requests("POST", kInstances).empty());
  EXPECT_TRUE(plane.requests("POST", kEndpoints).empty());
}

TEST(Pg, CreateNeverHandsBackADatabaseOfAnotherKind) {
  for (const auto& [existing, message] : std::vector<std::pair<json, std::string>>{
           {instance("Ready", "off-kv"), "error: database 'db' already exists as valkey/dev — destroy it first or "
                                         "choose another name\n"},
           {instance("Ready", "off-pg", "large"), "error: database 'db' already exists as postgres/large — destroy it "
                                                  "first or choose another name\n"}}) {
    FakePlane plane;
    plane.on("GET", "/v1/projects/demo/service-catalog", Reply::json(kCatalog));
    plane.on("GET", "/v1/projects/demo/networks", Reply::json(kNetworks));
    plane.on("GET", kInstances, Reply::json(json::array({existing})));
    RunResult r = pg(plane, {"pg", "create", "db"});
    EXPECT_EQ(r.status, 5);
    EXPECT_EQ(r.err, message);
    plane.expect_no_surprises();
  }
}

TEST(Pg, WaitEndsOnFailedAndOrderWithoutIdFails) {
  FakePlane plane;
  serve_order(plane);
  plane.on("GET", kEndpoints, Reply::json(json::array({endpoint("")})));
  json failed = instance("Failed");
  failed["status"]["status_message"] = "initdb: disk full";
  plane.on("GET", kInstance, Reply::json(failed));
  RunResult r = pg(plane, {"pg", "create", "db"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: provisioning failed: initdb: disk full\n");

  FakePlane noid;
  noid.on("GET", "/v1/projects/demo/service-catalog", Reply::json(kCatalog));
  noid.on("GET", "/v1/projects/demo/networks", Reply::json(kNetworks));
  noid.on("GET", kInstances, Reply::json(json::array()));
  noid.on("POST", kInstances, Reply::json({{"spec", {{"name", "db"}}}}, 201));
  RunResult n = pg(noid, {"pg", "create", "db"});
  EXPECT_EQ(n.status, 1);
  EXPECT_THAT(n.err, HasSubstr("bad response"));
}

TEST(Pg, NetworkChoice) {
  struct Case {
    json networks;
    std::vector<std::string> flag;
    int status;
    std::string chosen_or_error;
  };
  const json plain = {{"metadata", {{"id", "n-9"}}}, {"spec", {{"name", "lan"}}}};
  const json paas = {{"metadata", {{"id", "n-p"}}}, {"spec", {{"name", "paas"}}}};
  const std::vector<Case> cases = {
      {json::array({plain}), {}, 0, "n-9"},
      {json::array({plain, paas}), {}, 0, "n-p"},
      {json::array({plain, plain}), {}, 2, "error: multiple networks — pass --network\n"},
      {json::array(), {}, 2, "error: no network in this project — create one first or pass --network\n"},
      {json::array({plain, paas}), {"--network", "lan"}, 0, "n-9"},
      {json::array({plain, paas}), {"--network", "n-p"}, 0, "n-p"},
      {json::array({plain}), {"--network", "wan"}, 4, "error: network 'wan' not found in demo\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.networks.dump() + json(c.flag).dump());
    FakePlane plane;
    serve_order(plane, c.networks);
    plane.on("GET", kEndpoints, Reply::json(json::array()));
    plane.on("POST", kEndpoints, Reply::json({}, 201));
    std::vector<std::string> args = {"pg", "create", "db", "--detach"};
    args.insert(args.end(), c.flag.begin(), c.flag.end());
    RunResult r = pg(plane, args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(plane.requests("POST", kEndpoints)[0].json()["spec"]["network"], c.chosen_or_error);
    } else {
      // Refused before anything is ordered: no instance is left behind.
      EXPECT_EQ(r.err, c.chosen_or_error);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(plane.requests("POST", kInstances).empty());
      EXPECT_TRUE(plane.requests("POST", kEndpoints).empty());
    }
  }
}

TEST(Pg, FailoverBodies) {
  struct Case {
    std::vector<std::string> args;
    int status;
    json params;  // the PATCH body's params, or null when nothing is sent
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"ENABLED", "--after", "30"}, 0, {{"autoFailover", true}, {"autoFailoverGraceSeconds", 30}},
       "✓ db: the platform promotes the replica after 30 s of an unreachable primary.\n"
       "  It promotes only when the replica also reports its link down; the unreplicated tail is discarded.\n"},
      {{" on "}, 0, {{"autoFailover", true}, {"autoFailoverGraceSeconds", nullptr}},
       "✓ db: the platform promotes the replica after the provider's default of an unreachable primary.\n"
       "  It promotes only when the replica also reports its link down; the unreplicated tail is discarded.\n"},
      {{"No"}, 0, {{"autoFailover", false}, {"autoFailoverGraceSeconds", nullptr}},
       "✓ db: automatic failover off — nothing moves the write address until you promote the replica yourself.\n"},
      {{"off", "--after", "3"}, 2, nullptr, "error: --after only means something with `on`\n"},
      {{"maybe"}, 2, nullptr, "error: expected `on` or `off`, got 'maybe'\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json(c.args).dump());
    FakePlane plane;
    plane.on("GET", kInstances, Reply::json(json::array({instance("Ready")})));
    plane.on("PATCH", kInstance, [](const Recorded& req) {
      return Reply::json({{"spec", {{"params", req.json()["spec"]["params"]}}}});
    });
    std::vector<std::string> args = {"pg", "failover", "db"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = pg(plane, args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(c.status == 0 ? r.out : r.err, c.out);
    auto patches = plane.requests("PATCH", kInstance);
    if (c.params.is_null()) {
      EXPECT_TRUE(plane.requests().empty());
    } else {
      ASSERT_EQ(patches.size(), 1u);
      EXPECT_EQ(patches[0].json(), (json{{"spec", {{"params", c.params}}}}));
    }
  }
}

TEST(Pg, ListShowsEachInstanceWithItsAddress) {
  FakePlane plane;
  json other = {{"metadata", {{"id", "i-2"}}}, {"spec", {{"name", "cache"}}}};
  plane.on("GET", kInstances, Reply::json(json::array({instance("Ready"), other})));
  plane.on("GET", "/v1/projects/demo/service-endpoints", Reply::json(json::array({endpoint("127.0.0.5")})));
  RunResult r = pg(plane, {"db", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "db                   Ready        127.0.0.5\n"
            "cache                ?            -\n");
}

TEST(Pg, UriAndAttach) {
  FakePlane plane;
  serve_credentials(plane, "redis://:pw@127.0.0.6:6379");
  plane.on("GET", kInstances, Reply::json(json::array({instance("Ready")})));
  RunResult uri = pg(plane, {"pg", "uri", "db"}, true);
  ASSERT_EQ(uri.status, 0) << uri.err;
  EXPECT_EQ(uri.out, "redis://:pw@127.0.0.6:6379\n");
  RunResult attach = pg(plane, {"pg", "attach", "db"});
  EXPECT_EQ(attach.out,
            "Reference the database from an app via secretKeyRef:\n"
            "  env:  DATABASE_URL  ←  secret 'svc-db' key 'uri'\n"
            "  app.toml:  [env]\n"
            "  DATABASE_URL = { secret = \"svc-db\", key = \"uri\" }\n");
  // A name no database has is not a database still getting ready.
  for (const char* verb : {"uri", "attach"}) {
    RunResult missing = pg(plane, {"pg", verb, "other"});
    EXPECT_EQ(missing.status, 4) << verb;
    EXPECT_EQ(missing.err, "error: no database 'other'\n") << verb;
    EXPECT_EQ(missing.out, "") << verb;
  }
  plane.expect_no_surprises();

  FakePlane early;
  early.on("GET", "/v1/projects/demo/secrets", Reply::json(json::array()));
  early.on("GET", kInstances, Reply::json(json::array({instance("Provisioning")})));
  RunResult waiting = pg(early, {"pg", "uri", "db"});
  EXPECT_EQ(waiting.status, 4);
  EXPECT_EQ(waiting.err, "error: credential secret for 'db' not ready yet\n");
  early.expect_no_surprises();
}

TEST(Pg, DestroyAsksForYesInBothModes) {
  FakePlane plane;
  for (bool json_mode : {false, true}) {
    std::vector<std::string> args = {"pg", "destroy", "db"};
    if (json_mode) args.insert(args.begin(), "--json");
    RunResult r = pg(plane, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.err, HasSubstr("refusing to destroy 'db' without --yes"));
  }
  EXPECT_TRUE(plane.requests().empty());

  plane.on("GET", kInstances, Reply::json(json::array({instance("Ready")})));
  plane.on("DELETE", kInstance, Reply::empty()).once();
  RunResult r = pg(plane, {"--json", "pg", "destroy", "db", "--yes"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json::parse(r.out)["data"], (json{{"destroyed", true}, {"name", "db"}}));
  RunResult gone = pg(plane, {"pg", "destroy", "nope", "--yes"});
  EXPECT_EQ(gone.status, 4);
  EXPECT_EQ(gone.err, "error: no database 'nope'\n");
  plane.expect_no_surprises();
}
