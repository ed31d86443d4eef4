#include "session-store/projection_scan.h"

namespace dovek_session_store::projection_scan {

namespace {

template <class T>
void read_reduced(dovek_formats::In data, ValidatedProjection& out) {
  static const std::string expecting = "struct variant ValidatedProjection::" + std::string(T::kVariant);
  T v;
  dovek_formats::read_record(data, v, dovek_formats::RecordReadOptions{expecting, false});
  out.data = std::move(v);
}

}  // namespace

void read_projection_data(dovek_formats::In data, ValidatedProjection& out) {
  switch (out.kind) {
    case ValidatedProjection::Kind::User:
      read_reduced<ValidatedProjection::User>(data, out);
      break;
    case ValidatedProjection::Kind::Assistant:
      read_reduced<ValidatedProjection::Assistant>(data, out);
      break;
    case ValidatedProjection::Kind::ToolResult:
      read_reduced<ValidatedProjection::ToolResult>(data, out);
      break;
    default:
      out.data = std::monostate{};
      break;
  }
}

}  // namespace dovek_session_store::projection_scan
