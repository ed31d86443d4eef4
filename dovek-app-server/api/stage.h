#pragma once

// The stage: the sessions loaded in this server for the client's account, 50 to a page in
// session-id order, each with what its viewers last saw and the work that keeps it loaded. The
// listing never loads or unloads a session.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::stage {

inline constexpr size_t kPageSessions = 50;
inline constexpr const char* kDefaultTitle = "New session";

// What a saved transcript says of its session, for the account listing it.
struct TranscriptSummary {
  std::string title;
  int64_t recency_at_unix_ms = 0;
};
// Blocking; none when the transcript gives no summary (or cannot be read).
using Summarize = std::function<std::optional<TranscriptSummary>(const std::filesystem::path& transcript,
                                                                 const std::string& account)>;

// Without `summarize`, every session is described by its viewers' activity alone.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::LiveSessionsResponse, dovek_protocol::v1::Error>>
list_stage(std::shared_ptr<AppServer> app, dovek_protocol::v1::LiveSessionsRequest request, Summarize summarize);

}  // namespace dovek_app_server::api::stage
