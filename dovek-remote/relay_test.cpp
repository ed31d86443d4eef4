#include "dovek-remote/relay.h"

#include <gtest/gtest.h>

namespace dovek_remote::relay {
namespace {

TEST(RelayTest, TakesHttpsAnywhereAndPlainHttpOnlyToThisMachine) {
  struct Case {
    std::string_view address;
    bool valid;
  };
  const Case cases[] = {
      {"https://relay.example", true},
      {"https://relay.example:8443/base", true},
      {"http://127.0.0.1:9000", true},
      {"http://[::1]:9000", true},
      {"http://localhost:9000", true},
      {"http://relay.example", false},
      {"http://10.0.0.1", false},
      {"ftp://relay.example", false},
      {"unix:///tmp/relay.sock", false},
      {"relay.example", false},
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    auto relay = Relay::create(c.address);
    EXPECT_EQ(relay.has_value(), c.valid) << c.address;
    if (!relay && !c.valid) {
      EXPECT_EQ(relay.error().to_string(), std::string(c.address) + " is not a valid relay address");
      EXPECT_EQ(relay.error().kind(), Error::Kind::Failed);
    }
  }
}

}  // namespace
}  // namespace dovek_remote::relay
