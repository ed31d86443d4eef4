/*
 * Cuts the result out of an agent's reply by plain searches, keeping just those tag matches that
 * fill a whole line. The returned view points into the caller's text.
 */
#include "dovek-runtime/cloud_tasks/result_envelope.h"

namespace dovek_runtime::cloud_tasks::result_envelope {

namespace {

bool alone_at(std::string_view text, size_t at, size_t length) {
  bool starts = at == 0 || text[at - 1] == '\n';
  // The size is compared first, so the character after a tag at the very end is not read.
  bool ends = at + length == text.size() || text[at + length] == '\n';
  return starts && ends;
}

}  // namespace

std::optional<std::string_view> tagged_block(std::string_view text, std::string_view opening,
                                             std::string_view closing) {
  // An empty tag would match at every position.
  if (opening.empty() || closing.empty()) return std::nullopt;
  std::optional<size_t> open;
  // Later matches overwrite earlier ones, so a quoted or outdated block before the real one loses.
  for (size_t at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1))
    if (alone_at(text, at, opening.size())) open = at;
  if (!open) return std::nullopt;
  // The rest starts with the opening tag's line feed, so a closing tag on the very next line still
  // counts: "<p>\n</p>" gives "\n".
  std::string_view rest = text.substr(*open + opening.size());
  for (size_t at = rest.find(closing); at != std::string_view::npos; at = rest.find(closing, at + 1))
    if (alone_at(rest, at, closing.size())) return rest.substr(0, at);
  return std::nullopt;
}

}  // namespace dovek_runtime::cloud_tasks::result_envelope
