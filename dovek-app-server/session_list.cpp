#include "dovek-app-server/session_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <set>

#include "dovek-app-server/projects/catalog.h"
#include "dovek-app-server/session_list/recency_index.h"
#include "dovek-protocol/v1/backend.h"
#include "formats/json_value.h"
#include "formats/json_write.h"
#include "formats/protobuf.h"
#include "formats/uuid.h"
#include "fs/buffered.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/path.h"
#include "log/log.h"
#include "session-store/format/line.h"
#include "session-store/format/title.h"
#include "text/utf8.h"

namespace dovek_app_server::session_list {

namespace {

namespace v1 = dovek_protocol::v1;
namespace overlay = dovek_session_store::overlay;
using dovek_session_store::format::ItemKind;
using dovek_session_store::format::SessionLine;
using dovek_session_store::format::SessionMeta;

constexpr std::string_view kTarget = "dovek_app_server::session_list";

ReadError invalid(std::string what) { return ReadError::invalid_data(std::move(what)); }

struct Summarized {
  v1::SessionSummary summary;
  std::optional<overlay::Filing> filing;
};

// The usual file-name split: a name whose only '.' leads has no extension.
bool is_transcript_name(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "jsonl";
}

overlay::SessionOverlay overlay_or_default(const std::filesystem::path& path, std::string_view session_id) {
  auto read = overlay::read_overlay(path);
  if (read) return std::move(*read);
  dovek_log::warn(kTarget, "ignoring unreadable session overlay",
                  {{"session_id", std::string(session_id)}, {"error", read.error().message()}});
  return {};
}

[[nodiscard]] std::expected<std::optional<SessionLine>, ReadError> next_line(dovek_fs::buffered::BufferedReader& r,
                                                                             std::string& buffer) {
  return dovek_session_store::read::read_bounded_line(r, buffer);
}

// The title of an external agent's session: its first user message, read on from the opening.
[[nodiscard]] std::expected<std::string, ReadError> external_title(dovek_fs::buffered::BufferedReader& r,
                                                                   std::string& buffer) {
  for (;;) {
    auto line = next_line(r, buffer);
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) return std::string("Native agent conversation");
    const auto& item = (*line)->item;
    if (const auto* user = item.get_if<ItemKind::User>()) return dovek_session_store::format::derive_title(user->text);
    if (const auto* ext = item.get_if<ItemKind::External>()) {
      if (const auto* user = std::get_if<dovek_session_store::format::Record::User>(&ext->event))
        return dovek_session_store::format::derive_title(user->text);
    }
  }
}

[[nodiscard]] std::expected<std::optional<Summarized>, ReadError> summarize_file(const std::filesystem::path& folder,
                                                                                 const std::string& name, Owner owner,
                                                                                 std::string& buffer,
                                                                                 recency::Index& index) {
  const auto path = folder / name;
  auto fd = dovek_fs::file::open_read(path);
  if (!fd) return std::unexpected(ReadError(fd.error()));
  dovek_fs::buffered::BufferedReader reader(fd->get());
  auto first = next_line(reader, buffer);
  if (!first) return std::unexpected(std::move(first.error()));
  const SessionMeta* header = *first ? (*first)->item.get_if<ItemKind::Meta>() : nullptr;
  if (header == nullptr) return std::unexpected(invalid("missing session header"));

  if (!overlay::session_belongs_to(*header, path, owner.account)) {
    if (!owner.interactive) return std::nullopt;
    auto recorded = overlay::session_owner(*header, path);
    if (!recorded || *recorded) return std::nullopt;
  }
  const std::string& id = header->id;
  const std::string cwd = header->cwd.native();
  if (!dovek_formats::is_canonical_uuid(id) || !name.ends_with("-" + id + ".jsonl") || cwd.empty() ||
      cwd.front() != '/')
    return std::unexpected(invalid("invalid session identity or workspace"));

  overlay::SessionOverlay meta = overlay_or_default(path, id);
  if (meta.archived) return std::nullopt;

  const bool external = header->model_provider == "external";
  std::optional<SessionLine> record;
  if (external || !meta.title) {
    auto line = next_line(reader, buffer);
    if (!line) return std::unexpected(std::move(line.error()));
    record = std::move(*line);
  }
  const dovek_session_store::format::Record::Opened* opened = nullptr;
  if (record) {
    if (const auto* ext = record->item.get_if<ItemKind::External>())
      opened = std::get_if<dovek_session_store::format::Record::Opened>(&ext->event);
  }
  v1::Backend backend = v1::Backend::Velmora;
  if (external) {
    if (opened == nullptr) return std::unexpected(invalid("missing native session identity"));
    backend = v1::backend(opened->backend);
  }

  std::string title;
  if (meta.title) {
    title = *meta.title;
  } else if (const auto* user = record ? record->item.get_if<ItemKind::User>() : nullptr) {
    title = dovek_session_store::format::derive_title(user->text);
  } else if (opened != nullptr) {
    auto found = external_title(reader, buffer);
    if (!found) return std::unexpected(std::move(found.error()));
    title = std::move(*found);
  } else {
    title = "Local conversation";
  }

  auto recency = recency::derive(index, path, header->created_at, meta);
  if (!recency) return std::unexpected(std::move(recency.error()));

  auto st = dovek_fs::file::status(path);
  if (!st) return std::unexpected(ReadError(st.error()));
  const int64_t secs = st->st_mtim.tv_sec;
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000 - 1;
  if (secs < 0 || secs > kMaxSecs) return std::unexpected(invalid("invalid update time"));
  if (!dovek_text::is_valid_utf8(cwd)) return std::unexpected(invalid("non-UTF-8 workspace"));

  v1::SessionSummary s;
  s.session_id = id;
  s.cwd = cwd;
  s.model = meta.native_selection ? meta.native_selection->model : header->model;
  s.created_at = header->created_at;
  s.title = std::move(title);
  s.backend = backend;
  s.recency_at_unix_ms = *recency;
  s.updated_at_unix_ms = secs * 1000 + st->st_mtim.tv_nsec / 1'000'000;
  s.profile = header->profile == dovek_session_store::format::SessionProfile::Ask ? v1::SessionProfile::Ask
                                                                                  : v1::SessionProfile::Default;
  s.unread_completed_turn_id = meta.unread_completed_turn_id;
  s.explicitly_filed = meta.filing.has_value();
  if (dovek_formats::protobuf::encoded_size(s) > kMaxSummaryBytes)
    return std::unexpected(invalid("oversized session summary"));
  return Summarized{std::move(s), std::move(meta.filing)};
}

// Whether `root` is `cwd` or one of its ancestors, component by component; its component count.
std::optional<size_t> root_depth(std::string_view root, std::string_view cwd) {
  if (!dovek_fs::path::starts_with_components(cwd, root)) return std::nullopt;
  return dovek_fs::path::components(root).size();
}

}  // namespace

