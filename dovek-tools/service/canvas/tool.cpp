/*
 * Turns one canvas call into the JSON text the model reads, by one of three routes picked by the
 * shape of the arguments. Reopening and creating go through the account's library, while opening a
 * workspace folder goes through the session's own manager. Each route ends in an opened visual
 * whose id, path and title make up the answer. Disk work in the two library routes is handed to
 * `file_work`, and its results come back through shared objects that are read after the await. The
 * shape descriptions and the adapter near the end connect these routes to JSON arguments and to
 * the tool interface.
 */
#include "dovek-tools/service/canvas/tool.h"

#include "async/awaitable.h"
#include "dovek-tools/schema.h"
#include "dovek-tools/workspace/canvas/library.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "formats/json_value.h"
#include "formats/record_shapes.h"
#include "mirel-core/tool_adapter.h"
#include "text/utf8.h"

namespace dovek_tools::canvas::tool {

namespace {

using dovek_async::Async;
using Answer = std::expected<std::string, CanvasError>;

// Limits the whole init, in seconds, whereas the next constant is a single wait in milliseconds:
// about 480 waits of 250 ms fit into 120 s.
constexpr uint64_t kInitTimeoutSecs = 120;
constexpr uint64_t kWindowMs = 250;
constexpr size_t kMaxTitleChars = 100;

// Sent to the model word for word as `authoring`, like the two texts after it, so a file or
// command renamed in the toolchain has to be renamed here too.
constexpr std::string_view kExplainerStep =
    "For an explainer, work in the returned folder. Read `CANVAS.md`, `src/App.tsx` and `src/canvas-ui.tsx`. Edit "
    "the starter lesson, run `norv visualize typecheck .`, and verify the worked example in the preview.\n";
// The sample graph is one JSON text split over raw literals that the language joins, so each piece
// has to keep its closing comma. Its edge refers to `a` and `b`, the ids of the two nodes. The
// tests pin the first words and the last ones of this text.
constexpr std::string_view kCanvasStep =
    "For an editable grid, use the returned source folder as the shell working directory. Run `norv visualize "
    "content .` to read the current content and revision. Send the complete graph JSON on stdin to `norv visualize "
    "content . --part diagram --revision REV`, replacing REV with the revision you read. On conflict, reread and "
    "reapply your change. Check the returned content for the requested nodes and connections before calling the "
    "diagram ready.\n"
    "\n"
    "Minimal connected graph (replace these labels and positions with the actual subject):\n"
    "\n"
    "```json\n"
    R"({"name":"Flow","nodes":[{"id":"a","type":"box","position":{"x":40,"y":60},"data":{"label":"Input"}},)"
    R"({"id":"b","type":"box","position":{"x":300,"y":60},"data":{"label":"Output"}}],)"
    R"("edges":[{"id":"a-b","source":"a","target":"b"}]})"
    "\n```\n"
    "\n"
    "For physical placement, arrange parts as they appear in the user's reference, label the endpoints, and "
    "distinguish observed positions from assumptions. For a group, place its figure node (width, height, "
    "data.label) before children that reference its id via parentId.\n";
constexpr std::string_view kNoteStep =
    "For a standalone note or a requested canvas companion, work in the existing source folder. Read `norv "
    "visualize content .`, then send Markdown on stdin to `norv visualize content . --part note --revision REV` with "
    "the revision you just read. Check the saved note. Adding a companion uses the canvas\u2019s own ID and folder.\n";

// Indexed by the numeric value of `CanvasFormat` when the init command is built, so the names must
// stand in the order of the enumerators. A new format without an entry here would index past the
// end.
constexpr std::string_view kFormatNames[] = {"explainer", "canvas", "note"};

CanvasError error_of(auto kind) { return CanvasError{kind}; }

// The answer: its members in key order, `authoring` only for a new visual.
[[nodiscard]] Answer answer(const protocol::Identity& visual, std::optional<std::string_view> authoring) {
  std::string path = visual.path.native();
  // A file name on disk may hold bytes that are not UTF-8, but JSON text may not, so such a path
  // ends as an error instead of a broken answer.
  if (!dovek_text::is_valid_utf8(path))
    return std::unexpected(error_of(CanvasError::Dependency{"path contains invalid UTF-8 characters"}));
  dovek_formats::json::Object out;
  // Left out entirely, not set to null, for a reopened visual: that answer has three members, a
  // new visual's has four.
  if (authoring) out["authoring"] = std::string(*authoring);
  out["id"] = visual.id;
  out["path"] = std::move(path);
  out["title"] = visual.title;
  return dovek_formats::json::Value(std::move(out)).dump();
}

// Checks decoded characters, not bytes, because UTF-8 continuation bytes overlap the range 0x7F to
// 0x9F. The Greek letter χ is stored as CF 87; a test on bytes would take 87 for a control
// character and refuse the title.
bool has_control(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto d = dovek_text::decode(text, i);
    if (d.c < 0x20 || (d.c >= 0x7F && d.c <= 0x9F)) return true;
    i += d.len;
  }
  return false;
}

// Holds `ctx` by reference across its awaits. That works because `call` keeps the context in its
// own coroutine frame and awaits this one before it returns.
[[nodiscard]] Async<Answer> reopen(const CallContext& ctx, std::string id) {
  const auto& library = ctx.manager->library();
  if (!library) co_return std::unexpected(error_of(CanvasError::LibraryUnavailable{}));
  // Owned by both this coroutine and the closure, so the worker has a live object to write to even
  // if one of the two goes away first.
  auto found = std::make_shared<library::Item>();
  auto looking = file_work(ctx.blocking, [library, id = std::move(id), found]() -> std::optional<CanvasError> {
    // Three outcomes: an error is passed on, an empty result means no visual has this id and is
    // reported as invalid metadata, and a found item is moved out for the opening below.
    auto resolved = library->resolve(id);
    if (!resolved) return std::move(resolved.error());
    if (!*resolved) return error_of(CanvasError::InvalidMetadata{});
    *found = std::move(**resolved);
    return std::nullopt;
  });
  if (auto refused = co_await std::move(looking)) co_return std::unexpected(std::move(*refused));
  auto opening = library->open(std::move(*found), ctx.cancel, ctx.blocking);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return answer(*opened, std::nullopt);
}

// Needs no library, so it works in a session without one. The policy is passed along because the
// path is the model's own: a relative `diagram` opens below the workspace, and `/` is refused.
[[nodiscard]] Async<Answer> open_workspace(const CallContext& ctx, std::string path) {
  auto opening =
      run_canvas_command(ctx.manager, ctx.policy, std::filesystem::path(path), std::nullopt, ctx.cancel, ctx.blocking);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  co_return answer(*opened, std::nullopt);
}

// Runs the toolchain's init in the library root and waits for it to end.
[[nodiscard]] Async<std::expected<void, CanvasError>> run_init(const CanvasManager& library_manager, std::string line,
                                                               std::filesystem::path root, const CallContext& ctx) {
  shell_process::LaunchRequest request;
  request.command = std::move(line);
  request.timeout_secs = kInitTimeoutSecs;
  request.cwd = std::move(root);
  request.cancel = ctx.cancel;
  // The launch returns after this window even when the command still runs, which is why the loop
  // below has to poll.
  request.yield_ms = kWindowMs;
  request.writable_stdin = false;
  // Cancelling the call kills the command.
  request.wait_kind = shell_process::WaitKind::Foreground;
  const auto& shell = library_manager.shell();
  auto launching = shell->launch(std::move(request));
  auto report = co_await std::move(launching);
  // A failed poll replaces `report` with an error and so ends the loop too; the check after it
  // then treats that like a command that went wrong.
  while (report && report->state.kind == shell_process::ShellRunState::Running) {
    auto polling = shell->poll(report->process_id, kWindowMs, ctx.cancel, std::nullopt);
    report = co_await std::move(polling);
  }
  // Only a command that exited well made the visual: a time limit, a cancel or a stop did not.
  if (!report || report->state.kind != shell_process::ShellRunState::Exited || !report->success)
    co_return std::unexpected(error_of(CanvasError::StartFailed{}));
  co_return std::expected<void, CanvasError>{};
}

// Runs from the cheapest check to the costliest step: title, folder name, toolchain, init, reading
// back, preview. A refused title therefore returns before the library folder is made or a command
// is started.
[[nodiscard]] Async<Answer> create(const CallContext& ctx, std::string title, CanvasFormat format) {
  const auto& library = ctx.manager->library();
  if (!library) co_return std::unexpected(error_of(CanvasError::LibraryUnavailable{}));
  const std::string trimmed(dovek_text::trim_white_space(title));
  // Measured after trimming and in characters, not bytes, so padding does not count: 100 letters
  // pass, 101 are refused, and a title of spaces is empty by now.
  if (trimmed.empty() || dovek_text::char_count(trimmed) > kMaxTitleChars || has_control(trimmed))
    co_return std::unexpected(error_of(CanvasError::InvalidMetadata{}));
  struct Folder {
    std::filesystem::path root;
    std::string name;
  };
  auto folder = std::make_shared<Folder>();
  auto making = file_work(ctx.blocking, [library, trimmed, folder]() -> std::optional<CanvasError> {
    auto root = library->root(/*create=*/true);
    if (!root) return std::move(root.error());
    // The name is derived from the title but checked against the root, since two visuals may share
    // a title: `My Plan: Q3 (final)!` gives `my-plan-q3-final` the first time and the same name
    // with a suffix the next.
    auto named = checked_folder_name(trimmed, *root);
    if (!named) return error_of(CanvasError::File{std::move(named.error())});
    *folder = Folder{std::move(*root), std::move(*named)};
    return std::nullopt;
  });
  if (auto refused = co_await std::move(making)) co_return std::unexpected(std::move(*refused));
  const std::filesystem::path root = std::move(folder->root);
  const std::string name = std::move(folder->name);

  // The library's manager, not the session's `ctx.manager`: init runs in its shell. The session's
  // manager only supplies the chat id below.
  const auto& library_manager = *library->manager();
  // A fixed launcher needs no preparation. Otherwise the toolchain has to be ready before
  // `launcher()` is asked for below.
  if (!library_manager.has_fixed_launcher()) {
    auto preparing = prepare_toolchain(library_manager, ctx.cancel);
    if (auto prepared = co_await std::move(preparing); !prepared)
      co_return std::unexpected(std::move(prepared.error()));
  }
  auto launcher = library_manager.launcher();
  if (!launcher) co_return std::unexpected(std::move(launcher.error()));
  auto line = norv_visualize_line(
      *launcher, {"init", name, "--format", std::string(kFormatNames[static_cast<size_t>(format)]), "--title", trimmed,
                  "--project", dovek_text::lossy_utf8(ctx.policy.root().native()), "--chat", ctx.manager->chat_id()});
  // No line can be built from these arguments, so nothing has been started at this point.
  if (!line) co_return std::unexpected(error_of(CanvasError::InvalidMetadata{}));
  auto initialising = run_init(library_manager, std::move(*line), root, ctx);
  if (auto initialised = co_await std::move(initialising); !initialised)
    co_return std::unexpected(std::move(initialised.error()));

  // Init was given a name and a title but no id, so the id is learned by reading the new folder
  // back. A folder without readable metadata is an error even though init exited well.
  auto item = std::make_shared<library::Item>();
  auto reading = file_work(ctx.blocking, [folder = root / name, item]() -> std::optional<CanvasError> {
    auto read = library::read_item(folder, /*latest=*/false);
    if (!read) return std::move(read.error());
    if (!*read) return error_of(CanvasError::InvalidMetadata{});
    *item = std::move(**read);
    return std::nullopt;
  });
  if (auto refused = co_await std::move(reading)) co_return std::unexpected(std::move(*refused));
  // Copied before the item is moved into `open`, because the error below still has to name the
  // saved visual.
  const std::string id = item->id;
  auto opening = library->open(std::move(*item), ctx.cancel, ctx.blocking);
  auto opened = co_await std::move(opening);
  // The visual stays saved: the model can reopen it by its id.
  if (!opened) co_return std::unexpected(error_of(CanvasError::SavedPreview{id, opened.error().message()}));
  co_return answer(*opened, authoring_step(format));
}

// Binds one call context and one definition to the types the adapter works with: `Args` is read
// from the JSON, `Output` and `Error` are what a call ends with.
struct CanvasToolCall {
  static constexpr std::string_view kName = "canvas";
  using Args = CanvasArgs;
  using Output = std::string;
  using Error = CanvasError;
  CallContext ctx;
  mirel_core::completion::request::ToolDefinition def;
  Async<mirel_core::completion::request::ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] Async<std::expected<Output, Error>> call(Args args) const {
    // Qualified because plain `call` would name this member. The context is copied into the new
    // coroutine, so one tool object can serve several calls.
    auto run = tool::call(std::move(args), ctx);
    co_return co_await std::move(run);
  }
};

}  // namespace

