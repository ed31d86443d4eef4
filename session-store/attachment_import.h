#pragma once

// Attachments uploaded in chunks before the message that carries them is sent: one batch per
// message being composed, limits per batch and for the whole process, a private anonymous
// temporary file per import, resumable and idempotent chunk writes, verification of length,
// digest and content type, and expiry of imports left idle for ten minutes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "env/environment.h"
#include "fs/file.h"
#include "fs/io_error.h"

namespace dovek_session_store::attachment_import {

using Clock = std::chrono::steady_clock;

inline constexpr uint64_t kProcessImports = 64;
inline constexpr uint64_t kProcessBytes = 209715200;
inline constexpr size_t kBatchImports = 10;
inline constexpr uint64_t kBatchBytes = 52428800;
inline constexpr size_t kMaxChunkBytes = 262144;
inline constexpr std::chrono::seconds kIdleLimit{600};

// The reservations of every batch of the process.
struct ImportBudget {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> imports{0};
};

struct ImportMetadata {
  std::string name;
  std::string media_type;
  std::string sha256;
  uint64_t size = 0;

  friend bool operator==(const ImportMetadata&, const ImportMetadata&) = default;
};

using ImportedAttachment = ImportMetadata;

class ImportError {
 public:
  enum class Kind : uint8_t {
    InvalidMetadata,
    LimitReached,
    Unavailable,
    InvalidChunk,
    RetryMismatch,
    NotReady,
    ChecksumMismatch,
    ContentMismatch,
    Storage,
  };

  ImportError(Kind kind) : kind_(kind) {}  // NOLINT: the kinds stand for their errors
  ImportError(dovek_fs::io::IoError e) : kind_(Kind::Storage), io_(std::move(e)) {}  // NOLINT

  Kind kind() const { return kind_; }
  // The storage failure behind a Storage error, for the server's own use.
  const std::optional<dovek_fs::io::IoError>& io() const { return io_; }
  std::string_view message() const;

 private:
  Kind kind_;
  std::optional<dovek_fs::io::IoError> io_;
};

// Gives back a reservation of the budget when it goes.
class Reservation {
 public:
  Reservation(std::shared_ptr<ImportBudget> budget, uint64_t bytes) : budget_(std::move(budget)), bytes_(bytes) {}
  Reservation(Reservation&& o) noexcept : budget_(std::move(o.budget_)), bytes_(o.bytes_) {}
  Reservation& operator=(Reservation&&) = delete;
  ~Reservation();

 private:
  std::shared_ptr<ImportBudget> budget_;
  uint64_t bytes_;
};

struct PendingImport {
  ImportMetadata metadata;
  Clock::time_point last_activity;
  Reservation reservation;
  uint64_t received = 0;  // the contiguous prefix written
  dovek_fs::file::Fd file;
  bool finished = false;
};

// The system's temporary directory: $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir(const dovek_env::Environment& env);

// Used by one caller at a time; the budget is shared across threads.
class ImportBatch {
 public:
  ImportBatch(std::shared_ptr<ImportBudget> budget, std::filesystem::path temp_dir)
      : budget_(std::move(budget)), temp_dir_(std::move(temp_dir)) {}

  // The bytes already received: 0 for a new import, the prefix so far for a matching retry.
  [[nodiscard]] std::expected<uint64_t, ImportError> begin(const std::string& id, const ImportMetadata& metadata,
                                                           Clock::time_point now);
  // The bytes received so far after the chunk at `offset`.
  [[nodiscard]] std::expected<uint64_t, ImportError> write(const std::string& id, uint64_t offset,
                                                           std::string_view chunk, Clock::time_point now);
  [[nodiscard]] std::expected<ImportedAttachment, ImportError> finish(const std::string& id, Clock::time_point now);
  void cancel(const std::string& id);
  void expire(Clock::time_point now);
  bool empty() const { return imports_.empty(); }
  [[nodiscard]] std::expected<PendingImport*, ImportError> pending_import(const std::string& id, Clock::time_point now);
  // The whole content; a length other than the declared one is a checksum mismatch.
  [[nodiscard]] static std::expected<std::string, ImportError> read_back(const PendingImport& pending);

 private:
  std::shared_ptr<ImportBudget> budget_;
  std::filesystem::path temp_dir_;
  std::map<std::string, PendingImport, std::less<>> imports_;
};

}  // namespace dovek_session_store::attachment_import
