#pragma once

// The root-agent store's mailboxes: the layout of a mailbox, the envelope files that carry one
// message each, delivery ids and fingerprints, the rules every message obeys, the per-mailbox
// sequence counter and the quarantine of bad files. All state is on disk.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "config/paths.h"
#include "fs/file.h"
#include "fs/io_error.h"
#include "session-store/format/storage_error.h"
#include "session-store/root_agents/mailbox.h"
#include "session-store/root_lifecycle.h"

namespace dovek_session_store::root_agents {

using mailbox::RootMessageCompletion;
using mailbox::RootMessageEnvelope;
using mailbox::RootMessageKind;

inline constexpr uint64_t kMailboxFileBytes = 262144;
inline constexpr uint64_t kMaxBodyBytes = 32768;
inline constexpr uint8_t kMaxHop = 5;
inline constexpr uint8_t kChainLimit = 6;
inline constexpr uint64_t kMailboxLimit = 32;
inline constexpr std::string_view kDeliveryDomain = "velmora.root-message.delivery.v1";
inline constexpr std::string_view kOutcomeDomain = "velmora.root-message.outcome.v1";

class RootAgentStoreError {
 public:
  struct AlreadyActive {
    std::string id;
  };
  struct InvalidPresence {
    std::string what;
  };
  struct InactiveRecipient {
    std::string id;
  };
  struct SelfMessage {};
  struct MailboxFull {
    uint64_t limit;
  };
  struct BlankBody {};
  struct BodyTooLarge {
    uint64_t limit;
  };
  struct ChainLimit {
    uint8_t limit;
  };
  struct DeliveryCollision {
    std::string id;
  };
  struct DeliveryNotFound {
    std::string id;
  };
  struct InvalidRecord {
    std::filesystem::path path;
    std::string message;
  };
  struct SequenceExhausted {};
  using Variant =
      std::variant<root_lifecycle::RootLifecycleError, AlreadyActive, InvalidPresence, InactiveRecipient, SelfMessage,
                   MailboxFull, BlankBody, BodyTooLarge, ChainLimit, DeliveryCollision, DeliveryNotFound, InvalidRecord,
                   SequenceExhausted, dovek_fs::io::IoError, format::JsonError>;

  template <class T>
  requires std::is_constructible_v<Variant, T> RootAgentStoreError(T v)
      : v_(std::move(v)) {}  // NOLINT: every variant converts
  // Copies and moves are compiled once, in the .cpp: inline, each user would instantiate them
  // for every case of the variant.
  RootAgentStoreError(const RootAgentStoreError&);
  RootAgentStoreError(RootAgentStoreError&&) noexcept;
  RootAgentStoreError& operator=(const RootAgentStoreError&);
  RootAgentStoreError& operator=(RootAgentStoreError&&) noexcept;
  ~RootAgentStoreError();
  // A broken message rule: an invalid record without a path.
  [[nodiscard]] static RootAgentStoreError invalid(std::string message) {
    return InvalidRecord{{}, std::move(message)};
  }

  const Variant& variant() const { return v_; }
  std::string message() const;

 private:
  Variant v_;
};

template <class T>
using Result = std::expected<T, RootAgentStoreError>;

// SHA-256 over the domain, a zero byte, and each part as its 64-bit big-endian length and bytes.
std::string derive_delivery_id(std::string_view domain, std::initializer_list<std::string_view> parts);
[[nodiscard]] Result<void> validate_delivery_id(std::string_view text);

// A message before it has a sequence number.
struct RootMessageDraft {
  std::string id;
  std::string chain_id;
  uint8_t hop = 0;
  std::string sender_session_id;
  std::string recipient_session_id;
  RootMessageKind kind = RootMessageKind::Request;
  std::optional<std::string> reply_to;
  dovek_formats::Timestamp created_at;
  std::string body;
  std::optional<RootMessageEnvelope> provenance;  // the request an outcome answers

