/*
 * Carries out the settings commands against the server session and writes what came of them into
 * the transcript. model_command, plan and fast first read the current settings; effort goes
 * straight to the change. Changes pass through apply_change, except that fast leaves its own
 * running in finish_fast, which reports through the app's event channel. Two kinds of failure stay
 * apart: a Fault comes from the transcript or the event handling and travels up, while a server's
 * refusal is text that is shown and counts as success. Model and speed changes are also saved as
 * the default; /effort and /plan change the session alone.
 */
#include "dovek-chat/app/settings/settings_host.h"

#include <algorithm>

#include "async/task.h"
#include "dovek-chat/app/drawing/commit.h"
#include "dovek-chat/app/models/model_catalogue.h"
#include "dovek-chat/app/settings/saved_settings.h"
#include "dovek-chat/session/sessions.h"
#include "dovek-chat/session/settings.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_chat::app::settings::settings_host {

namespace v1 = dovek_protocol::v1;
using dovek_chat::session::SettingsChange;

namespace {

// The provider whose models are shown without a prefix and which change_model may refuse until the
// user has signed in.
constexpr std::string_view kOwnProvider = "velmora";
constexpr std::string_view kNoSettingsReported =
    "Model changed for this session; not saved as the default: the Dovek server did not report its settings";

// Commits the texts as one Reply block, so lines of one command stay together. An empty list
// commits nothing and succeeds.
[[nodiscard]] std::expected<void, Fault> commit_setting_lines(hosting::TranscriptWriter& out, Terminal& terminal,
                                                              const std::vector<std::string>& texts) {
  if (texts.empty()) return {};
  std::vector<Line> lines;
  lines.reserve(texts.size());
  for (const auto& t : texts) lines.push_back(Line::raw(t));
  if (auto r = out.commit(dovek_tui::commit::BlockKind::Reply, std::move(lines), terminal); !r)
    return std::unexpected(r.error().message());
  return {};
}

[[nodiscard]] std::expected<void, Fault> say_setting(hosting::TranscriptWriter& out, Terminal& terminal,
                                                     std::string text) {
  return commit_setting_lines(out, terminal, {std::move(text)});
}

// A new session of `provider` on the server, the other settings carried over: its id and the
// settings it reported, or why there is none.
[[nodiscard]] dovek_async::Async<std::expected<std::pair<std::string, std::optional<SessionSettings>>, std::string>>
start_session_for(dovek_chat::session::ServerSession& session, const SessionSettings& now, std::string provider,
                  std::string model, std::optional<Effort> effort) {
  using Out = std::expected<std::pair<std::string, std::optional<SessionSettings>>, std::string>;
  // Starts from the settings in use and then overwrites provider and model. Without an `effort`
  // the request keeps what thread_start put there.
  auto request = dovek_chat::session::sessions::thread_start(now);
  request.provider = std::move(provider);
  request.model = std::move(model);
  if (effort) request.effort.emplace().effort = *effort;
  auto start_op = dovek_chat::session::sessions::start_new(session, std::move(request));
  if (auto started = co_await std::move(start_op); !started) co_return Out(std::unexpected(started.error().message));
  // The new session's id and settings come from the ready reply, so a start that succeeded is not
  // enough to return.
  auto ready_op = session.wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) co_return Out(std::unexpected(ready.error().message));
  // A server that reports no settings gives none in the second half; change_model then has nothing
  // to save and says so.
  co_return Out(
      std::pair{ready->session_id, ready->settings ? SessionSettings::from_wire(*ready->settings) : std::nullopt});
}

}  // namespace

SettingsChange mode_change(v1::SessionMode mode) {
  SettingsChange change;
  change.request.mode = mode;
  return change;
}

SettingsChange speed_change(v1::Speed speed) {
  SettingsChange change;
  change.request.speed = speed;
  return change;
}

// The model sits on the change itself, the effort inside its request. Either may be none: /effort
// passes no model, and /model passes no effort.
SettingsChange model_change(std::optional<std::string> model, std::optional<Effort> effort) {
  SettingsChange change;
  change.model = std::move(model);
  if (effort) change.request.effort.emplace().effort = *effort;
  return change;
}

