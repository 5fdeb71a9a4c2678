// `quelt pg connect` against a scripted control plane, with stand-ins for psql
// and redis-cli on PATH that record how they were started: where they connect,
// the arguments passed on, and the password in their environment only.
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"
#include "test_names.h"

namespace {

void serve_credentials(FakePlane& plane, const std::string& uri) {
  plane.on("GET", "/v1/projects/demo/secrets",
           Reply::json(json::array({{{"metadata", {{"id", "s-7"}}}, {"spec", {{"name", "svc-db"}}}}})))
      .once();
  plane.on("POST", "/v1/projects/demo/secrets/s-7/reveal", Reply::json({{"data", {{"uri", uri}}}})).once();
}

// A directory holding `program`, a script that writes its arguments (one a line),
// then the variables it was given that name a password, into `record`, and exits 7.
std::string stub_client(const std::string& program, const std::string& record) {
  const std::string dir = temp_dir();
  const std::string path = dir + "/" + program;
  write_file(path,
             "#!/bin/sh\n"
             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\n"
             "printf 'PGPASSWORD=%s\\n' \"${PGPASSWORD-unset}\" >> '" + record + "'\n"
             "printf 'REDISCLI_AUTH=%s\\n' \"${REDISCLI_AUTH-unset}\" >> '" + record + "'\n"
             "echo client output\n"
             "exit 7\n");
  ::chmod(path.c_str(), 0755);
  return dir;
}

RunResult connect(const FakePlane& plane, const std::string& path, std::vector<std::string> args) {
  RunOptions o;
  o.env = plane.env();
  o.env["PATH"] = path;
  o.args = {"--project", "demo", "pg", "connect", "db"};
  o.args.insert(o.args.end(), args.begin(), args.end());
  return quelt::test::run(o);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

}  // namespace

TEST(PgConnect, StartsTheEnginesClientWithThePasswordInItsEnvironmentOnly) {
  struct Case {
    std::string uri;
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> expected;  // what the client recorded
  };
  const std::vector<Case> cases = {
      {"postgresql://db:pg-pass%40word@127.0.0.5:5432/db?sslmode=disable",
       "psql",
       {"--", "-c", "select 1", "[a,b]"},
       {"--dbname=postgresql://db@127.0.0.5:5432/db?sslmode=disable", "-c", "select 1", "[a,b]",
        "PGPASSWORD=pg-pass@word", "REDISCLI_AUTH=unset"}},
      {"redis://default:kv-password-1@127.0.0.6:6379",
       "redis-cli",
       {"--", "PING"},
       {"-h", "127.0.0.6", "-p", "6379", "PING", "PGPASSWORD=unset", "REDISCLI_AUTH=kv-password-1"}},
      {"rediss://cache:kv-password-2@[::1]:6380/3",
       "redis-cli",
       {},
       {"-h", "::1", "-p", "6380", "--user", "cache", "-n", "3", "--tls", "PGPASSWORD=unset",
        "REDISCLI_AUTH=kv-password-2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + c.uri);
    FakePlane plane;
    serve_credentials(plane, c.uri);
    const std::string record = temp_dir() + "/record";
    RunResult r = connect(plane, stub_client(c.program, record), c.args);
    EXPECT_EQ(r.status, 7) << "the client's own exit status: " << r.err;
    EXPECT_EQ(r.out, "client output\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines_of(read_file(record)), c.expected);
    plane.expect_no_surprises();
  }
}

TEST(PgConnect, AMissingClientNamesItsDebianPackage) {
  struct Case {
    std::string uri;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"postgresql://db:pg-password-3@127.0.0.5:5432/db",
       "error: psql is not installed — install the Debian package postgresql-client (`apt-get install "
       "postgresql-client`)\n"},
      {"redis://default:kv-password-3@127.0.0.6:6379",
       "error: redis-cli is not installed — install the Debian package redis-tools (`apt-get install "
       "redis-tools`)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    FakePlane plane;
    serve_credentials(plane, c.uri);
    // A PATH where the other engine's client and a shell are found, but not this one.
    const std::string record = temp_dir() + "/record";
    const std::string other = stub_client(c.uri[0] == 'p' ? "redis-cli" : "psql", record);
    RunResult r = connect(plane, other + ":" + temp_dir(), {"--", "-c", "select 1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST(PgConnect, AConnectionStringWithoutAKnownClientIsNeverShown) {
  FakePlane plane;
  serve_credentials(plane, "mysql://db:my-password-4@127.0.0.5:3306/db");
  RunResult r = connect(plane, temp_dir(), {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: no client known for mysql databases — `quelt pg uri db` shows the connection string\n");
  // The harness checks that neither stream shows the revealed string.
}
