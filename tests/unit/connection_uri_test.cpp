#include "connection_uri.h"

#include <gtest/gtest.h>

TEST(ConnectionUri, SplitsTheCredentialFromWhereToConnect) {
  struct Case {
    std::string uri, scheme, user, password, host, port, path, without_password;
  };
  const std::vector<Case> cases = {
      {"postgresql://db:s3cret@127.0.0.7:5432/db", "postgresql", "db", "s3cret", "127.0.0.7", "5432", "db",
       "postgresql://db@127.0.0.7:5432/db"},
      {"postgres://u%40x:p%3Aw%2Fd%40@host/my%20db?sslmode=require", "postgres", "u@x", "p:w/d@", "host", "",
       "my db", "postgres://u%40x@host/my%20db?sslmode=require"},
      {"redis://default:pw@127.0.0.9:6379", "redis", "default", "pw", "127.0.0.9", "6379", "",
       "redis://default@127.0.0.9:6379"},
      {"REDISS://:pw@[::1]:6380/2", "rediss", "", "pw", "::1", "6380", "2", "REDISS://[::1]:6380/2"},
      {"redis://h", "redis", "", "", "h", "", "", "redis://h"},
      {"postgresql://a:b:c@h:1/d", "postgresql", "a", "b:c", "h", "1", "d", "postgresql://a@h:1/d"},
      {"postgresql://u:100%@h/d", "postgresql", "u", "100%", "h", "", "d", "postgresql://u@h/d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto parsed = quelt::parse_connection_uri(c.uri);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->scheme, c.scheme);
    EXPECT_EQ(parsed->user, c.user);
    EXPECT_EQ(parsed->password, c.password);
    EXPECT_EQ(parsed->host, c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->path, c.path);
    EXPECT_EQ(parsed->without_password, c.without_password);
  }
}

TEST(ConnectionUri, RefusesWhatIsNoConnectionString) {
  for (const char* bad : {"", "host:5432", "://h", "postgresql://u:p@/db", "redis://[::1:6379", "p g://h",
                          "redis://[::1]x"}) {
    EXPECT_FALSE(quelt::parse_connection_uri(bad)) << bad;
  }
}
