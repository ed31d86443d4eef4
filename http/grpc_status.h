/*
 * Turns a numeric gRPC status into fixed text by using the number itself as an index into one of
 * two tables, so the constants and both tables have to keep the same order. Numbers past the
 * tables get a fallback text instead of an error.
 */
#pragma once

// gRPC status codes: their numbers by name, and as people are shown them (the name, or the
// description).

#include <cstdint>
#include <iterator>
#include <string_view>

namespace dovek_http::grpc_status {

// The codes by name, as the numbers a status carries: a status may carry any number, so a switch
// over them keeps a default.
namespace code {
inline constexpr uint32_t kOk = 0;
inline constexpr uint32_t kCancelled = 1;
// Failure in grpc_call.h starts out with this code, written there as a plain 2.
inline constexpr uint32_t kUnknown = 2;
inline constexpr uint32_t kInvalidArgument = 3;
inline constexpr uint32_t kDeadlineExceeded = 4;
inline constexpr uint32_t kNotFound = 5;
inline constexpr uint32_t kAlreadyExists = 6;
inline constexpr uint32_t kPermissionDenied = 7;
inline constexpr uint32_t kResourceExhausted = 8;
inline constexpr uint32_t kFailedPrecondition = 9;
inline constexpr uint32_t kAborted = 10;
inline constexpr uint32_t kOutOfRange = 11;
inline constexpr uint32_t kUnimplemented = 12;
inline constexpr uint32_t kInternal = 13;
inline constexpr uint32_t kUnavailable = 14;
inline constexpr uint32_t kDataLoss = 15;
// The highest code the tables cover: one added after it needs an entry at the end of both, or it
// reads as unknown.
inline constexpr uint32_t kUnauthenticated = 16;
}  // namespace code

// The view returned points at a string literal, so it stays valid for the whole run. The name
// can't be turned back into a number: 2 and 17 both give "Unknown".
inline std::string_view code_name(uint32_t code) {
  static constexpr std::string_view kNames[] = {
      "Ok",       "Cancelled",      "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  // The code is unsigned, so one comparison bounds the index: 16 gives "Unauthenticated", 17 the
  // fallback.
  return code < std::size(kNames) ? kNames[code] : "Unknown";
}

inline std::string_view code_description(uint32_t code) {
  // A comma lost between two entries would still compile, joining them and shifting each later
  // description down by one code.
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

}  // namespace dovek_http::grpc_status