  // A request (`expect_reply`) or notice sent by the model's tool call `provider_tool_call_id`;
  // with `chain`, a reply within the chain of the message the sender is answering.
  [[nodiscard]] static Result<RootMessageDraft> explicit_message(std::string_view sender_session_id,
                                                                 std::string_view recipient_session_id,
                                                                 std::string_view provider_tool_call_id,
                                                                 bool expect_reply, const RootMessageEnvelope* chain,
                                                                 std::string body,
                                                                 const dovek_formats::Timestamp& created_at);
  // The automatic "result" or "status" of a request, back to its sender.
  [[nodiscard]] static Result<RootMessageDraft> outcome(const RootMessageEnvelope& request, RootMessageKind kind,
                                                        std::string body, const dovek_formats::Timestamp& created_at);

  // The first broken message rule.
  [[nodiscard]] Result<void> validate() const;
  RootMessageEnvelope into_envelope(uint64_t sequence) &&;
};

struct RootMessageReceipt {
  std::string delivery_id;
  std::string recipient_session_id;
  uint64_t sequence = 0;
  bool expect_reply = false;

  friend bool operator==(const RootMessageReceipt&, const RootMessageReceipt&) = default;
};
RootMessageReceipt receipt(const RootMessageEnvelope& e);

[[nodiscard]] Result<void> validate_for_owner(const RootMessageEnvelope& e, std::string_view owner);
// The owner is the directory two levels above the file; the file is named by the id.
[[nodiscard]] Result<void> validate_mailbox_entry(const RootMessageEnvelope& e, const std::filesystem::path& path);

// Digests of the compact envelope; the replay one leaves `created_at` out and sorts the keys.
[[nodiscard]] Result<std::string> envelope_fingerprint(const RootMessageEnvelope& e);
[[nodiscard]] Result<std::string> replay_fingerprint(const RootMessageEnvelope& e);
[[nodiscard]] Result<void> ensure_same_delivery(const RootMessageEnvelope& first, const RootMessageEnvelope& second);
[[nodiscard]] Result<void> ensure_same_completed_delivery(const RootMessageEnvelope& e, const RootMessageCompletion& c);

// Mailbox files: at most 256 KiB, owner-only, read whole and parsed (not validated).
[[nodiscard]] Result<RootMessageEnvelope> read_envelope_file(const std::filesystem::path& path);
[[nodiscard]] Result<RootMessageCompletion> read_completion_file(const std::filesystem::path& path);
[[nodiscard]] Result<void> write_envelope_file(const std::filesystem::path& path, const RootMessageEnvelope& e);

struct Mailbox {
  std::filesystem::path root, pending, processing, completed, quarantine;

  // Makes the root agent's directory and its four state directories exist, owner-only.
  [[nodiscard]] static Result<Mailbox> open(const std::filesystem::path& root_dir);
};

// The next sequence number of the mailbox in `root_dir`; call it holding the mailbox lock.
[[nodiscard]] Result<uint64_t> allocate_sequence(const std::filesystem::path& root_dir);
// Moves a bad file into quarantine (a unique name when its own is taken) and syncs both
// directories; call it holding the mailbox lock.
[[nodiscard]] Result<void> quarantine_mailbox_entry(const std::filesystem::path& path,
                                                    const std::filesystem::path& quarantine);
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> sync_directory(const std::filesystem::path& dir);

// A mailbox's "enqueue.lock", held exclusively (waits for it); every read or change of the
// mailbox's states happens under it.
[[nodiscard]] Result<dovek_fs::file::Fd> lock_mailbox(const std::filesystem::path& mailbox_root);
// The valid envelopes of one state directory, in directory order; bad files go to quarantine.
[[nodiscard]] Result<std::vector<RootMessageEnvelope>> scan_mailbox_state(const std::filesystem::path& state_dir,
                                                                          const std::filesystem::path& quarantine);
// One rename between state directories, with both directories synced.
[[nodiscard]] Result<void> move_mailbox_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// The presence registry: which root agents run on this machine, and what they say of themselves.

using mailbox::RootAgentState;

inline constexpr size_t kMaxModelBytes = 256;
inline constexpr size_t kMaxTitleChars = 120;

// "presence.json" of a live root agent; it proves nothing while the agent's lock is free.
struct RootAgentPresence {
  uint8_t schema_version = 1;
  std::string session_id;
  std::filesystem::path cwd;
  std::string model;
  std::optional<std::string> title;  // written as null when none
  RootAgentState state = RootAgentState::Idle;
  uint32_t process_id = 0;
  dovek_formats::Timestamp started_at;

