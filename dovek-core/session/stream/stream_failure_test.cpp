#include "dovek-core/session/stream/stream_failure.h"

#include <gtest/gtest.h>

namespace dovek_core::session::stream_failure {
namespace {

using namespace std::chrono_literals;
using E = DovekError;

TEST(StreamDiagnostic, CodesByError) {
  struct Case {
    DovekError error;
    std::optional<std::string_view> code;
  };
  const Case cases[] = {
      {E::ModelStream{ModelStreamFailure::Idle}, "provider_stream_idle"},
      {E::ModelStream{ModelStreamFailure::InputLimit}, "tool_input_limit"},
      {E::ModelStream{ModelStreamFailure::Provider}, "provider_error"},
      {E::StreamInterrupted{"x"}, "provider_error"},
      {E::StreamIdleTimeout{90}, "provider_stream_idle"},
      {E::Api{500, "x"}, std::nullopt},
      {E::TokenExpired{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_code(c.error), c.code) << c.error.to_string();
}

TEST(StreamDiagnostic, MeasuresAndCopiesCounters) {
  auto now = std::chrono::steady_clock::now();
  auto d = StreamDiagnostic::capture(E::StreamIdleTimeout{90}, now - 100s, now - 90s, 7, 2, 512);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->code, "provider_stream_idle");
  EXPECT_GE(d->elapsed_ms, 100'000u);
  EXPECT_LT(d->elapsed_ms, 110'000u);
  EXPECT_GE(d->idle_ms, 90'000u);
  EXPECT_LT(d->idle_ms, 100'000u);
  EXPECT_EQ(d->argument_fragments, 7u);
  EXPECT_EQ(d->pending_calls, 2u);
  EXPECT_EQ(d->pending_bytes, 512u);
  auto future = StreamDiagnostic::capture(E::StreamInterrupted{"x"}, now + 1h, now + 1h, 0, 0, 0);
  ASSERT_TRUE(future);
  EXPECT_EQ(future->elapsed_ms, 0u);
  EXPECT_EQ(future->idle_ms, 0u);
  EXPECT_FALSE(StreamDiagnostic::capture(E::Api{500, ""}, now, now, 0, 0, 0));
}

}  // namespace
}  // namespace dovek_core::session::stream_failure
