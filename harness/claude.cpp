/*
 * Starts Claude Code as a child process and drives it by requests and messages over a
 * transport::Rpc. launch resolves the folder and program off the loop, starts the process and
 * hands out a Claude only after confirm_settings has checked the mode and policy; fork finds the
 * point before a prompt and goes through launch. Turn state is read and changed while holding a
 * place in turns_, and start_turn must register a turn before steer or interrupt can act on it.
 * The recorded model and mode change only after the process has accepted the new ones.
 */
#include "harness/claude.h"

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/task.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "harness/catalog.h"
#include "harness/claude/identity.h"

namespace dovek_harness::claude {

using dovek_async::Async;
using dovek_formats::json::Object;

namespace {

// One list feeds both policy_env, which sends the variables, and validate_policy, which checks
// them, so a name added here is set and demanded alike.
constexpr std::array<std::string_view, 3> kPolicyVariables = {
    "CLAUDE_BASH_MAINTAIN_PROJECT_WORKING_DIR", "CLAUDE_CODE_DISABLE_BACKGROUND_TASKS", "CLAUDE_CODE_DISABLE_CRON"};

// A null value passes through as null, so a nested lookup needs a single check at its end.
const Json* claude_member(const Json* v, std::string_view key) { return v ? v->find(key) : nullptr; }

bool is_text_of(const Json* v, std::string_view want) { return v && v->is_string() && v->as_string() == want; }

Json policy_env() {
  Object env;
  // The value is the text "1", not a number, because validate_policy compares strings.
  for (auto name : kPolicyVariables) env.emplace(std::string(name), "1");
  return env;
}

std::string settings_text() { return Json(Object{{"env", policy_env()}}).dump(); }

// What the two replies bring out for the constructor: the model from get_settings, the commands
// from initialize.
struct Confirmed {
  std::string model;
  Json commands;
};

// Claude Code's own word that it runs under the mode and the foreground policy.
[[nodiscard]] Async<std::expected<Confirmed, Error>> confirm_settings(const transport::Rpc& rpc, PermissionMode mode) {
  auto initializing = rpc.request("initialize", Object{});
  auto init = co_await std::move(initializing);
  if (!init) co_return std::unexpected(init.error());
  // The reply is compared with the same word that launch_args put on the command line; a missing
  // or different mode stops the launch.
  if (!is_text_of(init->find("current_permission_mode"), mode_word(mode))) {
    co_return std::unexpected(Error::Kind::ClaudeSettingsChanged);
  }
  auto asking = rpc.request("get_settings", Object{});
  auto settings = co_await std::move(asking);
  if (!settings) co_return std::unexpected(settings.error());
  if (auto policy = validate_policy(*settings); !policy) co_return std::unexpected(policy.error());
  const Json* model = claude_member(settings->find("applied"), "model");
  // The model named here becomes the driver's own record of it, also when launch was given none
  // and Claude Code chose, so an empty name cannot be accepted.
  if (!model || !model->is_string() || model->as_string().empty()) {
    co_return std::unexpected(Error::Kind::ClaudeSettingsChanged);
  }
  const Json* commands = init->find("commands");
  co_return Confirmed{.model = model->as_string(), .commands = commands ? *commands : Json()};
}

}  // namespace

std::string_view mode_word(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::Ask:
      return "default";
    case PermissionMode::Auto:
      return "auto";
    case PermissionMode::FullAccess:
      return "bypassPermissions";
  }
  // A value outside the enum gets the same word as Ask.
  return "default";
}

void Active::close_tools(std::vector<event::Event>& out) {
  // The map is sorted by tool_use id, so the events come in that order, not in the order the tools
  // started. Clearing it afterwards keeps a second call from ending the same tools again.
  for (const auto& [id, name] : open_tools) {
    out.emplace_back(event::ToolCompleted{
        .turn_id = prompt_id, .item_id = tool_item(id), .tool = name, .output = kUnfinishedTool, .success = false});
  }
  open_tools.clear();
}

// A result belongs to the turn when it answers the prompt itself or the input now being worked on.
// start_turn sends the turn id as the message's uuid, which is what makes this comparison work.
bool Active::owns_result(const Json& result) const {
  const Json* uuid = result.find("user_message_uuid");
  if (!uuid || !uuid->is_string()) return false;
  return uuid->as_string() == prompt_id || (current_input && uuid->as_string() == *current_input);
}

