/*
 * Turns two embedded JSON texts into tool definitions, factories and, for a given call, a tool
 * object. That object parses its arguments, hands them to the session under the tool's name, and
 * turns the MCP result into text, images or an error. The tool objects and factories share one
 * DesktopServices, which is also where a login request found in a result is left.
 */
#include "desktop/factory.h"

#include "async/awaitable.h"
#include "desktop/services.h"
#include "desktop/session.h"
#include "dovek-mcp/dispatcher.h"
#include "formats/record.h"

namespace dovek_desktop::factory {

namespace json = dovek_formats::json;
using dovek_async::Async;

namespace {

// Parsed at run time by definitions(), so a mistake in this text shows up as a ReadError there,
// not at compile time. The limits, such as timeout_ms from 1 to 600000, tell the model what to
// send; DesktopTool::call only checks that the arguments parse as JSON and passes them on.
constexpr std::string_view kJsDefinition = R"json({
  "name": "js",
  "description": "Control local applications with JavaScript in a persistent Node.js session. Use the requested browser and read the page there. For Chrome, run only var app = await cua.getApp(\"Google Chrome\") in the first call. It displays the app state and API documentation. For an unspecified browser, use cua.getState() to find an installed app. Only for a saved login requested in Pelko, select its connected profile with cua.getBrowser(name). To navigate, focus the address bar with app.hotkey([\"CMD\",\"L\"]) on macOS or [\"CTRL\",\"L\"] on Linux. Inspect it with app.getAXState(), use app.setValue(id,url), then app.pressKey(\"Return\") and verify the page. Observations display themselves. Use nodeRepl.write(value) for computed results and cua.rewriteDocumentation() after compaction.",
  "parameters": {
    "$schema": "http://json-schema.org/draft-07/schema#",
    "additionalProperties": false,
    "properties": {
      "code": {"description": "JavaScript source to execute.", "minLength": 1, "type": "string"},
      "timeout_ms": {
        "description": "Execution timeout in milliseconds. Defaults to 120000 when starting the runtime and 30000 for later calls.",
        "maximum": 600000,
        "minimum": 1,
        "type": "integer"
      },
      "title": {"description": "Short user-facing description of this call.", "maxLength": 80, "minLength": 1, "type": "string"}
    },
    "required": ["code"],
    "type": "object"
  }
})json";

// Takes no arguments; its name is what tells the session that this is not a js call.
constexpr std::string_view kJsResetDefinition = R"json({
  "name": "js_reset",
  "description": "Discard all bindings and module state. The next js call starts a fresh session and displays documentation again.",
  "parameters": {
    "$schema": "http://json-schema.org/draft-07/schema#",
    "properties": {},
    "type": "object"
  }
})json";

// Serves one call under a fixed call id. Its methods are const, so what a call changes lies behind
// the shared services and the image list.
class DesktopTool final : public mirel_core::tool::ToolDyn {
 public:
  DesktopTool(
      std::string call_id, ToolDefinition definition, std::string cwd, std::shared_ptr<const DesktopServices> services,
      dovek_execution_contracts::cancel::CancelToken cancel,
      std::shared_ptr<dovek_tools::shared_list::SharedList<dovek_execution_contracts::outcome::ToolImage>> images)
      : call_id_(std::move(call_id)),
        definition_(std::move(definition)),
        cwd_(std::move(cwd)),
        services_(std::move(services)),
        cancel_(std::move(cancel)),
        images_(std::move(images)) {}

  std::string name() const override { return definition_.name; }
  Async<ToolDefinition> definition(std::string) const override { co_return definition_; }

  // Failures come back in two ways: the session's own error, or a result that arrived but is
  // marked as an error. Both end as a ToolError with a sentence for the model.
  Async<mirel_core::tool::CallResult> call(std::string args) const override {
    using mirel_core::tool::ToolError;
    // Malformed arguments end the call before clear_login, so a login request from an earlier call
    // stays pending.
    auto parsed = json::parse(args);
    if (!parsed) co_return std::unexpected(ToolError::json(parsed.error().to_string()));
    // Cleared before the session runs, because record_login leaves the slot alone when it finds
    // nothing. Without this, a failed call or one without a request would leave the previous
    // call's request pending.
    services_->clear_login();
    // Both tools take this path, and the definition's name selects between them.
    auto calling = session::call(services_, definition_.name, std::move(*parsed), cancel_, cwd_);
    auto result = co_await std::move(calling);
    if (!result) co_return std::unexpected(ToolError::call(result.error().message()));
    // Takes the raw result, since the request sits in its metadata; error results are turned down
    // by login::from_result.
    services_->record_login(call_id_, *result);
    auto rendered = dovek_mcp::dispatcher::render_result(*result, /*browser=*/false);
    // Comes before the error check, so images of a failed call are delivered too. Without a list
    // they are dropped.
    if (images_)
      for (auto& image : rendered.images) images_->push(std::move(image));
    // Going through DesktopError adds the runtime's prefix: the text "boom" becomes "Computer-use
    // runtime: boom".
    if (rendered.is_error) co_return std::unexpected(ToolError::call(DesktopError::invalid(rendered.text()).message()));
    co_return rendered.text();
  }

 private:
  std::string call_id_;
  ToolDefinition definition_;
  std::string cwd_;
  std::shared_ptr<const DesktopServices> services_;
  dovek_execution_contracts::cancel::CancelToken cancel_;
  // May be null, when the caller collects no images.
  std::shared_ptr<dovek_tools::shared_list::SharedList<dovek_execution_contracts::outcome::ToolImage>> images_;
};

}  // namespace

std::expected<std::vector<ToolDefinition>, dovek_formats::ReadError> definitions() {
  std::vector<ToolDefinition> out;
  // This order is the order of the result. The first text that fails to parse ends the whole list,
  // so callers get both definitions or an error.
  for (std::string_view text : {kJsDefinition, kJsResetDefinition}) {
    auto def = dovek_formats::from_json<ToolDefinition>(text);
    if (!def) return std::unexpected(std::move(def.error()));
    out.push_back(std::move(*def));
  }
  return out;
}

std::expected<std::vector<std::shared_ptr<const DesktopFactory>>, dovek_formats::ReadError> tools(
    std::shared_ptr<const DesktopServices> services) {
  auto defs = definitions();
  if (!defs) return std::unexpected(std::move(defs.error()));
  std::vector<std::shared_ptr<const DesktopFactory>> out;
  // The definition is moved out of the local list, while the services pointer is copied so that
  // the factories share one object.
  for (auto& def : *defs) out.push_back(std::make_shared<const DesktopFactory>(std::move(def), services));
  return out;
}

std::shared_ptr<const mirel_core::tool::ToolDyn> build_tool(std::shared_ptr<const DesktopServices> services,
                                                            const ToolDefinition& definition,
                                                            const dovek_tools::registry::ToolContext& ctx,
                                                            const dovek_tools::registry::ToolCallArtifacts& artifacts) {
  // The definition is copied and the services are held by shared ownership, so the tool does not
  // depend on the caller keeping either alive.
  return std::make_shared<const DesktopTool>(artifacts.call_id(), definition, ctx.workspace_root.native(),
                                             std::move(services), ctx.cancel, artifacts.images());
}

}  // namespace dovek_desktop::factory