  friend bool operator==(const RootAgentPresence&, const RootAgentPresence&) = default;
};

struct RootAgentSummary {
  std::string session_id;
  std::string short_id;  // the first 8 characters
  std::filesystem::path cwd;
  std::string model;
  std::optional<std::string> title;
  RootAgentState state = RootAgentState::Idle;

  friend bool operator==(const RootAgentSummary&, const RootAgentSummary&) = default;
};

[[nodiscard]] Result<void> validate_presence(const RootAgentPresence& presence, std::string_view session_id);
// The presence of the root agent in `root_dir` while it is live; none when it is not live or has
// published nothing.
[[nodiscard]] Result<std::optional<RootAgentPresence>> read_live_presence(const std::filesystem::path& root_dir,
                                                                          std::string_view session_id);
// The root agent's directory, with the state root and "root-agents" existing and owner-only.
[[nodiscard]] Result<std::filesystem::path> root_agent_dir_for(const dovek_config::paths::Paths& paths,
                                                               std::string_view session_id);
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> remove_file_if_present(const std::filesystem::path& path);

// A bound root agent: live while this value holds its "active.lock". Dropping it removes the
// presence and releases the lock.
class ActiveRoot {
 public:
  ActiveRoot(std::string session_id, Mailbox mailbox, dovek_fs::file::Fd active_lock)
      : session_id_(std::move(session_id)), mailbox_(std::move(mailbox)), active_lock_(std::move(active_lock)) {}
  ActiveRoot(ActiveRoot&&) = default;
  ActiveRoot& operator=(ActiveRoot&&) = delete;
  ~ActiveRoot();

  const std::string& session_id() const { return session_id_; }
  const std::filesystem::path& root_dir() const { return mailbox_.root; }
  const Mailbox& mailbox() const { return mailbox_; }

  [[nodiscard]] Result<void> publish_presence(const RootAgentPresence& presence) const;

  // Delivery: the oldest pending message moved to processing; none when nothing waits.
  [[nodiscard]] Result<std::optional<RootMessageEnvelope>> claim_next() const;
  // What is in processing, oldest first.
  [[nodiscard]] Result<std::vector<RootMessageEnvelope>> processing_messages() const;
  [[nodiscard]] Result<std::optional<RootMessageCompletion>> completed_message(const RootMessageEnvelope& e) const;
  [[nodiscard]] Result<void> return_to_pending(const RootMessageEnvelope& e) const;
  // Records the end of a claimed message; a completion already recorded wins.
  [[nodiscard]] Result<RootMessageCompletion> complete(const RootMessageEnvelope& e,
                                                       mailbox::RootMessageOutcome outcome,
                                                       const dovek_formats::Timestamp& completed_at) const;

 private:
  std::string session_id_;
  Mailbox mailbox_;
  dovek_fs::file::Fd active_lock_;
};

class RootAgentStore {
 public:
  explicit RootAgentStore(dovek_config::paths::Paths paths) : paths_(std::move(paths)) {}

  [[nodiscard]] Result<ActiveRoot> bind(std::string_view session_id) const;
  // Every live root agent with a valid presence, by session id.
  [[nodiscard]] Result<std::vector<RootAgentSummary>> discover() const;
  [[nodiscard]] Result<std::optional<RootAgentPresence>> presence(std::string_view session_id) const;
  // Puts the draft into its recipient's pending messages exactly once: a retry of a stored
  // message gives back its receipt.
  [[nodiscard]] Result<RootMessageReceipt> enqueue(RootMessageDraft draft) const;
  // Whether a send interrupted in the tool call `provider_tool_call_id` was committed to a
  // mailbox whose id begins with `recipient`: its receipt, or none.
  [[nodiscard]] Result<std::optional<RootMessageReceipt>> recover_sent_message(std::string_view sender_session_id,
                                                                               std::string_view provider_tool_call_id,
                                                                               std::string_view recipient,
                                                                               std::string_view body,
                                                                               bool expect_reply) const;

 private:
  [[nodiscard]] Result<bool> is_active_recipient(std::string_view session_id) const;
  [[nodiscard]] Result<void> check_outcome_provenance(const RootMessageDraft& draft) const;

  dovek_config::paths::Paths paths_;
};

}  // namespace dovek_session_store::root_agents

DOVEK_DECLARE_CODEC(dovek_session_store::root_agents::RootAgentPresence);