bool Active::steer_interrupted_step(const Json& result) const {
  // After a user's interrupt, or with no steering input waiting, an aborted step is not taken for
  // a steered one.
  if (interrupted || steering.empty() || !owns_result(result)) return false;
  const Json* error = result.find("is_error");
  // is_error must be present and false; a result without it does not count as a step cut short for
  // steering.
  if (!error || !error->is_bool() || error->as_bool()) return false;
  const Json* reason = result.find("terminal_reason");
  return is_text_of(reason, "aborted_tools") || is_text_of(reason, "aborted_streaming");
}

Done validate_policy(const Json& settings) {
  // The check reads the "effective" settings, those in force, rather than trusting that what was
  // sent took hold. One missing or different variable is already a conflict.
  const Json* env = claude_member(settings.find("effective"), "env");
  if (!env || !env->is_object()) return std::unexpected(Error::Kind::ClaudePolicyConflict);
  for (auto name : kPolicyVariables) {
    if (!is_text_of(env->find(name), "1")) return std::unexpected(Error::Kind::ClaudePolicyConflict);
  }
  return {};
}

std::vector<std::string> launch_args(PermissionMode mode, const std::string& session_id, bool resume,
                                     const std::optional<ForkPoint>& fork_point,
                                     const std::optional<std::string>& model) {
  std::vector<std::string> args = {"--print",
                                   "--input-format",
                                   "stream-json",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--include-partial-messages",
                                   "--permission-prompt-tool",
                                   "stdio",
                                   "--permission-mode",
                                   std::string(mode_word(mode)),
                                   "--allow-dangerously-skip-permissions",
                                   "--disallowedTools",
                                   "Monitor,ScheduleWakeup,EnterWorktree,ExitWorktree",
                                   "--settings",
                                   settings_text()};
  // Either flag takes the id that follows: an existing session to continue, or the id a new one is
  // to have.
  args.emplace_back(resume ? "--resume" : "--session-id");
  args.push_back(session_id);
  // A fork started with session "new" from message "m" of session "old" ends up with --session-id
  // new --resume old --resume-session-at m --fork-session. fork passes no `resume` to launch, so
  // the first flag names the new session and --resume appears once.
  if (fork_point) {
    for (const auto& a : {std::string("--resume"), fork_point->session_id, std::string("--resume-session-at"),
                          fork_point->message, std::string("--fork-session")}) {
      args.push_back(a);
    }
  }
  // Without a model the flag is left out and the choice stays with Claude Code; confirm_settings
  // then reads which one it took.
  if (model) {
    args.emplace_back("--model");
    args.push_back(*model);
  }
  return args;
}

Claude::Claude(dovek_async::Executor ex, std::string session_id, std::filesystem::path cwd, Json commands,
               transport::Rpc rpc, std::string model, PermissionMode mode)
    : session_id_(std::move(session_id)),
      cwd_(std::move(cwd)),
      commands_(std::move(commands)),
      rpc_(std::move(rpc)),
      model_(std::move(model)),
      mode_(mode),
      signal_(std::make_shared<dovek_async::Wakeup>(std::move(ex))) {}

Async<std::expected<std::shared_ptr<Claude>, Error>> Claude::launch(
    dovek_async::Executor ex, dovek_env::Environment env, std::filesystem::path cwd, std::optional<std::string> resume,
    std::optional<std::string> model, PermissionMode mode, std::optional<ForkPoint> fork_point) {
  // The folder, the resumed session's history and the program are looked up in the file system.
  struct Found {
    std::filesystem::path folder;
    std::filesystem::path program;
  };
  // These lookups block, so they run off the loop. The lambda captures copies, and `resume` and
  // `env` are used again after it finishes.
  auto finding = dovek_async::run_off_loop([cwd, resume, env]() -> std::expected<Found, Error> {
    auto folder = dovek_fs::file::real_path(cwd);
    if (!folder) return std::unexpected(Error::process_io(std::move(folder.error())));
    if (resume) {
      // Only the failure matters here: a session without a usable history in this folder ends the
      // launch before a process is started. The resolved folder is used, not the one the caller
      // gave.
      if (auto found = identity::transcript(env, *resume, *folder); !found) return std::unexpected(found.error());
    }
    auto program = catalog::program_path("claude", Error::Kind::ClaudeMissing, env);
    if (!program) return std::unexpected(std::move(program.error()));
    return Found{.folder = std::move(*folder), .program = std::move(*program)};
  });
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::string session_id;
  if (resume) {
    session_id = *resume;
  } else {
    // The id of a new session is made here and passed on the command line, so it is known without
    // asking the process.
    auto fresh = dovek_formats::Uuid::v4();
    if (!fresh) {
      co_return std::unexpected(
          Error::process_io(dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, fresh.error().message)));
    }
    session_id = fresh->to_string();
  }
  auto args = launch_args(mode, session_id, resume.has_value(), fork_point, model);
  auto launching = transport::Rpc::launch(ex, env, found->program, found->folder, args, ExternalAgent::Claude);
  auto rpc = co_await std::move(launching);
  if (!rpc) co_return std::unexpected(rpc.error());
  auto confirming = confirm_settings(*rpc, mode);
  auto confirmed = co_await std::move(confirming);
  if (!confirmed) {
    // The process is already running at this point, so it is shut down, and that is awaited,
    // before the error goes back to the caller.
    auto stopping = rpc->shutdown();
    co_await std::move(stopping);
    co_return std::unexpected(confirmed.error());
  }
  co_return std::make_shared<Claude>(ex, std::move(session_id), std::move(found->folder),
                                     std::move(confirmed->commands), std::move(*rpc), std::move(confirmed->model),
                                     mode);
}

