#pragma once

// The failure of one HTTP exchange of the agent library.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace mirel_core::http_client {

// "429 Too Many Requests"; "<unknown status code>" in place of a phrase the number lacks.
std::string status_text(uint16_t status);

class Error {
 public:
  struct Protocol {
    std::string message;
  };
  struct InvalidStatusCode {
    uint16_t status;
  };
  struct InvalidStatusCodeWithMessage {
    uint16_t status;
    std::string message;
  };
  struct Status {
    uint16_t status;
    std::optional<uint64_t> retry_after_secs;
    std::string message;  // never displayed: servers may echo secrets
  };
  struct InvalidHeaderValue {
    std::string message;
  };
  struct NoHeaders {};
  struct StreamEnded {};
  struct InvalidContentType {
    std::string header_value;
  };
  struct Instance {
    std::string message;
  };
  std::variant<Protocol, InvalidStatusCode, InvalidStatusCodeWithMessage, Status, InvalidHeaderValue, NoHeaders,
               StreamEnded, InvalidContentType, Instance>
      value;

  std::string to_string() const;
  // The variant and its payload; the message of Status shows as "<redacted>".
  std::string debug() const;
};

}  // namespace mirel_core::http_client