// Words match exactly, with "on" the same as "fast" and "off" the same as "standard". The speed
// has a meaning for Kind::Speed alone; the other kinds carry Unspecified as a filler.
FastRequest fast_request(std::string_view argument) {
  using K = FastRequest::Kind;
  if (argument.empty()) return {K::Dialog, v1::Speed::Unspecified};
  if (argument == "on" || argument == "fast") return {K::Speed, v1::Speed::Fast};
  if (argument == "off" || argument == "standard") return {K::Speed, v1::Speed::Standard};
  if (argument == "ultra_fast") return {K::Speed, v1::Speed::UltraFast};
  if (argument == "status") return {K::Status, v1::Speed::Unspecified};
  return {K::Usage, v1::Speed::Unspecified};
}

// Provider "local", model "m1" and id "s1" give "(model: local/m1, history cleared, new session:
// s1)"; for kOwnProvider the model stands alone.
std::string new_session_line(std::string_view provider, std::string_view model, std::string_view session_id) {
  std::string shown = provider == kOwnProvider ? std::string(model) : std::string(provider) + "/" + std::string(model);
  return "(model: " + shown + ", history cleared, new session: " + std::string(session_id) + ")";
}

std::optional<dialogs::dialog::FastMode> fast_dialog(const std::vector<int32_t>& modes, v1::Speed requested) {
  // Takes the first mode numbered Fast (2) or higher, in the order given: {1, 3} offers ultra
  // fast, {1, 2, 3} offers fast, and {1} or an empty list offers nothing.
  auto offered = std::find_if(modes.begin(), modes.end(), [](int32_t m) { return m >= v1::number(v1::Speed::Fast); });
  if (offered == modes.end()) return std::nullopt;
  dialogs::dialog::FastMode d;
  d.fast_speed = v1::Speed{*offered};
  if (d.fast_speed == v1::Speed::UltraFast) {
    d.title = "Ultra-fast";
    d.body = "Faster responses.";
  } else {
    d.title = "Fast mode";
    d.body = "High-speed mode draws from usage credits at a higher rate.\nSeparate rate limits apply.";
  }
  // 1 when the session already requests the offered speed. A session on another speed, even the
  // other fast one, gets 0.
  d.selected = requested == d.fast_speed ? 1 : 0;
  return d;
}

// The default case also takes numbers that have no name here, since a wire value need not be one
// of the enumerators.
std::string speed_name(v1::Speed speed) {
  switch (speed) {
    case v1::Speed::Standard:
      return "standard";
    case v1::Speed::Fast:
      return "fast";
    case v1::Speed::UltraFast:
      return "ultra_fast";
    default:
      return "unspecified";
  }
}

// Gives one of three texts: the server's refusal, the line of the new speed, or that line followed
// by the reason it was not saved. The speed is the one the server reported, not the one requested.
std::string fast_report(const Answer& answer, const std::optional<std::string>& unsaved) {
  if (!answer) return answer.error();
  std::string label = fast_line(answer->speed);
  if (unsaved) return label + " for this session; not saved as the default: " + *unsaved;
  return label;
}

// Has three results: the settings, none when the read failed and the reason is already in the
// transcript, or a Fault when even that could not be written. Callers end quietly on none, or the
// user would be told twice. ctx.session must be set.
dovek_async::Async<std::expected<std::optional<SessionSettings>, Fault>> current_settings(
    hosting::TranscriptWriter& out, Terminal& terminal, hosting::session_context::SessionContext& ctx) {
  using Out = std::expected<std::optional<SessionSettings>, Fault>;
  auto op = dovek_chat::session::settings::fetch_settings(*ctx.session);
  auto fetched = co_await std::move(op);
  if (fetched) co_return Out(std::move(*fetched));
  if (auto r = say_setting(out, terminal, fetched.error()); !r) co_return Out(std::unexpected(r.error()));
  co_return Out(std::nullopt);
}