Async<std::expected<std::shared_ptr<Claude>, Error>> Claude::fork(dovek_async::Executor ex, dovek_env::Environment env,
                                                                  std::filesystem::path cwd, std::string session_id,
                                                                  std::string prompt, std::string model,
                                                                  PermissionMode mode) {
  // Claude Code records its canonical working folder: the history is looked up by that, as a
  // resumed start looks it up.
  struct Found {
    std::filesystem::path folder;
    // Empty when nothing came before the prompt. That differs from a failed lookup, which ends the
    // fork with an error.
    std::optional<std::string> parent;
  };
  auto finding = dovek_async::run_off_loop([env, cwd, session_id, prompt]() -> std::expected<Found, Error> {
    auto folder = dovek_fs::file::real_path(cwd);
    if (!folder) return std::unexpected(Error::process_io(std::move(folder.error())));
    auto parent = identity::prompt_parent(env, session_id, *folder, prompt);
    if (!parent) return std::unexpected(parent.error());
    return Found{.folder = std::move(*folder), .parent = std::move(*parent)};
  });
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(std::move(found.error()));
  std::optional<ForkPoint> point;
  // With no parent there is no fork point, and launch starts a plain new session with no history.
  // The old session id goes only into the fork point.
  if (found->parent) point = ForkPoint{.session_id = std::move(session_id), .message = std::move(*found->parent)};
  auto launching = launch(std::move(ex), std::move(env), std::move(found->folder), std::nullopt, std::move(model), mode,
                          std::move(point));
  co_return co_await std::move(launching);
}

std::string Claude::model() const { return model_; }

PermissionMode Claude::current_permission() const { return mode_; }

Async<Done> Claude::set_permission_mode(PermissionMode mode) {
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  // The place in line is held until the function returns, so start_turn cannot register a turn
  // between this check and the reply.
  if (state_.active || !state_.dialogs.empty()) co_return std::unexpected(Error::Kind::TurnActive);
  auto asking = rpc_.request("set_permission_mode", Object{{"mode", Json(mode_word(mode))}});
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  // Reached only after a successful reply, so a refused change leaves the old mode on record.
  mode_ = mode;
  co_return Done{};
}

Async<Done> Claude::apply_model_settings(std::string model, std::optional<std::string> effort) {
  auto switching = rpc_.request("set_model", Object{{"model", Json(model)}});
  if (auto switched = co_await std::move(switching); !switched) co_return std::unexpected(switched.error());
  // Without an effort the level is sent as an empty JSON value. The policy variables go along with
  // the flags, and the settings read back below must still show them.
  Object flags{{"effortLevel", effort ? Json(*effort) : Json()}, {"env", policy_env()}};
  auto applying = rpc_.request("apply_flag_settings", Object{{"settings", std::move(flags)}});
  if (auto applied = co_await std::move(applying); !applied) co_return std::unexpected(applied.error());
  auto asking = rpc_.request("get_settings", Object{});
  auto settings = co_await std::move(asking);
  if (!settings) co_return std::unexpected(settings.error());
  if (auto policy = validate_policy(*settings); !policy) co_return std::unexpected(policy.error());
  // Successful replies are not enough: the model must show as applied and, if an effort was asked
  // for, that level as effective. model_ changes only after both hold.
  if (!is_text_of(claude_member(settings->find("applied"), "model"), model) ||
      (effort && !is_text_of(claude_member(settings->find("effective"), "effortLevel"), *effort))) {
    co_return std::unexpected(Error::Kind::ClaudeSettingsChanged);
  }
  model_ = std::move(model);
  co_return Done{};
}

