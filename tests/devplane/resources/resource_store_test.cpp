// The resource store driven directly: secrets keep every version and are read as
// they stood at a moment (a deletion is a moment too), a sealed value moved to
// another version's row does not open, hostnames are one record whatever their
// case, and an instance goes with its endpoint.
#include "resources/resource_store.h"

#include <sqlite3.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "db/store.h"
#include "harness.h"

namespace devplane {
namespace {

// Each test gets its own temporary directory holding a fresh key file and database, with the store
// opened on that key; failures use EXPECT because a constructor cannot return early, so later
// calls then fail on their own.
struct Opened {
  std::string dir = quelt::test::temp_dir();
  ResourceStore store;
  Opened() {
    auto box = SecretBox::open(dir + "/secrets.key");
    EXPECT_TRUE(box) << box.error();
    auto opened = store.open(dir + "/resources.db", *box);
    EXPECT_TRUE(opened) << opened.error();
  }
};

// A moment strictly between what was written before and what is written after.
std::int64_t moment() {
  // The sleeps on both sides keep the returned time strictly after the writes made before the call
  // and strictly before those made after it, so each case below falls between two versions.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  const std::int64_t at = now_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  return at;
}

TEST(ResourceStore, ASecretIsReadAsItStoodAtAMoment) {
  Opened r;
  const std::int64_t before = moment();
  auto made = r.store.create_secret("demo", "db", {{"PASSWORD", "one"}});
  ASSERT_TRUE(made) << made.error();
  const std::int64_t first = moment();
  ASSERT_TRUE(r.store.replace_secret("demo", made->id, {{"PASSWORD", "two"}, {"USER", "app"}}));
  const std::int64_t second = moment();
  ASSERT_TRUE(r.store.delete_secret("demo", made->id));
  const std::int64_t deleted = moment();

  struct Case {
    const char* when;
    std::int64_t at;
    std::optional<SecretData> data;
  };
  // The moments trace the secret's whole history: nothing exists before creation, version 1 holds
  // only PASSWORD, version 2 adds USER, and after deletion the lookup yields nothing even though
  // the earlier versions stay stored.
  const std::vector<Case> cases = {
      {"before it was made", before, std::nullopt},
      {"after it was made", first, SecretData{{"PASSWORD", "one"}}},
      {"after it was replaced", second, SecretData{{"PASSWORD", "two"}, {"USER", "app"}}},
      {"after it was deleted", deleted, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(r.store.secret_data_as_of("demo", "db", c.at), c.data) << c.when;
  // Deletion also frees the name, so a second secret called "db" can be created in the same
  // project.
  EXPECT_FALSE(r.store.secret("demo", made->id));
  auto again = r.store.create_secret("demo", "db", {{"K", "v"}});
  EXPECT_TRUE(again) << "the name is free again";
}

TEST(ResourceStore, ASealedValueOpensOnlyOnItsOwnRow) {
  Opened r;
  auto made = r.store.create_secret("demo", "api", {{"TOKEN", "first"}});
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(r.store.replace_secret("demo", made->id, {{"TOKEN", "second"}}));
  ASSERT_EQ(r.store.secret_data(made->id), (SecretData{{"TOKEN", "second"}}));

  // Version 1's sealed value copied over version 2's, behind the store's back.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((r.dir + "/resources.db").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "UPDATE secret_versions SET sealed = (SELECT sealed FROM secret_versions WHERE version = 1) "
                         "WHERE version = 2",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  // The read fails instead of returning "first": a sealed value opens only on the row it was
  // written for.
  EXPECT_EQ(r.store.secret_data(made->id), std::nullopt);
}

TEST(ResourceStore, AHostnameIsOneRecordWhateverItsCase) {
  Opened r;
  auto added = r.store.add_domain("demo", "app-1", "Shop.Example.com", false);
  ASSERT_TRUE(added) << added.error();
  // The lookup ignores case but hands back the hostname exactly as it was first stored.
  auto found = r.store.domain_by_host("shop.EXAMPLE.com");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->hostname, "Shop.Example.com");
  EXPECT_EQ(found->app_id, "app-1");
  EXPECT_FALSE(r.store.add_domain("demo", "app-2", "SHOP.example.COM", false)) << "taken, in another case";

  // The record added with the last argument true is the one listed first for its app.
  ASSERT_TRUE(r.store.add_domain("demo", "app-1", "web.localhost", true));
  EXPECT_EQ(r.store.domains("app-1").front().hostname, "web.localhost") << "the default record first";
  EXPECT_EQ(r.store.domain_app_ids(), std::vector<std::string>{"app-1"});
  // Removing an app's domains releases their hostnames, which is what lets app-2 take the name
  // below.
  r.store.remove_domains_of("app-1");
  EXPECT_TRUE(r.store.domains("app-1").empty());
  EXPECT_TRUE(r.store.add_domain("demo", "app-2", "shop.example.com", false)) << "free once its app let go";
}

TEST(ResourceStore, AnInstanceGoesWithItsEndpoint) {
  Opened r;
  InstanceRow order;
  order.project = "demo";
  order.name = "db";
  order.offering = "postgres";
  order.plan = "dev";
  order.phase = "Pending";
  auto instance = r.store.add_instance(order);
  ASSERT_TRUE(instance) << instance.error();
  // The second order fails because its project and name are the same as the first's.
  EXPECT_FALSE(r.store.add_instance(order)) << "one instance of a name per project";
  EndpointRow endpoint;
  endpoint.project = "demo";
  endpoint.instance_id = instance->id;
  endpoint.network = "net-paas";
  endpoint.security_groups = {"web"};
  ASSERT_TRUE(r.store.add_endpoint(endpoint));
  EXPECT_EQ(r.store.endpoint_of(instance->id)->security_groups, std::vector<std::string>{"web"});

  // Removing the instance also takes away its endpoint, both by instance id and in the project's
  // list.
  r.store.remove_instance(instance->id);
  EXPECT_FALSE(r.store.instance("demo", instance->id));
  EXPECT_FALSE(r.store.endpoint_of(instance->id));
  EXPECT_TRUE(r.store.endpoints("demo").empty());
}

}  // namespace
}  // namespace devplane
