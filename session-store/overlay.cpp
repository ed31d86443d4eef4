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

namespace dovek_session_store::overlay {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

struct Scalar {
  char32_t c;
  size_t begin, end;  // byte span
};

// The scalar values of well-formed UTF-8; nothing for malformed text.
std::optional<std::vector<Scalar>> decode(std::string_view s) {
  std::vector<Scalar> out;
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr std::array<char32_t, 5> kMin{0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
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
  while (first < last && is_white_space((*scalars)[first].c)) ++first;
  while (last > first && is_white_space((*scalars)[last - 1].c)) --last;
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
