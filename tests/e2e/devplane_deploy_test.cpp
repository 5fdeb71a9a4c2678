// `quelt deploy` against quelt-devplane: a static site packed, pushed to the real
// registry, deployed, followed until Running and served from its URL.
#include <filesystem>

#include <gtest/gtest.h>

#include "devplane_fixture.h"
#include "harness.h"
#include "test_names.h"

namespace quelt::test {
namespace {

using nlohmann::json;

// Builds a small static site on disk, deploys it with `quelt deploy` against a freshly started
// devplane, and checks that every file is served byte for byte from the reported URL. The
// registry's request log is read twice over: once to count blob upload starts, and once to collect
// the protocol of each upload. Together these show that a second deploy of the same site reuses
// both blobs. The devplane is then stopped and restarted on the same state directory and registry
// port, and `status` must still report the same version and URL. A second test expects exit status
// 6 when the deployed image fails.
struct SiteFile {
  std::string path;
  std::string content;
};

std::vector<SiteFile> sample_site() {
  std::string binary;
  // 131 is odd, so (i*131+7)&0xFF walks through all 256 byte values in every 256 consecutive
  // indexes (i=0 gives 7, i=1 gives 138, i=2 gives 13). That puts NUL and high bytes into the
  // file.
  for (int i = 0; i < 100000; ++i) binary += static_cast<char>((i * 131 + 7) & 0xFF);
  // The paths cover a nested directory, a dot-directory, and the pair a-b and a/b, which differ
  // only by a dash versus a slash.
  return {{"index.html", "<!doctype html><h1>hello</h1>\n"},
          {"404.html", "<h1>gone</h1>\n"},
          {"assets/app.js", "console.log('app');\n"},
          {"assets/img/blob.bin", binary},
          {".well-known/security.txt", "Contact: mailto:x@example.com\n"},
          {"a-b", "dash\n"},
          {"a/b", "slash\n"}};
}

std::string write_project(const std::vector<SiteFile>& files) {
  const std::string dir = temp_dir();
  for (const auto& f : files) write_file(dir + "/dist/" + f.path, f.content);
  // not_found names the page served for unknown paths, which the test reads back at /missing;
  // immutable lists the assets/ prefix.
  write_file(dir + "/app.toml",
             "app = \"hello\"\nproject = \"demo\"\nkind = \"static\"\n\n[static]\ndir = \"dist\"\n"
             "not_found = \"404.html\"\nimmutable = [\"assets/\"]\n");
  return dir;
}

std::size_t blob_uploads(const Devplane& d) {
  const std::string log = read_file(d.state_dir + "/registry/registry.log");
  std::size_t n = 0;
  // Counts each logged POST that starts a blob upload in the demo/hello repository; each search
  // resumes one character past the previous hit.
  for (std::size_t at = log.find("\"POST /v2/demo/hello/blobs/uploads/"); at != std::string::npos;
       at = log.find("\"POST /v2/demo/hello/blobs/uploads/", at + 1))
    ++n;
  return n;
}

// The protocol of every blob upload the registry logged ("HTTP/1.1", …), in order.
std::vector<std::string> upload_protocols(const Devplane& d) {
  const std::string log = read_file(d.state_dir + "/registry/registry.log");
  std::vector<std::string> found;
  const std::string put = "\"PUT /v2/demo/hello/blobs/uploads/";
  // For a logged request like "PUT /v2/demo/hello/blobs/uploads/x?digest=d HTTP/1.1", the closing
  // quote after the match and the last space before that quote bracket the protocol, giving
  // HTTP/1.1. A missing quote, or a space found before the match, stops the scan and keeps the
  // entries found so far.
  for (std::size_t at = log.find(put); at != std::string::npos; at = log.find(put, at + 1)) {
    std::size_t quote = log.find('"', at + 1);
    std::size_t space = log.rfind(' ', quote);
    if (quote == std::string::npos || space == std::string::npos || space < at) break;
    found.push_back(log.substr(space + 1, quote - space - 1));
  }
  return found;
}

class QueltDeploy : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs `deploy` in an empty directory only to read its stderr. A build that answers "not
    // available yet" skips the test; any other result, failure included, lets it go on.
    auto tried = run_quelt({"deploy"}, temp_dir());
    if (tried.err.find("not available yet") != std::string::npos)
      GTEST_SKIP() << "`quelt deploy` is not in this build yet";
  }
};

