/*
 * Turns a turn event from the wire protocol into the interface's own event type, or into nothing
 * when there is nothing to draw. The kind number picks the case, and only then is the matching
 * payload dereferenced. On the way, values are made fit for display: negative counts become 0,
 * wide numbers are capped, and events whose enum values are unknown are dropped or given a neutral
 * form. The conversion keeps no state, so each event is judged alone.
 */
#include "dovek-tui/owned_event.h"

#include <algorithm>

#include "dovek-client/plans.h"
#include "dovek-client/receipts.h"
#include "dovek-tui/tool_output.h"

namespace dovek_tui::owned_event {

namespace {

namespace v1 = dovek_protocol::v1;

// A plain cast would turn -1 into 18446744073709551615 and show an absurd count.
uint64_t unsigned_of(int64_t n) { return n < 0 ? 0 : static_cast<uint64_t>(n); }

// The default also takes status values this build does not know, so they are reported as
// unconfirmed and never as a success or a failure.
std::string_view fill_label(v1::CredentialFillStatus status) {
  switch (status) {
    case v1::CredentialFillStatus::Filled:
      return "Login filled; form not submitted";
    case v1::CredentialFillStatus::Failed:
      return "Login saved, but filling failed";
    case v1::CredentialFillStatus::Cancelled:
      return "Login fill cancelled; check the browser";
    default:
      return "Login fill outcome not yet confirmed";
  }
}

}  // namespace

std::optional<OwnedTurnEvent> from_wire(const v1::TurnEvent& event) {
  const auto& e = event;
  switch (e.kind.number()) {
    case v1::TurnEvent::kAssistantText:
      return ev::AssistantText{e.assistant_text()->text};
    case v1::TurnEvent::kReasoningText:
      return ev::ReasoningText{e.reasoning_text()->text};
    case v1::TurnEvent::kReasoningDone:
      return ev::ReasoningBreak{};
    case v1::TurnEvent::kPlanUpdate:
      // An update the plan reader cannot convert is dropped whole.
      if (auto plan = dovek_client::plans::update_from_wire(*e.plan_update())) return ev::PlanUpdate{std::move(*plan)};
      return std::nullopt;
    case v1::TurnEvent::kProposedPlan:
      return ev::ProposedPlan{e.proposed_plan()->plan};
    case v1::TurnEvent::kToolCallStart: {
      const auto& s = *e.tool_call_start();
      // Only these two surfaces keep their own number; all others, unknown ones included, are
      // passed on as 1.
      const bool acts = s.surface == v1::ToolSurface::Browser || s.surface == v1::ToolSurface::Computer;
      const uint8_t surface = acts ? static_cast<uint8_t>(s.surface) : uint8_t{1};
      return ev::ToolCallStart{.call_id = s.call_id,
                               .name = s.name,
                               .arguments = tool_output::tool_arguments(s.arguments_json),
                               .surface = surface};
    }
    case v1::TurnEvent::kToolCallChunk: {
      const auto& c = *e.tool_call_chunk();
      return ev::ToolCallChunk{.call_id = c.call_id, .name = c.name, .line = c.line};
    }
    case v1::TurnEvent::kToolCallEnd: {
      const auto& t = *e.tool_call_end();
      ev::ToolCallEnd out{.call_id = t.call_id,
                          .name = t.name,
                          .shell_command = t.shell_command,
                          .content = nullptr,
                          .success = t.success,
                          .truncated = t.truncated,
                          .hidden_suffix_lines = 0};
      // Cut content gets the note as its last line. The sender's count of hidden trailing lines
      // knows nothing of that line, so it is not taken over and stays 0.
      if (t.truncated) {
        out.content = std::make_shared<const std::string>(t.content + "\n" + std::string(kTruncatedNote));
      } else {
        out.content = std::make_shared<const std::string>(t.content);
        // Capped before narrowing to 8 bits; a bare cast would turn 256 into 0 and 300 into 44.
        out.hidden_suffix_lines = static_cast<uint8_t>(std::min<uint32_t>(t.ui_hidden_suffix_lines, 255));
      }
      return out;
    }
    case v1::TurnEvent::kUsage: {
      const auto& u = *e.usage();
      // A missing cost stays missing, which is different from a cost of 0; a negative one becomes
      // 0.
      return ev::Usage{
          .cost_micros = u.cost_micros ? std::optional<uint64_t>(unsigned_of(*u.cost_micros)) : std::nullopt,
          .prompt_tokens = unsigned_of(u.prompt_tokens),
          .completion_tokens = unsigned_of(u.completion_tokens),
          .cache_creation_input_tokens = unsigned_of(u.cache_creation_input_tokens),
          .cache_read_input_tokens = unsigned_of(u.cache_read_input_tokens)};
    }
    case v1::TurnEvent::kEffectiveSpeed: {
      const auto& s = *e.effective_speed();
      // Both speeds must be known, because only their 8-bit numbers travel on: an unknown 257
      // would arrive as 1 and pass for a known value.
      if (!v1::known(s.requested) || !v1::known(s.effective)) return std::nullopt;
      return ev::EffectiveSpeed{.requested = static_cast<uint8_t>(s.requested),
                                .effective = static_cast<uint8_t>(s.effective),
                                .show_notice = s.show_notice};
    }
    // The start and the finish apply the same test, so a compaction with an unknown trigger shows
    // neither, rather than a start without an end.
    case v1::TurnEvent::kCompactionStarted:
      if (!v1::known(e.compaction_started()->trigger)) return std::nullopt;
      return ev::CompactionStarted{static_cast<uint8_t>(e.compaction_started()->trigger)};
    case v1::TurnEvent::kCompactionFinished:
      if (!v1::known(e.compaction_finished()->trigger)) return std::nullopt;
      return ev::CompactionFinished{static_cast<uint8_t>(e.compaction_finished()->trigger)};
    case v1::TurnEvent::kStreamRetry:
      return ev::StreamRetry{.retry = e.stream_retry()->retry, .max_retries = e.stream_retry()->max_retries};
    case v1::TurnEvent::kSessionUsage:
      return ev::SessionUsage{.estimated_input_tokens = e.session_usage()->estimated_input_tokens,
                              .auto_compact_threshold = e.session_usage()->auto_compact_threshold};
    case v1::TurnEvent::kBrowserCredentialFill: {
      // Becomes an ordinary notice line, the outcome first and then the origin it concerns.
      const auto& f = *e.browser_credential_fill();
      return ev::NoticeLine{std::string(fill_label(f.status)) + " \u00b7 " + f.origin};
    }
    // There is no event type of its own for a canvas here; its title and path are summed up as
    // assistant text.
    case v1::TurnEvent::kCanvasReference:
      return ev::AssistantText{
          dovek_client::receipts::canvas_summary(e.canvas_reference()->title, e.canvas_reference()->path)};
    case v1::TurnEvent::kToolInputProgress: {
      const auto& p = *e.tool_input_progress();
      return ev::ToolInputProgress{
          .call_id = p.call_id, .name = p.name, .preview = p.preview, .input_bytes = p.input_bytes};
    }
    default:
      // No kind, user shell events, images and browser login requests: not drawn from here.
      return std::nullopt;
  }
}

}  // namespace dovek_tui::owned_event
