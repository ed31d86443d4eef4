/*
 * Carries out one dialog request by matching its type, and ends either with the failure's text or
 * with what the dialog must read again. Work that blocks goes to the context's pool while the
 * coroutine awaits it. A device sign-in and the connections page also report through updates
 * before the result is known.
 */
#include "dovek-chat/app/mcp/mcp_actions.h"

#include "async/awaitable.h"
#include "async/task.h"
#include "dovek-auth/error.h"
#include "dovek-runtime/plugins/management/connection_ui.h"
#include "log/log.h"
#include "velmora-program/mcp_oauth.h"
#include "velmora-program/service_accounts.h"

namespace dovek_chat::app::mcp::mcp_actions {

namespace req = dovek_tui::mcp_dialog::request;
namespace update = dovek_tui::slash::mcp_view::action_update;
using Answer = std::expected<McpRefresh, std::string>;

namespace {

// Shared by the actions that only change files: success asks for a reload so the change takes
// effect, and a failure carries just its text.
Answer reload_after(const std::expected<void, velmora_program::CliError>& done) {
  if (!done) return std::unexpected(done.error().display());
  return McpRefresh::Reload;
}

}  // namespace

// The request and context are taken by value, so they live in the coroutine's frame. The lambdas
// capturing by reference and the pointers into the request stay valid across each co_await.
dovek_async::Async<Answer> run(dovek_tui::mcp_dialog::McpDialogRequest request, McpActionUpdates updates,
                               McpActionContext ctx) {
  if (const auto* set = std::get_if<req::SetEnabled>(&request)) {
    auto op = dovek_async::run_blocking(ctx.blocking, [&] {
      return velmora_program::service_accounts::switch_mcp_server(ctx.paths, set->server, set->enabled);
    });
    co_return reload_after(co_await std::move(op));
  }
  if (const auto* clear = std::get_if<req::ClearAuthentication>(&request)) {
    auto op = dovek_async::run_blocking(
        ctx.blocking, [&] { return velmora_program::mcp_oauth::remove_credential(ctx.paths, clear->server); });
    co_return reload_after(co_await std::move(op));
  }
  if (const auto* auth = std::get_if<req::Authenticate>(&request)) {
    // Checked first, so a missing login sends no progress and contacts no issuer.
    if (!ctx.refresher) co_return std::unexpected(dovek_auth::error::AuthError::not_logged_in().to_string());
    velmora_program::mcp_oauth::LoginOptions options{
        .method = velmora_program::mcp_oauth::SignInMethod::Auto,
        .reporting = dovek_auth::oauth::LoginReporting::Quiet,
        .instructions = velmora_program::account_auth::ProgressChannel::forward(
            [updates](velmora_program::account_auth::LoginProgress progress) {
              // Expects device instructions and no other kind of progress; std::get throws on a
              // different alternative.
              const auto& device = std::get<dovek_auth::device::DeviceInstructions>(progress.value);
              updates(update::DeviceCode{device.verification_uri, device.user_code, device.verification_uri_complete});
            })};
    auto op = velmora_program::service_accounts::mcp_sign_in(ctx.refresher, ctx.account, ctx.paths, auth->server,
                                                             std::move(options), ctx.env, ctx.blocking, ctx.opener);
    auto signed_in = co_await std::move(op);
    if (!signed_in) co_return std::unexpected(signed_in.error().display());
    co_return McpRefresh::Reload;
  }
  // The request's server name is not used: the configuration alone decides the page.
  if (std::holds_alternative<req::ManageAccount>(request)) {
    namespace ui = dovek_runtime::plugins::management::connection_ui;
    auto url = ui::connections_url(*ctx.config);
    if (!url) co_return std::unexpected(url.error().display());
    // Sent before the opener runs, so the address is already on the dialog while the launcher is
    // still working.
    updates(update::OpenUrl{*url});
    // The dialog shows the address either way; a browser that does not open is only logged.
    if (ctx.opener) {
      // The opener waits for the desktop's launcher to exit: on the pool, off the dialog's loop.
      auto opening = dovek_async::run_blocking(ctx.blocking, [&] { return ctx.opener(*url); });
      if (auto opened = co_await std::move(opening); !opened)
        dovek_log::emit(dovek_log::Level::Warn, "velmora::cmd::chat_dispatcher", "account page did not open",
                        {{"error", opened.error()}});
    }
    co_return McpRefresh::None;
  }
  // A reconnect is the reload itself.
  co_return McpRefresh::Reload;
}

}  // namespace dovek_chat::app::mcp::mcp_actions
