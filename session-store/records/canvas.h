#pragma once

// A canvas of the session as the transcript refers to it.

#include <filesystem>
#include <string>

#include "formats/codec_fwd.h"

namespace dovek_session_store::canvas {

// "canvas": the one record of the transcript that refuses keys it does not know.
struct CanvasReference {
  std::string id;
  std::string title;
  std::filesystem::path path;  // a path that is not UTF-8 fails the write

  friend bool operator==(const CanvasReference&, const CanvasReference&) = default;
};

}  // namespace dovek_session_store::canvas

DOVEK_DECLARE_CODEC(dovek_session_store::canvas::CanvasReference);
