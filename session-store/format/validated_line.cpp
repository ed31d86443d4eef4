/*
 * Turns the text of one transcript line into a `ValidatedLine`. `read_validated_line` parses the
 * text, the codec's `read` hands it to `read_shape`, and `describe` tells that which keys fill
 * which members. The record itself goes through `ProjectionContent`, which sets the kind and
 * leaves the data to the projection scan.
 */
#include "session-store/format/validated_line.h"
#include "formats/record_shapes.h"

namespace dovek_session_store::format {

namespace {

// The projection scan's reduced record; it is never written.
struct ProjectionContent {
  using Projection = projection_scan::ValidatedProjection;
  // The names must stand in the order of `Projection::Kind`, because an index and an enum value
  // are cast to each other below.
  static constexpr const auto& kinds = Projection::kKindNames;
  static size_t kind(const Projection& v) { return static_cast<size_t>(v.kind); }
  static void read(size_t kind, const dovek_formats::In* data, const dovek_formats::In& at, Projection& out) {
    if (!data) at.fail("missing field `data`");
    out.kind = static_cast<Projection::Kind>(kind);
    projection_scan::read_projection_data(*data, out);
  }
};

}  // namespace

constexpr auto describe(dovek_formats::tag_t<ValidatedLine>) {
  using namespace dovek_formats;
  return envelope<ValidatedLine, ProjectionContent>("ValidatedLine", "kind", "data", &ValidatedLine::projection,
                                                    req("ts", &ValidatedLine::ts));
}

std::expected<ValidatedLine, dovek_formats::ReadError> read_validated_line(std::string_view text) {
  return dovek_formats::from_json<ValidatedLine>(text);
}

}  // namespace dovek_session_store::format

void dovek_formats::Codec<dovek_session_store::format::ValidatedLine>::read(
    In in, dovek_session_store::format::ValidatedLine& out) {
  read_shape(in, out);
}
