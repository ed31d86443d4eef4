/*
 * Turns transcript lines into session records for three kinds of caller, which differ in how they
 * treat a missing or cut line. Two of the readers do a raw read into the caller's buffer, check
 * how the line ended and only then parse it; next_line leaves all of that to the session store.
 */
#include "dovek-app-server/jsonl.h"

namespace dovek_app_server::jsonl {

namespace {

ReadError cut_line() { return ReadError::invalid_data("oversized or incomplete JSONL line"); }

[[nodiscard]] std::expected<SessionLine, ReadError> parse(const std::string& buffer) {
  auto line = dovek_session_store::format::read_line(buffer);
  if (!line) return std::unexpected(ReadError(dovek_session_store::format::JsonError::from(line.error())));
  return std::move(*line);
}

}  // namespace

std::expected<SessionLine, ReadError> read_header(dovek_fs::buffered::BufferedReader& reader, std::string& buffer) {
  auto raw = read_line(reader, buffer);
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (*raw == LineRead::End) return std::unexpected(ReadError::invalid_data("missing session header"));
  if (*raw == LineRead::Incomplete) return std::unexpected(cut_line());
  auto line = parse(buffer);
  if (!line) return std::unexpected(std::move(line.error()));
  // A valid record of another kind is refused with the same message as an empty transcript.
  if (line->item.kind() != dovek_session_store::format::ItemKind::Meta)
    return std::unexpected(ReadError::invalid_data("missing session header"));
  return std::move(*line);
}

std::expected<std::optional<SessionLine>, ReadError> next_line(dovek_fs::buffered::BufferedReader& reader,
                                                               std::string& buffer) {
  return dovek_session_store::read::read_bounded_line(reader, buffer);
}

std::expected<std::optional<SessionLine>, ReadError> read_line_within(dovek_fs::buffered::BufferedReader& reader,
                                                                      std::string& buffer) {
  auto raw = read_line(reader, buffer);
  if (!raw) return std::unexpected(std::move(raw.error()));
  // The end of input and a cut line both give nullopt, so a half-written last record is never
  // parsed; read failures and malformed complete lines remain errors.
  if (*raw != LineRead::Complete) return std::nullopt;
  auto line = parse(buffer);
  if (!line) return std::unexpected(std::move(line.error()));
  return std::optional<SessionLine>(std::move(*line));
}

}  // namespace dovek_app_server::jsonl
