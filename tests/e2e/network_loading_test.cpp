// Commands that never touch the network must not pay for loading libcurl, nor
// libcrypto, which only a static-site deploy needs for its digests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "harness.h"

using ::testing::HasSubstr;
using ::testing::Not;

TEST(NetworkLoading, OfflineCommandsNeverMapLibcurl) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--version"}, {"--json", "sizes"}}) {
    SCOPED_TRACE(args.back());
    quelt::test::RunOptions opts;
    opts.args = args;
    // The dynamic loader reports every library it maps on standard error.
    opts.env["LD_DEBUG"] = "libs";
    auto r = quelt::test::run(opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("libc.so.6"));  // the report is there at all
    EXPECT_THAT(r.err, Not(HasSubstr("libcurl")));
    EXPECT_THAT(r.err, Not(HasSubstr("quelt-net")));
    EXPECT_THAT(r.err, Not(HasSubstr("libcrypto")));
  }
}
