#pragma once

// A session's history as clients page through it: one transcript record turned into its wire
// item, and the page reader over a snapshot of the transcript. A page answers for the record at a
// cursor (its encoded item cut into 64 KiB chunks) and, once that record is complete, for as many
// following items as fit in 256 KiB.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/format/line.h"
#include "session-store/read.h"

namespace dovek_app_server::history {

using dovek_session_store::read::ReadError;

inline constexpr size_t kChunkBytes = 65536;
inline constexpr size_t kFollowingBytes = 262144;  // the chunk counts
inline constexpr size_t kToolContentBytes = 16384;

// A recorded shell command as the wire has it: its text and whether it runs or how it ended.
dovek_protocol::v1::ShellCommand shell_command_to_wire(const dovek_session_store::shell_command::ShellCommand& command);
// A user's shell command as the wire has it, its output cut in the middle to `kToolContentBytes`;
// one that never recorded its end counts as failed.
dovek_protocol::v1::UserShellExecution user_shell_to_wire(
    const dovek_session_store::format::UserShellExecution& record);

// The page of a history read: `record`, `next_record`, `page` and `following` as the reply has them.
using HistoryPage = dovek_protocol::v1::HistoryReadResponse;

// A stored attachment as the client names it: by the record that holds it and its place there.
[[nodiscard]] std::expected<dovek_protocol::v1::AttachedFile, ReadError> attachment(
    const dovek_session_store::format::PersistedImage& stored, uint64_t record, uint64_t index);
[[nodiscard]] std::expected<std::vector<dovek_protocol::v1::AttachedFile>, ReadError> attachments(
    const std::vector<dovek_session_store::format::PersistedImage>& stored, uint64_t record);
// A record's linked images; collection items are indexed after the images. Never fails: an
// attachment whose index does not fit is left out.
std::vector<dovek_protocol::v1::LinkedImage> attachment_kind(
    const std::vector<dovek_session_store::format::LinkedImage>& images, bool with_attachments, uint64_t record);
dovek_protocol::v1::PeerMessage peer_message(const dovek_session_store::root_agents::mailbox::RootMessageTurn& turn);

// Whether `next` records the outcome of the unfinished shell run or credential fill `first`, so
// that only the outcome is shown.
bool superseded_by(const dovek_session_store::format::SessionLine& first,
                   const dovek_session_store::format::SessionLine& next);

// The wire item of the line at byte offset `record`; none for a record that has no history form.
[[nodiscard]] std::expected<std::optional<dovek_protocol::v1::HistoryItem>, ReadError> to_history_item(
    const dovek_session_store::format::SessionLine& line, uint64_t record);

// The encoded item of the record whose chunks a client reads, kept from one page to the next, so
// that a record of many chunks is read and encoded once rather than once per chunk. One for each
// client connection; any thread may use it.
class KeptItem {
 public:
  struct Item {
    uint64_t device = 0, inode = 0;  // of the transcript
    uint64_t record = 0, end = 0;    // the record's line, from its offset to after its line feed
    // The line's first and last bytes: a line written in its place after the transcript was cut
    // back starts with another turn id or time.
    std::string ends;
    std::string encoded;
  };
  std::shared_ptr<const Item> get() const { return item_.load(); }
  void keep(std::shared_ptr<const Item> item) { item_.store(std::move(item)); }
  // Lets go of `item` if it is the one kept: its last chunk was sent.
  void forget(std::shared_ptr<const Item> item) { item_.compare_exchange_strong(item, nullptr); }

 private:
  // Replaced whole, never changed in place.
  std::atomic<std::shared_ptr<const Item>> item_;
};

struct ReadRequest {
  std::filesystem::path transcript;
  std::string session_id;
  std::string account_id;
  std::optional<uint64_t> record;  // the record to start at; the first record when none
  uint64_t offset = 0;             // into the record's encoded item
  bool bounded = false;            // read no further than `end`
  uint64_t end = 0;
  std::shared_ptr<KeptItem> kept{};  // the client's; none keeps nothing between pages
};

// One page; blocking.
[[nodiscard]] std::expected<HistoryPage, ReadError> read_history(const ReadRequest& request);

}  // namespace dovek_app_server::history

namespace dovek_app_server::session_history {

using dovek_session_store::read::ReadError;

inline constexpr size_t kPageLines = 64;
inline constexpr size_t kPageBytes = 1048576;

struct Request {
  std::filesystem::path state_dir;
  std::string account_id;
  std::string session_id;
  std::string cwd;  // the working folder the caller expects
  std::optional<uint64_t> record;
};

// The items, the next record offset and the model, as the native boundary writes them.
using SessionHistoryPage = dovek_protocol::v1::SessionHistoryPage;

// Checks that `offset` starts a record: within [content_start, end] and just after a line feed.
// The reader then stands at `offset`.
[[nodiscard]] std::expected<void, ReadError> read_at(dovek_fs::buffered::BufferedReader& reader, uint64_t offset,
                                                     uint64_t content_start, uint64_t end);

// Up to 64 lines forward from the cursor, within about 1 MiB of items; blocking.
[[nodiscard]] std::expected<SessionHistoryPage, ReadError> read(const Request& request);

}  // namespace dovek_app_server::session_history
