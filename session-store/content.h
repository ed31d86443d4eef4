#pragma once

// The model's reasoning kept with an assistant reply: blocks of parts, every text opaque.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "formats/record.h"

namespace dovek_session_store::content {

// The variants of a reasoning part; ReasoningPart::Text and the like name them.
struct ReasoningTextSignaturePart {
  uint64_t start_byte = 0;
  uint64_t end_byte = 0;
  uint64_t preceding_calls = 0;
  std::string signature;
  friend bool operator==(const ReasoningTextSignaturePart&, const ReasoningTextSignaturePart&) = default;
};
struct ReasoningToolSignaturePart {
  std::string id;
  std::string signature;
  friend bool operator==(const ReasoningToolSignaturePart&, const ReasoningToolSignaturePart&) = default;
};
struct ReasoningTextPart {
  std::string text;
  std::optional<std::string> signature;
  friend bool operator==(const ReasoningTextPart&, const ReasoningTextPart&) = default;
};
struct ReasoningEncryptedPart {
  std::string data;
  friend bool operator==(const ReasoningEncryptedPart&, const ReasoningEncryptedPart&) = default;
};
struct ReasoningSummaryPart {
  std::string text;
  friend bool operator==(const ReasoningSummaryPart&, const ReasoningSummaryPart&) = default;
};
struct ReasoningRedactedPart {
  std::string data;
  friend bool operator==(const ReasoningRedactedPart&, const ReasoningRedactedPart&) = default;
};

struct ReasoningPart {
  using TextSignature = ReasoningTextSignaturePart;
  using ToolSignature = ReasoningToolSignaturePart;
  using Text = ReasoningTextPart;
  using Encrypted = ReasoningEncryptedPart;
  using Summary = ReasoningSummaryPart;
  using Redacted = ReasoningRedactedPart;

  // In the order of the variant indices that a numeric "type" selects.
  std::variant<TextSignature, ToolSignature, Text, Encrypted, Summary, Redacted> value;

  friend bool operator==(const ReasoningPart&, const ReasoningPart&) = default;
};

// One reasoning block: an optional identifier and its parts in order.
struct ReasoningMeta {
  std::optional<std::string> id;
  std::vector<ReasoningPart> content;  // always written, [] when empty

  friend bool operator==(const ReasoningMeta&, const ReasoningMeta&) = default;
};

// The variants' names as errors give them ("struct variant ReasoningPart::TextSignature ...").
inline constexpr auto describe(dovek_formats::tag_t<ReasoningPart::TextSignature>) {
  using namespace dovek_formats;
  using T = ReasoningPart::TextSignature;
  return record<T>("variant ReasoningPart::TextSignature", req<UsizeCodec>("start_byte", &T::start_byte),
                   req<UsizeCodec>("end_byte", &T::end_byte), def<UsizeCodec>("preceding_calls", &T::preceding_calls),
                   req("signature", &T::signature));
}
inline constexpr auto describe(dovek_formats::tag_t<ReasoningPart::ToolSignature>) {
  using namespace dovek_formats;
  using T = ReasoningPart::ToolSignature;
  return record<T>("variant ReasoningPart::ToolSignature", req("id", &T::id), req("signature", &T::signature));
}
inline constexpr auto describe(dovek_formats::tag_t<ReasoningPart::Text>) {
  using namespace dovek_formats;
  using T = ReasoningPart::Text;
  return record<T>("variant ReasoningPart::Text", req("text", &T::text), opt("signature", &T::signature));
}
inline constexpr auto describe(dovek_formats::tag_t<ReasoningPart::Encrypted>) {
  using namespace dovek_formats;
  using T = ReasoningPart::Encrypted;
  return record<T>("variant ReasoningPart::Encrypted", req("data", &T::data));
}
inline constexpr auto describe(dovek_formats::tag_t<ReasoningPart::Summary>) {
  using namespace dovek_formats;
  using T = ReasoningPart::Summary;
  return record<T>("variant ReasoningPart::Summary", req("text", &T::text));
}
inline constexpr auto describe(dovek_formats::tag_t<ReasoningPart::Redacted>) {
  using namespace dovek_formats;
  using T = ReasoningPart::Redacted;
  return record<T>("variant ReasoningPart::Redacted", req("data", &T::data));
}

inline constexpr auto describe(dovek_formats::tag_t<ReasoningMeta>) {
  using namespace dovek_formats;
  return record<ReasoningMeta>("ReasoningMeta", opt("id", &ReasoningMeta::id, kSeqRequired),
                               req("content", &ReasoningMeta::content));
}

}  // namespace dovek_session_store::content

// Tagged inside its own object by "type", written first.
template <>
struct dovek_formats::Codec<dovek_session_store::content::ReasoningPart> {
  static void write(Writer& w, const dovek_session_store::content::ReasoningPart& v);
  static void read(In in, dovek_session_store::content::ReasoningPart& out);
};
