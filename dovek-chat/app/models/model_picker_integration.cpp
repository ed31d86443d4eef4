/*
 * Opens the model and effort pickers as overlays on top of the running chat. Both entry points
 * first fetch the session's settings, then the catalogue, and build the picker from the two, so it
 * starts on what the session uses now. What the user should read is committed to the transcript
 * and counts as success; only a failed commit to the terminal comes back as an error.
 */
#include "dovek-chat/app/models/model_picker_integration.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-chat/app/models/model_catalogue.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/settings.h"

namespace dovek_chat::app::models::model_picker_integration {

namespace {

using Done = std::expected<void, std::string>;

// The session's settings; a failure to get them is committed and gives none.
[[nodiscard]] dovek_async::Async<
    std::expected<std::optional<dovek_tui::display::settings::SessionSettings>, std::string>>
settings_of(hosting::TranscriptWriter& out, Terminal& terminal, hosting::session_context::SessionContext& ctx) {
  using Out = std::expected<std::optional<dovek_tui::display::settings::SessionSettings>, std::string>;
  // There are three results to tell apart: settings, nothing (no session, or a fetch error already
  // shown as a reply), and an error when that reply could not be committed. Callers must check the
  // outer layer before the inner one.
  if (!ctx.session) co_return Out(std::nullopt);
  auto op = dovek_chat::session::settings::fetch_settings(*ctx.session);
  auto fetched = co_await std::move(op);
  if (fetched) co_return Out(std::move(*fetched));
  if (auto r = out.commit(dovek_tui::commit::BlockKind::Reply, {Line::raw(fetched.error())}, terminal); !r)
    co_return Out(std::unexpected(r.error().message()));
  co_return Out(std::nullopt);
}

// Without a catalogue the list is empty, which still opens a model picker but makes the effort
// picker report that the current model is not in the catalogue.
dovek_async::Async<std::vector<dovek_tui::model_picker::CatalogueModel>> catalogue_of(
    hosting::session_context::SessionContext& ctx) {
  if (!ctx.models) co_return std::vector<dovek_tui::model_picker::CatalogueModel>{};
  auto op = ctx.models->catalogue();
  co_return co_await std::move(op);
}

}  // namespace

dovek_async::Async<Done> open_model_picker(dialogs::ChangeSink overlays, hosting::TranscriptWriter& out,
                                           Terminal& terminal, hosting::session_context::SessionContext& ctx) {
  auto op = settings_of(out, terminal, ctx);
  auto settings = co_await std::move(op);
  if (!settings) co_return Done(std::unexpected(settings.error()));
  // Nothing more is said here, because settings_of has already shown a fetch error.
  if (!*settings) co_return Done();
  auto listing = catalogue_of(ctx);
  auto catalogue = co_await std::move(listing);
  (void)overlays.change(dialogs::change::Opened{
      dovek_tui::model_picker::ModelPicker::ready(std::move(catalogue), (*settings)->display_model())});
  co_return Done();
}

dovek_async::Async<Done> open_effort_picker(dialogs::ChangeSink overlays, hosting::TranscriptWriter& out,
                                            Terminal& terminal, hosting::session_context::SessionContext& ctx) {
  auto op = settings_of(out, terminal, ctx);
  auto settings = co_await std::move(op);
  if (!settings) co_return Done(std::unexpected(settings.error()));
  if (!*settings) co_return Done();
  // Refers into settings, which stays in this coroutine's frame and so outlives the await below.
  const auto& current = **settings;
  auto listing = catalogue_of(ctx);
  auto catalogue = co_await std::move(listing);
  const auto [provider, model] = current.selection();
  // Provider and id must both match, since two providers can list a model under the same id.
  auto entry = std::find_if(catalogue.begin(), catalogue.end(),
                            [&](const auto& m) { return m.provider == provider && m.id == model; });
  // Shows one reply line and gives the command's result, so a refusal ends as success unless the
  // commit itself fails.
  auto say = [&](std::string text) -> Done {
    if (auto r = out.commit(dovek_tui::commit::BlockKind::Reply, {Line::raw(std::move(text))}, terminal); !r)
      return std::unexpected(r.error().message());
    return {};
  };
  if (entry == catalogue.end())
    co_return say("current model `" + current.model + "` not in catalog \u2014 cannot pick effort");
  // for_model gives no picker for a model without selectable efforts; the reply then takes the
  // place of an empty dialog.
  auto picker = dovek_tui::effort_picker::EffortPicker::for_model(*entry, current.effort);
  if (!picker) co_return say("model `" + current.model + "` does not support reasoning effort selection");
  (void)overlays.change(dialogs::change::Opened{dialogs::dialog::EffortDialog{std::move(*picker), std::nullopt}});
  co_return Done();
}

}  // namespace dovek_chat::app::models::model_picker_integration
