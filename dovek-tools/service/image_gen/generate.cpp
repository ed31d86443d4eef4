/*
 * Takes one image operation through its stages: get an identity, open the directory with its lock
 * and receipt, upload the references, ask for the image, and deliver it to the output path.
 * generate_image awaits each stage before it starts the next, and on_thread runs the blocking ones
 * away from the coroutine. The stages share one Operation, whose receipt, not the arguments,
 * decides what is sent and where the image goes. Upload and generation get a second try with a
 * renewed token when the service answers that the first is not authenticated.
 */
#include "dovek-tools/service/image_gen/generate.h"

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/reply.h"
#include "async/thread.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-tools/service/image_gen/delivery.h"
#include "dovek-tools/service/image_gen/files.h"
#include "dovek-tools/service/image_gen/network.h"
#include "dovek-tools/service/image_gen/references.h"
#include "dovek-tools/service/storage.h"
#include "formats/record.h"
#include "fs/entry.h"

namespace dovek_tools::image_gen {

// The names are listed in byte order, the order the JSON result has; a new field has to be added
// here at its place as well as in the struct.
constexpr auto describe(dovek_formats::tag_t<GenerationResult>) {
  using namespace dovek_formats;
  using R = GenerationResult;
  return record<R>("GenerationResult", req("file_id", &R::file_id), req("height", &R::height),
                   req("mime_type", &R::mime_type), req("operation_id", &R::operation_id),
                   req("output_path", &R::output_path), req("reference_file_ids", &R::reference_file_ids),
                   req("request_id", &R::request_id), req("status", &R::status), req("width", &R::width));
}

namespace backend {

namespace {

[[nodiscard]] Error invalid_request(std::string message) { return Error{Error::Invalid{std::move(message)}}; }

// Why a reply that carries no image fails the call.
std::string not_an_image(const decltype(GenerateImageResponse::outcome)& outcome) {
  // std::visit needs a call for each alternative, so a new outcome does not compile until it has a
  // message here. The empty text for GeneratedImage is not shown to callers, as generate_image
  // comes here only when the outcome holds no image.
  struct Why {
    std::string operator()(std::monostate) const { return "Image service returned no outcome"; }
    std::string operator()(const GeneratedImage&) const { return ""; }
    std::string operator()(const ImageRefusal&) const { return "Image generation was refused"; }
    std::string operator()(const NoImage&) const { return "Provider completed without an image"; }
    std::string operator()(const GenerationPending&) const { return "Image generation is still in progress"; }
    std::string operator()(const GenerationOutcomeUnknown&) const { return "Image outcome requires reconciliation"; }
  };
  return std::visit(Why{}, outcome);
}

// Code 16 is UNAUTHENTICATED in gRPC. Errors that are not an Rpc give false and so are not tried
// again.
bool unauthenticated(const Error& e) {
  auto* rpc = std::get_if<Error::Rpc>(&e.value);
  return rpc && rpc->code == 16;
}

// Runs `f(stop)` on a thread of the caller's runtime and resumes the caller with its result. A
// caller that goes away (or the runtime's end) fires `stop`, which drops the exchange in flight;
// the thread then finishes with what it holds (the runtime joins it). `f` and all it captures go
// before the result is sent.
template <class R, class F>
dovek_async::Async<R> on_thread(F f) {
  auto channel = dovek_async::reply_channel<R>();
  dovek_async::ReplyReceiver<R> result = std::move(channel.second);
  auto reply = std::make_shared<dovek_async::ReplySender<R>>(std::move(channel.first));
  // The thread's lambda is not mutable, so its captures are const inside it; through the pointer
  // it can still move the work out and empty the slot.
  auto held = std::make_shared<std::optional<F>>(std::move(f));
  std::stop_source stop;
  // Lives in the coroutine frame, so its destructor runs both at a normal end, where the work is
  // already over, and when the frame is destroyed during the wait.
  struct Abandon {
    std::stop_source stop;
    ~Abandon() { stop.request_stop(); }
  } abandon{stop};
  auto ex = co_await dovek_async::current_executor();
  dovek_async::spawn_thread(ex, "image-gen", [reply = std::move(reply), held, stop](std::stop_token ending) {
    // Joins the two reasons to stop: the end of the runtime and an abandoned caller both reach the
    // one token that the work sees. If the runtime is already ending, the callback runs at once.
    std::stop_callback end(ending, [stop]() mutable { stop.request_stop(); });
    std::optional<R> r;
    {
      // Moving the work into this block ends it, with its captures, before the send below.
      // Otherwise the caller could go on while this thread still held a reference to the shared
      // operation.
      F work = std::move(**held);
      held->reset();
      r.emplace(work(stop.get_token()));
    }
    reply->send(std::move(*r));
  });
  auto receiving = result.receive();
  auto got = co_await std::move(receiving);
  // An owned thread always runs its function, and a throw there ends the process.
  if (!got) throw std::logic_error("an image service step ended without its result");
  co_return std::move(*got);
}

// The operation as the blocking steps share it: its directory, its lock (until the caller takes
// it) and its receipt.
struct Operation {
  std::filesystem::path dir;
  dovek_fs::file::Fd lock;
  Receipt receipt;
};

// A fresh identity in place of the rejected token; it must still own the operation.
[[nodiscard]] dovek_async::Async<std::expected<ImageIdentity, Error>> refreshed(std::shared_ptr<const Service> service,
                                                                                std::string stale, Receipt receipt,
                                                                                path_policy::PathPolicy policy) {
  auto again = service->credentials->get(std::move(stale));
  auto fresh = co_await std::move(again);
  if (!fresh) co_return std::unexpected(std::move(fresh.error()));
  // The check in generate_image covered only the identity it started with, so the new one is
  // checked before it is used for a request.
  if (auto v = service->validate_identity(receipt, *fresh, policy); !v) co_return std::unexpected(std::move(v.error()));
  co_return std::move(*fresh);
}

}  // namespace

// The parameters are taken by value because they live in the coroutine frame, and the caller's own
// objects may be gone after the first suspension. An error after the receipt is saved leaves it on
// disk, and a later call with the same id goes on from there.
dovek_async::Async<std::expected<std::string, Error>> generate_image(
    Args args, std::shared_ptr<const Service> service, std::string operation_id, path_policy::PathPolicy policy,
    std::optional<dovek_execution_contracts::progress::ToolChunkTx> progress) {
  using Result = std::expected<std::string, Error>;
  if (!service->credentials) co_return std::unexpected(Error{Error::Unavailable{}});
  auto first = service->credentials->get(/*stale=*/std::nullopt);
  auto got = co_await std::move(first);
  if (!got) co_return std::unexpected(std::move(got.error()));
  ImageIdentity identity = std::move(*got);
  // Both identity checks come before the directory is made, so an unusable identity leaves nothing
  // on disk.
  if (!storage::is_canonical_id(identity.organization))
    co_return std::unexpected(invalid_request("Expected a canonical image operation UUID"));
  if (identity.account.empty() || identity.token.empty()) co_return std::unexpected(Error{Error::Credentials{}});

  // Directory, lock and receipt: loaded when it exists or on recovery, else prepared and saved
  // before anything is sent.
  auto op = std::make_shared<Operation>();
  using Step = std::expected<void, Error>;
  // Captures copies and the shared operation, with no reference to a local: the thread may still
  // run after an abandoned caller has destroyed this frame. The same holds for each function given
  // to on_thread below.
  auto open = [op, service, operation_id, args, policy, identity](std::stop_token) -> Step {
    auto dir = files::operation_dir(service->root, operation_id);
    if (!dir) return std::unexpected(std::move(dir.error()));
    op->dir = *dir;
    // The lock comes before the look at the receipt, so two calls with one id cannot both find
    // none and prepare the operation twice.
    auto lock = files::lock(op->dir);
    if (!lock) return std::unexpected(std::move(lock.error()));
    op->lock = std::move(*lock);
    // A recovery tries to load even without a file, and so fails instead of starting a new
    // operation through prepare.
    if (dovek_fs::file::status(op->dir / "receipt.json") || args.recover_operation_id) {
      auto loaded = load_receipt(op->dir);
      if (!loaded) return std::unexpected(invalid_request(std::move(loaded.error().message)));
      op->receipt = std::move(*loaded);
      return {};
    }
    auto prepared = service->prepare(args, operation_id, policy, identity, op->dir);
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    op->receipt = std::move(*prepared);
    // A receipt that cannot be saved ends the call here, before any upload.
    if (auto saved = save_receipt(op->dir, op->receipt); !saved)
      return std::unexpected(invalid_request(std::move(saved.error().message)));
    return {};
  };
  auto opening = on_thread<Step>(std::move(open));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // The lock lives as long as this call: a caller that goes away releases the operation at once,
  // whatever its abandoned threads still finish.
  dovek_fs::file::Fd lock = std::move(op->lock);
  // Applies to a receipt just prepared as well as to one loaded from an earlier call, perhaps made
  // under another identity.
  if (auto v = service->validate_identity(op->receipt, identity, policy); !v)
    co_return std::unexpected(std::move(v.error()));
  // A recovery brings only the operation id, so there is no input to compare. For a repeated call,
  // a prompt changed from "a cat" to "a dog" is refused here.
  if (!args.recover_operation_id && args != op->receipt.input)
    co_return std::unexpected(invalid_request("Image tool-call identity cannot accept changed input"));

  // A stage that the service refuses as unauthenticated runs once more with a fresh token.
  auto refused = [](const auto& done) { return !done && unauthenticated(done.error()); };
  // May capture by reference, since with_fresh_token is awaited within this scope; the receipt is
  // copied at the time of the renewal.
  auto renew = [&](ImageIdentity stale) { return refreshed(service, std::move(stale.token), op->receipt, policy); };
  auto uploading = dovek_auth::fresh_token::with_fresh_token(
      identity,
      [&](ImageIdentity id) {
        // Keeps the identity of the latest try for the later stages: if "tok" was refused and
        // "tok2" accepted for the upload, generation starts with "tok2".
        identity = std::move(id);
        auto upload = [op, service, identity](std::stop_token stop) -> Step {
          return references::upload_pending(service->storage, op->dir, identity, op->receipt, stop);
        };
        return on_thread<Step>(std::move(upload));
      },
      refused, renew);
  auto uploaded = co_await std::move(uploading);
  // There are two layers of failure: the outer one is from renewing the token, the inner one from
  // the upload itself.
  if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
  if (!*uploaded) co_return std::unexpected(std::move(uploaded->error()));

  // Decoded only after the upload stage, which works on this receipt, so the request carries the
  // ids of the uploaded references. As it comes from the receipt, a recovery without a prompt
  // sends the saved request.
  auto request = dovek_formats::protobuf::decode<GenerateImageRequest>(op->receipt.request);
  if (!request) co_return std::unexpected(invalid_request("Invalid saved image request"));
  // The saved request must belong to this id and to the current organization, which a renewal may
  // have replaced.
  if (request->operation_id != operation_id || request->organization_id != identity.organization)
    co_return std::unexpected(Error{Error::Identity{}});
  // Sent before the call, so that the reader has the id for a recovery even if the answer does not
  // come.
  if (progress) progress->send("Generating image. Recovery operation: " + operation_id);

  using Reply = std::expected<GenerateImageResponse, Error>;
  auto calling = dovek_auth::fresh_token::with_fresh_token(
      identity,
      [&](ImageIdentity id) {
        identity = std::move(id);
        auto call = [service, identity, request = *request](std::stop_token stop) -> Reply {
          return network::generate_image(service->endpoint, identity, request, stop);
        };
        return on_thread<Reply>(std::move(call));
      },
      refused, renew);
  auto called = co_await std::move(calling);
  if (!called) co_return std::unexpected(std::move(called.error()));
  Reply reply = std::move(*called);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Checked before the outcome, so a reply for another operation is reported as such, whatever it
  // carries, and its image is not delivered.
  if (reply->operation_id != operation_id || reply->model != kImageModel)
    co_return std::unexpected(invalid_request("Image response identity mismatch"));
  const auto* image = std::get_if<GeneratedImage>(&reply->outcome);
  if (!image) co_return std::unexpected(invalid_request(not_an_image(reply->outcome)));
  if (!storage::is_canonical_id(image->file_id))
    co_return std::unexpected(invalid_request("Expected a canonical image operation UUID"));

  using Saved = std::expected<delivery::Delivered, Error>;
  // The output path is the receipt's, as the arguments of a recovery have none. Delivery takes no
  // identity, so there is no token to renew at this stage.
  auto deliver = [op, service, image = *image, policy](std::stop_token stop) -> Saved {
    return delivery::deliver(service->storage, image, op->receipt.output, policy, stop);
  };
  auto delivering = on_thread<Saved>(std::move(deliver));
  auto delivered = co_await std::move(delivering);
  if (!delivered) co_return std::unexpected(std::move(delivered.error()));
  // Type and size are those that delivery reports, not those the service stated in its reply.
  GenerationResult result{.file_id = image->file_id,
                          .height = delivered->height,
                          .mime_type = delivered->mime,
                          .operation_id = operation_id,
                          .output_path = op->receipt.output.string(),
                          .reference_file_ids = request->reference_file_ids,
                          .request_id = reply->request_id,
                          .status = "saved",
                          .width = delivered->width};
  co_return Result(dovek_formats::to_json(result));
}

}  // namespace backend
}  // namespace dovek_tools::image_gen

DOVEK_DEFINE_RECORD_CODEC(dovek_tools::image_gen::GenerationResult);
