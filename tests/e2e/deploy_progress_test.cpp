// A static deploy's progress line on a terminal, and a layer that is packed to a
// temporary file and streamed to the registry from there.
#include <filesystem>
#include <random>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_plane.h"
#include "harness.h"
#include "json_util.h"
#include "registry_push.h"
#include "site_pack.h"
#include "test_names.h"

namespace {

// A site whose layer is about a megabyte: mostly bytes that do not compress.
std::string write_site() {
  // The fixed seed gives the same 1 MiB of random bytes on every run. Random bytes barely
  // compress, so the layer stays above the 65536-byte memory limit that deploy sets.
  std::string dir = quelt::test::temp_dir() + "/public";
  std::mt19937_64 rng(17);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  quelt::test::write_file(dir + "/assets/noise.bin", noise);
  quelt::test::write_file(dir + "/index.html", "<h1>big</h1>\n");
  return dir;
}

// The fake plane is also the registry. Every blob is new to it; `upload` answers the
// layer's upload.
struct SiteRegistry {
  // Members initialize in declaration order: site is written and packed before the constructor
  // body uses packed.digest.
  std::string site = write_site();
  quelt::PackedSite packed = quelt::pack_dir(site).value();
  FakePlane plane;

  explicit SiteRegistry(Reply upload = Reply::empty(201)) {
    std::string host = plane.url().substr(std::string("https://").size());
    std::string repo = "/v2/demo/site/";
    plane.on("GET", "/v1/projects/demo/registry", Reply::json({{"spec", {{"domain", host}}}}));
    plane.on("GET", "/v1/projects/demo/apps", Reply::json(json::array()));
    plane.on("GET", "/v1/registry/token", Reply::json({{"token", "registry-token"}}));
    // The layer and the "{}" config blob are both reported missing, so quelt uploads both of them.
    plane.on("HEAD", repo + "blobs/" + packed.digest, Reply::empty(404));
    plane.on("HEAD", repo + "blobs/" + quelt::sha256_digest("{}"), Reply::empty(404));
    plane.on("POST", repo + "blobs/uploads/", Reply::empty(202).with_header("Location", repo + "blobs/uploads/u1"));
    // The "{}" config upload always gets 201; any other body is the layer and gets the reply the
    // test chose.
    plane.on("PUT", repo + "blobs/uploads/u1", [upload](const quelt::test::Recorded& r) {
      return r.body == "{}" ? Reply::empty(201) : upload;
    });
    std::string manifest = quelt::sha256_digest(quelt::site_manifest(packed));
    // The manifest is accepted under v1, latest and its own digest.
    for (const std::string& ref : {std::string("v1"), std::string("latest"), manifest})
      plane.on("PUT", repo + "manifests/" + ref, Reply::empty(201));
    plane.on("POST", "/v1/projects/demo/apps",
             Reply::json({{"metadata", {{"id", "app-1"}}}, {"status", {{"currentVersion", 1}}}}, 201));
  }

  RunResult deploy(bool json, bool terminal, const std::string& tmpdir) const {
    std::string dir = quelt::test::temp_dir();
    quelt::test::write_file(dir + "/app.toml", "app = \"site\"\nproject = \"demo\"\nkind = \"static\"\n"
                                               "[static]\ndir = \"" + site + "\"\n");
    RunOptions o;
    o.cwd = dir;
    o.env = plane.env();
    o.env["TMPDIR"] = tmpdir;
    // The limit is below the layer's size, so the layer goes to a temporary file under TMPDIR; the
    // tests then require TMPDIR to be left empty.
    o.env["QUELT_PACK_MEMORY_LIMIT"] = "65536";
    o.args = {"deploy", "--detach"};
    if (json) o.args.insert(o.args.begin(), "--json");
    // Whether quelt's stderr is a terminal decides whether the progress line is drawn.
    o.stderr_terminal = terminal;
    return quelt::test::run(o);
  }

