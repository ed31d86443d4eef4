/*
 * Describes the native tools and supplies one factory class that serves them all, switching on the
 * tool it was made for. A static table gives each tool's name, description and read-only default;
 * a few tools are also judged by their arguments, which are read into small records. After a call,
 * the registry's dispatch asks the factory to turn the output text into an outcome and, for
 * apply_patch, to pick out the changed files. Of the tools built here only request_user_input does
 * real work; the others describe themselves and answer each call with an error.
 */
#include "dovek-tools/registry/native_factories.h"

#include "async/asio.h"
#include "dovek-tools/registry/shell_factories.h"
#include "dovek-tools/registry/tool_definitions.h"
#include "dovek-tools/request_user_input.h"
#include "execution-contracts/request_user_input.h"
#include "formats/record.h"
#include "mirel-core/tool_adapter.h"

namespace dovek_tools::registry::native_factories {

namespace {

using dovek_execution_contracts::outcome::share;
using dovek_execution_contracts::plans::PlanUpdate;
using dovek_execution_contracts::proposed_plan::ProposedPlan;
using mirel_core::tool::CallResult;
using mirel_core::tool::ToolError;

// One row of the tool table. The views point at string literals, so they stay valid for the whole
// run. read_only is the answer for the tool as a whole; is_read_only_call may still judge a single
// call of the same tool differently.
struct Info {
  std::string_view name;
  std::string_view description;  // empty: the tool's own module gives the whole definition
  bool read_only;
  bool keeps_progress;
};

// The included file stands as the initializer, so it must hold one constant expression, such as a
// string literal, and no semicolon of its own.
constexpr std::string_view kApplyPatchGuide =
#include "dovek-tools/registry/apply_patch_guide.inc"
    ;

// Indexed by NativeTool.
constexpr Info kInfo[] = {
    {"list_available_plugins_to_install", "", true, false},
    {"request_plugin_install", "", false, false},
    {"request_service_connection", "", false, false},
    {"image_gen", "", false, true},
    {"canvas", "", false, false},
    {"shell",
     "Run one non-interactive shell command via `sh -c` for terminal operations such as builds, tests, and version "
     "control. Keep calls single-purpose; do not chain independent commands. Prefer dedicated tools for routine file "
     "reading, searching, and editing. Short commands return output; long commands return a background session id "
     "for shell_wait. Set writable_stdin to keep stdin open for write_stdin.",
     false, true},
    {"shell_wait",
     "Wait for a background shell process by id, returning new stdout/stderr and current status. Wait at least 30 "
     "seconds between running results; process exit returns immediately. Avoid short polling loops and repeated reads "
     "of the same log. A running result is not a failure: do not launch the command again. Use whenever shell returns "
     "a running process id; continue polling until completion before relying on the result or use shell_stop to "
     "terminate it.",
     true, true},
    {"write_stdin",
     "Write characters to a background shell session and return recent output. Empty chars polls without writing.",
     false, true},
    {"shell_stop",
     "Terminate a background shell process created by shell when it is no longer needed or is producing the wrong "
     "output.",
     false, false},
    {"read_file",
     "Read any OS-readable regular text file. Accepts workspace-relative, absolute, and ~/... paths. Returns "
     "line-prefixed text (lines mode, default), a byte slice (bytes), or the enclosing indentation block at the "
     "offset (indentation). Content is capped at 16 KiB with continuation offsets; offsets assume the source is "
     "unchanged. Use grep to locate content in large files and view_image for PNG, JPEG, GIF, or WebP images. "
     "Refuses other binary files and files larger than 100 MB.",
     true, false},
    {"view_image",
     "View a local PNG, JPEG, GIF, or WebP image from the filesystem. Accepts workspace-relative, absolute, and ~/... "
     "paths. Returns the image as model-visible media without placing base64 in text.",
     true, false},
    {"list_dir",
     "List any OS-readable directory using a workspace-relative, absolute, or ~/... path. Use for directory "
     "orientation; use find for path/name discovery and grep for content search. Returns a JSON array of {name, "
     "kind, size?, mtime?} by default or an ASCII tree. Space-like Unicode in paths is rendered as exact JSON "
     "\\uXXXX escapes. Gitignore-aware; symlinks are reported but never followed. Sorts the scanned population "
     "before limiting (name ascending, size/mtime descending, name breaks ties). Returns at most 16 KiB; omitted "
     "entries are not saved. Scan stops at 100,000 entries; errors/cancellation mark partial results incomplete. "
     "Narrow path/glob to recover. Path/glob capped at 4 KiB each.",
     true, false},
    {"find",
     "Find files or directories by path or name beneath any OS-readable workspace-relative, absolute, or ~/... root. "
     "Supports fuzzy matching, glob filters, gitignore-aware walking, and paths or JSON output. Choose the narrowest "
     "known root: ranks the scanned tree (fuzzy score, then path; otherwise path). Streams provisional matches and "
     "scan progress. Space-like Unicode in paths is rendered as exact JSON \\uXXXX escapes. Returns at most 16 KiB "
     "of complete paths/rows; omitted entries are not saved. Scan stops at 100,000 entries. Errors/cancellation mark "
     "partial results incomplete; narrow path/glob to recover. Inputs capped at 4 KiB each. Use grep instead when "
     "searching file contents.",
     true, true},
    {"apply_patch", kApplyPatchGuide, false, true},
    {"grep",
     "Search file contents under any OS-readable workspace-relative, absolute, or ~/... root using ripgrep. Modes: "
     "paths (default; matching file paths), content (file:line:text with context), and count (matches per file). "
     "Streams bounded results (16 KiB); incomplete output is marked and omitted output is not saved. Requires rg on "
     "PATH. Use find instead for path/name discovery and read_file for a known file.",
     true, true},
    {"web_run", "", true, false},
    {"read_skill",
     "Load the full instructions for a named bundled or user skill listed in the Skills section of the system "
     "prompt. When a task clearly matches a skill's description, call this before acting, then follow the returned "
     "instructions.",
     true, false},
    {"memory_search",
     "Search bounded local cross-session memory using lexical terms. Returns stable project/global Markdown matches "
     "with path, line, provenance, and staleness metadata. Historical results may be stale and should be verified "
     "against current sources.",
     true, false},
    {"memory_get",
     "Read a bounded line range from a Markdown file returned by memory_search. Paths are contained under the local "
     "memory root; traversal, symlinks, state files, and lock files are rejected.",
     true, false},
    {"memory_add",
     "Add an explicit user-requested memory to the Pinned section of global or project memory. Use only when the "
     "current user explicitly asks to remember or update something. Always requires confirmation and is unavailable "
     "in plan mode.",
     false, false},
    {"memory_delete",
     "Delete an explicitly selected memory entry and matching unconsolidated raw candidates. Use only when the "
     "current user explicitly asks to forget something. Pass the exact deletion_unit returned by memory_search (or "
     "exact displayed line returned by memory_get). Always requires confirmation and is unavailable in plan mode.",
     false, false},
    {"send_message", "Send a message to /root or an active local agent. The runtime authenticates the sender.", false,
     false},
    {"wait_agent", "", true, false},
    {"list_agents", "", true, false},
    {"spawn_agent", "", false, false},
    {"followup_task", "Send follow-up work to an existing local child agent.", false, false},
    {"interrupt_agent", "", false, false},
    {"list_root_agents", "", true, false},
    {"message_root_agent", "", false, false},
    {"update_plan",
     "Update the visible task plan for genuinely multi-step work or an explicit user request for a checklist. Send "
     "the complete checklist before or near the start of substantial work, after meaningful progress, and whenever "
     "the plan changes materially. Each call replaces the current checklist; an empty plan clears it. Prefer 3-7 "
     "concrete steps with at most one in_progress item unless work is truly parallel. Mark all steps completed once "
     "the work is done; keep unfinished steps accurate if you stop early. Skip simple single-step tasks unless the "
     "user requests a checklist, and do not repeat the displayed checklist in prose.",
     true, false},
    {"propose_plan",
     "Submit the complete decision-ready implementation plan for user review. Use this only when Plan mode "
     "exploration and clarification are complete. The plan must be self-contained Markdown covering the intended "
     "changes, important interfaces, verification, and explicit assumptions. This submits a proposal; it does not "
     "implement or update task progress.",
     true, false},
    {"request_user_input",
     "Request user input for one to three short questions and wait for the response. Set autoResolutionMs, from "
     "60000 to 240000 milliseconds, only when the question is useful but non-blocking and continuing with best "
     "judgment is acceptable if the user does not answer; omit it when explicit user input is required. Available in "
     "interactive Default and Plan modes. Use for clarification, not permission approval. An unavailable or "
     "cancelled question is not a user answer and grants no permission.",
     true, true},
    {"automation_update",
     "Create, list, remove, enable, or disable local scheduled prompts, including recurring automations and one-shot "
     "jobs.",
     false, false},
    {"cloud_task",
     "Delegate a bounded coding task to a cloud agent. Supply task/context in request and local repository paths or "
     "GitHub repositories in repos. Local source sharing requires user consent. Results and code patches return to "
     "the parent session; they are not automatically applied. Use start/status/stop.",
     false, false},
    {"megaplan",
     "Start, inspect, or stop a detached remote planning run. Use only for explicit megaplan or remote-planning "
     "requests; the completed plan returns automatically to the parent model.",
     false, false},
    {"megareview",
     "Start, inspect, or stop a detached cloud multi-agent review. Use only for explicit megareview or "
     "parallel-review requests; complete findings return automatically to the parent model.",
     false, false},
};
// Catches a row added or dropped without its enumerator, as long as Megareview stays the last one.
// It compares counts only: two rows in swapped places still compile and give each tool the other's
// name and description, so a new row must go where its enumerator stands.
static_assert(std::size(kInfo) == static_cast<size_t>(NativeTool::Megareview) + 1);

// No range check: the value must be a named enumerator, which the assertion above guarantees a row
// for.
const Info& info(NativeTool t) { return kInfo[static_cast<size_t>(t)]; }

// ------------------------------------------------------------------------------------------
// Argument records the factories judge calls by. Unknown keys are skipped.

enum class AutomationMode : uint8_t { Create, List, Remove, Enable, Disable };
enum class RunAction : uint8_t { Start, Status, Stop };
enum class ReviewScopeKind : uint8_t { BaseBranch, Uncommitted, Commit, Custom };

// The names are matched to the enumerators by position, so this list has to keep the order of
// AutomationMode: "list" is second in both.
constexpr auto describe(dovek_formats::tag_t<AutomationMode>) {
  return dovek_formats::enumeration<AutomationMode>("AutomationMode",
                                                    {"create", "list", "remove", "enable", "disable"});
}
constexpr auto describe(dovek_formats::tag_t<RunAction>) {
  return dovek_formats::enumeration<RunAction>("RunAction", {"start", "status", "stop"});
}
constexpr auto describe(dovek_formats::tag_t<ReviewScopeKind>) {
  return dovek_formats::enumeration<ReviewScopeKind>("ReviewScopeKind",
                                                     {"base_branch", "uncommitted", "commit", "custom"});
}

// Read only to learn what a call would do. Of these members just mode decides anything here, in
// is_read_only_call.
struct AutomationUpdateArgs {
  AutomationMode mode = AutomationMode::Create;
  std::optional<std::string> schedule, prompt;
  std::optional<bool> once, durable;
  std::optional<uint64_t> expires_after_days;
  std::optional<std::string> id;
};
constexpr auto describe(dovek_formats::tag_t<AutomationUpdateArgs>) {
  using namespace dovek_formats;
  using A = AutomationUpdateArgs;
  // mode is required, so the Create default of the struct does not stand in for a missing mode:
  // such a call cannot be read, and counts as not read-only.
  return record<A>("AutomationUpdateArgs", req("mode", &A::mode), opt("schedule", &A::schedule),
                   opt("prompt", &A::prompt), opt("once", &A::once), opt("durable", &A::durable),
                   opt("expires_after_days", &A::expires_after_days), opt("id", &A::id));
}

// Plan mode lets a call through on the strength of action alone; the other members complete the
// record.
struct MegareviewArgs {
  std::vector<std::string> untracked;
  RunAction action = RunAction::Start;
  std::optional<ReviewScopeKind> scope;
  std::optional<std::string> base_branch, commit, instructions;
};
constexpr auto describe(dovek_formats::tag_t<MegareviewArgs>) {
  using namespace dovek_formats;
  using A = MegareviewArgs;
  // A missing action keeps the struct's default, Start. A call with no action is therefore judged
  // as one that starts a review, and plan mode refuses it.
  return record<A>("MegareviewArgs", def("untracked", &A::untracked), def("action", &A::action),
                   opt("scope", &A::scope), opt("base_branch", &A::base_branch), opt("commit", &A::commit),
                   opt("instructions", &A::instructions));
}

// Tells a poll of a shell session from a call that types into it: the difference is whether chars
// is empty.
struct WriteStdinArgs {
  uint64_t session_id = 0;
  std::string chars;
  std::optional<uint64_t> yield_time_ms;
};
constexpr auto describe(dovek_formats::tag_t<WriteStdinArgs>) {
  using namespace dovek_formats;
  using A = WriteStdinArgs;
  // A missing chars reads as empty text, so {"session_id": 7} is a poll and read-only, while
  // {"session_id": 7, "chars": "y"} is not. Without session_id the record cannot be read at all,
  // and the call is treated as one that writes.
  return record<A>("WriteStdinArgs", req("session_id", &A::session_id), def("chars", &A::chars),
                   opt("yield_time_ms", &A::yield_time_ms));
}

// ------------------------------------------------------------------------------------------
// Tools whose bodies are not part of this build: they describe themselves and fail every call.

class AbsentTool final : public mirel_core::tool::ToolDyn {
 public:
  // The definition is kept whole, because both the name and the text of the error are taken from
  // it.
  explicit AbsentTool(ToolDefinition d) : def_(std::move(d)) {}
  std::string name() const override { return def_.name; }
  dovek_async::Async<ToolDefinition> definition(std::string) const override { co_return def_; }
  // The arguments are ignored, so malformed ones get this same answer. The failure travels as an
  // ordinary tool error, which dispatch turns into an error outcome that names the tool, instead
  // of an exception.
  dovek_async::Async<CallResult> call(std::string) const override {
    co_return std::unexpected(ToolError::call("The " + def_.name + " tool is not available in this build."));
  }

