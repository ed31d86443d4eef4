/*
 * Turns a client's message into the engine's input in fixed steps, ending at the first one that
 * refuses. `prepare_input` resolves skills through `resolve_skills`, settles the visual workflow
 * and starts the canvas, describes the selected visual with `selected_visual_json`, and claims the
 * attachments last. Skill and visual lookups block, so they run on the runtime's blocking pool,
 * and an exception from either becomes an internal error. `services` and `input` are taken by
 * reference and must outlive the returned coroutine.
 */
#include "dovek-app-server/live/prepare.h"

#include <utility>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-app-server/skills/admission.h"
#include "dovek-runtime/skills.h"
#include "formats/record.h"
#include "fs/path.h"
#include "skills/mentions.h"

namespace dovek_app_server::live {

namespace visual_record {

// The description of the selected visual, keys in this order; "noteSource" only for the formats
// that keep a note.
struct VisualDescription {
  std::string id;
  std::string source;
  std::string format;
  std::optional<std::string> note_source;
};

}  // namespace visual_record

}  // namespace dovek_app_server::live

DOVEK_DECLARE_CODEC(dovek_app_server::live::visual_record::VisualDescription);

namespace dovek_app_server::live::visual_record {

constexpr auto describe(dovek_formats::tag_t<VisualDescription>) {
  using namespace dovek_formats;
  using D = VisualDescription;
  // The optional field leaves its key out altogether when it is empty, rather than writing a null.
  return record<D>("VisualDescription", req("id", &D::id), req("source", &D::source), req("format", &D::format),
                   opt("noteSource", &D::note_source));
}

}  // namespace dovek_app_server::live::visual_record

DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::live::visual_record::VisualDescription);

