#include "dovek-app-server/state.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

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
  auto tmp = file;
  tmp.replace_extension("json.tmp");
  auto fd = dovek_fs::file::open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(StateError::Write{tmp, fd.error().message()});
  if (auto ok = dovek_fs::file::write_all(fd->get(), *bytes); !ok)
    return std::unexpected(StateError::Write{tmp, ok.error().message()});
  if (auto ok = dovek_fs::file::set_mode(*fd, 0600); !ok)
    return std::unexpected(StateError::Write{tmp, ok.error().message()});
  if (auto ok = fd->close(); !ok) return std::unexpected(StateError::Write{tmp, ok.error().message()});
  if (auto ok = dovek_fs::file::rename(tmp, file); !ok)
    return std::unexpected(StateError::Write{file, ok.error().message()});
  return record;
}

}  // namespace

std::string StateError::to_string() const { return std::visit(ErrorText{}, v_); }

std::filesystem::path installation_file(const std::filesystem::path& state_root) {
  return state_root / "app-server" / "installation.json";
}

std::expected<std::string, StateError> serialize_installation(const Installation& record) {
  try {
    return dovek_formats::to_json_pretty(record);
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
  auto bytes = dovek_fs::file::read_regular_file(file);
  if (!bytes) {
    if (bytes.error().kind() == dovek_fs::io::ErrorKind::NotFound) return create(file);
    return std::unexpected(StateError::Read{file, bytes.error().message()});
  }
  auto record = parse_installation(*bytes);
  if (!record) return std::unexpected(StateError::Parse{file, record.error()});
  return std::move(*record);
}

}  // namespace dovek_app_server::state
