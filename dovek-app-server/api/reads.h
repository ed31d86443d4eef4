#pragma once

// The read requests of a client that shows a conversation: a thread's history in pages, the full
// output of one tool call, and a stored attachment of a saved session. The handlers decide which
// session a read may reach and as which account; the file work runs on the blocking pool. A read
// never waits for a running turn: a busy session answers code 4 at once and the client retries.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-app-server/live/loop_hold.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_app_server::backend {
class Session;
}
namespace dovek_app_server::live {
class LiveSession;
}

namespace dovek_app_server::api {
class AppServer;
}

namespace dovek_app_server::api::reads {

// Where a loaded session's saved history is, and the permit to read it: while the permit is held
// nothing is written to the transcript.
struct HistorySource {
  bool persisted = false;  // false while the transcript has no header yet
  std::filesystem::path transcript;
  std::filesystem::path spool_dir;
  std::string session_id;
  std::string account_id;
  live::LoopHold::Held permit;
  // Read no further than this: what an external agent's session had saved when it was asked.
  std::optional<uint64_t> end;
};

// An own-engine session's history source: "session has no persisted history" for a session that
// is not saved and "history is unavailable while the session is busy" during a turn (both code 4),
// "the session closed" (6) when it goes while a brief writer still holds it.
[[nodiscard]] dovek_async::Async<std::expected<HistorySource, dovek_protocol::v1::Error>> read_history(
    std::shared_ptr<const live::LiveSession> session);
[[nodiscard]] dovek_async::Async<std::expected<HistorySource, dovek_protocol::v1::Error>> history_source(
    std::shared_ptr<const backend::Session> session);

// A live session's history to branch from, taken on its loop without waiting: its conversation
// when the lock can be had at once (`held`), otherwise the running turn's transcript with the position
// where that turn's own records begin. "the session closed" (6), "session has no persisted
// history" (4) for a held session that is not saved, "history is unavailable while the session is
// busy" (4) when the holder is no turn that has begun writing.
struct HistorySnapshot {
  std::optional<live::LoopHold::Held> held;
  std::filesystem::path transcript;
  uint64_t before = 0;
};
[[nodiscard]] dovek_async::Async<std::expected<HistorySnapshot, dovek_protocol::v1::Error>> history_snapshot(
    const live::LiveSession& session);

// The installed thread named `thread_id`, when the current credential may read it: "thread is not
// installed" (3), "stored login changed accounts; start a new session" (6).
[[nodiscard]] dovek_async::Async<std::expected<std::shared_ptr<const backend::Session>, dovek_protocol::v1::Error>>
read_thread(std::shared_ptr<AppServer> app, std::string thread_id);

[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::HistoryReadResponse, dovek_protocol::v1::Error>>
read_history_page(std::shared_ptr<AppServer> app, dovek_protocol::v1::HistoryReadRequest request);
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::TextPage, dovek_protocol::v1::Error>>
read_tool_result(std::shared_ptr<AppServer> app, dovek_protocol::v1::ToolResultReadRequest request);
// Without a listing account the read is refused with that failure: reading as nobody would skip
// the owner check.
[[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::SessionAttachmentPage, dovek_protocol::v1::Error>>
read_session_attachment(std::shared_ptr<AppServer> app, dovek_protocol::v1::SessionAttachmentReadRequest request);

}  // namespace dovek_app_server::api::reads
