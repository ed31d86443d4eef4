#pragma once

// What the model is told about a tool, and the failure of one completion request.

#include <memory>
#include <string>
#include <variant>

#include "formats/codec_fwd.h"
#include "formats/json_value.h"
#include "mirel-core/http_client.h"

namespace mirel_core::completion::request {

struct ToolDefinition {
  std::string name;
  std::string description;
  dovek_formats::json::Value parameters;  // the JSON schema of the arguments

  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

// Any error that can be displayed, boxed.
struct BoxedError {
  std::string text;
};

class CompletionError {
 public:
  struct HttpError {
    http_client::Error error;
  };
  struct JsonError {
    std::string message;  // the reader's or writer's text, with its position when it has one
  };
  struct UrlError {
    std::string message;
  };
  struct RequestError {
    BoxedError error;
  };
  struct ResponseError {
    std::string text;
  };
  struct ProviderError {
    std::string text;
  };
  std::variant<HttpError, JsonError, UrlError, RequestError, ResponseError, ProviderError> value;

  std::string to_string() const;
};

}  // namespace mirel_core::completion::request

DOVEK_DECLARE_CODEC(mirel_core::completion::request::ToolDefinition);
