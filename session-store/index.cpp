#include "session-store/index.h"

#include <algorithm>
#include <system_error>

#include "fs/file.h"
#include "fs/path.h"
#include "log/log.h"
#include "session-store/format/line.h"
#include "session-store/format/title.h"
#include "session-store/overlay.h"
#include "session-store/reader.h"
#include "text/utf8.h"

namespace dovek_session_store::index {

namespace {

using dovek_fs::io::IoError;
using format::ItemKind;

constexpr std::string_view kTarget = "dovek_session_store::index";

// The file name's bytes within the path's own storage; none for "", "." and "..".
std::optional<std::string_view> file_name_of(const std::filesystem::path& path) {
  std::string_view s = path.native();
  size_t slash = s.rfind('/');
  std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

// The stem and extension as the usual file-name split gives them: a name whose only '.' leads
// has no extension.
std::pair<std::string_view, std::optional<std::string_view>> split_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string_view trim_end(std::string_view s) {
  std::string_view kept = dovek_text::trim_white_space(s);
  if (kept.empty()) return s.substr(0, 0);
  return s.substr(0, static_cast<size_t>(kept.data() + kept.size() - s.data()));
}

// The title a counted line gives, if any. The substring test keeps the parse off most lines.
std::optional<std::string> title_of(std::string_view line) {
  if (line.find(R"("kind":"external")") != std::string_view::npos) {
    auto parsed = format::read_line(line);
    if (!parsed) return std::nullopt;
    const auto* ext = parsed->item.get_if<ItemKind::External>();
    if (ext == nullptr) return std::nullopt;
    if (const auto* user = std::get_if<format::Record::User>(&ext->event)) return format::derive_title(user->text);
    return std::nullopt;
  }
  if (line.find(R"("kind":"user")") != std::string_view::npos) {
    auto parsed = format::read_line(line);
    if (!parsed) return std::nullopt;
    if (const auto* user = parsed->item.get_if<ItemKind::User>()) return format::derive_title(user->text);
    return std::nullopt;
  }
  if (line.find(R"("kind":"user_shell")") != std::string_view::npos) {
    auto parsed = format::read_line(line);
    if (!parsed) return std::nullopt;
    if (const auto* run = parsed->item.get_if<ItemKind::UserShell>()) return format::derive_title("! " + run->command);
  }
  return std::nullopt;
}

struct Skip {
  std::string error;
};

// Nothing when the session lies in another working directory.
std::expected<std::optional<SessionSummary>, Skip> summarize(const std::filesystem::path& path,
                                                             const std::optional<std::filesystem::path>& cwd) {
  // Not blocking: a FIFO standing in for a transcript is refused, not waited on.
  auto fd = dovek_fs::file::open_regular(path);
  if (!fd) return std::unexpected(Skip{fd.error().message()});
  dovek_fs::file::LineReader lines(fd->get());
  auto header = reader::read_header(lines);
  if (!header) return std::unexpected(Skip{header.error().message()});
  if (cwd && !dovek_fs::path::same_components(header->meta.cwd, *cwd)) return std::nullopt;

  SessionSummary s;
  std::optional<format::NativeBackend> backend;
  std::string line;
  for (;;) {
    auto n = lines.next(line);
    if (!n) return std::unexpected(Skip{n.error().message()});
    if (*n == 0) break;
    std::string_view text = trim_end(line);
    if (text.empty()) continue;
    if (++s.message_count == 1) {
      if (auto parsed = format::read_line(text)) {
        if (const auto* ext = parsed->item.get_if<ItemKind::External>()) {
          if (const auto* opened = std::get_if<format::Record::Opened>(&ext->event)) backend = opened->backend;
        }
      }
    }
    if (!s.title) s.title = title_of(text);
  }

  auto overlay = overlay::read_overlay(path);
  if (!overlay) {
    dovek_log::warn(kTarget, "unreadable session title",
                    {{"path", dovek_fs::path::path_to_text(path)}, {"error", overlay.error().message()}});
  } else if (overlay->title) {
    s.title = std::move(overlay->title);
  }

  static constexpr std::string_view kBackends[] = {"codex", "pi", "claude"};
  s.model = backend ? std::string(kBackends[static_cast<size_t>(*backend)]) + "/" + header->meta.model
                    : std::move(header->meta.model);
  s.id = std::move(header->meta.id);
  s.path = path;
  s.cwd = std::move(header->meta.cwd);
  s.owner_account_id = std::move(header->meta.owner_account_id);
  s.started_at = header->ts;
  return s;
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, IoError> read_session_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<std::filesystem::path>{};
    return std::unexpected(IoError::from_errno(ec.value()));
  }
  std::vector<std::filesystem::path> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& p = it->path();
    auto name = file_name_of(p);
    if (!name) continue;
    auto ext = split_extension(*name).second;
    if (ext && *ext == "jsonl") out.push_back(p);
  }
  if (ec) return std::unexpected(IoError::from_errno(ec.value()));
  std::sort(out.begin(), out.end(), [](const std::filesystem::path& a, const std::filesystem::path& b) {
    return file_name_of(a).value_or("") < file_name_of(b).value_or("");
  });
  return out;
}

std::optional<std::string_view> session_id_from_path(const std::filesystem::path& path) {
  auto name = file_name_of(path);
  if (!name) return std::nullopt;
  std::string_view stem = split_extension(*name).first;
  if (!dovek_text::is_valid_utf8(stem)) return std::nullopt;
  size_t dash = stem.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return stem.substr(dash + 1);
}

std::expected<std::filesystem::path, StorageError> resolve_prefix(const dovek_config::paths::Paths& paths,
                                                                  std::string_view prefix) {
  std::string wanted(dovek_text::trim_white_space(prefix));
  for (char& c : wanted) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (wanted.size() < kMinPrefixBytes)
    return std::unexpected(StorageError::prefix_too_short(kMinPrefixBytes, wanted.size()));
  auto files = read_session_dir(paths.sessions_dir());
  if (!files) return std::unexpected(StorageError(files.error()));
  std::optional<std::filesystem::path> found;
  uint64_t count = 0;
  for (auto& p : *files) {
    auto id = session_id_from_path(p);
    if (!id || !id->starts_with(wanted)) continue;
    if (++count == 1) found = std::move(p);
  }
  if (count == 0) return std::unexpected(StorageError::not_found(std::move(wanted)));
  if (count > 1) return std::unexpected(StorageError::ambiguous(count));
  return std::move(*found);
}

std::expected<std::vector<SessionSummary>, StorageError> list(const dovek_config::paths::Paths& paths,
                                                              const std::optional<std::filesystem::path>& cwd) {
  auto files = read_session_dir(paths.sessions_dir());
  if (!files) return std::unexpected(StorageError(files.error()));
  std::vector<SessionSummary> out;
  out.reserve(files->size());
  for (const auto& p : *files) {
    auto s = summarize(p, cwd);
    if (!s) {
      dovek_log::warn(kTarget, "skipping unsummarizable session file",
                      {{"path", dovek_fs::path::path_to_text(p)}, {"error", s.error().error}});
      continue;
    }
    if (*s) out.push_back(std::move(**s));
  }
  return out;
}

}  // namespace dovek_session_store::index
