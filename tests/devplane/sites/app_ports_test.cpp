// The ports devplane hands out to apps (a static site's server, a container
// app's front port) are the app's alone: a port that another server listens on,
// even one that offers to share it, is never bound beside it; the app moves to
// another port instead, and every connection to the busy one still reaches its
// owner.
#include <arpa/inet.h>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.h"
#include "loopback_port.h"
#include "port_sharer.h"
#include "runtime/front_proxy.h"
#include "sites/site_server.h"

namespace devplane {
namespace {

bool connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct AppServer {
  const char* what;
  // Starts the server with a port hint; the port it got.
  std::function<quelt::Expected<int, std::string>(int hint)> start;
};

TEST(AppPorts, ABusyHintIsNeverShared) {
  SiteServers sites;
  SiteContent page;
  page.root = quelt::test::temp_dir();
  runtime::FrontProxy proxies[2];
  int started = 0;
  const AppServer servers[] = {
      {"static site", [&](int hint) { return sites.serve("app-" + std::to_string(++started), hint, page); }},
      {"front port", [&](int hint) { return proxies[started++ % 2].start(hint); }},
  };
  for (const AppServer& server : servers) {
    SCOPED_TRACE(server.what);
    started = 0;
    quelt::test::PortSharer owner;
    auto moved = server.start(owner.port());
    ASSERT_TRUE(moved) << moved.error();
    EXPECT_NE(*moved, owner.port());
    // Every connection to the busy port reaches its owner, none the app.
    owner.take_connections();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(connect_to(owner.port()));
    EXPECT_EQ(owner.take_connections(), 8);

    // A free hint is taken as it is.
    const int free_port = quelt::unused_loopback_port();
    auto kept = server.start(free_port);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(*kept, free_port);
  }
}

}  // namespace
}  // namespace devplane
