#include "dovek-core/session/transcript/root_recovery.h"

#include "dovek-core/session/chat_session.h"
#include "formats/json_write.h"
#include "text/text.h"

namespace dovek_core::session {

namespace root_recovery {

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

}  // namespace root_recovery

namespace {

struct RecoveredArgs {
  std::string target;
  std::string message;
  bool expect_reply = true;
};

std::optional<RecoveredArgs> read_args(const dovek_formats::json::Value& v) {
  if (!v.is_object()) return std::nullopt;
  const auto* target = v.find("target");
  const auto* message = v.find("message");
  if (!target || !message || !target->is_string() || !message->is_string()) return std::nullopt;
  RecoveredArgs a{target->as_string(), message->as_string(), true};
  if (const auto* e = v.find("expect_reply"); e && !e->is_null()) {
    if (!e->is_bool()) return std::nullopt;
    a.expect_reply = e->as_bool();
  }
  if (dovek_text::is_blank(a.target) || dovek_text::is_blank(a.message)) return std::nullopt;
  return a;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> ChatSession::recover_sent_root_messages(
    const std::vector<dovek_session_store::format::SessionItem>& records, root_recovery::SentRootMessages& store) {
  using dovek_execution_contracts::outcome::ToolOutcome;
  std::vector<std::string> recovered;
  if (!writer) return recovered;
  for (const auto& p : root_recovery::unanswered_sends(records)) {
    ToolOutcome outcome = ToolOutcome::error(std::string(root_recovery::kUnreadableArguments));
    if (auto args = read_args(p.arguments)) {
      auto delivery =
          store.recover_sent_message(writer->session_id(), p.call_id, args->target, args->message, args->expect_reply);
      if (!delivery) return std::unexpected(delivery.error());
      outcome = *delivery ? ToolOutcome::ok(root_recovery::delivery_text(**delivery))
                          : ToolOutcome::error(std::string(root_recovery::kNotCommitted));
    }
    commit_tool_result(p.call_id, outcome);
    recovered.push_back(p.call_id);
  }
  return recovered;
}

}  // namespace dovek_core::session
