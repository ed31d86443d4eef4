/*
 * Settles message_root_agent calls that an interruption left without a result. The recovery
 * collects the unanswered calls, decodes their arguments, asks the store whether each delivery was
 * committed, and commits a tool result for each: the delivery as JSON, or an error text. It needs
 * a writer, whose session id is part of the lookup.
 */
#include "dovek-core/session/transcript/root_recovery.h"

#include "dovek-core/session/chat_session.h"
#include "formats/json_write.h"
#include "formats/record.h"
#include "text/text.h"

namespace dovek_core::session {

namespace root_recovery {

// The literals put no quotes around the two ids, so append_escaped has to supply them along with
// the escaping.
std::string delivery_text(const CommittedDelivery& d) {
  std::string out = "{\n  \"delivery_id\": ";
  dovek_formats::append_escaped(out, d.delivery_id);
  out += ",\n  \"recipient_session_id\": ";
  dovek_formats::append_escaped(out, d.recipient_session_id);
  out += ",\n  \"sequence\": " + std::to_string(d.sequence);
  out += ",\n  \"expect_reply\": ";
  out += d.expect_reply ? "true" : "false";
  out += "\n}";
  return out;
}

// A result clears only calls that came before it. Call A, call B, result A leaves B; an id used
// again after its result is pending once more.
std::vector<UnansweredSend> unanswered_sends(const std::vector<dovek_session_store::format::SessionItem>& records) {
  using dovek_session_store::format::ItemKind;
  std::vector<UnansweredSend> pending;
  for (const auto& item : records) {
    if (const auto* a = item.get_if<ItemKind::Assistant>()) {
      for (const auto& call : a->tool_calls) {
        auto [name, args] = call.effective_call();
        if (name == "message_root_agent") pending.push_back(UnansweredSend{call.call_id, args});
      }
    } else if (const auto* t = item.get_if<ItemKind::ToolResult>()) {
      std::erase_if(pending, [&](const UnansweredSend& p) { return p.call_id == t->call_id; });
    }
  }
  return pending;
}

// What an unanswered call asked for. Unknown members are ignored, but an expect_reply of null is
// no boolean; the array form [target, message, expect_reply] reads too.
struct RecoveredArgs {
  std::string target;
  std::string message;
  bool expect_reply = true;
};

}  // namespace root_recovery

}  // namespace dovek_core::session

// The codec is declared here and defined after describe, both at global scope, which is why the
// namespaces close and reopen around them.
DOVEK_DECLARE_CODEC(dovek_core::session::root_recovery::RecoveredArgs);

namespace dovek_core::session {

namespace root_recovery {

constexpr auto describe(dovek_formats::tag_t<RecoveredArgs>) {
  using namespace dovek_formats;
  // Without a target or message the decoding fails; without expect_reply the member keeps its
  // default, true.
  return record<RecoveredArgs>("RecoveredRootMessageArgs", req("target", &RecoveredArgs::target),
                               req("message", &RecoveredArgs::message),
                               def("expect_reply", &RecoveredArgs::expect_reply));
}

}  // namespace root_recovery

}  // namespace dovek_core::session

DOVEK_DEFINE_RECORD_CODEC(dovek_core::session::root_recovery::RecoveredArgs);

namespace dovek_core::session {

namespace {

// A blank target or message is treated like a failed decoding, so the store is not asked about
// such a call.
std::optional<root_recovery::RecoveredArgs> read_args(const dovek_formats::json::Value& v) {
  auto a = dovek_formats::from_value<root_recovery::RecoveredArgs>(v);
  if (!a || dovek_text::is_blank(a->target) || dovek_text::is_blank(a->message)) return std::nullopt;
  return std::move(*a);
}

}  // namespace

// A store error ends the run at once. Results committed before it stay, so the calls they answer
// are no longer pending in the transcript.
std::expected<std::vector<std::string>, std::string> ChatSession::recover_sent_root_messages(
    const std::vector<dovek_session_store::format::SessionItem>& records, root_recovery::SentRootMessages& store) {
  using dovek_execution_contracts::outcome::ToolOutcome;
  std::vector<std::string> recovered;
  if (!writer) return recovered;
  for (const auto& p : root_recovery::unanswered_sends(records)) {
    // Stands unless the arguments can be read.
    ToolOutcome outcome = ToolOutcome::error(std::string(root_recovery::kUnreadableArguments));
    if (auto args = read_args(p.arguments)) {
      auto delivery =
          store.recover_sent_message(writer->session_id(), p.call_id, args->target, args->message, args->expect_reply);
      if (!delivery) return std::unexpected(delivery.error());
      // Two levels are told apart: a failed lookup has already returned above, while an empty one
      // means that no delivery was committed and becomes an error result for the model.
      outcome = *delivery ? ToolOutcome::ok(root_recovery::delivery_text(**delivery))
                          : ToolOutcome::error(std::string(root_recovery::kNotCommitted));
    }
    commit_tool_result(p.call_id, outcome);
    recovered.push_back(p.call_id);
  }
  return recovered;
}

}  // namespace dovek_core::session
