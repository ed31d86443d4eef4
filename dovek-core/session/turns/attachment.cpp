/*
 * Wraps one document in a user message item, passing its text through without encoding or checking
 * it; file name and MIME type travel beside it as JSON parameters.
 */
#include "dovek-core/session/turns/attachment.h"

namespace dovek_core::session::attachment {

mirel_core::completion::message::UserContent document_user_content(std::string_view mime, std::string_view base64,
                                                                   std::string_view file_name) {
  using dovek_formats::json::Object;
  using dovek_formats::json::Value;
  mirel_core::completion::message::Document doc;
  doc.data = std::string(base64);
  doc.additional_params = Value(Object{{"filename", Value(file_name)}, {"mime", Value(mime)}});
  return doc;
}

}  // namespace dovek_core::session::attachment