namespace dovek_app_server::live {

namespace v1 = dovek_protocol::v1;
using dovek_core::session::UserInput;
using visual_record::VisualDescription;

namespace {

v1::Error refused(v1::ErrorCode code, std::string message) { return v1::Error{code, std::move(message)}; }

}  // namespace

std::string selected_visual_json(const Visual& visual) {
  VisualDescription d{.id = visual.id,
                      .source = dovek_fs::path::path_to_text(visual.source),
                      .format = visual.format,
                      .note_source = std::nullopt};
  // A canvas in /v/chart gets the note path /v/chart/note.md; an explainer gets none. The path is
  // only composed here, without checking that the file exists.
  if (visual.format != "explainer") d.note_source = dovek_fs::path::path_to_text(visual.source / "note.md");
  return dovek_formats::to_json(d);
}

// `services.config` must be set, since it is dereferenced here; `prepare_input` checks that before
// calling. The project folder callback runs inside this call, which is one reason it belongs on
// the blocking pool.
std::expected<UserInput, v1::Error> resolve_skills(const PrepareServices& services, std::string_view text,
                                                   bool during_turn) {
  dovek_runtime::skills::SkillPaths paths{services.skills_root, {}};
  if (services.project_skill_dirs) paths.project_dirs = services.project_skill_dirs();
  auto resolution = skills::resolve_input(text, /*steers=*/during_turn, paths, *services.config);
  if (!resolution) return std::unexpected(std::move(resolution.error()));
  // A skill that loads with a warning refuses the whole message instead of being dropped from it.
  // Only the first warning is reported, even when there are several.
  if (!resolution->warnings.empty()) {
    const auto& warning = resolution->warnings.front();
    return std::unexpected(
        refused(v1::ErrorCode::InvalidParams, "Could not load /" + warning.name + ": " + warning.message));
  }
  UserInput out;
  out.text = std::string(text);
  out.skill_contexts = std::move(resolution->contexts);
  out.skill_mentions = std::move(resolution->mentions);
  return out;
}

dovek_async::Async<std::expected<UserInput, v1::Error>> prepare_input(const PrepareServices& services,
                                                                      const v1::TurnInput& input, std::string model,
                                                                      bool during_turn) {
  using Result = std::expected<UserInput, v1::Error>;
  // Skills. Text that names no skill or command and opens with no slash is not looked up at all;
  // a lookup that cannot complete on the pool is this machine's skills being unreadable.
  std::optional<Result> resolved;
  // The slash test catches text such as "/ quit", which must reach the lookup to be refused as a
  // client action even if it names no candidate. Plain words take the first branch and need
  // neither a runtime nor a configuration.
  if (!input.text.starts_with('/') && !dovek_skills::explicit_mentions::has_explicit_candidate(input.text)) {
    resolved.emplace(UserInput::text_only(input.text));
  } else if (services.runtime && services.config) {
    try {
      // The text is copied into the task, while `services` is captured by reference and stays
      // valid because this coroutine waits for the result.
      auto op = dovek_async::run_blocking(
          services.runtime->blocking_executor(),
          [&services, text = input.text, during_turn] { return resolve_skills(services, text, during_turn); });
      resolved = co_await std::move(op);
    } catch (...) {
    }
  }
  // Still empty means that no lookup finished: the runtime or configuration is absent, or the task
  // threw. A refusal by the lookup itself is the inner error, passed on by the next check.
  if (!resolved) co_return std::unexpected(refused(v1::ErrorCode::Internal, "Unable to read this machine's skills"));
  if (!*resolved) co_return std::unexpected(resolved->error());
  UserInput prepared = std::move(**resolved);
  // Without a runtime a plain message still prepares, but a visual or an attachment is refused
  // here. The empty executor chosen below is therefore never given work.
  if (!services.runtime && (input.selected_visual_id || !input.attachments.empty()))
    co_return std::unexpected(refused(v1::ErrorCode::Internal, "This server cannot run turns"));
  auto pool = services.runtime ? services.runtime->blocking_executor() : dovek_async::Executor();

  // The visual workflow: a message that calls for it, or one with a visual selected, needs the
  // canvas; a selected visual brings the workflow along when the message did not name it.
  const bool visual_selected = input.selected_visual_id.has_value();
  // The contexts are handed over before the visual is looked up. With a visual selected and no
  // workflow named, this adds the workflow's context; when the message already named it, there is
  // still just one.
  auto workflow = skills::visual_workflow(prepared.skill_contexts, /*requested=*/visual_selected);
  if (!workflow) co_return std::unexpected(std::move(workflow.error()));
  const bool needs_canvas = *workflow;
  // A host with no way to start a canvas carries on without one; only a start that was tried and
  // failed refuses the message.
  if (needs_canvas && services.start_canvas && services.runtime) {
    auto starting = services.start_canvas();
    if (auto started = co_await std::move(starting); !started)
      co_return std::unexpected(refused(v1::ErrorCode::Internal, std::move(started.error())));
  }

  if (visual_selected) {
    if (!services.visuals)
      co_return std::unexpected(refused(v1::ErrorCode::InvalidParams, std::string(kVisualsUnavailable)));
    // Three layers keep the outcomes apart: an empty outer optional means the lookup threw, an
    // error carries the library's own sentence, and an empty inner optional means there is no such
    // visual.
    std::optional<std::expected<std::optional<Visual>, std::string>> found;
    try {
      auto op = dovek_async::run_blocking(
          pool, [library = services.visuals, id = *input.selected_visual_id] { return library->find(id); });
      found = co_await std::move(op);
    } catch (...) {
    }
    if (!found) co_return std::unexpected(refused(v1::ErrorCode::Internal, "Could not read visual."));
    if (!*found) co_return std::unexpected(refused(v1::ErrorCode::InvalidParams, found->error()));
    if (!**found)
      co_return std::unexpected(refused(v1::ErrorCode::InvalidParams, "The selected visual is unavailable."));
    // Added before the claimed files, so the description comes first among the documents.
    prepared.documents.push_back(
        {.mime = "text/plain", .bytes = selected_visual_json(***found), .name = std::string(kSelectedVisualName)});
  }

  // The imports last, so that a preparation refused earlier claims none of them.
  if (!input.attachments.empty()) {
    if (!services.imports)
      co_return std::unexpected(refused(v1::ErrorCode::InvalidParams,
                                        "The attachment transfer expired or is unavailable; attach the file again"));
    std::vector<std::string> ids;
    ids.reserve(input.attachments.size());
    for (const auto& ref : input.attachments) ids.push_back(ref.import_id);
    // This is the last use of `model`, so it can be moved. The claim is not released here, because
    // preparing an input does not yet mean that its turn begins.
    auto op = services.imports->claim(services.conversation_id, input.id, std::move(ids), std::move(model));
    auto claimed = co_await std::move(op);
    if (!claimed) co_return std::unexpected(claimed.error());
    // Files are split by type, keeping the request order within each list but not between them:
    // img1, doc1, img2 become images img1, img2 and document doc1.
    for (auto& file : *claimed) {
      if (auto* image = std::get_if<attachments::Image>(&file)) {
        prepared.images.push_back({.bytes = std::move(image->bytes),
                                   .mime = std::move(image->media_type),
                                   .detail = {},
                                   .name = std::move(image->name)});
      } else {
        auto& doc = std::get<attachments::Document>(file);
        prepared.documents.push_back(
            {.mime = std::move(doc.media_type), .bytes = std::move(doc.bytes), .name = std::move(doc.name)});
      }
    }
  }
  co_return prepared;
}

}  // namespace dovek_app_server::live
