#include "http/client.h"

// Apart from the client, so that code which only shows an error does not pull in curl.

namespace dovek_http {

std::string Error::to_string() const {
  switch (kind) {
    case ErrorKind::Builder:
      return "builder error for url (" + url + "): " + message;
    case ErrorKind::Body:
      return "error reading a body from connection: " + message;
    case ErrorKind::Decode:
      return "error decoding response body: " + message;
    case ErrorKind::Cancelled:
      return "request cancelled for url (" + url + ")";
    case ErrorKind::Connect:
    case ErrorKind::Timeout:
    case ErrorKind::Request:
      break;
  }
  return "error sending request for url (" + url + "): " + message;
}

}  // namespace dovek_http