 private:
  ToolDefinition def_;
};

// request_user_input: normalises the questions, asks the session's prompter and answers with
// the response as JSON.
struct RequestUserInputTool {
  static constexpr std::string_view kName = "request_user_input";
  using Args = dovek_execution_contracts::request_user_input::RequestUserInputArgs;
  using Output = dovek_execution_contracts::request_user_input::RequestUserInputResponse;
  using Error = request_user_input::RequestUserInputToolError;

  // May be null when the session has nobody to ask; call checks it before use.
  std::shared_ptr<const request_user_input::UserInputPrompter> prompter;
  // A copy of the session context's token, taken when the tool is built. It is passed to the
  // prompter, so a waiting question can end with the session.
  CancelToken cancel;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  // The questions are checked before the prompter is, so invalid ones are reported as invalid even
  // in a session that cannot ask. Each failure comes back as an Error value: Invalid for bad
  // questions, Prompt for a missing prompter or a question that got no answer.
  dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    auto normalized = Args::normalized_for_prompt(std::move(args));
    if (!normalized) co_return std::unexpected(Error{Error::Invalid{std::move(normalized.error())}});
    if (!prompter)
      co_return std::unexpected(Error{Error::Prompt{request_user_input::RequestUserInputPromptError::Unsupported}});
    // The coroutine is suspended here until the prompter answers or fails. The tool object, with
    // its prompter and token, must outlive the wait; dispatch holds a reference to it across its
    // own co_await.
    auto answer = co_await prompter->request_user_input(std::move(*normalized), cancel);
    if (!answer) co_return std::unexpected(Error{Error::Prompt{answer.error()}});
    co_return std::move(*answer);
  }
};

// Turns a value that does not fit the record into nullopt and drops the reason. Callers then take
// the cautious side: the call is not read-only, is not allowed in plan mode, or yields no event.
template <class T>
std::optional<T> read_value(const Value& v) {
  auto r = dovek_formats::from_value<T>(v);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// One immutable object per tool, all of the same class. Each override handles the tools that
// differ and leaves the rest to the table or to ToolFactory, so a new tool with no case of its own
// gets its table flag for read-only, the base rules for plan mode and exclusivity, and a plain
// successful outcome.
class NativeFactory final : public ToolFactory {
 public:
  NativeFactory(NativeTool t, std::optional<path_policy::PathPolicy> policy,
                std::shared_ptr<const path_policy::CredentialFence> fence)
      : tool_(t), policy_(std::move(policy)), fence_(std::move(fence)) {}

  // Built afresh on each call from constant data, which keeps the promise that a factory's
  // definition does not change. The registry relies on that when it shares one list.
  ToolDefinition definition() const override {
    const Info& i = info(tool_);
    // An empty description is the mark for a definition held elsewhere, looked up by name. A row
    // left empty by mistake would thus go to that lookup instead of showing an empty text.
    if (i.description.empty()) return tool_definitions::external_definition(i.name);
    return ToolDefinition{std::string(i.name), std::string(i.description), tool_definitions::parameters_schema(tool_)};
  }

  // Makes a new tool object for one call. The context is only borrowed here, so whatever the tool
  // needs later, such as the prompter and the token, is copied into it.
  std::shared_ptr<const ToolDyn> build(const ToolContext& ctx, ToolChunkTx progress,
                                       const ToolCallArtifacts& artifacts) const override {
    // Tools without a body here report no progress and collect nothing: the sender goes with this frame.
    (void)progress;
    (void)artifacts;
    // The adapter turns the typed tool into the text-in, text-out interface that dispatch calls.
    // The definition goes in as a finished value, so the tool does not refer back to this factory.
    if (tool_ == NativeTool::RequestUserInput)
      return std::make_shared<mirel_core::tool::ToolAdapter<RequestUserInputTool>>(
          RequestUserInputTool{ctx.user_input, ctx.cancel, definition()});
    return std::make_shared<AbsentTool>(definition());
  }

  bool is_read_only() const override { return info(tool_).read_only; }

  // Narrows the table's answer for two tools that are marked as writing but have a harmless form.
  // The base class builds on this result, so a call found read-only here is also allowed in plan
  // mode and may run beside others, unless another override says otherwise.
  bool is_read_only_call(const Value& args) const override {
    switch (tool_) {
      case NativeTool::WriteStdin: {
        auto a = read_value<WriteStdinArgs>(args);
        // Arguments that cannot be read leave a empty, which gives false: a call that is not
        // understood counts as one that writes.
        return a && a->chars.empty();
      }
      case NativeTool::AutomationUpdate: {
        auto a = read_value<AutomationUpdateArgs>(args);
        // Only listing leaves the automations as they are; create, remove, enable and disable all
        // give false.
        return a && a->mode == AutomationMode::List;
      }
      default:
        return is_read_only();
    }
  }

  // Decides whether a call may run in the current mode. The cases here override the base rule in
  // both directions; the default case keeps it.
  bool allowed_in_mode_call(bool plan_mode, const Value& args) const override {
    switch (tool_) {
      // These tools are not read-only in the table, so the base rule would refuse them in plan
      // mode. They are allowed in both modes, whatever their arguments are.
      case NativeTool::SendMessage:
      case NativeTool::SpawnAgent:
      case NativeTool::FollowupTask:
      case NativeTool::InterruptAgent:
      case NativeTool::Megaplan:
        return true;
      // The two plan tools are opposites. Both are read-only, so the base rule would allow them
      // everywhere; instead the checklist is refused in plan mode and a proposal is refused
      // outside it.
      case NativeTool::UpdatePlan:
        return !plan_mode;
      case NativeTool::ProposePlan:
        return plan_mode;
      // Outside plan mode every action passes. In plan mode only looking at or stopping a run
      // does.
      case NativeTool::CloudTask: {
        if (!plan_mode) return true;
        // Takes the action straight from the value, without a record. The object check comes first
        // because find is meant for members; a missing action, or one that is not a string, ends
        // in false.
        const Value* action = args.is_object() ? args.find("action") : nullptr;
        return action && action->is_string() && (action->as_string() == "status" || action->as_string() == "stop");
      }
      case NativeTool::Megareview: {
        if (!plan_mode) return true;
        // Goes through the record, so a wrong type in one of its other members can make the whole
        // call unreadable and refused, even with a good action.
        auto a = read_value<MegareviewArgs>(args);
        return a && (a->action == RunAction::Status || a->action == RunAction::Stop);
      }
      // The base rule allows everything outside plan mode and only read-only calls inside it. In
      // plan mode read_file passes and shell does not, while write_stdin passes just when it
      // polls.
      default:
        return ToolFactory::allowed_in_mode_call(plan_mode, args);
    }
  }

  bool requires_exclusive_call(const Value& args) const override {
    // Both are read-only in the table, so the base rule would let them run beside other calls.
    // Each waits on or addresses the user, and is made exclusive by name.
    if (tool_ == NativeTool::ProposePlan || tool_ == NativeTool::RequestUserInput) return true;
    return ToolFactory::requires_exclusive_call(args);
  }

  // Builds the event from the call's arguments, not from the tool's output. Failing to read them
  // gives no event but leaves the outcome a success, so a missing event is no sign of a failed
  // call.
  std::optional<ToolOutcomeEvent> outcome_event(const Value& args) const override {
    if (tool_ == NativeTool::UpdatePlan) {
      auto u = read_value<PlanUpdate>(args);
      if (!u) return std::nullopt;
      // The raw plan is moved away here, and only its normalised form goes into the event. A plan
      // that cannot be normalised yields none.
      auto n = PlanUpdate::normalized_for_display(std::move(*u));
      if (!n) return std::nullopt;
      return ToolOutcomeEvent{ToolOutcomeEvent::PlanUpdated{std::move(*n)}};
    }
    if (tool_ == NativeTool::ProposePlan) {
      auto p = read_value<ProposedPlan>(args);
      if (!p) return std::nullopt;
      return ToolOutcomeEvent{ToolOutcomeEvent::PlanProposed{std::move(*p)}};
    }
    return std::nullopt;
  }

  // Dispatch calls this with the output of a successful call and also with the tool's own error
  // text, so the parser behind it must cope with both.
  std::vector<std::string> committed_changes(std::string_view output) const override {
    if (tool_ == NativeTool::ApplyPatch) return apply_patch_committed_changes(output);
    return {};
  }

  // nullopt means that no separate text is set for the model. For apply_patch a value always comes
  // back, even when no changed file was found.
  std::optional<std::string> model_content(std::string_view output) const override {
    if (tool_ == NativeTool::ApplyPatch) return apply_patch_model_content(output);
    return std::nullopt;
  }

  // Chooses how the output text becomes an outcome. Dispatch overwrites model_content and
  // committed_changes afterwards, so setting either of them here has no effect.
  ToolOutcome successful_outcome(std::string output) const override {
    switch (tool_) {
      // The four shell tools share one reader, which gets the output as it stands.
      case NativeTool::Shell:
      case NativeTool::ShellWait:
      case NativeTool::WriteStdin:
      case NativeTool::ShellStop:
        return shell_factories::outcome_from_shell_output(output);
      case NativeTool::Canvas:
        return canvas_outcome(std::move(output));
      case NativeTool::WebRun:
        return web_run_outcome(output);
      default:
        return ToolOutcome::ok(std::move(output));
    }
  }

 private:
  static ToolOutcome canvas_outcome(std::string output);
  static ToolOutcome web_run_outcome(std::string_view output);

  // Fixed at construction and the key to every switch in the class.
  NativeTool tool_;
  std::optional<path_policy::PathPolicy> policy_;
  std::shared_ptr<const path_policy::CredentialFence> fence_;
};

// The canvas tool's result carries its reference ("id", "title", "path") beside other members.
struct CanvasReferenceView {
  std::string id, title, path;
};
// All three members are required: a result lacking "path", for example, is not a reference, and
// canvas_outcome reports an error for it.
constexpr auto describe(dovek_formats::tag_t<CanvasReferenceView>) {
  using namespace dovek_formats;
  using C = CanvasReferenceView;
  return record<C>("CanvasReference", req("id", &C::id), req("title", &C::title), req("path", &C::path));
}

// The reference is attached beside the text, and the text itself stays complete. Reading comes
// first because the output is moved into the outcome afterwards; the record owns its strings, so
// they survive that move.
ToolOutcome NativeFactory::canvas_outcome(std::string output) {
  auto r = dovek_formats::from_json<CanvasReferenceView>(output);
  if (!r) return ToolOutcome::error("Canvas returned an invalid reference.");
  ToolOutcome o = ToolOutcome::ok(std::move(output));
  o.canvas = dovek_session_store::canvas::CanvasReference{std::move(r->id), std::move(r->title), std::move(r->path)};
  return o;
}

// Both members are required, so the false default of is_error does not hide a result that leaves
// it out.
struct WebRunResult {
  std::string output;
  bool is_error = false;
};
constexpr auto describe(dovek_formats::tag_t<WebRunResult>) {
  using namespace dovek_formats;
  return record<WebRunResult>("WebRunResult", req("output", &WebRunResult::output),
                              req("is_error", &WebRunResult::is_error));
}

// Unwraps the envelope, so the outcome carries only the inner text. A result that does not have
// the expected shape becomes an error and its text is not passed on.
ToolOutcome NativeFactory::web_run_outcome(std::string_view output) {
  auto r = dovek_formats::from_json<WebRunResult>(output, nullptr);
  // The text is parsed a second time to insist on an object at the top level, so that this does
  // not rest on the record reader alone. The test on r comes first and skips the second parse when
  // the record already failed.
  if (!r || dovek_formats::json::parse(output).value_or(Value()).type() != dovek_formats::json::Type::Object)
    return ToolOutcome::error("Search API returned invalid evidence");
  // A call can succeed and still report a failure inside: {"output": "no results", "is_error":
  // true} becomes an error outcome with the text "no results".
  return r->is_error ? ToolOutcome::error(std::move(r->output)) : ToolOutcome::ok(std::move(r->output));
}

// Accepts one of four status letters, alone or followed by a space. "M src/a.cpp" and a bare "D"
// pass; "Modified" fails on its second character, and an empty line is turned away before its
// first character is read.
bool is_change_line(std::string_view line) {
  if (line.empty()) return false;
  char c = line[0];
  if (c != 'A' && c != 'D' && c != 'M' && c != 'R') return false;
  return line.size() == 1 || line[1] == ' ';
}

}  // namespace

std::string_view tool_name(NativeTool t) { return info(t).name; }

// Collects the status lines in their order, up to the first error line. From "M a.txt\r\nnote\nD
// b.txt\nerror: x\nA c.txt" it returns "M a.txt" and "D b.txt": the note is skipped and nothing
// after the error counts. Duplicates are kept, and empty text gives an empty list.
std::vector<std::string> apply_patch_committed_changes(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Moves past the newline, or to the end when the last line has none, so each round advances
    // and the loop ends.
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Must come before the tests below: with CRLF endings a bare "D" would otherwise be "D\r" and
    // fail as a change line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Stops instead of skipping, because an error message may run over several lines and one of
    // them could look like a change line.
    if (line.starts_with("error:") || line.starts_with("parse error:")) break;
    if (is_change_line(line)) out.emplace_back(line);
  }
  return out;
}

