#include "session-store/content.h"

#include <array>
#include "formats/record.h"

namespace dovek_session_store::content {

constexpr auto describe(dovek_formats::tag_t<ReasoningPart::TextSignature>) {
  using namespace dovek_formats;
  using T = ReasoningPart::TextSignature;
  return record<T>("variant ReasoningPart::TextSignature", req<UsizeCodec>("start_byte", &T::start_byte),
                   req<UsizeCodec>("end_byte", &T::end_byte), def<UsizeCodec>("preceding_calls", &T::preceding_calls),
                   req("signature", &T::signature));
}

constexpr auto describe(dovek_formats::tag_t<ReasoningPart::ToolSignature>) {
  using namespace dovek_formats;
  using T = ReasoningPart::ToolSignature;
  return record<T>("variant ReasoningPart::ToolSignature", req("id", &T::id), req("signature", &T::signature));
}

constexpr auto describe(dovek_formats::tag_t<ReasoningPart::Text>) {
  using namespace dovek_formats;
  using T = ReasoningPart::Text;
  return record<T>("variant ReasoningPart::Text", req("text", &T::text), opt("signature", &T::signature));
}

constexpr auto describe(dovek_formats::tag_t<ReasoningPart::Encrypted>) {
  using namespace dovek_formats;
  using T = ReasoningPart::Encrypted;
  return record<T>("variant ReasoningPart::Encrypted", req("data", &T::data));
}

constexpr auto describe(dovek_formats::tag_t<ReasoningPart::Summary>) {
  using namespace dovek_formats;
  using T = ReasoningPart::Summary;
  return record<T>("variant ReasoningPart::Summary", req("text", &T::text));
}

constexpr auto describe(dovek_formats::tag_t<ReasoningPart::Redacted>) {
  using namespace dovek_formats;
  using T = ReasoningPart::Redacted;
  return record<T>("variant ReasoningPart::Redacted", req("data", &T::data));
}

constexpr auto describe(dovek_formats::tag_t<ReasoningMeta>) {
  using namespace dovek_formats;
  return record<ReasoningMeta>("ReasoningMeta", opt("id", &ReasoningMeta::id, kSeqRequired),
                               req("content", &ReasoningMeta::content));
}

}  // namespace dovek_session_store::content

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

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::TextSignature);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::ToolSignature);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::Text);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::Encrypted);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::Summary);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::Redacted);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningMeta);