TEST_F(QueltDeploy, ServesTheSiteByteForByteAndSkipsKnownBlobs) {
  auto d = Devplane::start();
  const auto files = sample_site();
  const std::string dir = write_project(files);

  // --json makes the command's output carry JSON envelopes; the assertions below read the last
  // one.
  auto first = quelt_at(*d, dir, {"--json", "deploy", "--timeout", "60s"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  json done = last_envelope(first.out);
  ASSERT_TRUE(done.value("ok", false)) << first.out;
  EXPECT_EQ(done.value("/data/phase"_json_pointer, std::string()), "Running");
  EXPECT_EQ(done.value("/data/version"_json_pointer, 0), 1);
  const std::string url = done.value("/data/url"_json_pointer, std::string());
  // rfind with position 0 can only match at the start, so this asserts that the URL begins with
  // the loopback prefix.
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;

  for (const auto& f : files) {
    auto r = raw_get(port_of(url), "/" + f.path);
    EXPECT_EQ(r.status, 200) << f.path;
    // Comparing with == inside EXPECT_TRUE reports only the path on a mismatch, instead of
    // printing both bodies, one of which is 100000 bytes.
    EXPECT_TRUE(r.body == f.content) << f.path << " differs from the source file";
  }
  // An unknown path gets the body of 404.html, the not_found page from app.toml; its status code
  // is not checked.
  EXPECT_EQ(raw_get(port_of(url), "/missing").body, "<h1>gone</h1>\n");

  // The same site again: both blobs are known, only the manifest is put.
  const std::size_t uploads = blob_uploads(*d);
  // One deploy uploads exactly two blobs: the packed layer and the config.
  EXPECT_EQ(uploads, 2u) << "layer and config on the first deploy";
  // The registry also offers HTTP/2, which uploads far more slowly from here.
  EXPECT_EQ(upload_protocols(*d), (std::vector<std::string>{"HTTP/1.1", "HTTP/1.1"}));
  auto second = quelt_at(*d, dir, {"--json", "deploy", "--timeout", "60s"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(last_envelope(second.out).value("/data/version"_json_pointer, 0), 2);
  EXPECT_EQ(blob_uploads(*d), uploads);

  // A restart keeps the app, its version and its URL.
  const std::string state = d->state_dir;
  const int registry_port = d->registry_port;
  ASSERT_EQ(d->stop(), 0);
  // The new devplane reuses the saved state directory and the same registry port.
  auto again = Devplane::start(state, registry_port);
  auto status = quelt_at(*again, dir, {"--json", "status"});
  ASSERT_EQ(status.status, 0) << status.err;
  json doc = last_envelope(status.out);
  EXPECT_EQ(doc.value("/data/status/phase"_json_pointer, std::string()), "Running");
  EXPECT_EQ(doc.value("/data/status/currentVersion"_json_pointer, 0), 2);
  EXPECT_EQ(doc.value("/data/status/url"_json_pointer, std::string()), url);
  // files[3] is the 100000-byte blob.bin, so the restarted server must still serve the binary file
  // intact.
  EXPECT_EQ(raw_get(port_of(url), "/assets/img/blob.bin").body, files[3].content);
  auto human = quelt_at(*again, dir, {"status"});
  EXPECT_NE(human.out.find("phase:    Running\n"), std::string::npos) << human.out;
  EXPECT_EQ(human.out.find("message:"), std::string::npos) << "a running app has nothing to explain";
}

TEST_F(QueltDeploy, FailingImageExitsDeployFailed) {
  auto d = Devplane::start();
  const std::string dir = temp_dir();
  write_file(dir + "/app.toml", "app = \"broken\"\nproject = \"demo\"\n\n[deploy]\nimage = \"example/web:fail\"\n");
  auto r = quelt_at(*d, dir, {"deploy", "--timeout", "60s"});
  // Exit status 6 is the deploy-failed result named by the test, and stderr must name the failing
  // image.
  EXPECT_EQ(r.status, 6) << r.out << r.err;
  EXPECT_NE(r.err.find("example/web:fail"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quelt::test