Async<Done> Claude::interrupt(std::string turn_id) {
  {
    auto lining = turns_.turn();
    auto ours = co_await std::move(lining);
    // A turn that has ended or been replaced counts as success and nothing is sent, so a late
    // interrupt cannot hit the next turn.
    if (!state_.active || state_.active->prompt_id != turn_id) co_return Done{};
    // Marked before the request goes out: from here steer refuses input and steer_interrupted_step
    // no longer takes an aborted result for a steered one, even if that result arrives before the
    // reply. The line is released before the request, so others can use the turn state meanwhile.
    state_.active->interrupted = true;
    state_.dialogs.clear();
  }
  auto asking = rpc_.request("interrupt", Object{{"cancel_queued", true}});
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  co_return Done{};
}

std::optional<std::string> Claude::user_id_from_item(std::string_view item_id) {
  // The size test comes first and keeps index 36 in range. A bare 36-character uuid is refused,
  // since an item id has a hyphen and more after it.
  if (item_id.size() <= 36 || item_id[36] != '-') return std::nullopt;
  std::string_view head = item_id.substr(0, 36);
  for (size_t i = 0; i < head.size(); ++i) {
    char c = head[i];
    // The hyphen places of the 8-4-4-4-12 form. "123e4567-e89b-12d3-a456-426614174000-message-2",
    // as message_item builds it, yields its first 36 characters.
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (hyphen ? c != '-' : !hex) return std::nullopt;
  }
  return std::string(head);
}

Async<std::expected<std::string, Error>> Claude::start_turn(input::Input input) {
  std::string turn_id;
  {
    auto lining = turns_.turn();
    auto ours = co_await std::move(lining);
    // Events still queued also block a new turn, so those of an earlier turn cannot mix with the
    // new one's.
    if (state_.active || !state_.events.empty()) co_return std::unexpected(Error::Kind::TurnActive);
    auto uuid = dovek_formats::Uuid::v4();
    if (!uuid) {
      co_return std::unexpected(
          Error::process_io(dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, uuid.error().message)));
    }
    turn_id = uuid->to_string();
    // Registered before the prompt is sent, so a message that comes back at once finds its turn.
    // The deadline counts 30 seconds from here, not from the send.
    state_.active.emplace(
        Active{.prompt_id = turn_id, .deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30)});
  }
  // The block above has ended, so whoever wakes can take the line at once.
  signal_->notify();
  auto sending = rpc_.send(Object{{"message", Object{{"content", input.claude()}, {"role", "user"}}},
                                  {"parent_tool_use_id", Json()},
                                  {"session_id", Json(session_id_)},
                                  {"type", "user"},
                                  {"uuid", Json(turn_id)}});
  if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(sent.error());
  co_return turn_id;
}

Async<Done> Claude::steer(std::string turn_id, std::string input_id, input::Input input) {
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  // The turn id must match the running turn, so input meant for an earlier one is refused instead
  // of reaching this one.
  if (!state_.active || state_.active->prompt_id != turn_id || !state_.active->prompt_started ||
      state_.active->interrupted) {
    co_return std::unexpected(Error::Kind::TurnActive);
  }
  // With 128 inputs waiting, the next is refused before anything is sent.
  if (state_.active->steering.size() >= kMaxSteering) co_return std::unexpected(Error::Kind::QueueOverflow);
  auto sending = rpc_.send(Object{{"message", Object{{"content", input.claude()}, {"role", "user"}}},
                                  {"parent_tool_use_id", Json()},
                                  {"priority", "now"},
                                  {"session_id", Json(session_id_)},
                                  {"type", "user"},
                                  {"uuid", Json(input_id)}});
  if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(sent.error());
  // Recorded only after a successful send, because a non-empty set lets steer_interrupted_step
  // treat an aborted step as steered. The turn is looked up again since the send suspended this
  // function.
  if (state_.active) state_.active->steering.insert(std::move(input_id));
  co_return Done{};
}

}  // namespace dovek_harness::claude
