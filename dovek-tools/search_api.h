/*
 * Describes how a web_run call can fail, as one variant with an alternative per kind of failure,
 * and turns it into text. A credential failure is nested inside as a variant of its own, and
 * message() unpacks it. Only the alternatives that need details carry any.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "dovek-tools/errors.h"
#include "dovek-tools/grpc_status.h"

namespace dovek_tools::search_api {

struct SearchCredentialError {
  // The message is shown without a prefix, so it has to make sense alone.
  struct Unavailable {
    std::string message;
  };
  struct Cancelled {};
  std::variant<Unavailable, Cancelled> value;
};

struct WebToolError {
  struct Invalid {
    std::string problem;
  };
  struct Json {
    std::string error;
  };
  struct Cancelled {};
  struct Credentials {
    SearchCredentialError error;
  };
  struct Unavailable {
    std::string detail;
  };
  struct InvalidEndpoint {};
  struct InvalidResponse {};
  struct Grpc {
    uint32_t code;
  };
  struct MissingGrpcStatus {};
  std::variant<Invalid, Json, Cancelled, Credentials, Unavailable, InvalidEndpoint, InvalidResponse, Grpc,
               MissingGrpcStatus>
      value;

  // std::visit needs a handler for each alternative, so adding one to the variant without a text
  // here does not compile.
  std::string message() const {
    return std::visit(
        errors::overloaded{
            [](const Invalid& v) { return "Invalid web_run arguments: " + v.problem; },
            [](const Json& v) { return "Invalid web_run arguments: " + v.error; },
            [](const Cancelled&) { return std::string("(cancelled by user)"); },
            [](const Credentials& v) {
              // A cancel during the credential step reads exactly like a direct Cancelled.
              if (auto* u = std::get_if<SearchCredentialError::Unavailable>(&v.error.value)) return u->message;
              return std::string("(cancelled by user)");
            },
            [](const Unavailable& v) { return "Search API unavailable: " + v.detail; },
            [](const InvalidEndpoint&) { return std::string("Search API endpoint is invalid"); },
            [](const InvalidResponse&) { return std::string("Search API returned invalid or oversized evidence"); },
            [](const Grpc& v) { return "Search API RPC failed (" + std::string(grpc_status::code_name(v.code)) + ")"; },
            [](const MissingGrpcStatus&) {
              return std::string(
                  "Search API response is missing gRPC completion status; check the endpoint HTTP/2 proxy "
                  "configuration");
            },
        },
        value);
  }
  // Only Json has a cause, and its text is already part of message(); printing both repeats it.
  std::optional<std::string> cause() const {
    if (auto* j = std::get_if<Json>(&value)) return j->error;
    return std::nullopt;
  }
};

}  // namespace dovek_tools::search_api
