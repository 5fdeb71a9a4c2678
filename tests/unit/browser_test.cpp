// open_browser: the URL reaches the opener as one word, never through a shell,
// and the opener gets nothing of quelt's descriptors.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser.h"
#include "fake_plane.h"
#include "harness.h"
#include "stub_opener.h"

using quelt::test::OpenerCall;
using quelt::test::ScopedEnv;
using quelt::test::StubOpener;

// The URL holds $( ), ';' and quotes; had a shell parsed it, the witness file would exist.
TEST(OpenBrowser, HandsTheUrlOverAsOneWordWithoutAShell) {
  StubOpener opener;
  ScopedEnv env{{"PATH", opener.path_env()}};
  std::string witness = quelt::test::temp_dir() + "/shell-ran";
  std::string url = "https://example.test/cb?a=1&b=$(touch " + witness + ") ; touch " + witness + " 'q'";

  // A descriptor the opener must not inherit.
  std::string marker = quelt::test::temp_dir() + "/inheritable-marker";
  // The file is opened without O_CLOEXEC, so the opener would inherit it unless open_browser keeps
  // it out.
  int leak = open(marker.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leak, 0);

  quelt::open_browser(url);
  std::optional<OpenerCall> call = opener.wait_for_call();
  // The descriptor is closed only after the call is recorded, so it is open the whole time the
  // opener runs.
  close(leak);

  ASSERT_TRUE(call) << "the opener never ran";
  EXPECT_EQ(call->args, std::vector<std::string>{url});
  EXPECT_FALSE(std::filesystem::exists(witness));
  // All three standard streams point at /dev/null, so the stub's noise cannot reach quelt's
  // output.
  EXPECT_EQ(call->std_streams, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  EXPECT_THAT(call->descriptors, testing::Not(testing::HasSubstr("inheritable-marker")));
}

TEST(OpenBrowser, SkipsAnOpenerThatIsNotExecutable) {
  StubOpener opener;
  std::string first = quelt::test::temp_dir() + "/not-executable";
  // This xdg-open comes first on PATH, but the stub further along still receives the URL.
  quelt::test::write_file(first + "/xdg-open", "#!/bin/sh\nexit 0\n");
  ScopedEnv env{{"PATH", first + ":" + opener.path_env()}};
  quelt::open_browser("http://127.0.0.1:8080/");
  std::optional<OpenerCall> call = opener.wait_for_call();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->args, std::vector<std::string>{"http://127.0.0.1:8080/"});
}

TEST(OpenBrowser, OnlyHttpUrlsAreOpenable) {
  struct Case {
    const char* url;
    bool openable;
  };
  const Case cases[] = {
      {"https://app.example", true},
      {"http://127.0.0.1:9/x?y=1", true},
      {"HTTPS://APP.EXAMPLE", true},
      {"https://", false},
      {"", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://host/", false},
      {"--help", false},
      {" https://leading.space", false},
      {"https://a\nb", false},
      {"https://tab\there", false},
  };
  // The cases show that the scheme is matched without regard to case and that a host must follow
  // "://". A leading space, a newline, a tab and an option-like word are all refused.
  for (const Case& c : cases) EXPECT_EQ(quelt::is_openable_url(c.url), c.openable) << c.url;
}
