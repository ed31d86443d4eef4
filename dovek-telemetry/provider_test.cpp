#include "dovek-telemetry/provider.h"

#include <gtest/gtest.h>

#include "config/feature_tables.h"

namespace dovek_telemetry::provider {
namespace {

TEST(TelemetryEndpoint, Validation) {
  struct Case {
    const char* endpoint;
    bool insecure;
    const char* base;  // nullptr: rejected
  };
  const Case cases[] = {
      {"https://collector.example.com", false, "https://collector.example.com"},
      {"http://localhost:4318/", false, "http://localhost:4318"},
      {"http://LOCALHOST:4318", false, "http://localhost:4318"},
      {"http://127.3.4.5:4318", false, "http://127.3.4.5:4318"},
      {"http://[::1]:4318", false, "http://[::1]:4318"},
      {"https://c.example.com/otlp//", false, "https://c.example.com/otlp"},
      {"http://collector.example.com", false, nullptr},
      {"http://collector.example.com", true, "http://collector.example.com"},
      {"http://128.0.0.1", false, nullptr},
      {"http://127.example.com", false, nullptr},
      {"ftp://localhost", true, nullptr},
      {"grpc://localhost:4317", true, nullptr},
      {"", false, nullptr},
      {"collector.example.com", false, nullptr},
      {"https://user@c.example.com", false, nullptr},
      {"https://:pw@c.example.com", false, nullptr},
      {"https://c.example.com?", false, nullptr},
      {"https://c.example.com/?a=1", false, nullptr},
      {"https://c.example.com/#x", false, nullptr},
      {"http://localhost/#", false, nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_endpoint(c.endpoint, c.insecure);
    if (c.base) {
      ASSERT_TRUE(r.has_value()) << c.endpoint;
      EXPECT_EQ(*r, c.base);
    } else {
      ASSERT_FALSE(r.has_value()) << c.endpoint;
      EXPECT_EQ(r.error().to_string(),
                "telemetry requires an HTTPS collector base URL (non-loopback HTTP requires allow_insecure_http), "
                "without credentials, query or fragment");
    }
  }
}

TEST(TelemetryInit, OffInvalidAndUnavailable) {
  dovek_config::TelemetryConfig off;
  off.endpoint = "not a url";
  auto r = init(off);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());

  dovek_config::TelemetryConfig empty;
  empty.enabled = true;
  EXPECT_EQ(init(empty).error().kind(), Error::Kind::InvalidEndpoint);

  dovek_config::TelemetryConfig good;
  good.enabled = true;
  good.endpoint = "http://localhost:4318";
  EXPECT_EQ(init(good).error().to_string(), "telemetry exporter initialization failed");
}

}  // namespace
}  // namespace dovek_telemetry::provider
