// Ports for servers that another process binds: below the ephemeral range, so that
// no outgoing connection takes one between the choice and the bind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "loopback_port.h"

TEST(LoopbackPort, IsBelowTheEphemeralRangeAndCanBeListenedOn) {
  int low = 0, high = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  if (low < 11000) GTEST_SKIP() << "the ephemeral range starts at " << low;

  std::set<int> seen;
  for (int i = 0; i < 20; ++i) {
    const int port = quelt::unused_loopback_port();
    ASSERT_GE(port, 10000);
    ASSERT_LT(port, low);
    seen.insert(port);

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << port;
    EXPECT_EQ(::listen(fd, 1), 0);
    ::close(fd);
  }
  EXPECT_GT(seen.size(), 1u) << "chosen at random, not one fixed port";
}
