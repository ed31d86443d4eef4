#pragma once

// The model's reasoning kept with an assistant reply: blocks of parts, every text opaque.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "formats/codec_fwd.h"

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

}  // namespace dovek_session_store::content

// Tagged inside its own object by "type", written first.
DOVEK_DECLARE_CODEC(dovek_session_store::content::ReasoningPart);

DOVEK_DECLARE_CODEC(dovek_session_store::content::ReasoningPart::TextSignature);
DOVEK_DECLARE_CODEC(dovek_session_store::content::ReasoningPart::ToolSignature);
DOVEK_DECLARE_CODEC(dovek_session_store::content::ReasoningPart::Text);
DOVEK_DECLARE_CODEC(dovek_session_store::content::ReasoningPart::Encrypted);
DOVEK_DECLARE_CODEC(dovek_session_store::content::ReasoningPart::Summary);
DOVEK_DECLARE_CODEC(dovek_session_store::content::ReasoningPart::Redacted);
DOVEK_DECLARE_CODEC(dovek_session_store::content::ReasoningMeta);
