#include "dovek-app-server/live/turn_sink.h"

#include <type_traits>
#include <variant>

#include "dovek-app-server/history.h"
#include "dovek-app-server/saved_canvases.h"
#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;
namespace ev = dovek_core::session::turn_events;

namespace {

// Live events know no record offset yet: their attachments name the images by their place in the
// event and their digest, numbered as a history read numbers them.
constexpr uint64_t kLiveRecord = 0;

// Speeds travel as serving modes 1 to 3.
v1::Speed serving_mode(dovek_config::model_options::Speed speed) {
  return static_cast<v1::Speed>(static_cast<int32_t>(speed) + 1);
}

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

// The engine's enumerations travel one up, so that 0 stays the wire's unset value.
template <class Wire, class E>
Wire wire_enum(E value) {
  return static_cast<Wire>(static_cast<int32_t>(value) + 1);
}

}  // namespace

v1::TurnEvent turn_event_within(const ev::TurnEvent& event, uint64_t output_limit) {
  v1::TurnEvent out;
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
          s.surface = wire_enum<v1::ToolSurface>(e.surface);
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
          if (e.shell_command) t.shell_command = history::shell_command_to_wire(*e.shell_command);
          const std::string_view content = e.content ? std::string_view(*e.content) : std::string_view();
          t.total_bytes = content.size();
          if (content.size() > output_limit) {
            t.content = std::string(content.substr(0, dovek_text::floor_char_boundary(content, output_limit)));
            t.truncated = true;
          } else {
            t.content = std::string(content);
            // Hidden trailing lines are only hidden from output that is whole.
            t.ui_hidden_suffix_lines = e.ui_hidden_suffix_lines;
          }
        } else if constexpr (std::is_same_v<E, ev::ToolInputProgress>) {
          out.set_tool_input_progress() = v1::ToolInputProgress{
              .call_id = e.call_id, .name = e.name, .input_bytes = e.input_bytes, .preview = e.preview};
        } else if constexpr (std::is_same_v<E, ev::PlanUpdate>) {
          auto& p = out.set_plan_update();
          p.explanation = e.update.explanation;
          for (const auto& item : e.update.plan)
            p.plan.push_back(v1::PlanItem{.step = item.step, .status = wire_enum<v1::PlanStepStatus>(item.status)});
        } else if constexpr (std::is_same_v<E, ev::ProposedPlan>) {
          out.set_proposed_plan().plan = e.plan.plan;
        } else if constexpr (std::is_same_v<E, ev::Canvas>) {
          out.set_canvas_reference() = canvas::to_wire(e.canvas);
        } else if constexpr (std::is_same_v<E, ev::ToolImages>) {
          auto& t = out.set_tool_images();
          t.call_id = e.call_id;
          if (auto listed = history::attachments(e.images, kLiveRecord)) {
            t.attachments = std::move(*listed);
          } else {
            t.unavailable = true;
          }
        } else if constexpr (std::is_same_v<E, ev::ReplyImages>) {
          out.set_reply_images().images = history::attachment_kind(e.images, /*with_attachments=*/true, kLiveRecord);
        } else if constexpr (std::is_same_v<E, ev::CompactionStarted>) {
          out.set_compaction_started().trigger = wire_enum<v1::CompactionTrigger>(e.trigger);
        } else if constexpr (std::is_same_v<E, ev::CompactionFinished>) {
          auto& c = out.set_compaction_finished();
          c.trigger = wire_enum<v1::CompactionTrigger>(e.trigger);
          c.session_usage = session_usage(e.snapshot);
        } else {
          static_assert(std::is_same_v<E, ev::CompactionFinished>, "an engine event without a wire form");
        }
      },
      static_cast<const ev::TurnEventVariant&>(event));
  return out;
}

LiveTurnSink::LiveTurnSink(std::string thread_id, std::string turn_id, subscribers::Subscribers subscribers,
                           uint64_t output_limit, std::shared_ptr<const LoginCaptures> logins,
                           backend::SessionLoop loop)
    : thread_id_(std::move(thread_id)),
      turn_id_(std::move(turn_id)),
      subscribers_(std::move(subscribers)),
      output_limit_(output_limit),
      logins_(std::move(logins)),
      loop_(std::move(loop)) {
  auto& n = frame_.set_notification().set_turn_event_notification();
  n = v1::TurnEventNotification{.thread_id = thread_id_, .turn_id = turn_id_, .event = std::nullopt};
  frame_event_ = &n.event;
}

namespace {

// Moves a streamed delta's text into `held` when it holds a delta of the same stream, which then
// is the wire form of `event`; false leaves both as they were.
bool text_into(ev::TurnEvent& event, std::optional<v1::TurnEvent>& held) {
  if (!held) return false;
  if (auto* text = std::get_if<ev::AssistantText>(&event)) {
    auto* into = held->assistant_text();
    if (into) into->text = std::move(text->text);
    return into != nullptr;
  }
  if (auto* text = std::get_if<ev::ReasoningText>(&event)) {
    auto* into = held->reasoning_text();
    if (into) into->text = std::move(text->text);
    return into != nullptr;
  }
  return false;
}

}  // namespace

void LiveTurnSink::send(ev::TurnEvent* event, std::optional<v1::TurnEvent> wire) {
  const bool own = !frame_taken_.exchange(true, std::memory_order_acquire);
  std::optional<v1::ServerFrame> spare;
  if (!own) {
    spare.emplace().set_notification().set_turn_event_notification() =
        v1::TurnEventNotification{.thread_id = thread_id_, .turn_id = turn_id_, .event = std::nullopt};
  }
  v1::ServerFrame& frame = own ? frame_ : *spare;
  auto& held = own ? *frame_event_ : frame.notification()->turn_event_notification()->event;
  if (wire) {
    held = std::move(*wire);
  } else if (!text_into(*event, held)) {
    held = turn_event_within(*event, output_limit_);
  }
  if (loop_.here()) {
    (void)subscribers_.send(frame);
  } else {
    // The engine's steps on the blocking pool emit too, while the turn waits for them: queued on
    // the loop before the turn goes on there, they keep their place among its events.
    loop_.post([subscribers = subscribers_, copy = frame] { (void)subscribers.send(copy); });
  }
  if (!own) return;
  // Only a delta stays for the next one to reuse; whatever else went (a tool's output) is let go.
  if (!held->assistant_text() && !held->reasoning_text()) held.reset();
  frame_taken_.store(false, std::memory_order_release);
}

void LiveTurnSink::emit(ev::TurnEvent event) {
  send(&event, std::nullopt);
  const auto* ended = std::get_if<ev::ToolCallEnd>(&event);
  if (!ended || !logins_) return;
  if (auto login = logins_->login_request(ended->call_id); login && login->source_call_id == ended->call_id) {
    v1::TurnEvent ask;
    ask.set_browser_login_request() = std::move(*login);
    send(nullptr, std::move(ask));
  }
}

}  // namespace dovek_app_server::live