std::string encode_cursor(int64_t recency_at_unix_ms, std::string_view session_id) {
  std::string out = "[" + std::to_string(recency_at_unix_ms) + ",";
  dovek_formats::append_escaped(out, session_id);
  out += "]";
  return out;
}

std::optional<std::pair<int64_t, std::string>> parse_cursor(std::string_view text) {
  auto value = dovek_formats::json::parse(text);
  if (!value || !value->is_array() || value->as_array().size() != 2) return std::nullopt;
  const auto& at = value->as_array()[0];
  const auto& id = value->as_array()[1];
  if (!id.is_string()) return std::nullopt;
  using dovek_formats::json::Type;
  if (at.type() == Type::I64) return std::pair{at.as_i64(), id.as_string()};
  if (at.type() == Type::U64 && at.as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return std::pair{static_cast<int64_t>(at.as_u64()), id.as_string()};
  return std::nullopt;
}

std::expected<std::vector<v1::Project>, std::string> account_projects(const std::filesystem::path& state_root,
                                                                      std::string_view account) {
  auto listed =
      projects::list({.state_dir = state_root, .account_id = std::string(account), .workspace = std::nullopt});
  if (!listed) return std::unexpected(listed.error().to_string());
  return std::move(*listed);
}

std::optional<std::string> resolve_project(const std::optional<overlay::Filing>& filing, std::string_view cwd,
                                           const std::vector<v1::Project>& projects) {
  if (filing) {
    if (filing->kind == overlay::Filing::Kind::Unfiled) return std::nullopt;
    for (const auto& p : projects)
      if (p.id == filing->project) return p.id;
    return std::nullopt;
  }
  const v1::Project* best = nullptr;
  size_t best_depth = 0;
  for (const auto& p : projects) {
    std::optional<size_t> depth;
    for (const auto& root : p.roots)
      if (auto d = root_depth(root, cwd); d && (!depth || *d > *depth)) depth = d;
    if (depth && (best == nullptr || *depth >= best_depth)) {
      best = &p;
      best_depth = *depth;
    }
  }
  if (best == nullptr) return std::nullopt;
  return best->id;
}

std::expected<std::optional<v1::SessionSummary>, ReadError> summarize(const std::filesystem::path& folder,
                                                                      const std::string& name, Owner owner,
                                                                      std::string& buffer) {
  recency::Index index;
  auto summarized = summarize_file(folder, name, owner, buffer, index);
  if (!summarized) return std::unexpected(std::move(summarized.error()));
  if (!*summarized) return std::nullopt;
  return std::move((*summarized)->summary);
}

std::optional<v1::SessionSummary> summary_of_transcript(const std::filesystem::path& transcript,
                                                        std::string_view account) {
  const auto folder = transcript.parent_path();
  const auto name = transcript.filename();
  if (folder.empty() || name.empty() || name == "." || name == ".." || !dovek_text::is_valid_utf8(name.native()))
    return std::nullopt;
  std::string buffer;
  auto summary = summarize(folder, name.native(), Owner{account, /*interactive=*/false}, buffer);
  if (!summary) return std::nullopt;
  return std::move(*summary);
}

std::expected<v1::SessionListResponse, ReadError> list_sessions(const dovek_config::paths::Paths& paths,
                                                                std::string_view account, bool interactive,
                                                                const std::optional<std::string>& cursor) {
  std::optional<std::pair<int64_t, std::string>> after;
  if (cursor) {
    after = parse_cursor(*cursor);
    if (!after) return std::unexpected(ReadError::invalid_offset());
  }
  const auto folder = paths.root() / "sessions";
  auto dir = dovek_fs::file::DirReader::open(folder);
  if (!dir) {
    if (dir.error().kind() == dovek_fs::io::ErrorKind::NotFound) return v1::SessionListResponse{};
    return std::unexpected(ReadError(dir.error()));
  }
  std::vector<std::string> names;
  for (;;) {
    auto entry = dir->next();
    if (!entry) return std::unexpected(ReadError(entry.error()));
    if (!*entry) break;
    if (!is_transcript_name((*entry)->name)) continue;
    unsigned char type = (*entry)->type;
    if (type == DT_UNKNOWN) {
      auto st = dovek_fs::file::symlink_status(folder / (*entry)->name);
      if (!st) return std::unexpected(ReadError(st.error()));
      type = S_ISREG(st->st_mode) ? DT_REG : DT_DIR;
    }
    if (type != DT_REG) return std::unexpected(invalid("session entry is not a regular file"));
    if (!dovek_text::is_valid_utf8((*entry)->name)) return std::unexpected(invalid("non-UTF-8 session filename"));
    names.push_back(std::move((*entry)->name));
  }

  std::vector<v1::Project> projects;
  if (auto listed = account_projects(paths.root(), account)) {
    projects = std::move(*listed);
  } else {
    dovek_log::warn(kTarget, "listing sessions without their projects", {{"error", listed.error()}});
  }

  recency::Index index = recency::read_index(folder);
  std::vector<Summarized> found;
  std::string buffer;
  for (const auto& name : names) {
    auto one = summarize_file(folder, name, Owner{account, interactive}, buffer, index);
    if (!one) {
      dovek_log::warn(kTarget, "skipping unreadable session", {{"file", name}, {"error", one.error().message()}});
      continue;
    }
    if (*one) found.push_back(std::move(**one));
  }
  const std::set<std::string_view> listed(names.begin(), names.end());
  std::erase_if(index.entries, [&](const auto& e) {
    const bool gone = !listed.contains(e.first);
    if (gone) index.changed = true;
    return gone;
  });
  recency::save_index(folder, index);

  auto newer = [](const v1::SessionSummary& a, const v1::SessionSummary& b) {
    if (a.recency_at_unix_ms != b.recency_at_unix_ms) return a.recency_at_unix_ms > b.recency_at_unix_ms;
    return a.session_id > b.session_id;
  };
  std::sort(found.begin(), found.end(),
            [&](const Summarized& a, const Summarized& b) { return newer(a.summary, b.summary); });
  if (after) {
    std::erase_if(found, [&](const Summarized& s) {
      const auto& x = s.summary;
      return !(x.recency_at_unix_ms < after->first ||
               (x.recency_at_unix_ms == after->first && x.session_id < after->second));
    });
  }
  v1::SessionListResponse page;
  if (found.size() > kPageSize) {
    found.resize(kPageSize);
    page.next_cursor = encode_cursor(found.back().summary.recency_at_unix_ms, found.back().summary.session_id);
  }
  page.sessions.reserve(found.size());
  for (auto& s : found) {
    s.summary.project_id = resolve_project(s.filing, s.summary.cwd, projects);
    page.sessions.push_back(std::move(s.summary));
  }
  return page;
}

}  // namespace dovek_app_server::session_list
