/*
 * Defines how a tool definition maps to named record fields and turns a completion failure into
 * one line of text. The field names are string literals, so renaming a C++ member does not change
 * the serialized form.
 */
#include "mirel-core/completion/request.h"

#include "formats/record.h"

namespace mirel_core::completion::request {

constexpr auto describe(dovek_formats::tag_t<ToolDefinition>) {
  using namespace dovek_formats;
  using D = ToolDefinition;
  return record<D>("ToolDefinition", req("name", &D::name), req("description", &D::description),
                   req("parameters", &D::parameters));
}

// Prefixes nest: an HTTP status 429 gives "HttpError: upstream returned HTTP 429 Too Many
// Requests". The last branch takes whatever is left, so a new alternative with a text member would
// silently be labelled ProviderError.
std::string CompletionError::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, HttpError>) return "HttpError: " + v.error.to_string();
        else if constexpr (std::is_same_v<T, JsonError>) return "JsonError: " + v.message;
        else if constexpr (std::is_same_v<T, UrlError>) return "UrlError: " + v.message;
        else if constexpr (std::is_same_v<T, RequestError>) return "RequestError: " + v.error.text;
        else if constexpr (std::is_same_v<T, ResponseError>) return "ResponseError: " + v.text;
        else return "ProviderError: " + v.text;
      },
      value);
}

}  // namespace mirel_core::completion::request

DOVEK_DEFINE_RECORD_CODEC(mirel_core::completion::request::ToolDefinition);