  // The layer as the registry received it, for each upload.
  std::vector<std::string> uploaded_layers() const {
    std::vector<std::string> out;
    // Drops the "{}" config uploads, leaving one layer body per deploy.
    for (const auto& r : plane.requests("PUT", "/v2/demo/site/blobs/uploads/u1"))
      if (r.body != "{}") out.push_back(r.body);
    return out;
  }
};

}  // namespace

TEST(DeployProgress, OneRedrawnLineOnATerminalInHumanModeOnly) {
  SiteRegistry s;
  ASSERT_GT(s.packed.size, 65536u);
  struct Case {
    bool json, terminal, progress;
  };
  // Only human mode on a terminal draws progress; JSON mode or a pipe leaves stderr empty.
  for (Case c : {Case{false, true, true}, Case{true, true, false}, Case{false, false, false}}) {
    SCOPED_TRACE(std::string(c.json ? "json" : "human") + (c.terminal ? " on a terminal" : " into a pipe"));
    std::string tmp = quelt::test::temp_dir();
    RunResult r = s.deploy(c.json, c.terminal, tmp);
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
    if (!c.progress) {
      EXPECT_EQ(r.err, "");
    } else {
      // Packing, then the upload, each redrawn from the line's start, then erased.
      EXPECT_EQ(r.err.rfind("\r→ packing " + s.site + " … ", 0), 0u) << r.err;
      EXPECT_THAT(r.err, HasSubstr(" files, "));
      EXPECT_THAT(r.err, HasSubstr(" read\x1b[K\r"));
      EXPECT_THAT(r.err, HasSubstr("\r→ uploading site layer … "));
      // Total size, percentage and rate, followed by \x1b[K, which clears the rest of the line
      // after each redraw.
      EXPECT_THAT(r.err, ::testing::ContainsRegex(" of 1\\.0 MiB \\([0-9]+%\\), [0-9.]+ [KMG]?i?B/s\x1b\\[K"));
      EXPECT_TRUE(r.err.ends_with("\r\x1b[K")) << r.err;
      EXPECT_EQ(r.err.find('\n'), std::string::npos) << "nothing but the line itself";
    }
    EXPECT_THAT(r.out, HasSubstr(c.json ? "\"phase\":\"pushed\"" : "→ pushed "));
  }
  // Streamed from the temporary file, the layer arrives whole every time.
  auto layers = s.uploaded_layers();
  // Three deploys in the loop give three layers, each hashing to the packed digest.
  ASSERT_EQ(layers.size(), 3u);
  for (const auto& layer : layers) EXPECT_EQ(quelt::sha256_digest(layer), s.packed.digest);
  s.plane.expect_no_surprises();
}

TEST(DeployProgress, FailedUploadErasesTheLineAndLeavesNoFile) {
  // The layer upload is answered 500. The line is erased before the error, the temporary file is
  // still removed, and the layer is uploaded only once.
  SiteRegistry s(Reply::text(500, "disk full"));
  std::string tmp = quelt::test::temp_dir();
  RunResult r = s.deploy(false, true, tmp);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(r.err.ends_with("\r\x1b[Kerror: blob upload for site layer: HTTP 500 Internal Server Error\n"))
      << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  EXPECT_EQ(s.uploaded_layers().size(), 1u);
}

TEST(DeployProgress, MemoryLimitMustBeANumber) {
  FakePlane plane;
  std::string dir = quelt::test::temp_dir();
  quelt::test::write_file(dir + "/app.toml", "app = \"site\"\nproject = \"demo\"\nkind = \"static\"\n");
  RunOptions o;
  o.cwd = dir;
  o.env = plane.env();
  // "64M" carries a unit suffix and is rejected with exit status 2 before any request is sent.
  o.env["QUELT_PACK_MEMORY_LIMIT"] = "64M";
  o.args = {"deploy"};
  RunResult r = quelt::test::run(o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "error: QUELT_PACK_MEMORY_LIMIT must be a whole number of bytes\n");
  EXPECT_TRUE(plane.requests().empty());
}
