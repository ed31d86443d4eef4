/*
 * Gives CanvasReference its codec: three required keys and no others, so a key added to the record
 * is refused by readers without it.
 */
#include "session-store/records/canvas.h"
#include "formats/record.h"

namespace dovek_session_store::canvas {

constexpr auto describe(dovek_formats::tag_t<CanvasReference>) {
  using namespace dovek_formats;
  using C = CanvasReference;
  return record<C>("CanvasReference", req("id", &C::id), req("title", &C::title), req("path", &C::path))
      .deny_unknown_fields();
}

}  // namespace dovek_session_store::canvas

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::canvas::CanvasReference);