// Shortens the patch output to what the model needs: the change lines, then any error text, then a
// fixed note. For "M a.txt\n+new\nerror: x" that is "M a.txt", "error: x" and the note, each on
// its own line, with the diff line left out.
std::optional<std::string> apply_patch_model_content(std::string_view text) {
  auto changes = apply_patch_committed_changes(text);
  // With nothing changed there is no summary to give, so the full text goes back, and an early
  // error message reaches the model whole.
  if (changes.empty()) return std::string(text);
  std::string out;
  for (size_t i = 0; i < changes.size(); ++i) {
    if (i) out += '\n';
    out += changes[i];
  }
  // The match includes the newline, which then separates the error from the last change line. Text
  // that begins with "error:" has no newline to match, but it also yields no changes and has
  // already been returned above.
  if (size_t at = text.find("\nerror:"); at != std::string_view::npos) out += text.substr(at);
  out += "\nDiff bodies are display-only and may be truncated; full original contents are not retained.";
  return out;
}

// The way for other code to get a NativeFactory, whose class is local to this source. The result
// is shared and const, so several registries can hold the same factory.
std::shared_ptr<const ToolFactory> make_factory(NativeTool t, std::optional<path_policy::PathPolicy> policy,
                                                std::shared_ptr<const path_policy::CredentialFence> fence) {
  return std::make_shared<NativeFactory>(t, std::move(policy), std::move(fence));
}

}  // namespace dovek_tools::registry::native_factories
