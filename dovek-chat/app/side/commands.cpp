/*
 * Serves /btw from the idle loop: the decision is made elsewhere and comes back as a request to
 * hand on or a line for the composer.
 */
#include "dovek-chat/app/side/commands.h"

#include "async/awaitable.h"
#include "dovek-chat/app/side/side_request.h"

namespace dovek_chat::app::side {

namespace {

using namespace commands::names;

dovek_async::Async<Outcome> btw(Invocation i, Context& c) {
  auto& p = c.interface;
  // An empty argument becomes none, so a bare "/btw" asks for a side conversation without a
  // question.
  auto decided =
      side_request::request(p.switching(), c.out, i.command.arg.empty() ? std::nullopt : std::optional(i.command.arg));
  // The decision fills just one of the two fields, so only one of these steps acts.
  if (decided.request) p.request_side(std::move(*decided.request));
  if (decided.composer_text) p.set_composer_text(std::move(*decided.composer_text));
  co_return outcome::Continue{};
}

constexpr commands::Command kCommands[] = {
    {.kind = K::Btw,
     .name = "btw",
     .takes = Takes::Text,
     .description = "start a side conversation in an ephemeral fork",
     .row = 100,
     .run = btw,
     .during_turn = {.runs = Live::SideAction}},
};

}  // namespace

std::span<const commands::Command> slash_commands() { return kCommands; }

}  // namespace dovek_chat::app::side
