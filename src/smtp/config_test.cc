// Tests of the SMTP settings' derived values and their caches.

#include "smtp/config.h"

#include <string>

#include <gtest/gtest.h>

#include "smtp/client.h"

namespace larkpost::smtp {
namespace {

TEST(GetHostport, JoinsHostAndPortAsConfigured) {
  struct Case {
    const char* host;
    uint16_t port;
    const char* want;
  };
  const Case cases[] = {
      {"localhost", 25, "localhost:25"},
      {"mail.example.com", 65535, "mail.example.com:65535"},
      {"::1", 587, "::1:587"},  // no brackets are added
      {"", 25, ""},
      {"localhost", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Config config;
    config.Host = c.host;
    config.Port = c.port;
    EXPECT_EQ(config.getHostport(), c.want);
    EXPECT_EQ(config.hostport, c.want);
  }
}

TEST(GetHostport, CachesOnlyAFullAddress) {
  Config config;
  config.Host = "localhost";
  EXPECT_EQ(config.getHostport(), "");
  config.Port = 25;
  EXPECT_EQ(config.getHostport(), "localhost:25");
  // Once cached, the address no longer follows the fields.
  config.Host = "other";
  config.Port = 587;
  EXPECT_EQ(config.getHostport(), "localhost:25");
}

TEST(SetConfig, DropsBothCachesOfTheConfigGiven) {
  Config first;
  Config second;
  second.Host = "localhost";
  second.Port = 25;
  EXPECT_EQ(second.getHostport(), "localhost:25");
  ASSERT_TRUE(second.getTLSClientConfig().ok());
  ASSERT_NE(second.tlsClientConfig, nullptr);

  std::unique_ptr<Client> client = NewClient(&first, nullptr);
  client->SetConfig(&second);
  EXPECT_EQ(second.hostport, "");
  EXPECT_EQ(second.tlsClientConfig, nullptr);
  // Both are derived anew from the current fields.
  second.Port = 587;
  EXPECT_EQ(second.getHostport(), "localhost:587");
  auto rebuilt = second.getTLSClientConfig();
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_NE(*rebuilt, nullptr);
}

}  // namespace
}  // namespace larkpost::smtp
