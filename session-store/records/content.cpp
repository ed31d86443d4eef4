/*
 * Describes how reasoning blocks and their parts are laid out in JSON. Each part type has a record
 * of its own fields, and ReasoningPart picks one of them by its "type" tag. ReasoningMeta then
 * holds a list of such parts. Unlike the canvas record, these ignore unknown keys, so such keys
 * are lost when a part is written back.
 */
#include "session-store/records/content.h"

#include "formats/record_shapes.h"

namespace dovek_session_store::content {

constexpr auto describe(dovek_formats::tag_t<ReasoningPart::TextSignature>) {
  using namespace dovek_formats;
  using T = ReasoningPart::TextSignature;
  // A missing preceding_calls reads as 0 and is written out as 0. The field order also sets the
  // places in the array form, where signature comes last.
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
  // In an object, id may be missing or null and is then left out on writing. In an array it holds
  // the first place, so content is the second.
  return record<ReasoningMeta>("ReasoningMeta", opt("id", &ReasoningMeta::id, kSeqRequired),
                               req("content", &ReasoningMeta::content));
}

constexpr auto describe(dovek_formats::tag_t<ReasoningPart>) {
  // The tags pair by place with the alternatives of ReasoningPart::value, and a numeric "type"
  // counts along the same list: 2 selects text. A tag inserted in the middle would shift the
  // numbers after it, so both lists must change together.
  return dovek_formats::tagged<ReasoningPart>(
      "ReasoningPart", "type", &ReasoningPart::value,
      {"text_signature", "tool_signature", "text", "encrypted", "summary", "redacted"});
}

}  // namespace dovek_session_store::content

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::TextSignature);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::ToolSignature);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::Text);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::Encrypted);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::Summary);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningPart::Redacted);
DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::content::ReasoningMeta);
DOVEK_DEFINE_SHAPE_CODEC(dovek_session_store::content::ReasoningPart);
