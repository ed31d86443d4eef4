#include "dovek-app-server/live/turn_sink.h"

#include <type_traits>
#include <variant>

#include "text/utf8.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;
namespace ev = dovek_core::session::turn_events;

namespace {

// Speeds travel as serving modes 1 to 3.
int32_t serving_mode(dovek_config::model_options::Speed speed) { return static_cast<int32_t>(speed) + 1; }

v1::SessionUsage session_usage(const ev::SessionUsage& u) {
  v1::SessionUsage out;
  out.context_tokens = u.context_tokens;
  out.input_tokens = u.input_tokens;
  out.output_tokens = u.output_tokens;
  out.cache_read_tokens = u.cache_read_tokens;
  out.cache_write_tokens = u.cache_write_tokens;
  out.cost_micros = u.cost_micros;
  out.revision = u.revision;
  out.estimated_input_tokens = u.estimated_input_tokens;
  out.auto_compact_threshold = u.auto_compact_threshold;
  return out;
}

}  // namespace

std::optional<v1::TurnEvent> turn_event_within(const ev::TurnEvent& event, uint64_t output_limit) {
  v1::TurnEvent out;
  bool kept = true;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::AssistantText>) {
          out.set_assistant_text().text = e.text;
        } else if constexpr (std::is_same_v<E, ev::ReasoningText>) {
          out.set_reasoning_text().text = e.text;
        } else if constexpr (std::is_same_v<E, ev::ReasoningMeta>) {
          out.set_reasoning_done();
        } else if constexpr (std::is_same_v<E, ev::Usage>) {
          auto& u = out.set_usage();
          u.prompt_tokens = static_cast<int64_t>(e.input_tokens);
          u.completion_tokens = static_cast<int64_t>(e.completion_tokens);
          u.cache_creation_input_tokens = static_cast<int64_t>(e.cache_creation_input_tokens.value_or(0));
          u.cache_read_input_tokens = static_cast<int64_t>(e.cache_read_input_tokens.value_or(0));
          if (e.cost_micros) u.cost_micros = static_cast<int64_t>(*e.cost_micros);
          u.session_usage = session_usage(e.snapshot);
        } else if constexpr (std::is_same_v<E, ev::UsageSnapshot>) {
          out.set_session_usage() = session_usage(e.snapshot);
        } else if constexpr (std::is_same_v<E, ev::EffectiveSpeed>) {
          auto& s = out.set_effective_speed();
          s.requested = serving_mode(e.requested);
          s.effective = serving_mode(e.effective);
          s.show_notice = e.show_notice;
        } else if constexpr (std::is_same_v<E, ev::StreamRetry>) {
          out.set_stream_retry() = v1::StreamRetry{.retry = e.retry, .max_retries = e.max_retries};
        } else if constexpr (std::is_same_v<E, ev::ToolCallStart>) {
          auto& s = out.set_tool_call_start();
          s.call_id = e.call_id;
          s.name = e.name;
          s.arguments_json = e.arguments.dump();
          s.surface = e.surface;
        } else if constexpr (std::is_same_v<E, ev::ToolCallChunk>) {
          auto& c = out.set_tool_call_chunk();
          c.call_id = e.call_id;
          c.name = e.name;
          c.line = e.text;
        } else if constexpr (std::is_same_v<E, ev::ToolCallEnd>) {
          auto& t = out.set_tool_call_end();
          t.call_id = e.call_id;
          t.name = e.name;
          t.success = e.success;
          t.ui_hidden_suffix_lines = e.ui_hidden_suffix_lines;
          const std::string_view content = e.content ? std::string_view(*e.content) : std::string_view();
          t.total_bytes = content.size();
          if (content.size() > output_limit) {
            t.content = std::string(content.substr(0, dovek_text::floor_char_boundary(content, output_limit)));
            t.truncated = true;
          } else {
            t.content = std::string(content);
          }
        } else {
          kept = false;
        }
      },
      static_cast<const ev::TurnEventVariant&>(event));
  if (!kept) return std::nullopt;
  return out;
}

void LiveTurnSink::emit(ev::TurnEvent event) {
  auto wire = turn_event_within(event, output_limit_);
  if (!wire) return;
  v1::ServerFrame frame;
  frame.set_notification().set_turn_event_notification() =
      v1::TurnEventNotification{.thread_id = thread_id_, .turn_id = turn_id_, .event = std::move(*wire)};
  (void)subscribers_.send(frame);
}

}  // namespace dovek_app_server::live
