// The state of the project resources in their own SQLite database beside the
// app store: secrets (every version kept, values sealed by SecretBox), the reveal
// log, domain records, managed service instances and their endpoints. One
// connection behind one mutex; every statement is prepared with bound parameters.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/database.h"
#include "expected.h"
#include "json_util.h"
#include "resources/secret_box.h"

namespace devplane {

using quelt::json;
using SecretData = std::map<std::string, std::string>;

struct SecretRow {
  std::string id;
  std::string project;
  std::string name;
  std::int64_t version = 0;
  std::vector<std::string> keys;
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
};

struct DomainRow {
  std::string id;
  std::string project;
  std::string app_id;
  std::string hostname;
  bool is_default = false;
  std::int64_t created_ms = 0;
};

struct InstanceRow {
  std::string id;
  std::string project;
  std::string name;
  std::string offering;
  std::string plan;
  json params = json::object();
  std::string phase;    // Pending, Provisioning, Ready, Failed, Deleting
  std::string message;
  std::string vip;      // the instance's own loopback address
  int port = 0;
  std::string replica_vip;  // the standby's address (replica topology)
  std::string role_of_primary = "primary";  // which node serves writes: "primary" or "replica"
  std::int64_t created_ms = 0;
  std::int64_t updated_ms = 0;
};

struct EndpointRow {
  std::string id;
  std::string project;
  std::string instance_id;
  std::string network;
  std::vector<std::string> security_groups;
  std::int64_t created_ms = 0;
};

class ResourceStore {
 public:
  ResourceStore() = default;
  ~ResourceStore();
  ResourceStore(const ResourceStore&) = delete;
  ResourceStore& operator=(const ResourceStore&) = delete;

  quelt::Expected<bool, std::string> open(const std::string& path, SecretBox box);

  // ---- secrets ----
  std::vector<SecretRow> secrets(const std::string& project);
  std::optional<SecretRow> secret(const std::string& project, const std::string& id);
  std::optional<SecretRow> secret_by_name(const std::string& project, const std::string& name);
  // A new secret at version 1; an error text when the name is taken.
  quelt::Expected<SecretRow, std::string> create_secret(const std::string& project, const std::string& name,
                                                        const SecretData& data);
  // Replaces the data: the next version. Nothing when the secret is unknown.
  std::optional<SecretRow> replace_secret(const std::string& project, const std::string& id, const SecretData& data);
  bool delete_secret(const std::string& project, const std::string& id);
  // The newest version's data; nothing when unknown or when it does not open.
  std::optional<SecretData> secret_data(const std::string& id);
  // The data of the newest version written at or before `at_ms`.
  std::optional<SecretData> secret_data_as_of(const std::string& project, const std::string& name, std::int64_t at_ms);
  void record_secret_event(const SecretRow& secret, const std::string& kind, const std::string& by);
  std::vector<json> secret_events(const std::string& project);

  // ---- domains ----
  std::vector<DomainRow> domains(const std::string& app_id);
  std::optional<DomainRow> domain_by_host(const std::string& hostname);  // case-insensitive
  quelt::Expected<DomainRow, std::string> add_domain(const std::string& project, const std::string& app_id,
                                                     const std::string& hostname, bool is_default);
  bool remove_domain(const std::string& app_id, const std::string& id);
  void remove_domains_of(const std::string& app_id);
  std::vector<std::string> domain_app_ids();  // the apps that hold records

  // ---- service instances and endpoints ----
  std::vector<InstanceRow> instances(const std::string& project);
  std::vector<InstanceRow> all_instances();
  std::optional<InstanceRow> instance(const std::string& project, const std::string& id);
  quelt::Expected<InstanceRow, std::string> add_instance(InstanceRow row);
  void save_instance(const InstanceRow& row);  // phase, message, params, addresses
  void remove_instance(const std::string& id);
  std::vector<EndpointRow> endpoints(const std::string& project);
  std::optional<EndpointRow> endpoint_of(const std::string& instance_id);
  quelt::Expected<EndpointRow, std::string> add_endpoint(EndpointRow row);

 private:
  std::optional<SecretRow> load_secret_locked(const char* where, const std::string& a, const std::string& b);
  std::optional<InstanceRow> load_instance_locked(const char* where, const std::string& a, const std::string& b);
  bool write_version_locked(const std::string& id, std::int64_t version, const SecretData& data, std::int64_t at);

  db::Database db_;
  std::optional<SecretBox> box_;
  std::mutex mu_;
};

}  // namespace devplane
