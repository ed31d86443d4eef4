/*
 * Maps the JSON of a model listing onto Model and ModelsResponse, and reads a listing in either of
 * its two shapes. The describe functions name each record's fields for the codecs that from_json
 * uses, and read_model_list picks the shape from the first character that is not white space.
 */
#include "dovek-core/gateway/models.h"

#include "dovek-core/gateway/speed_codec.h"
#include "formats/record.h"

namespace dovek_core::gateway::models {

using namespace dovek_formats;

constexpr auto describe(tag_t<Model>) {
  using T = Model;
  // Field order matters: a model given as an array is read by position, so ["m"] sets id.
  return record<T>("Model", req("id", &T::id), def("owned_by", &T::owned_by), def("deprecated", &T::deprecated),
                   opt("supports_attachments", &T::supports_attachments),
                   def("supports_tool_result_images", &T::supports_tool_result_images),
                   def<SpeedListCodec>("supported_serving_modes", &T::supported_serving_modes),
                   def("reasoning_levels", &T::reasoning_levels),
                   opt("default_reasoning_effort", &T::default_reasoning_effort),
                   opt("context_window", &T::context_window), opt("default_max_tokens", &T::default_max_tokens));
}

constexpr auto describe(tag_t<ModelsResponse>) {
  return record<ModelsResponse>("ModelsResponse", req("data", &ModelsResponse::data));
}

}  // namespace dovek_core::gateway::models

DOVEK_DEFINE_RECORD_CODEC(dovek_core::gateway::models::Model);
DOVEK_DEFINE_RECORD_CODEC(dovek_core::gateway::models::ModelsResponse);

namespace dovek_core::gateway::models {

std::expected<std::vector<Model>, ReadError> read_model_list(std::string_view body) {
  size_t first = body.find_first_not_of(" \t\r\n");
  // A blank body has no first character and goes on to the object reader, which reports the end of
  // input.
  if (first != std::string_view::npos && body[first] == '[') return from_json<std::vector<Model>>(body);
  auto list = from_json<ModelsResponse>(body);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::move(list->data);
}

}  // namespace dovek_core::gateway::models
