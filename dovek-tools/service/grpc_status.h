/*
 * Turns a numeric gRPC status into display text through two fixed tables, and gives the same
 * numbers names in an enum. The enum and both tables share one order, so a code is directly the
 * index into either table. Numbers past the end fall back to the text used for code 2.
 */
#pragma once

// gRPC status codes as the service tools show them: the code's name, or its description.

#include <cstdint>
#include <string_view>

namespace dovek_tools::grpc_status {

// The codes by name; a status carries any number, so a switch over them keeps a default.
enum class Code : uint32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// A name's position is its code, so entries must keep the enum's order without gaps: 5 gives
// "NotFound", while 17, one past the last entry, gives "Unknown".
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
  // The bound is taken from the table itself, and the code is unsigned, so this one comparison
  // covers every number outside it.
  return code < std::size(kDescriptions) ? kDescriptions[code] : "Unknown error";
}

}  // namespace dovek_tools::grpc_status
