#pragma once

// Where the stored login lives: a private JSON file with its lock files beside it. Every change
// of the file runs under `<name>.lock`; refreshes across processes take turns on
// `<name>.refresh.lock`. All operations block the calling thread.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "dovek-auth/error.h"
#include "dovek-auth/token.h"

namespace dovek_auth::storage {

using token::StoredToken;

// Holds the refresh lock until it goes.
class RefreshLockGuard {
 public:
  virtual ~RefreshLockGuard() = default;
};

class TokenStorage {
 public:
  virtual ~TokenStorage() = default;
  virtual std::string describe() const = 0;
  [[nodiscard]] virtual std::expected<std::optional<StoredToken>, AuthError> load() const = 0;
  [[nodiscard]] virtual std::expected<void, AuthError> save(const StoredToken& token) const = 0;
  [[nodiscard]] virtual std::expected<void, AuthError> remove() const = 0;  // "delete"
  [[nodiscard]] virtual std::expected<bool, AuthError> save_if_unchanged(const StoredToken& expected,
                                                                         const StoredToken& replacement) const = 0;
  [[nodiscard]] virtual std::expected<bool, AuthError> delete_if_unchanged(const StoredToken& expected) const = 0;
  [[nodiscard]] virtual std::expected<std::unique_ptr<RefreshLockGuard>, AuthError> lock_refresh() const = 0;
  // Removes a file that does not parse as a login, reading it again under the lock so that a
  // login saved meanwhile stays. True when it removed the file; false when nothing is stored or
  // the file now holds a login; a read failure other than the parse is returned.
  [[nodiscard]] virtual std::expected<bool, AuthError> delete_if_unparsable() const = 0;
};

namespace file {

class FileStorage final : public TokenStorage {
 public:
  explicit FileStorage(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& path() const { return path_; }

  std::string describe() const override { return "file"; }
  [[nodiscard]] std::expected<std::optional<StoredToken>, AuthError> load() const override;
  [[nodiscard]] std::expected<void, AuthError> save(const StoredToken& token) const override;
  [[nodiscard]] std::expected<void, AuthError> remove() const override;
  [[nodiscard]] std::expected<bool, AuthError> save_if_unchanged(const StoredToken& expected,
                                                                 const StoredToken& replacement) const override;
  [[nodiscard]] std::expected<bool, AuthError> delete_if_unchanged(const StoredToken& expected) const override;
  [[nodiscard]] std::expected<std::unique_ptr<RefreshLockGuard>, AuthError> lock_refresh() const override;
  [[nodiscard]] std::expected<bool, AuthError> delete_if_unparsable() const override;

  // The lock file's path: the token file's extension replaced by `extension`.
  std::filesystem::path lock_path(std::string_view extension) const;

 private:
  std::filesystem::path path_;
};

}  // namespace file

// Makes a file storage over `path` the process's active storage; touches no file.
std::shared_ptr<TokenStorage> init_file(std::filesystem::path path);
// The active storage; stops the program when init_file has not run.
std::shared_ptr<TokenStorage> active();

}  // namespace dovek_auth::storage