// The outer error is a Fault from handling events; the Answer inside holds the server's new
// settings or its refusal. Callers must check the outer one first.
dovek_async::Async<std::expected<Answer, Fault>> apply_change(InterfaceLoop& loop, Terminal& terminal,
                                                              hosting::session_context::SessionContext& ctx,
                                                              SettingsChange change) {
  using Out = std::expected<Answer, Fault>;
  auto op = dovek_chat::session::settings::change_settings_reply(ctx.session->change_settings(std::move(change)));
  Answer answer = co_await std::move(op);
  // What the session heard meanwhile (the new settings among it) is applied before anything is said.
  while (auto ev = loop.app_events().try_recv())
    if (auto r = loop.handle_idle_app_event(std::move(*ev), terminal); !r)
      co_return Out(std::unexpected(r.error().message()));
  co_return Out(std::move(answer));
}

// None means the mode was changed and a text is the server's refusal. Nothing is written here, so
// plan can use a transcript line and cycle_plan_mode a notice.
dovek_async::Async<std::expected<std::optional<std::string>, Fault>> set_mode(
    InterfaceLoop& loop, Terminal& terminal, hosting::session_context::SessionContext& ctx, v1::SessionMode mode) {
  using Out = std::expected<std::optional<std::string>, Fault>;
  auto op = apply_change(loop, terminal, ctx, mode_change(mode));
  auto changed = co_await std::move(op);
  if (!changed) co_return Out(std::unexpected(changed.error()));
  if (!*changed) co_return Out(changed->error());
  co_return Out(std::nullopt);
}

namespace {

// Why the settings were not saved as the default; none when they were.
dovek_async::Async<std::optional<std::string>> save_default(hosting::session_context::SessionContext& ctx,
                                                            SessionSettings settings) {
  // Without a state root there is nowhere to save. That is a reason to report, not a Fault,
  // because the session's change has already been made.
  if (!ctx.paths) co_return std::optional<std::string>(hosting::session_context::missing_service("state root"));
  auto op = saved_settings::save_default_model(*ctx.paths, ctx.blocking, std::move(settings));
  auto saved = co_await std::move(op);
  if (saved) co_return std::nullopt;
  co_return std::optional<std::string>(saved.error());
}

}  // namespace

// Puts the model wording before the bare reason. finish_fast calls save_default directly, since
// fast_report has a wording of its own.
dovek_async::Async<std::optional<std::string>> save_as_default(hosting::session_context::SessionContext& ctx,
                                                               SessionSettings settings) {
  auto op = save_default(ctx, std::move(settings));
  auto unsaved = co_await std::move(op);
  if (!unsaved) co_return std::nullopt;
  co_return std::optional<std::string>("Model changed for this session; not saved as the default: " + *unsaved);
}

// Goes one of two ways: another provider means a new session and a cleared transcript, the same
// provider a change within the session. In both, the default is saved from what the server
// reported, and a failed save adds a line without undoing the change.
dovek_async::Async<std::expected<void, Fault>> change_model(Parts parts, Terminal& terminal,
                                                            hosting::session_context::SessionContext& ctx,
                                                            std::string provider, std::string model,
                                                            std::optional<Effort> effort) {
  using Out = std::expected<void, Fault>;
  auto now_op = current_settings(parts.out, terminal, ctx);
  auto now = co_await std::move(now_op);
  if (!now) co_return Out(std::unexpected(now.error()));
  if (!*now) co_return Out();
  const SessionSettings old = std::move(**now);
  // Asks for a sign-in when the model catalogue is there and says nobody is signed in. A
  // desktop-managed session, or a chat without a catalogue, skips the check.
  if (provider == kOwnProvider && !ctx.session->desktop_managed() && ctx.models && !ctx.models->signed_in())
    co_return say_setting(parts.out, terminal, std::string(kSignInFirst));

  if (provider != old.provider) {
    // A session keeps its provider: the model moves to a new session.
    auto started_op = start_session_for(*ctx.session, old, provider, model, effort);
    auto started = co_await std::move(started_op);
    // A failed start returns before the transcript is touched, so the conversation stays on
    // screen.
    if (!started) co_return say_setting(parts.out, terminal, started.error());
    // The interface learns of the new session and the old transcript is cleared before the new
    // line is committed; the other way round, the reset would wipe that line.
    parts.loop.apply(change::ProviderSession{});
    if (auto r = parts.out.reset_transcript(terminal); !r) co_return Out(std::unexpected(r.error().message()));
    std::vector<std::string> texts{new_session_line(provider, model, started->first)};
    if (started->second) {
      auto saved_op = save_as_default(ctx, *started->second);
      if (auto unsaved = co_await std::move(saved_op)) texts.push_back(std::move(*unsaved));
    } else {
      texts.emplace_back(kNoSettingsReported);
    }
    co_return commit_setting_lines(parts.out, terminal, texts);
  }

  // An effort of none means no wish, so the same model without one is no change. With the same
  // model, an effort that differs from the old one still goes to the server.
  if (model == old.model && !(effort && effort != old.effort))
    co_return say_setting(parts.out, terminal, "(no change)");
  auto change_op = apply_change(parts.loop, terminal, ctx, model_change(std::move(model), effort));
  auto changed = co_await std::move(change_op);
  if (!changed) co_return Out(std::unexpected(changed.error()));
  if (!*changed) co_return say_setting(parts.out, terminal, changed->error());
  // Compares the old settings with the server's answer, so an effort cleared or a speed altered
  // along with the model is named too.
  auto texts = model_lines(old, **changed);
  auto saved_op = save_as_default(ctx, **changed);
  if (auto unsaved = co_await std::move(saved_op)) texts.push_back(std::move(*unsaved));
  co_return commit_setting_lines(parts.out, terminal, texts);
}