// The descriptions stand outside the unnamed namespace, beside `CanvasArgs`, where
// argument-dependent lookup on the tag can find them.
constexpr auto describe(dovek_formats::tag_t<CanvasArgs::Reopen>) {
  using namespace dovek_formats;
  return record<CanvasArgs::Reopen>("Reopen", req("id", &CanvasArgs::Reopen::id)).deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<CanvasArgs::Workspace>) {
  using namespace dovek_formats;
  return record<CanvasArgs::Workspace>("Workspace", req("path", &CanvasArgs::Workspace::path)).deny_unknown_fields();
}
constexpr auto describe(dovek_formats::tag_t<CanvasArgs::Create>) {
  using namespace dovek_formats;
  // Each shape refuses members it does not name, so a call mixing two shapes matches none.
  return record<CanvasArgs::Create>("Create", req("title", &CanvasArgs::Create::title),
                                    req("format", &CanvasArgs::Create::format))
      .deny_unknown_fields();
}
// Tries the shapes against the same object. For `{"id":"a","title":"b"}` the first refuses
// `title`, the second misses `path` and the third refuses `id`, so the arguments are rejected as a
// whole.
constexpr auto describe(dovek_formats::tag_t<CanvasArgs>) {
  return dovek_formats::untagged<CanvasArgs>("CanvasArgs", &CanvasArgs::value);
}

