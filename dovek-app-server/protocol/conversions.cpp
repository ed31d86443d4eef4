/*
 * Translates between the engine's session state and the protocol's messages. Inbound, a client's
 * mode and profile numbers become engine values or an InvalidParams error. Outbound,
 * thread_settings gathers a session's state into one message, with helpers for the goal, the usage
 * totals and the enumerations. The functions keep no state of their own, so a message is a
 * snapshot of the session at the time of the call.
 */
#include "dovek-app-server/protocol/conversions.h"

#include "dovek-core/session/chat_session.h"
#include "text/utf8.h"

namespace dovek_app_server::protocol {

namespace v1 = dovek_protocol::v1;

v1::ThreadInfo thread_info(std::string thread_id, std::string session_id, const std::filesystem::path& cwd) {
  v1::ThreadInfo info;
  info.thread_id = std::move(thread_id);
  info.session_id = std::move(session_id);
  // The replacement loses information: a folder name that is not UTF-8 cannot be turned back into
  // its path from this text.
  info.cwd = dovek_text::lossy_utf8(cwd.native());
  return info;
}
using dovek_core::session::SessionPurpose;

namespace {

// The capability values a session of this program's own agent reports, in the order sent.
constexpr int32_t kNativeCapabilities[] = {1, 2, 3, 4, 5, 6, 12, 7, 8, 13, 14, 9, 11, 10};

// Engine and store enumerations go on the wire one up, so that 0 stays unset.
template <class Wire, class E>
Wire wire(E value) {
  // Goes by number, not by name, so both enumerations must list their values in the same order.
  // Effort none, 0 in the engine, is sent as 1; a value inserted in the middle of only one side
  // would silently shift those after it.
  return static_cast<Wire>(static_cast<int32_t>(value) + 1);
}

v1::Goal goal(const dovek_session_store::goal::SessionGoal& g) {
  return v1::Goal{
      .objective = g.objective,
      .status = wire<v1::GoalStatus>(g.status),
      .token_budget = g.token_budget,
      .tokens_used = g.tokens_used,
      .turns = g.turns,
      .time_used_seconds = g.time_used_seconds,
  };
}

}  // namespace

// The wire enumeration can carry numbers that have no name, such as 3, so the final return is
// reachable and keeps an unknown mode from passing as normal.
std::expected<bool, v1::Error> session_mode(v1::SessionMode wire_mode) {
  if (wire_mode == v1::SessionMode::Unspecified || wire_mode == v1::SessionMode::Default) return false;
  if (wire_mode == v1::SessionMode::Plan) return true;
  return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "unknown session mode"});
}

std::expected<SessionPurpose, v1::Error> session_profile(v1::SessionProfile wire_profile) {
  if (wire_profile == v1::SessionProfile::Unspecified || wire_profile == v1::SessionProfile::Default)
    return SessionPurpose::Dovek;
  if (wire_profile == v1::SessionProfile::Ask) return SessionPurpose::Ask;
  return std::unexpected(v1::Error{v1::ErrorCode::InvalidParams, "Unknown session profile"});
}

v1::ThreadSettings thread_settings(const dovek_core::session::ChatSession& session, bool unattended) {
  v1::ThreadSettings s;
  s.model = session.model;
  // Left unset when the session has no effort, which a client can tell from effort none, sent as
  // 1.
  if (session.effort) s.effort = wire<v1::Effort>(*session.effort);
  s.speed = wire<v1::Speed>(session.serving_mode);
  s.mode = session.plan_mode ? v1::SessionMode::Plan : v1::SessionMode::Default;
  s.last_prompt_tokens = session.usage.last_prompt_tokens;
  if (session.goal) s.goal = goal(*session.goal);
  s.provider = session.provider_name;
  if (session.usage.last_effective_speed) s.last_effective_speed = wire<v1::Speed>(*session.usage.last_effective_speed);
  s.revision = 0;
  s.usage = session_usage(session.usage);
  // The session's own threshold. The usage message carries another, copied from the totals, and
  // the two need not be equal.
  s.auto_compact_threshold = session.auto_compact_threshold();
  s.backend = v1::Backend::Velmora;
  s.capabilities.assign(std::begin(kNativeCapabilities), std::end(kNativeCapabilities));
  // Text and flag come from the same argument, so they agree, and a client can rely on the flag
  // without parsing the text.
  s.execution_policy = unattended ? "Unattended: browser and computer auto-approved; other consent denied"
                                  : "Velmora workspace trust and native tool consent";
  s.unattended = unattended;
  // Any purpose other than Ask is reported as the default profile.
  s.profile = session.purpose == SessionPurpose::Ask ? v1::SessionProfile::Ask : v1::SessionProfile::Default;
  return s;
}

// Copies the totals unchanged; the one-up rule is for enumerations only. A field added to the
// store's totals is not sent until it is named here too.
v1::SessionUsage session_usage(const dovek_session_store::format::SessionUsage& u) {
  return v1::SessionUsage{
      .context_tokens = u.context_tokens,
      .input_tokens = u.input_tokens,
      .output_tokens = u.output_tokens,
      .cache_read_tokens = u.cache_read_tokens,
      .cache_write_tokens = u.cache_write_tokens,
      .cost_micros = u.cost_micros,
      .revision = u.revision,
      .auto_compact_threshold = u.auto_compact_threshold,
      .estimated_input_tokens = u.estimated_input_tokens,
  };
}

}  // namespace dovek_app_server::protocol
