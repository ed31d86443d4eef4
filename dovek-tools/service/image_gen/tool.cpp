/*
 * Runs one image tool call from its arguments to result text or an error. The adapter's tool
 * object holds the call's context and passes it to the free call function, which checks the
 * backend, fixes the operation id, then lets generation and cancellation race. Once the id is
 * known, errors pass through the backend's recovery_error, so the caller can be told which
 * operation to resume.
 */
#include "dovek-tools/service/image_gen/tool.h"

#include "async/race.h"
#include "dovek-tools/service/image_gen/backend.h"
#include "dovek-tools/service/image_gen/generate.h"
#include "dovek-tools/service/image_gen/receipt.h"
#include "dovek-tools/service/storage.h"
#include "formats/record.h"
#include "formats/uuid_v5.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::image_gen {

using dovek_async::Async;

namespace {

[[nodiscard]] Error invalid_call(std::string message) { return Error{Error::Invalid{std::move(message)}}; }

struct ImageGenTool {
  static constexpr std::string_view kName = "image_gen";
  using Args = image_gen::Args;
  using Output = std::string;
  using Error = image_gen::Error;
  CallContext ctx;
  mirel_core::completion::request::ToolDefinition def;

  Async<mirel_core::completion::request::ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] Async<std::expected<Output, Error>> call(Args args) const {
    // The qualified name reaches the free function, which this member would otherwise hide. The
    // context is copied, so the tool object keeps its own.
    auto run = image_gen::call(std::move(args), ctx);
    auto r = co_await std::move(run);
    co_return r;
  }
};

}  // namespace

// Reads ctx.backend without a null check when deriving a new id, so the caller must have checked
// it.
std::expected<std::string, Error> operation_id(const Args& args, const CallContext& ctx) {
  if (!args.recover_operation_id) {
    if (ctx.call_identity.empty()) return std::unexpected(invalid_call("Image tool-call identity is required"));
    // A version 5 UUID depends only on the namespace and the name, so repeating the same tool call
    // yields the same operation id instead of a second operation.
    return dovek_formats::uuid_v5(ctx.backend->operation_namespace, ctx.call_identity).to_string();
  }
  const std::string& id = *args.recover_operation_id;
  if (!storage::is_canonical_id(id)) return std::unexpected(invalid_call("Expected a canonical image operation UUID"));
  // An empty reference list counts as not supplied, and null arguments do too.
  if (args.prompt || args.output_path || args.aspect_ratio || !args.reference_image_paths.empty())
    return std::unexpected(invalid_call("Supply recover_operation_id alone"));
  return id;
}

Async<std::expected<std::string, Error>> call(Args args, CallContext ctx) {
  // Must come first, because the lines below dereference the backend.
  if (!ctx.backend) co_return std::unexpected(Error{Error::Unavailable{}});
  if (!storage::service_root(ctx.backend->endpoint) || !storage::service_root(ctx.backend->storage))
    co_return std::unexpected(invalid_call("Image endpoints must be HTTPS host roots (HTTP only on loopback)"));
  auto id = operation_id(args, ctx);
  if (!id) co_return std::unexpected(id.error());
  const auto& service = *ctx.backend;
  // Cancellation is looked at first: a token already cancelled never starts the generation.
  if (ctx.cancel.is_cancelled())
    co_return std::unexpected(service.recovery_error(*id, invalid_call(std::string(kCancelledRemote))));
  // Stays empty until the generation finishes and stores its outcome here.
  std::optional<std::expected<std::string, Error>> result;
  auto generation = backend::generate_image(std::move(args), ctx.backend, *id, ctx.policy, ctx.progress);
  auto done = dovek_async::into(std::move(generation), result);
  auto cancelled = ctx.cancel.cancelled();
  auto race = dovek_async::first_of(std::move(done), std::move(cancelled));
  size_t winner = co_await std::move(race);
  // The racers are numbered in argument order: 0 is the generation, 1 the cancellation. The second
  // test keeps an empty result from being dereferenced below.
  if (winner == 1 || !result)
    co_return std::unexpected(service.recovery_error(*id, invalid_call(std::string(kCancelledRemote))));
  if (!*result) co_return std::unexpected(service.recovery_error(*id, std::move(result->error())));
  co_return std::move(**result);
}

std::shared_ptr<const mirel_core::tool::ToolDyn> tool(CallContext ctx,
                                                      mirel_core::completion::request::ToolDefinition definition) {
  return std::make_shared<mirel_core::tool::ToolAdapter<ImageGenTool>>(
      ImageGenTool{std::move(ctx), std::move(definition)});
}

}  // namespace dovek_tools::image_gen
