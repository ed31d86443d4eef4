#pragma once

// gRPC status codes as the service tools show them: the code's name, or its description.

#include <cstdint>
#include <string_view>

namespace dovek_tools::grpc_status {

inline std::string_view code_name(uint32_t code) {
  static constexpr std::string_view kNames[] = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  return code < std::size(kNames) ? kNames[code] : "Unknown";
}

inline std::string_view code_description(uint32_t code) {
  static constexpr std::string_view kDescriptions[] = {
      "The operation completed successfully",
      "The operation was cancelled",
      "Unknown error",
      "Client specified an invalid argument",
      "Deadline expired before operation could complete",
      "Some requested entity was not found",
      "Some entity that we attempted to create already exists",
      "The caller does not have permission to execute the specified operation",
      "Some resource has been exhausted",
      "The system is not in a state required for the operation's execution",
      "The operation was aborted",
      "Operation was attempted past the valid range",
      "Operation is not implemented or not supported",
      "Internal error",
      "The service is currently unavailable",
      "Unrecoverable data loss or corruption",
      "The request does not have valid authentication credentials"};
  return code < std::size(kDescriptions) ? kDescriptions[code] : "Unknown error";
}

}  // namespace dovek_tools::grpc_status