std::string_view authoring_step(CanvasFormat format) {
  switch (format) {
    case CanvasFormat::Explainer:
      return kExplainerStep;
    case CanvasFormat::Canvas:
      return kCanvasStep;
    case CanvasFormat::Note:
      return kNoteStep;
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return kExplainerStep;
}

// The schema lists the four members without requiring any, so it does not say which belong
// together; the description tells the model, and the shapes enforce it. `{"format":"note"}` fits
// the schema yet matches no shape. The format names here have to agree with those passed to init.
mirel_core::completion::request::ToolDefinition CanvasTool::definition() {
  return {"canvas",
          "Open a saved visual by ID, or create a local visual beside chat with a title and format. Choose canvas "
          "for an editable spatial diagram, explainer for worked examples or interactive controls, and note for a "
          "written plan. Creation returns a starter folder and the next authoring step. For the full workflow use "
          "read_skill with name visualize.",
          schema::parse(R"json({
  "additionalProperties": false,
  "properties": {
    "format": {"enum": ["explainer", "canvas", "note"], "type": "string"},
    "id": {"description": "ID of an existing saved visual", "type": "string"},
    "path": {"description": "Existing workspace canvas folder", "type": "string"},
    "title": {"description": "Title for a new visual", "type": "string"}
  },
  "type": "object"
})json")};
}

Async<Answer> call(CanvasArgs args, CallContext ctx) {
  if (auto* r = std::get_if<CanvasArgs::Reopen>(&args.value)) {
    auto op = reopen(ctx, std::move(r->id));
    co_return co_await std::move(op);
  }
  if (auto* w = std::get_if<CanvasArgs::Workspace>(&args.value)) {
    auto op = open_workspace(ctx, std::move(w->path));
    co_return co_await std::move(op);
  }
  // The other two alternatives have returned by now, so this `get` finds the one that is left.
  auto& c = std::get<CanvasArgs::Create>(args.value);
  auto op = create(ctx, std::move(c.title), c.format);
  co_return co_await std::move(op);
}

std::shared_ptr<const mirel_core::tool::ToolDyn> tool(CallContext ctx,
                                                      mirel_core::completion::request::ToolDefinition definition) {
  return std::make_shared<mirel_core::tool::ToolAdapter<CanvasToolCall>>(
      CanvasToolCall{std::move(ctx), std::move(definition)});
}

}  // namespace dovek_tools::canvas::tool

DOVEK_DEFINE_SHAPE_CODEC(dovek_tools::canvas::tool::CanvasArgs);