// Passes on the provider now in use, so the model changes within the session. change_model reads
// the settings again and compares against that second reading.
dovek_async::Async<std::expected<void, Fault>> model_command(Parts parts, Terminal& terminal,
                                                             hosting::session_context::SessionContext& ctx,
                                                             std::string argument) {
  using Out = std::expected<void, Fault>;
  auto now_op = current_settings(parts.out, terminal, ctx);
  auto now = co_await std::move(now_op);
  if (!now) co_return Out(std::unexpected(now.error()));
  if (!*now) co_return Out();
  const auto first = argument.find_first_not_of(" \t");
  const auto last = argument.find_last_not_of(" \t");
  // Trims spaces and tabs at both ends: for "  gpt-5 " first is 2 and last is 6, so 5 characters
  // are kept. A blank argument becomes an empty model name.
  std::string model = first == std::string::npos ? std::string() : argument.substr(first, last - first + 1);
  auto op = change_model(parts, terminal, ctx, (*now)->provider, std::move(model), std::nullopt);
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<void, Fault>> effort(hosting::TranscriptWriter& out, InterfaceLoop& loop,
                                                      Terminal& terminal, hosting::session_context::SessionContext& ctx,
                                                      std::string argument) {
  using Out = std::expected<void, Fault>;
  auto parsed = dovek_tui::display::settings::parse_effort(argument);
  // A word that is not a level is refused here, before a request goes to the server.
  if (!std::holds_alternative<Effort>(parsed))
    co_return say_setting(out, terminal,
                          "invalid config value for `reasoning_effort`: unknown value `" + argument +
                              "`; allowed: none|minimal|low|medium|high|xhigh|max");
  const Effort level = std::get<Effort>(parsed);
  auto op = apply_change(loop, terminal, ctx, model_change(std::nullopt, level));
  auto changed = co_await std::move(op);
  if (!changed) co_return Out(std::unexpected(changed.error()));
  if (!*changed) co_return say_setting(out, terminal, changed->error());
  // The server may keep another level than the one asked for; effort_line compares the two and
  // says which one holds.
  co_return say_setting(out, terminal, effort_line(level, **changed));
}

dovek_async::Async<std::expected<void, Fault>> plan(hosting::TranscriptWriter& out, InterfaceLoop& loop,
                                                    Terminal& terminal, hosting::session_context::SessionContext& ctx,
                                                    std::string argument) {
  using Out = std::expected<void, Fault>;
  auto now_op = current_settings(out, terminal, ctx);
  auto now = co_await std::move(now_op);
  if (!now) co_return Out(std::unexpected(now.error()));
  if (!*now) co_return Out();
  // The current mode matters for an empty argument alone: in plan mode it gives false and so
  // Default, otherwise true and so Plan.
  auto target = plan_arg(argument, (*now)->mode == v1::SessionMode::Plan);
  if (!target) co_return say_setting(out, terminal, target.error());
  auto op = set_mode(loop, terminal, ctx, *target ? v1::SessionMode::Plan : v1::SessionMode::Default);
  auto failed = co_await std::move(op);
  if (!failed) co_return Out(std::unexpected(failed.error()));
  // The ON or OFF line is written only when set_mode gave no refusal.
  co_return say_setting(out, terminal, *failed ? **failed : plan_line(*target));
}

namespace {

// The change left running: its report reaches the transcript through the App's channel.
dovek_async::Async<void> finish_fast(dovek_chat::session::SettingsChangeStart start,
                                     hosting::session_context::SessionContext ctx, event::AppEventSender events,
                                     std::shared_ptr<std::atomic<bool>> pending) {
  // fast has returned by the time the answer comes, so the context, sender and flag are held by
  // value in this coroutine's frame.
  auto op = dovek_chat::session::settings::change_settings_reply(std::move(start));
  Answer answer = co_await std::move(op);
  std::optional<std::string> unsaved;
  // A refused change is not saved, which leaves the stored default as it was.
  if (answer) {
    auto saved_op = save_default(ctx, *answer);
    unsaved = co_await std::move(saved_op);
  }
  // Cleared after a refusal as well, or later speed changes would stay blocked. It comes before
  // the report, so a user who reacts to the line can change the speed again.
  pending->store(false);
  (void)events.send(event::NoticeText{fast_report(answer, unsaved)});
}

}  // namespace

dovek_async::Async<std::expected<std::optional<dialogs::dialog::FastMode>, Fault>> fast(
    Parts parts, Terminal& terminal, hosting::session_context::SessionContext& ctx, std::string argument) {
  using Out = std::expected<std::optional<dialogs::dialog::FastMode>, Fault>;
  // Turns the result of writing a line into this function's result: success becomes an empty
  // optional, meaning there is no dialog to open.
  const auto said = [](std::expected<void, Fault> r) { return r ? Out() : Out(std::unexpected(std::move(r.error()))); };
  auto now_op = current_settings(parts.out, terminal, ctx);
  auto now = co_await std::move(now_op);
  if (!now) co_return Out(std::unexpected(now.error()));
  if (!*now) co_return Out();
  const auto request = fast_request(argument);
  using K = FastRequest::Kind;
  switch (request.kind) {
    case K::Usage:
      co_return said(say_setting(parts.out, terminal, std::string(kFastUsage)));
    case K::Status:
      co_return said(say_setting(parts.out, terminal, fast_status(**now)));
    case K::Dialog: {
      // Without a model catalogue the list stays empty, fast_dialog offers nothing, and the answer
      // is the kOnlyStandard line.
      std::vector<int32_t> modes;
      if (ctx.models) {
        auto [provider, model] = (*now)->selection();
        auto modes_op = ctx.models->serving_modes(std::move(provider), std::move(model));
        modes = co_await std::move(modes_op);
      }
      auto dialog = fast_dialog(modes, (*now)->speed);
      if (!dialog) co_return said(say_setting(parts.out, terminal, std::string(kOnlyStandard)));
      co_return Out(std::move(dialog));
    }
    case K::Speed:
      break;
  }
  // Checked after the switch, so usage, status and the dialog still work while a change is
  // running. It comes before the comparison below because the speed just read may be about to
  // change.
  if (parts.status.fast_pending()->load()) co_return said(say_setting(parts.out, terminal, std::string(kFastPending)));
  if (request.speed == (*now)->speed) co_return said(say_setting(parts.out, terminal, fast_line(request.speed)));
  // Set before the task is spawned. Set afterwards, it could overwrite the task's clearing and
  // stay true for good. Nothing suspends between the check above and this store.
  parts.status.fast_pending()->store(true);
  // The request is made here and only its reply is awaited in the task, so the command returns
  // without waiting for the server.
  dovek_async::spawn(parts.loop.executor(), finish_fast(ctx.session->change_settings(speed_change(request.speed)), ctx,
                                                        parts.loop.app_event_sender(), parts.status.fast_pending()));
  co_return Out();
}

}  // namespace dovek_chat::app::settings::settings_host
