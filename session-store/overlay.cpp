#include "session-store/overlay.h"

#include <array>
#include "formats/record.h"

namespace dovek_session_store::overlay {

constexpr auto describe(dovek_formats::tag_t<NativeSelection>) {
  using namespace dovek_formats;
  return record<NativeSelection>("NativeSelection", req("model", &NativeSelection::model),
                                 opt("effort", &NativeSelection::effort, kWriteNull | kSeqRequired));
}

constexpr auto describe(dovek_formats::tag_t<CodexRewind>) {
  using namespace dovek_formats;
  return record<CodexRewind>("CodexRewind", req("turn_id", &CodexRewind::turn_id),
                             req("native_turn", &CodexRewind::native_turn),
                             req("permission", &CodexRewind::permission));
}

constexpr auto describe(dovek_formats::tag_t<SessionOverlay>) {
  using namespace dovek_formats;
  using O = SessionOverlay;
  return record<O>("SessionOverlay", opt("native_selection", &O::native_selection),
                   def("ask_before_changes", &O::ask_before_changes, kSkipIfDefault),
                   opt("codex_rewind", &O::codex_rewind), opt("filing", &O::filing),
                   opt("unread_completed_turn_id", &O::unread_completed_turn_id),
                   opt("recency_at_unix_ms", &O::recency_at_unix_ms), opt("recency_turn_id", &O::recency_turn_id),
                   opt("title", &O::title), def("title_attempted", &O::title_attempted), def("archived", &O::archived),
                   opt("owner_account_id", &O::owner_account_id))
      .deny_unknown_fields();
}

}  // namespace dovek_session_store::overlay

#include "text/utf8.h"

namespace dovek_session_store::overlay {

namespace {

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

struct Scalar {
  char32_t c;
  size_t begin, end;  // byte span
};

// The scalar values of well-formed UTF-8; nothing for malformed text.
std::optional<std::vector<Scalar>> decode(std::string_view s) {
  if (!dovek_text::is_valid_utf8(s)) return std::nullopt;
  std::vector<Scalar> out;
  for (size_t i = 0; i < s.size();) {
    auto [c, len] = dovek_text::decode(s, i);
    out.push_back(Scalar{c, i, i + len});
    i += len;
  }
  return out;
}

}  // namespace

std::optional<std::string> normalize_title(std::string_view title) {
  auto scalars = decode(title);
  if (!scalars) return std::nullopt;
  size_t first = 0, last = scalars->size();
  while (first < last && dovek_text::is_white_space((*scalars)[first].c)) ++first;
  while (last > first && dovek_text::is_white_space((*scalars)[last - 1].c)) --last;
  if (first == last || last - first > 120) return std::nullopt;
  for (size_t i = first; i < last; ++i) {
    if (is_control((*scalars)[i].c)) return std::nullopt;
  }
  size_t begin = (*scalars)[first].begin, end = (*scalars)[last - 1].end;
  return std::string(title.substr(begin, end - begin));
}

std::string write_overlay(const SessionOverlay& overlay) { return dovek_formats::to_json(overlay); }

std::expected<SessionOverlay, dovek_formats::ReadError> read_overlay(std::string_view text) {
  auto overlay = dovek_formats::from_json<SessionOverlay>(text);
  if (overlay && overlay->title) {
    auto normal = normalize_title(*overlay->title);
    if (!normal || *normal != *overlay->title) {
      dovek_formats::ReadError e;
      e.message = "invalid session overlay title";
      return std::unexpected(std::move(e));
    }
  }
  return overlay;
}

}  // namespace dovek_session_store::overlay

namespace dovek_formats {

using dovek_session_store::overlay::Filing;

void Codec<Filing>::write(Writer& w, const Filing& f) {
  if (f.kind == Filing::Kind::Unfiled) {
    w.string("unfiled");
    return;
  }
  w.begin_object();
  w.key("project");
  w.string(f.project);
  w.end_object();
}

void Codec<Filing>::read(In in, Filing& out) {
  static constexpr std::string_view kNames[] = {"project", "unfiled"};
  auto [index, data] = read_external_variant(in, kNames);
  if (index == 0) {
    if (!data) in.fail("invalid type: unit variant, expected newtype variant");
    out = Filing::under(std::string(data->get_str()));
    check_single_member(in);
    return;
  }
  if (data && !data->is_null()) {
    // Like the other unit variants: a buffered value may give an empty object, the file text may not.
    bool empty_object = data->kind() == json::Kind::Object && data->size() == 0;
    if (!empty_object || in.mode() != Mode::Buffered) data->fail_type("unit");
  }
  if (data) check_single_member(in);
  out = Filing::unfiled();
}

}  // namespace dovek_formats

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::overlay::NativeSelection);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::overlay::CodexRewind);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::overlay::SessionOverlay);
