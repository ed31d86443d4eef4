#pragma once

// The projection scan's reading of a transcript line, apart from line.h: only the scan needs it,
// and its reduced record would otherwise come with every user of a line.

#include <expected>
#include <string_view>

#include "formats/codec_fwd.h"
#include "formats/errors.h"
#include "formats/time.h"
#include "session-store/projection_scan.h"

namespace dovek_session_store::format {

// `ts` and the reduced record; every other key ignored.
struct ValidatedLine {
  dovek_formats::Timestamp ts;
  projection_scan::ValidatedProjection projection;

  friend bool operator==(const ValidatedLine&, const ValidatedLine&) = default;
};

// Reads one line for the projection scan.
[[nodiscard]] std::expected<ValidatedLine, dovek_formats::ReadError> read_validated_line(std::string_view text);

}  // namespace dovek_session_store::format

template <>
struct dovek_formats::Codec<dovek_session_store::format::ValidatedLine> {
  static void read(In in, dovek_session_store::format::ValidatedLine& out);
};
