#pragma once

// The durable queue of finished turns owed to remote control: one small JSON file per turn in
// <state root>/app-server/notification-outbox. Sessions take a ticket when a turn starts and turn
// it into an entry when the turn has finished; remote control binds the outbox to the host it
// serves, lists what is owed and deletes what it has delivered. All file work blocks the caller.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovek-app-server/error.h"

namespace dovek_runtime::credentials {
class CredentialProvider;
}

namespace dovek_app_server::completion_outbox {

inline constexpr size_t kMaxReplyBytes = 12'288;
inline constexpr size_t kMaxTitleBytes = 1'024;
inline constexpr size_t kPendingBatch = 16;
inline constexpr uint64_t kEntryLifetimeSecs = 86'400;
inline constexpr std::string_view kDefaultTitle = "Conversation complete";

// Who the outbox is bound to, and whom every entry is for.
struct OutboxOwner {
  std::string account_id;
  std::string owner_sub;
  std::string organization_id;
  std::string host_id;

  // The organisation takes no part: a new organisation of the same account, subject and host
  // is the same identity.
  bool same_identity(const OutboxOwner& other) const {
    return account_id == other.account_id && owner_sub == other.owner_sub && host_id == other.host_id;
  }
  friend bool operator==(const OutboxOwner&, const OutboxOwner&) = default;
};

// The binding at the moment a turn started; valid while the outbox's generation is unchanged.
struct OutboxTicket {
  OutboxOwner owner;
  uint64_t generation = 0;
};

// A wall-clock time: whole seconds since the Unix epoch (negative before it, one second borrowed
// when the nanoseconds are not zero) and the nanoseconds past them, below one billion. The entry
// file holds only times from the epoch on, its seconds as an unsigned number.
struct CompletedAt {
  int64_t secs_since_epoch = 0;
  uint32_t nanos_since_epoch = 0;
  static CompletedAt from(std::chrono::system_clock::time_point at);
  friend bool operator==(const CompletedAt&, const CompletedAt&) = default;
};

// One finished turn, as stored and as listed.
struct OutboxEntry {
  std::string account_id;
  std::string owner_sub;
  std::string organization_id;
  std::string host_id;
  std::string host_session_id;  // the id of the session's header
  std::string turn_id;
  CompletedAt completed_at;
  std::string title;
  std::string reply;
  friend bool operator==(const OutboxEntry&, const OutboxEntry&) = default;
};

// The file name of a turn's entry: hex SHA-256 over the length-prefixed host id, session id and
// turn id, then ".json". The same turn of one session on one host always has the same name.
std::string entry_file_name(std::string_view host_id, std::string_view host_session_id, std::string_view turn_id);

// The entry's file content (compact JSON, keys in their fixed order) and its reading (keys in
// any order, unknown ones ignored, every known one required).
std::string encode_entry(const OutboxEntry& entry);
[[nodiscard]] std::expected<OutboxEntry, std::string> decode_entry(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character boundary.
std::string clip_text(std::string_view text, size_t max_bytes);

class Outbox {
 public:
  // Touches nothing on disk.
  explicit Outbox(const std::filesystem::path& state_root);

  const std::filesystem::path& dir() const { return dir_; }

  // Replaces the binding; any change of identity (to or from none too) voids every ticket.
  void bind(std::optional<OutboxOwner> owner);
  // A ticket when the outbox is bound to `account_id`'s owner.
  std::optional<OutboxTicket> begin(std::string_view account_id) const;
  // Writes the entry of a finished turn unless none is due (the binding moved, another owner's
  // or a subagent's session, an interrupted or failed turn, no reply). `find_turn_id` is the id
  // the turn's records carry in the transcript, `turn_id` the one reported.
  [[nodiscard]] std::expected<void, error::Error> complete(const OutboxTicket& ticket,
                                                           const std::filesystem::path& transcript,
                                                           std::string_view turn_id, std::string_view find_turn_id);
  // Up to 16 fresh entries of `owner`, in listing order. Entries of other owners and entries a
  // day old are deleted on the way; a file that does not read as an entry is logged and left.
  [[nodiscard]] std::expected<std::vector<OutboxEntry>, error::Error> pending(const OutboxOwner& owner) const;
  // Deletes the entry's file, durably; an entry already gone is fine.
  [[nodiscard]] std::expected<void, error::Error> acknowledge(const OutboxEntry& entry) const;

 private:
  [[nodiscard]] std::expected<void, error::Error> write_entry(const OutboxEntry& entry) const;

  struct Binding {
    std::optional<OutboxOwner> owner;
    uint64_t generation = 0;
  };

  std::filesystem::path dir_;
  // Held by `bind` and by `complete` across its file work, so that no entry is written for a
  // binding already left; `begin` reads the published binding without it.
  mutable std::mutex mu_;
  std::atomic<std::shared_ptr<const Binding>> binding_{std::make_shared<const Binding>()};
};

// At the end of a saved session's turn: marks `unread_id` as the unread completed turn in the
// session's overlay, then, when `ticket` and `outbox` are given and the signed-in account is the
// ticket's, queues the turn's entry. Never fails: problems are logged.
void record_turn_completion(const std::filesystem::path& transcript, std::string_view turn_id,
                            std::string_view unread_id, const std::optional<OutboxTicket>& ticket, Outbox* outbox,
                            const dovek_runtime::credentials::CredentialProvider& credentials);

}  // namespace dovek_app_server::completion_outbox
