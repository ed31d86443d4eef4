/*
 * Carries a failure of the cron stores as a kind that callers can branch on and a text for people.
 * An input or output failure wraps the original IoError; the other kinds come from named factories
 * that fix the wording, so a message is changed here and not where the error is raised.
 */
#pragma once

// The one error of the automation stores: the project file store and the session store.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "cron/schedule.h"
#include "fs/io_error.h"
#include "fs/path.h"

namespace dovek_cron {

class CronError {
 public:
  enum class Kind : uint8_t {
    Io,
    Json,
    Schedule,
    UnsupportedVersion,
    JobNotFound,
    InvalidJobId,
    EmptyPrompt,
    FileTooLarge,
    NotRegularFile,
    LockPoisoned,
  };

  explicit CronError(dovek_fs::io::IoError io) : kind_(Kind::Io), io_(std::move(io)) {}
  [[nodiscard]] static CronError json(std::string text) { return {Kind::Json, std::move(text)}; }
  [[nodiscard]] static CronError schedule(const schedule::ScheduleError& e) { return {Kind::Schedule, e.message()}; }
  [[nodiscard]] static CronError unsupported_version(uint32_t version) {
    return {Kind::UnsupportedVersion, "unsupported cron store version: " + std::to_string(version)};
  }
  [[nodiscard]] static CronError job_not_found(const std::string& id) {
    return {Kind::JobNotFound, "cron job not found: " + id};
  }
  [[nodiscard]] static CronError invalid_job_id(const std::string& id) {
    return {Kind::InvalidJobId, "invalid cron job id: " + id};
  }
  [[nodiscard]] static CronError empty_prompt() { return {Kind::EmptyPrompt, "cron prompt must not be empty"}; }
  [[nodiscard]] static CronError file_too_large(uint64_t size) {
    return {Kind::FileTooLarge, "cron store file is too large: " + std::to_string(size) + " bytes"};
  }
  [[nodiscard]] static CronError not_regular_file(const std::filesystem::path& path) {
    // path_to_text replaces bytes that are not UTF-8, so the message is valid text for any path.
    return {Kind::NotRegularFile, "cron store path must be a regular file: " + dovek_fs::path::path_to_text(path)};
  }
  [[nodiscard]] static CronError lock_poisoned() { return {Kind::LockPoisoned, "cron store lock poisoned"}; }

  Kind kind() const { return kind_; }
  // The input or output failure of an Io error.
  const std::optional<dovek_fs::io::IoError>& io() const { return io_; }
  // Exactly one source is filled: the IoError constructor leaves text_ empty, and the private one
  // leaves io_ empty. The presence of io_ therefore decides which text is returned, and it agrees
  // with Kind::Io as long as no factory passes that kind.
  std::string message() const { return io_ ? io_->message() : text_; }

 private:
  CronError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::optional<dovek_fs::io::IoError> io_;
  std::string text_;
};

}  // namespace dovek_cron
