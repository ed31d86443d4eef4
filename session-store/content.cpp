#include "session-store/content.h"

#include <array>

namespace {

using dovek_session_store::content::ReasoningPart;

constexpr std::array<std::string_view, 6> kPartTypes = {"text_signature", "tool_signature", "text",
                                                        "encrypted",      "summary",        "redacted"};

template <size_t I>
void read_variant(dovek_formats::In payload, ReasoningPart& out) {
  std::variant_alternative_t<I, decltype(ReasoningPart::value)> v;
  dovek_formats::read_record(payload, v);
  out.value.template emplace<I>(std::move(v));
}

}  // namespace

void dovek_formats::Codec<ReasoningPart>::write(Writer& w, const ReasoningPart& v) {
  w.begin_object();
  w.key("type");
  w.string(kPartTypes[v.value.index()]);
  std::visit([&](const auto& part) { write_record_fields(w, part); }, v.value);
  w.end_object();
}

void dovek_formats::Codec<ReasoningPart>::read(In in, ReasoningPart& out) {
  InternalTag tag = read_internal_tag(in, "type", kPartTypes, "ReasoningPart");
  switch (tag.variant) {
    case 0:
      read_variant<0>(tag.payload, out);
      break;
    case 1:
      read_variant<1>(tag.payload, out);
      break;
    case 2:
      read_variant<2>(tag.payload, out);
      break;
    case 3:
      read_variant<3>(tag.payload, out);
      break;
    case 4:
      read_variant<4>(tag.payload, out);
      break;
    default:
      read_variant<5>(tag.payload, out);
      break;
  }
}
