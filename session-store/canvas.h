#pragma once

// A canvas of the session as the transcript refers to it.

#include <filesystem>
#include <string>

#include "formats/record.h"

namespace dovek_session_store::canvas {

// "canvas": the one record of the transcript that refuses keys it does not know.
struct CanvasReference {
  std::string id;
  std::string title;
  std::filesystem::path path;  // a path that is not UTF-8 fails the write

  friend bool operator==(const CanvasReference&, const CanvasReference&) = default;
};

inline constexpr auto describe(dovek_formats::tag_t<CanvasReference>) {
  using namespace dovek_formats;
  using C = CanvasReference;
  return record<C>("CanvasReference", req("id", &C::id), req("title", &C::title), req("path", &C::path))
      .deny_unknown_fields();
}

}  // namespace dovek_session_store::canvas
