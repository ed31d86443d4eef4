/*
 * Builds the error values for a failed model save and an unreadable JSON document, both as
 * internal errors.
 */
#include "dovek-app-server/live/preparation_errors.h"

#include "formats/errors.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;

v1::Error save_model_change_error() { return v1::Error{v1::ErrorCode::Internal, "Unable to save model change"}; }

v1::Error json_document_error(const dovek_formats::ReadError& e) {
  std::string text = e.message;
  if (e.line != 0) text += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  return v1::Error{v1::ErrorCode::Internal, std::move(text)};
}

}  // namespace dovek_app_server::live
