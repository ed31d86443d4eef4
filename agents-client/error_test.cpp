#include "agents-client/error.h"

#include <gtest/gtest.h>

namespace dovek_agents_client::error {
namespace {

// The cause of each kind of failure: what the HTTP client error wraps, the stream's own error and
// the JSON reader's error; the service's answers and the checks of this program have none.
TEST(AgentsError, Source) {
  struct Case {
    AgentsError error;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {AgentsError::Http{{dovek_http::ErrorKind::Connect, "https://agents.example/v1/runs",
                          "Failed to connect to agents.example port 443: Connection refused"}},
       "Failed to connect to agents.example port 443: Connection refused"},
      {AgentsError::Stream{AgentsError::Stream::Kind::Utf8, "invalid utf-8 sequence"},
       "UTF8 error: invalid utf-8 sequence"},
      {AgentsError::Stream{AgentsError::Stream::Kind::Transport, "connection reset"},
       "Transport error: connection reset"},
      {AgentsError::InvalidResult{"expected value at line 1 column 1"}, "expected value at line 1 column 1"},
      {AgentsError::TokenExpired{}, std::nullopt},
      {AgentsError::ApiUrlRedirect{"https://other.example"}, std::nullopt},
      {AgentsError::Api{503, "busy"}, std::nullopt},
      {AgentsError::ResultTooLarge{}, std::nullopt},
      {AgentsError::ReceiptMismatch{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.source(), c.source) << c.error.to_string();
}

}  // namespace
}  // namespace dovek_agents_client::error
