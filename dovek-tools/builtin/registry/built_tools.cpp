#include "dovek-tools/builtin/registry/built_tools.h"

#include "async/awaitable.h"
#include "dovek-tools/user_input_prompters.h"
#include "execution-contracts/request_user_input.h"
#include "formats/record.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::registry::built_tools {

namespace {

// request_user_input: normalises the questions, asks the session's prompter and answers with
// the response as compact JSON, which also goes out as the call's one progress chunk.
struct RequestUserInputTool {
  static constexpr std::string_view kName = "request_user_input";
  using Args = dovek_execution_contracts::request_user_input::RequestUserInputArgs;
  using Output = std::string;
  using Error = request_user_input::RequestUserInputToolError;

  std::shared_ptr<const request_user_input::UserInputPrompter> prompter;
  CancelToken cancel;
  ToolChunkTx progress;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    auto normalized = Args::normalized_for_prompt(std::move(args));
    if (!normalized) co_return std::unexpected(Error{Error::Invalid{std::move(normalized.error())}});
    if (!prompter)
      co_return std::unexpected(Error{Error::Prompt{request_user_input::RequestUserInputPromptError::Unsupported}});
    auto answer = co_await prompter->request_user_input(std::move(*normalized), cancel);
    if (!answer) co_return std::unexpected(Error{Error::Prompt{answer.error()}});
    auto text = dovek_formats::try_to_json(*answer);
    if (!text) co_return std::unexpected(Error{Error::Serialize{std::move(text.error().message)}});
    progress.send(*text);
    co_return std::move(*text);
  }
};

}  // namespace

std::shared_ptr<const ToolDyn> request_user_input_tool(const ToolContext& ctx, ToolChunkTx progress,
                                                       ToolDefinition definition) {
  return std::make_shared<mirel_core::tool::ToolAdapter<RequestUserInputTool>>(
      RequestUserInputTool{ctx.user_input, ctx.cancel, std::move(progress), std::move(definition)});
}

}  // namespace dovek_tools::registry::built_tools
