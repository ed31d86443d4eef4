/*
 * Decodes and checks canvas.json and preview server lines, composes the NORV shell line, and picks
 * folder names and ids for visuals. The describe functions list the fields of each record,
 * from_json fills a struct from them, and hand-written checks add what a field list cannot
 * express. read_metadata is the gate for metadata: rewrite_identity passes the file's bytes
 * through it before it writes anything. No state is kept between calls, and only rewrite_identity
 * changes the disk.
 */
#include "dovek-tools/workspace/canvas/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "dovek-tools/codec_support.h"
#include "formats/json_value.h"
#include "formats/record.h"
#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/io_error.h"
#include "text/ascii.h"
#include "text/text.h"

namespace dovek_tools::canvas {

namespace {

// In the order of CanvasFormat's enumerators; nothing else here ties a name to its value, so a new
// format needs its name at the matching place.
constexpr std::string_view kFormats[] = {"explainer", "canvas", "note"};
// Applied by rewrite_identity to the file it reads; read_metadata itself sets no limit on its
// text.
constexpr size_t kMaxMetadataBytes = 16384;
// Counted in characters, not bytes: 159 "x" and one "é" take 161 bytes and still pass.
constexpr size_t kMaxTitleChars = 160;

// The part of a line that is read first. It leaves out the data, so the kind can be learned
// whatever form the data has.
struct EventHead {
  uint32_t version = 0;
  dovek_formats::json::Value event;  // a kind's name, or its position
};
struct EventData {
  std::string id;
  std::string url;
};
struct ListeningEvent {
  EventData data;
};
// An event whose data is required whatever its form.
struct DataEvent {
  // A generic value, so that null or an empty object counts as present and only a missing key
  // fails.
  dovek_formats::json::Value data;
};

constexpr auto describe(dovek_formats::tag_t<EventHead>) {
  using namespace dovek_formats;
  return record<EventHead>("PreviewEvent", req("version", &EventHead::version), req("event", &EventHead::event));
}
constexpr auto describe(dovek_formats::tag_t<EventData>) {
  using namespace dovek_formats;
  return record<EventData>("PreviewData", req("id", &EventData::id), req("url", &EventData::url));
}
constexpr auto describe(dovek_formats::tag_t<ListeningEvent>) {
  using namespace dovek_formats;
  return record<ListeningEvent>("PreviewEvent", req("data", &ListeningEvent::data));
}
constexpr auto describe(dovek_formats::tag_t<DataEvent>) {
  using namespace dovek_formats;
  return record<DataEvent>("PreviewEvent", req("data", &DataEvent::data));
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A UUID's 36 characters less its four dashes leave the 32 digits that is_supported asks for.
// Empty when no UUID could be made.
std::optional<std::string> simple_uuid() {
  auto id = dovek_formats::Uuid::v4();
  if (!id) return std::nullopt;
  std::string text = id->to_string();
  std::erase(text, '-');
  return text;
}

}  // namespace

// The order of the fields matters as well as their names: metadata written as an array, such as
// [2, id, title, format, project, chat], is read by position. An unknown key makes the whole text
// unsupported.
constexpr auto describe(dovek_formats::tag_t<Metadata>) {
  using namespace dovek_formats;
  using M = Metadata;
  return record<M>("Metadata", req("version", &M::version), req("id", &M::id), req("title", &M::title),
                   opt("format", &M::format), opt("project", &M::project), opt("chat", &M::chat))
      .deny_unknown_fields();
}

bool is_supported(const Metadata& m) {
  // A "format" of null decodes to no format, so it is refused with version 2 and accepted with
  // version 1.
  if (!((m.version == 1 && !m.format) || (m.version == 2 && m.format))) return false;
  if (m.id.size() != 32) return false;
  for (char c : m.id)
    if (!is_hex(c)) return false;
  if (dovek_text::is_blank(m.title) || dovek_text::char_count(m.title) > kMaxTitleChars) return false;
  // Goes by decoded characters because a byte test would refuse ordinary letters: "É" is the bytes
  // C3 89, and 89 lies in the range of the control characters 80 to 9F.
  for (size_t i = 0; i < m.title.size();) {
    auto d = dovek_text::decode(m.title, i);
    if (d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F)) return false;
    i += d.len;
  }
  return true;
}

// The folder is only carried along into the result; nothing on disk is looked at.
std::expected<VisualMetadata, CanvasRecordError> read_metadata(std::string_view text,
                                                               const std::filesystem::path& folder) {
  auto m = dovek_formats::from_json<Metadata>(text);
  if (!m || !is_supported(*m)) return std::unexpected(CanvasRecordError{std::string(kUnsupportedMetadata)});
  return VisualMetadata{.id = std::move(m->id),
                        .title = std::move(m->title),
                        .format = m->format,
                        .project = std::move(m->project),
                        .chat = std::move(m->chat),
                        .folder = folder};
}

// Decodes the text in steps: first the head, then, for the kinds that need it, the same text again
// for its data. The version is handed on unchecked, so judging it is left to the caller.
std::expected<PreviewEvent, std::string> read_preview_event(std::string_view text) {
  auto head = dovek_formats::from_json<EventHead>(text);
  if (!head) return std::unexpected(head.error().to_string());
  PreviewEvent e;
  e.version = head->version;
  // Servers may name the kind by its position; one past the known kinds is the catch-all.
  static constexpr std::string_view kKindNames[] = {"canvas_listening", "rebuilding", "ready", "build_failed"};
  if (head->event.is_string()) {
    e.event = std::move(head->event.as_string());
  } else if (head->event.type() == dovek_formats::json::Type::U64) {
    // A position is turned into its name so that both forms take the same branches below: 2
    // becomes "ready", while 4 becomes "4", which matches no name. Reordering kKindNames would
    // change what servers are understood to say.
    uint64_t position = head->event.as_u64();
    e.event = position < std::size(kKindNames) ? std::string(kKindNames[position]) : std::to_string(position);
  } else {
    return std::unexpected(std::string("invalid type: ") + head->event.dump() +
                           ", expected a kind name or a non-negative position for field `event`");
  }
  if (e.event == "canvas_listening") {
    e.kind = PreviewEvent::Kind::Listening;
    auto listening = dovek_formats::from_json<ListeningEvent>(text);
    if (listening) {
      e.id = std::move(listening->data.id);
      e.url = std::move(listening->data.url);
      return e;
    }
    // The listener may also come as a pair of id and url.
    auto pair = dovek_formats::from_json<DataEvent>(text);
    // When neither form fits, the error reported is the one from the object form, so a bad pair is
    // described by what the object form lacked.
    if (!pair || !pair->data.is_array()) return std::unexpected(listening.error().to_string());
    const auto& items = pair->data.as_array();
    if (items.size() != 2 || !items[0].is_string() || !items[1].is_string())
      return std::unexpected(listening.error().to_string());
    e.id = items[0].as_string();
    e.url = items[1].as_string();
  } else if (e.event == "rebuilding") {
    e.kind = PreviewEvent::Kind::Rebuilding;
  } else if (e.event == "ready") {
    e.kind = PreviewEvent::Kind::Ready;
  } else if (e.event == "build_failed") {
    auto failed = dovek_formats::from_json<DataEvent>(text);
    if (!failed) return std::unexpected(failed.error().to_string());
    e.kind = PreviewEvent::Kind::BuildFailed;
  }
  // A name that matched no branch arrives here with the default kind Other and its text kept in
  // event.
  return e;
}

std::expected<std::string, CanvasRecordError> norv_visualize_line(std::string_view launcher,
                                                                  const std::vector<std::string>& words) {
  // Holds views only, so launcher and words must stay unchanged until the line is built. In a
  // shell, exec replaces the shell with the launcher, which leaves no extra process in between.
  std::vector<std::string_view> all = {"exec", launcher, "visualize"};
  all.insert(all.end(), words.begin(), words.end());
  std::string line;
  for (auto word : all) {
    auto quoted = dovek_text::shell_quote(word);
    if (!quoted) return std::unexpected(CanvasRecordError{std::string(kCouldNotStart)});
    if (!line.empty()) line.push_back(' ');
    line += *quoted;
  }
  return line;
}

CanvasRecordError spawn_failed(std::string_view toolchain_error) {
  return CanvasRecordError{"spawn failed: " + std::string(toolchain_error)};
}

namespace {

// The title's lower-case ASCII letters and digits joined by single "-", or "visual".
std::string title_folder_stem(std::string_view title) {
  std::string name;
  bool pending_dash = false;
  // A dash is written only when a letter or digit follows it and something stands before it.
  // "--A--b--" thus gives "a-b": the leading run finds an empty name, the middle run becomes one
  // dash, and the trailing run is never written. The result holds no slash or dot, so it stays a
  // single path component.
  for (char c : title) {
    if (!dovek_text::is_ascii_alnum(c)) {
      pending_dash = true;
      continue;
    }
    if (pending_dash && !name.empty()) name.push_back('-');
    pending_dash = false;
    name.push_back(dovek_text::ascii_lower(c));
  }
  if (name.empty()) name = "visual";
  return name;
}

}  // namespace

std::expected<std::string, dovek_fs::io::IoError> checked_folder_name(std::string_view title,
                                                                      const std::filesystem::path& library_root) {
  std::string name = title_folder_stem(title);
  auto taken = dovek_fs::file::symlink_status(library_root / name);
  // Only NotFound proves that the name is free; any other error leaves the question open and goes
  // to the caller.
  if (!taken && taken.error().kind() != dovek_fs::io::ErrorKind::NotFound) return std::unexpected(taken.error());
  if (taken) {
    // A taken "plan" becomes "plan-" and 32 digits. The longer name is not looked up again.
    if (auto id = simple_uuid()) name += "-" + *id;
  }
  return name;
}

// Falls back to the plain stem when the look-up fails, so a caller who has to know that the name
// is free needs checked_folder_name.
std::string folder_name_for_title(std::string_view title, const std::filesystem::path& library_root) {
  auto name = checked_folder_name(title, library_root);
  return name ? std::move(*name) : title_folder_stem(title);
}

std::expected<std::string, CanvasRecordError> rewrite_identity(const std::filesystem::path& folder,
                                                               std::string_view expected_id) {
  const CanvasRecordError foreign{std::string(kForeignIdentity)};
  std::filesystem::path file = folder / "canvas.json";
  // O_NOFOLLOW refuses a canvas.json that is a symbolic link, and O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer. The type is then checked on the descriptor, so it
  // describes the very file that is read.
  auto fd = dovek_fs::file::open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(foreign);
  auto opened = dovek_fs::file::status(*fd);
  bool regular = opened && S_ISREG(opened->st_mode);
  // Asking for one byte more than the limit tells a file of exactly 16384 bytes, which passes,
  // from a longer one.
  auto bytes = regular ? dovek_fs::file::read_at_most(*fd, kMaxMetadataBytes + 1)
                       : std::expected<std::string, dovek_fs::io::IoError>(std::string());
  if (!regular || !bytes || bytes->size() > kMaxMetadataBytes) return std::unexpected(foreign);
  auto checked = read_metadata(*bytes, folder);
  if (!checked || checked->id != expected_id) return std::unexpected(foreign);

  // Parsed again as a generic value so that the other keys survive as written, an explicit null
  // included. Metadata in array form passes the check above but has no "id" key to set, so it is
  // refused here.
  auto value = dovek_formats::json::parse(*bytes);
  auto id = simple_uuid();
  if (!value || !value->is_object() || !id) return std::unexpected(foreign);
  value->as_object()["id"] = *id;
  std::string text = value->dump_pretty() + "\n";

  // From here on a failure carries the system's own message, since the identity has already been
  // confirmed.
  if (auto written = dovek_fs::atomic::atomic_write(file, text); !written) {
    return std::unexpected(CanvasRecordError{written.error().message()});
  }
  return std::move(*id);
}

}  // namespace dovek_tools::canvas

DOVEK_TOOLS_DEFINE_ENUM_CODEC(dovek_tools::canvas::CanvasFormat, dovek_tools::canvas::kFormats)
DOVEK_DEFINE_RECORD_CODEC(dovek_tools::canvas::Metadata);
