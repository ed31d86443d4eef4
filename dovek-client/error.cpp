/*
 * Picks the sentence shown for a failure: Server and Transport give their stored text, the other
 * kinds a fixed one.
 */
#include "dovek-client/error.h"

namespace dovek_client {

std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::Server:
    case Kind::Transport:
      return message_;
    case Kind::Closed:
      return "The connection to the Dovek server closed";
    case Kind::Unreadable:
      return "The Dovek server sent a message this client cannot read";
    case Kind::TooLarge:
      return "That request is larger than one message to the Dovek server may be";
  }
  // Reached only by a value outside the five enumerators.
  return message_;
}

}  // namespace dovek_client
