#pragma once

// Files uploaded in chunks before the message that carries them exists: for one client state at
// most one draft (the imports of one message being composed, under the account that began it),
// every step run on the blocking pool under a host-wide limit of two at once, and the finished
// files handed to the turn that sends the message, checked and classified.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/channel.h"
#include "async/fwd.h"
#include "dovek-app-server/attachments/classify.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/attachment_import.h"

namespace dovek_async {
class Waiters;
}

namespace dovek_app_server::attachment_imports {

using dovek_protocol::v1::Error;

inline constexpr size_t kMessageAttachments = 10;
inline constexpr size_t kStepsAtOnce = 2;
inline constexpr const char* kUnavailable = "Attachment imports are unavailable";
inline constexpr const char* kPreparationFailed = "Attachment preparation failed";
inline constexpr const char* kExpired = "These attachments expired or are unavailable; attach the files again";

// The step permits of every client state of one host: a queue that holds the free ones. A step
// takes one out and its end puts it back.
class Permits : public std::enable_shared_from_this<Permits> {
 public:
  class Permit {
   public:
    explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
    Permit(Permit&&) noexcept = default;
    Permit& operator=(Permit&&) noexcept = default;
    ~Permit();

   private:
    std::shared_ptr<Permits> owner_;
  };

  explicit Permits(size_t count);
  // One permit, waiting while all are taken; none once the permits are closed.
  [[nodiscard]] dovek_async::Async<std::optional<Permit>> acquire();
  void close();

 private:
  struct Token {};
  dovek_async::Queue<Token> free_;
  std::atomic<bool> closed_{false};
};

// Shared by every client state of the host.
struct HostImports {
  HostImports();
  std::shared_ptr<dovek_session_store::attachment_import::ImportBudget> budget;
  std::shared_ptr<Permits> permits;
};

// The imports of one message.
struct Draft {
  std::string account_id;
  std::optional<std::string> conversation_id;  // set by the first claim, never cleared
  dovek_session_store::attachment_import::ImportBatch batch;
  std::string input_id;
};

// What the steps of one client state work on. It is handed to one step at a time: the step takes
// it out of its queue, its blocking job works on it, and it goes back for the next step.
struct Slot {
  bool poisoned = false;  // a step failed unexpectedly while it had the slot
  std::optional<Draft> draft;
};
using SlotQueue = dovek_async::Queue<std::unique_ptr<Slot>>;

// One client state's imports.
class Imports {
 public:
  // `blocking`: the pool the steps run on; `temp_dir`: where the imports' anonymous files go.
  Imports(const HostImports& host, const dovek_async::Executor& blocking, std::filesystem::path temp_dir);
  ~Imports();

  // No draft pending, and no step had the slot to look.
  bool is_idle() const;

  // The bytes already received for the import (0 for a new one).
  [[nodiscard]] dovek_async::Async<std::expected<uint64_t, Error>> begin_import(
      std::string account_id, std::string import_id, std::string input_id,
      std::optional<dovek_protocol::v1::AttachmentImportMetadata> metadata) const;
  // The bytes received after the chunk.
  [[nodiscard]] dovek_async::Async<std::expected<uint64_t, Error>> append_chunk(std::string account_id,
                                                                                std::string import_id,
                                                                                std::string input_id, int64_t offset,
                                                                                std::string content) const;
  [[nodiscard]] dovek_async::Async<std::expected<dovek_protocol::v1::AttachmentImportMetadata, Error>> finish_import(
      std::string account_id, std::string import_id, std::string input_id) const;
  // Cancelling what does not exist succeeds.
  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> cancel_import(
      std::string account_id, std::string input_id, std::optional<std::string> import_id) const;
  // The message's finished files, in the order named, classified for `model`. The draft keeps
  // them, so a message whose sending failed can be claimed again.
  [[nodiscard]] dovek_async::Async<std::expected<std::vector<attachments::Attachment>, Error>> claim(
      std::string account_id, std::string conversation_id, std::string input_id, std::vector<std::string> import_ids,
      std::string model) const;

  // The clean-ups never fail: a failure is logged.
  // Drops the draft of a message that a turn took.
  [[nodiscard]] dovek_async::Async<void> release_message_imports(std::optional<std::string> input_id) const;
  // Drops whatever draft is pending.
  [[nodiscard]] dovek_async::Async<void> abandon_session_imports() const;
  // Drops idle imports, and the draft unless `account_id` is its account and it keeps imports.
  [[nodiscard]] dovek_async::Async<void> expire_imports(std::optional<std::string> account_id) const;

 private:
  std::shared_ptr<dovek_session_store::attachment_import::ImportBudget> budget_;
  std::shared_ptr<Permits> permits_;
  std::shared_ptr<SlotQueue> slot_;
  std::shared_ptr<const dovek_async::Executor> blocking_;
  std::filesystem::path temp_dir_;
};

// The canonical-UUID check of both identifiers (code 3).
[[nodiscard]] std::expected<void, Error> id(std::string_view text);
// A batch error as the client sees it (code 8); a storage failure loses its system detail.
Error import_error(const dovek_session_store::attachment_import::ImportError& e);

}  // namespace dovek_app_server::attachment_imports
