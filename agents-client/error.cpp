/*
 * Turns the client's error variant into text in three forms: a full message, the bare cause
 * beneath it, and the name of the alternative held. All of them only read the stored variant, so
 * they can be called in any order. The stream's prefixes are spelled out in both the message and
 * the cause, and the two must stay alike.
 */
#include "agents-client/error.h"

namespace dovek_agents_client::error {

// std::visit needs an overload for each alternative, so one added to Variant does not build until
// it has a text here. The suggested URL of a redirect is left out of the text; callers take it
// from get<ApiUrlRedirect>().
std::string AgentsError::to_string() const {
  struct Text {
    std::string operator()(const Http& e) const { return e.error.to_string(); }
    std::string operator()(const TokenExpired&) const { return "token expired — run `velmora login`"; }
    std::string operator()(const ApiUrlRedirect&) const { return "managed-agents URL redirects"; }
    std::string operator()(const Api& e) const { return "api error (" + std::to_string(e.status) + "): " + e.message; }
    std::string operator()(const Stream& e) const {
      std::string_view kind = e.kind == Stream::Kind::Utf8    ? "UTF8 error: "
                              : e.kind == Stream::Kind::Parse ? "Parse error: "
                                                              : "Transport error: ";
      return "api stream interrupted: managed-agents sse: " + std::string(kind) + e.detail;
    }
    std::string operator()(const ResultTooLarge&) const { return "config error: Cloud result exceeds size limit"; }
    std::string operator()(const InvalidResult& e) const {
      return "config error: Invalid cloud result: " + e.json_error;
    }
    std::string operator()(const ReceiptMismatch&) const {
      return "config error: Source upload receipt differs from snapshot";
    }
  };
  return std::visit(Text{}, v_);
}

std::optional<std::string> AgentsError::source() const {
  if (const auto* e = get<Http>()) {
    // An HTTP error with no message has no cause, rather than an empty one.
    if (e->error.message.empty()) return std::nullopt;
    return e->error.message;
  }
  if (const auto* e = get<Stream>()) {
    std::string_view kind = e->kind == Stream::Kind::Utf8    ? "UTF8 error: "
                            : e->kind == Stream::Kind::Parse ? "Parse error: "
                                                             : "Transport error: ";
    return std::string(kind) + e->detail;
  }
  if (const auto* e = get<InvalidResult>()) return e->json_error;
  return std::nullopt;
}

std::string_view AgentsError::kind_name() const {
  // Indexed by the variant's position, so the names must keep the order of Variant's alternatives:
  // index 4 is Stream.
  static constexpr std::string_view kNames[] = {"Http",   "TokenExpired",   "ApiUrlRedirect", "Api",
                                                "Stream", "ResultTooLarge", "InvalidResult",  "ReceiptMismatch"};
  return kNames[v_.index()];
}

}  // namespace dovek_agents_client::error
