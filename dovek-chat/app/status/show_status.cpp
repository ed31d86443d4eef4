/*
 * Builds the `/status` block by laying live session values over a base record and committing the
 * result to the transcript. An external agent's session is settled first, with a card that needs
 * neither the record nor the server. Otherwise the base is awaited, then the settings, tools,
 * processes and title are read one after another. A failed live read becomes text in its row or
 * leaves the base's value; only the base's error or a terminal error fails the command.
 */
#include "dovek-chat/app/status/show_status.h"

#include "async/awaitable.h"
#include "dovek-chat/app/hosting/transcript_writer.h"
#include "dovek-chat/app/status_line/session_status.h"
#include "dovek-chat/session/sessions.h"
#include "dovek-chat/session/settings.h"
#include "dovek-chat/session/shell.h"
#include "dovek-chat/session/tools.h"
#include "dovek-protocol/v1/backend.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-tui/block_kind.h"

namespace dovek_chat::app::status {

// The parameters are references held across several awaits, so everything they name, the base
// function included, must outlive the returned operation.
dovek_async::Async<std::expected<void, std::string>> show_status(hosting::TranscriptWriter& out,
                                                                 const status_line::SessionStatus& status,
                                                                 Terminal& terminal,
                                                                 dovek_chat::session::ServerSession& session,
                                                                 const BaseRecord& base) {
  using Result = std::expected<void, std::string>;
  auto committed = [](IoResult r) -> Result {
    if (!r) return std::unexpected(r.error().message());
    return {};
  };
  // Without settings the backend is unknown, and the session takes the native path below.
  if (status.settings() && dovek_protocol::v1::external_agent(status.settings()->backend)) {
    const auto& s = *status.settings();
    co_return committed(out.commit(dovek_tui::commit::BlockKind::Reply,
                                   {Line::raw(s.provider + " \u00b7 " + s.model), Line::raw(s.execution_policy),
                                    Line::raw(std::string(kExternalOwnsTranscript))},
                                   terminal));
  }
  std::optional<dovek_tui::status::StatusSnapshot> record;
  if (base) {
    auto op = base();
    auto got = co_await std::move(op);
    // A base failure returns before any live value is read, and nothing is committed.
    if (!got) co_return Result(std::unexpected(std::move(got.error())));
    record = std::move(*got);
  }
  // A copy, so that `record` still tells at the end whether there was a base.
  dovek_tui::status::StatusSnapshot rows = record.value_or(dovek_tui::status::StatusSnapshot{});
  {
    auto op = dovek_chat::session::settings::fetch_settings(session);
    // When the fetch fails, the model, plan, effort, speed and token rows keep what the base put
    // there.
    if (auto settings = co_await std::move(op)) {
      rows.model = settings->display_model();
      rows.plan_mode = settings->mode == dovek_protocol::v1::SessionMode::Plan ? "on" : "off";
      // An absent effort is passed on as -1.
      rows.reasoning_effort =
          dovek_tui::status::format_effort(settings->effort ? dovek_protocol::v1::number(*settings->effort) : -1);
      rows.requested_speed = dovek_tui::status::format_speed(dovek_protocol::v1::number(settings->speed));
      rows.last_effective_speed =
          settings->last_effective_speed
              ? dovek_tui::status::format_speed(dovek_protocol::v1::number(*settings->last_effective_speed))
              : "not available yet";
      rows.last_prompt_tokens =
          settings->last_prompt_tokens ? std::to_string(*settings->last_prompt_tokens) : "not available yet";
    }
  }
  const auto id = session.session_id();
  // At most eight characters: a shorter id such as "s1" is shown whole, since substr stops at the
  // end.
  rows.session = id ? id->substr(0, 8) : "not open yet";
  if (auto reach = session.reach()) rows.connection = dovek_tui::server_session::display(*reach);
  {
    auto ready_op = session.wait_ready();
    auto ready = co_await std::move(ready_op);
    if (!ready) {
      // The reason the session is not ready stands in the row in place of a count.
      rows.registered_tools = ready.error().message;
    } else {
      auto op = dovek_chat::session::tools::read_tools(ready->client, ready->thread_id);
      auto tools = co_await std::move(op);
      rows.registered_tools = tools ? std::to_string(tools->tool_count) : tools.error().message;
    }
  }
  {
    auto op = dovek_chat::session::shell::list_processes(session);
    auto shells = co_await std::move(op);
    if (!shells) {
      rows.background_shells = shells.error().message;
    } else {
      rows.background_shells = shells->empty() ? "none" : std::to_string(shells->size()) + " running";
    }
  }
  {
    auto op = dovek_chat::session::sessions::own_row(session);
    auto row = co_await std::move(op);
    if (!row) {
      rows.title = "unavailable";
    } else {
      // Both a session with no row and a row with no title read "not saved yet"; "unavailable" is
      // kept for a failed lookup.
      rows.title = *row && (*row)->title ? *(*row)->title : "not saved yet";
    }
  }
  // With no base record the command succeeds without committing a block.
  if (!record) co_return Result();
  co_return committed(
      out.commit(dovek_tui::commit::BlockKind::Reply, dovek_tui::status::render_status_snapshot(rows), terminal));
}

}  // namespace dovek_chat::app::status
