/*
 * Turns an HTTP failure into text in two forms: a sentence for display and a structural form for
 * diagnostics. Both visit the same variant and choose a branch by type at compile time. The
 * display form passes status numbers through the phrase table, while the structural form prints
 * the bare number. For Status, neither form reveals the stored message, which may hold text echoed
 * by the server.
 */
#include "mirel-core/http_client.h"
#include "text/debug.h"

#include "formats/record.h"

namespace mirel_core::http_client {

namespace {

// Returns a string literal, which lives as long as the program, or null when the table has no
// phrase. The caller has to handle the null.
const char* reason_phrase(uint16_t s) {
  switch (s) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      // Gaps inside the known ranges land here too, such as 306 or 509, not just numbers like 299
      // or 999.
      return nullptr;
  }
}

}  // namespace

// The number is printed even when it has no phrase: 404 gives "404 Not Found" and 299 gives "299
// <unknown status code>".
std::string status_text(uint16_t status) {
  const char* p = reason_phrase(status);
  // The null test must come before the phrase joins the string, since building a std::string from
  // a null pointer is undefined.
  return std::to_string(status) + " " + (p ? p : "<unknown status code>");
}

// Status shows only its number and phrase; its message and retry delay are both left out.
// InvalidStatusCodeWithMessage does include its message, so the choice between these two
// alternatives decides whether that text is displayed.
std::string Error::to_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // The branches are tested in order and the final else stands for Instance. A new
        // alternative with a message member would compile and be shown as "Http client error: ",
        // so give it its own branch here and in debug().
        if constexpr (std::is_same_v<T, Protocol>) return "Http error: " + v.message;
        else if constexpr (std::is_same_v<T, InvalidStatusCode>) return "Invalid status code: " + status_text(v.status);
        else if constexpr (std::is_same_v<T, InvalidStatusCodeWithMessage>)
          return "Invalid status code " + status_text(v.status) + " with message: " + v.message;
        else if constexpr (std::is_same_v<T, Status>) return "upstream returned HTTP " + status_text(v.status);
        else if constexpr (std::is_same_v<T, InvalidHeaderValue>)
          return "Header value outside of legal range: " + v.message;
        else if constexpr (std::is_same_v<T, NoHeaders>) return "Request in error state, cannot access headers";
        else if constexpr (std::is_same_v<T, StreamEnded>) return "Stream ended";
        else if constexpr (std::is_same_v<T, InvalidContentType>)
          return "Invalid content type was returned: " + dovek_text::debug_quoted(v.header_value);
        else return "Http client error: " + v.message;
      },
      value);
}

// Names the alternative and shows its payload, with text passed through debug_quoted. A Status of
// 429 with a delay of 30 gives: Status { status: 429, retry_after_secs: Some(30), message:
// "<redacted>" }. Without a delay the field reads None, which keeps it distinct from Some(0).
std::string Error::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        using dovek_text::debug_quoted;
        // Redaction is a fixed literal in the Status branch, so it appears even when the message
        // is empty and the output does not tell whether there was one.
        if constexpr (std::is_same_v<T, Protocol>) return "Protocol(" + debug_quoted(v.message) + ")";
        else if constexpr (std::is_same_v<T, InvalidStatusCode>)
          return "InvalidStatusCode(" + std::to_string(v.status) + ")";
        else if constexpr (std::is_same_v<T, InvalidStatusCodeWithMessage>)
          return "InvalidStatusCodeWithMessage(" + std::to_string(v.status) + ", " + debug_quoted(v.message) + ")";
        else if constexpr (std::is_same_v<T, Status>)
          return "Status { status: " + std::to_string(v.status) + ", retry_after_secs: " +
                 (v.retry_after_secs ? "Some(" + std::to_string(*v.retry_after_secs) + ")" : std::string("None")) +
                 ", message: \"<redacted>\" }";
        else if constexpr (std::is_same_v<T, InvalidHeaderValue>)
          return "InvalidHeaderValue(" + debug_quoted(v.message) + ")";
        else if constexpr (std::is_same_v<T, NoHeaders>) return "NoHeaders";
        else if constexpr (std::is_same_v<T, StreamEnded>) return "StreamEnded";
        else if constexpr (std::is_same_v<T, InvalidContentType>)
          return "InvalidContentType(" + debug_quoted(v.header_value) + ")";
        else return "Instance(" + debug_quoted(v.message) + ")";
      },
      value);
}

}  // namespace mirel_core::http_client
