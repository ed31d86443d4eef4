// The App's status line: the host made once per conversation, its answers routed back as App
// events, and the record the footer draws from.

#include "async/race.h"
#include "config/config.h"
#include "dovek-chat/app/app.h"

namespace dovek_chat::app {

// Runs once per conversation: with a host already in the state it returns at once, and the session
// and models passed in go unused. Otherwise the new host enters the state through a
// StatusLineStarted event, and the rest of the method works on the host read back from there.
void App::initialize_status_line(std::shared_ptr<dovek_chat::session::ServerSession> session,
                                 const StatusLineLoad& load,
                                 std::shared_ptr<const models::model_catalogue::ModelCatalogue> models) {
  if (state_.status.status_line()) return;
  namespace slh = dovek_chat::app::status_line::status_line_host;
  // The host is made after its lookups, which answer to it through this slot.
  auto slot = std::make_shared<std::weak_ptr<slh::StatusLineHost>>();
  auto tx = events_tx;
  // The answer is wrapped in a callback that runs when its event is handled, so a lookup does not
  // touch the host itself. The slot holds the host weakly: an answer that comes after the host is
  // gone finds nothing to lock and is dropped, and the host's own lookups cannot keep it alive.
  auto send = [tx, slot](slh::StatusLookup lookup) {
    return tx.send(event::StatusLookupDone{[slot, lookup = std::move(lookup)]() mutable {
      if (auto host = slot->lock()) host->accept_status_lookup(std::move(lookup));
    }});
  };
  slh::TaskLookupsConfig config{.executor = ex_.get(),
                                .env = dovek_env::Environment::capture(),
                                .send = send,
                                .ask_session = slh::session_asker(
                                    ex_.get(), std::move(session), send,
                                    models::model_catalogue::ModelCatalogue::context_window_lookup(std::move(models))),
                                .wake = [tx] { (void)tx.send(event::Wake{}); }};
  (void)App::send(ui::ev::StatusLineStarted{std::make_shared<slh::StatusLineHost>(
      slh::task_lookups(std::move(config)), state_.status.workspace_root().string())});
  // Dereferenced below without a check, so the event just sent must have been applied by now. The
  // slot is filled before initialize, since an answer that met an empty slot would be lost.
  const auto& status_line = state_.status.status_line();
  *slot = status_line;
  status_line->initialize(load, [this](std::string text) { notice(std::move(text)); });
  // The project may have been reported before the first frame.
  state_.status.update_status_project(state_.input_area.history_path().parent_path());
}

dovek_tui::status_line::StatusLineState App::status_line_state() const {
  const auto& status_line = state_.status.status_line();
  const auto& settings = state_.status.settings();
  dovek_tui::status_line::StatusLineState s;
  if (settings) {
    s.model_label = dovek_tui::status_line::model_label(settings->display_model(), settings->unattended);
    // A value outside the known range is shown as if no effort were set; without the bounds the
    // cast could wrap it, 256 becoming 0, into the label of another effort.
    if (settings->effort && *settings->effort >= dovek_protocol::v1::Effort::Unspecified &&
        *settings->effort <= dovek_protocol::v1::Effort::Max)
      s.reasoning = dovek_tui::status_line::reasoning_label(static_cast<uint8_t>(*settings->effort));
    else s.reasoning = dovek_tui::status_line::reasoning_label(std::nullopt);
  }
  const auto& c = state_.status.counters();
  s.context_tokens = c.context_tokens;
  s.estimated_context_tokens = c.estimated_context_tokens;
  s.session_cost = c.session_cost;
  s.input_tokens = c.input_tokens;
  s.cached_input_tokens = c.cached_input_tokens;
  s.output_tokens = c.output_tokens;
  s.plan_progress = c.plan_progress;
  // Before the first turn reports one, the threshold the settings carry.
  s.auto_compact_threshold = c.auto_compact_threshold;
  if (!s.auto_compact_threshold && settings && settings->usage)
    s.auto_compact_threshold = settings->usage->auto_compact_threshold;
  s.cwd = state_.status.workspace_root().string();
  const auto env = dovek_env::Environment::capture_variable("HOME");
  if (auto home = env.get("HOME")) s.home = std::string(*home);
  // Comes last, so the host gets the record with the fields above already set. Until there is a
  // host, those fields stand alone.
  if (status_line) status_line->fill(s);
  return s;
}

}  // namespace dovek_chat::app
