#include "dovek-app-server/saved_canvases.h"

#include <optional>
#include <string>
#include <unordered_map>

#include "dovek-app-server/jsonl.h"
#include "session-store/read/snapshot.h"
#include "text/utf8.h"

namespace dovek_app_server::canvas {

namespace {

bool missing_transcript(const dovek_session_store::read::ReadError& e) {
  const auto* io = std::get_if<dovek_fs::io::IoError>(&e.variant());
  return io && io->kind() == dovek_fs::io::ErrorKind::NotFound;
}

}  // namespace

std::expected<std::vector<dovek_session_store::canvas::CanvasReference>, dovek_session_store::read::ReadError>
read_references(const std::filesystem::path& transcript, std::string_view session_id, std::string_view account_id) {
  using dovek_session_store::canvas::CanvasReference;
  using Kind = dovek_session_store::format::SessionItem::Kind;
  std::vector<CanvasReference> out;
  // The length at opening bounds the walk: lines appended meanwhile are not this snapshot's.
  auto snapshot = dovek_session_store::read::snapshot::open_snapshot(transcript, session_id, account_id, std::nullopt);
  if (!snapshot) {
    if (missing_transcript(snapshot.error())) return out;
    return std::unexpected(std::move(snapshot.error()));
  }
  if (!*snapshot) {
    // No whole header yet: the header read says why, as for any other session it opens. A header
    // finished meanwhile heads a chat of no canvases yet.
    auto opened = dovek_session_store::read::snapshot::open_session(transcript, session_id, account_id);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return out;
  }
  // Each id's latest record, kept where that record came: an earlier one of the id is emptied in
  // place, so a chat of many canvases is read in time that grows with its length only.
  std::vector<std::optional<CanvasReference>> latest;
  std::unordered_map<std::string, size_t> where;
  std::string buffer;
  for (;;) {
    // A last line still being written (or cut short) ends the walk; it is no error.
    auto line = jsonl::read_line_within((*snapshot)->transcript.reader, buffer);
    if (!line) return std::unexpected(std::move(line.error()));
    if (!*line) break;
    const auto* c = (*line)->item.get_if<Kind::Canvas>();
    if (!c) continue;
    auto [at, fresh] = where.try_emplace(c->id, latest.size());
    if (!fresh) {
      latest[at->second].reset();
      at->second = latest.size();
    }
    latest.push_back(*c);
  }
  out.reserve(where.size());
  for (auto& r : latest)
    if (r) out.push_back(std::move(*r));
  return out;
}

dovek_protocol::v1::CanvasReference to_wire(const dovek_session_store::canvas::CanvasReference& canvas) {
  return {.id = canvas.id, .title = canvas.title, .path = dovek_text::lossy_utf8(canvas.path.native())};
}

}  // namespace dovek_app_server::canvas
