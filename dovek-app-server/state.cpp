#include "dovek-app-server/state.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "config/paths.h"
#include "formats/record.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"

namespace dovek_app_server::state {

inline constexpr auto describe(dovek_formats::tag_t<Installation>) {
  using namespace dovek_formats;
  return record<Installation>("Installation", req("installationId", &Installation::installation_id),
                              req("createdAt", &Installation::created_at))
      .deny_unknown_fields();
}

namespace {

struct ErrorText {
  std::string operator()(const StateError::Read& e) const {
    return "failed to read " + dovek_fs::path::path_to_text(e.path) + ": " + e.error;
  }
  std::string operator()(const StateError::Write& e) const {
    return "failed to write " + dovek_fs::path::path_to_text(e.path) + ": " + e.error;
  }
  std::string operator()(const StateError::Parse& e) const {
    return "failed to parse " + dovek_fs::path::path_to_text(e.path) + ": " + e.error;
  }
  std::string operator()(const StateError::Serialize& e) const {
    return "failed to serialize app-server state: " + e.error;
  }
};

// Every missing folder down to `dir`, with the default mode less the umask.
[[nodiscard]] std::expected<void, dovek_fs::io::IoError> make_dirs(const std::filesystem::path& dir) {
  auto made = dovek_fs::file::make_dir(dir);
  if (made) return {};
  if (made.error().kind() == dovek_fs::io::ErrorKind::AlreadyExists) {
    auto st = dovek_fs::file::status(dir);
    if (st && S_ISDIR(st->st_mode)) return {};
    return std::unexpected(made.error());
  }
  if (made.error().kind() != dovek_fs::io::ErrorKind::NotFound || !dir.has_parent_path() || dir.parent_path() == dir)
    return std::unexpected(made.error());
  if (auto up = make_dirs(dir.parent_path()); !up) return up;
  made = dovek_fs::file::make_dir(dir);
  if (!made && made.error().kind() != dovek_fs::io::ErrorKind::AlreadyExists) return std::unexpected(made.error());
  return {};
}

// The stored record; none when there is no file.
[[nodiscard]] std::expected<std::optional<Installation>, StateError> read_stored(const std::filesystem::path& file) {
  auto bytes = dovek_fs::file::read_regular_file(file, {.max_bytes = kMaxRecordBytes});
  if (!bytes) {
    if (bytes.error().kind() == dovek_fs::io::ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(StateError::Read{file, bytes.error().message()});
  }
  auto record = parse_installation(*bytes);
  if (!record) return std::unexpected(StateError::Parse{file, record.error()});
  return std::move(*record);
}

// Stores a new record. Each creator writes a temporary file of its own and gives it the final
// name only where there is none: creators that run at once never move each other's file, and the
// first record stored is the one every process of the state root uses.
[[nodiscard]] std::expected<Installation, StateError> create(const std::filesystem::path& file) {
  auto id = dovek_formats::Uuid::v4();
  if (!id) {
    std::fprintf(stderr, "%s\n", id.error().message.c_str());
    std::abort();
  }
  Installation record{.installation_id = id->to_string(), .created_at = dovek_formats::Timestamp::now()};
  const auto dir = file.parent_path();
  if (auto ok = make_dirs(dir); !ok) return std::unexpected(StateError::Write{dir, ok.error().message()});
  auto bytes = serialize_installation(record);
  if (!bytes) return std::unexpected(bytes.error());
  auto made = dovek_fs::file::make_temp_file(dir, O_WRONLY | O_CLOEXEC, 0600);
  if (!made) return std::unexpected(StateError::Write{dir, made.error().message()});
  const std::filesystem::path& tmp = made->path;
  auto discard = [&](const std::filesystem::path& shown, const dovek_fs::io::IoError& e) {
    (void)made->fd.close();
    (void)dovek_fs::file::remove_file(tmp);
    return std::unexpected(StateError::Write{shown, e.message()});
  };
  if (auto ok = dovek_fs::file::write_all(made->fd.get(), *bytes); !ok) return discard(tmp, ok.error());
  if (auto ok = dovek_fs::file::set_mode(made->fd, 0600); !ok) return discard(tmp, ok.error());
  // On disk before it takes the name: a crash must not leave an empty or torn record there,
  // which every later load would refuse.
  if (auto ok = dovek_fs::file::full_sync(made->fd.get()); !ok) return discard(tmp, ok.error());
  if (auto ok = made->fd.close(); !ok) return discard(tmp, ok.error());
  auto placed = dovek_fs::file::rename_no_replace(tmp, file);
  if (!placed && placed.error().kind() == dovek_fs::io::ErrorKind::AlreadyExists) {
    // Another creator was first: its record is the one.
    auto theirs = read_stored(file);
    if (!theirs || *theirs) {
      (void)dovek_fs::file::remove_file(tmp);
      if (!theirs) return std::unexpected(theirs.error());
      return std::move(**theirs);
    }
    // The name holds no record (a link to nothing): ours replaces it.
    placed = dovek_fs::file::rename(tmp, file);
  }
  if (!placed) return discard(file, placed.error());
  if (auto ok = dovek_fs::file::sync_dir(dir); !ok)
    return std::unexpected(StateError::Write{file, ok.error().message()});
  return record;
}

}  // namespace

std::string StateError::to_string() const { return std::visit(ErrorText{}, v_); }

std::filesystem::path installation_file(const std::filesystem::path& state_root) {
  return state_root / "app-server" / "installation.json";
}

std::expected<std::string, StateError> serialize_installation(const Installation& record) {
  // The time is written in UTC, whatever offset it was read with.
  Installation utc = record;
  utc.created_at.offset = 0;
  try {
    return dovek_formats::to_json_pretty(utc);
  } catch (const dovek_formats::WriteFailure& f) {
    return std::unexpected(StateError::Serialize{f.message});
  }
}

std::expected<Installation, std::string> parse_installation(std::string_view text) {
  auto r = dovek_formats::from_json<Installation>(text);
  if (!r) return std::unexpected(r.error().to_string());
  return std::move(*r);
}

std::expected<Installation, StateError> load_or_create_installation(const dovek_config::paths::Paths& paths) {
  const auto file = installation_file(paths.root());
  auto stored = read_stored(file);
  if (!stored) return std::unexpected(stored.error());
  if (*stored) return std::move(**stored);
  return create(file);
}

}  // namespace dovek_app_server::state
