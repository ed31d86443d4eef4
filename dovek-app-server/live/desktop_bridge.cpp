#include "dovek-app-server/live/desktop_bridge.h"

#include "async/awaitable.h"
#include "desktop/services.h"
#include "desktop/session.h"
#include "formats/json_value.h"

namespace dovek_app_server::live {

namespace json = dovek_formats::json;

std::optional<browser_action::LoginRequest> DesktopBridge::login_request() const {
  auto pending = desktop_->pending_login();
  if (!pending) return std::nullopt;
  return browser_action::LoginRequest{.source_call_id = std::move(pending->call_id),
                                      .origin = std::move(pending->origin),
                                      .document = std::move(pending->document)};
}

std::optional<dovek_protocol::v1::BrowserLoginRequest> DesktopBridge::login_request(std::string_view call_id) const {
  auto pending = desktop_->login_request(call_id);
  if (!pending) return std::nullopt;
  return dovek_protocol::v1::BrowserLoginRequest{.source_call_id = std::move(pending->call_id),
                                                 .origin = std::move(pending->origin)};
}

dovek_async::Async<std::expected<std::string, std::string>> DesktopBridge::call(std::string tool,
                                                                                std::string arguments) const {
  auto args = json::parse(arguments);
  if (!args) co_return std::unexpected(args.error().to_string());
  auto calling =
      dovek_desktop::session::call(desktop_, std::move(tool), std::move(*args), {}, desktop_->root().native());
  auto result = co_await std::move(calling);
  if (!result) co_return std::unexpected(result.error().message());
  if (const auto* error = result->find("isError"); error && error->is_bool() && error->as_bool())
    co_return std::unexpected(result->dump());
  if (const auto* structured = result->find("structuredContent"); structured && structured->is_object())
    co_return structured->dump();
  std::string text;
  if (const auto* content = result->find("content"); content && content->is_array())
    for (const auto& item : content->as_array())
      if (const auto* t = item.find("text"); t && t->is_string()) text += t->as_string();
  co_return text;
}

dovek_async::Async<void> DesktopBridge::stopped() const {
  const auto& report = desktop_->report();
  while (true) {
    const uint64_t seen = report.version();
    if (report.status_kind() != dovek_desktop::ComputerStatus::Kind::Running) co_return;
    auto changed = report.changed(seen);
    co_await std::move(changed);
  }
}

}  // namespace dovek_app_server::live
