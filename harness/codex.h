#pragma once

// A session's Codex app-server process bound to one Codex thread: opening or resuming the thread
// under a verified permission mode, rewinding it, reopening it under another mode, answering
// Codex's own requests and searching the thread's history.

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "async/fwd.h"
#include "async/serial.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "harness/error.h"
#include "harness/event.h"
#include "harness/input.h"
#include "harness/permissions.h"
#include "harness/transport.h"

namespace dovek_harness::codex {

using Json = dovek_formats::json::Value;
using permissions::PermissionMode;
using Done = std::expected<void, Error>;

class Codex {
 public:
  // Starts codex for the session in `cwd`, shakes hands and opens the saved thread (or a new
  // one) under `mode`; no Codex process is left running when it fails.
  [[nodiscard]] static dovek_async::Async<std::expected<std::shared_ptr<Codex>, Error>> launch(
      dovek_async::Executor ex, dovek_env::Environment env, std::filesystem::path cwd,
      std::optional<std::string> thread_id, std::optional<std::string> model, PermissionMode mode, std::string version);

  Codex(transport::Rpc rpc, std::string thread_id, std::filesystem::path cwd, std::string model, PermissionMode mode,
        bool paginated)
      : rpc_(std::move(rpc)),
        thread_id_(std::move(thread_id)),
        cwd_(std::move(cwd)),
        model_(std::move(model)),
        mode_(mode),
        paginated_(paginated) {}

  const transport::Rpc& rpc() const { return rpc_; }
  const std::string& thread_id() const { return thread_id_; }
  const std::filesystem::path& cwd() const { return cwd_; }
  bool history_paginated() const { return paginated_; }
  std::string model() const;
  std::optional<std::string> effort() const;
  PermissionMode permission() const;
  // The line that turn starts, interrupts, permission changes and rewinds take, one at a time in
  // the order they asked.
  const dovek_async::Serial& turns() const { return turns_; }

  // The next event of this driver's thread; frames of other threads are dropped, and their
  // requests declined. No deadline of its own; callers are served one at a time.
  [[nodiscard]] dovek_async::Async<std::expected<event::Event, Error>> next_event();

  // Starts a turn with the input and the skills its "$" words name; gives Codex's turn id.
  [[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> start_turn(input::Input input);
  [[nodiscard]] dovek_async::Async<Done> steer(std::string turn_id, std::string input_id, input::Input input) const;
  // Asks Codex to stop the turn and clean the thread's background terminals; the turn's end
  // comes through the events.
  [[nodiscard]] dovek_async::Async<Done> interrupt(std::string turn_id);

  // Cuts the thread just before `before_turn`.
  [[nodiscard]] dovek_async::Async<Done> revert(std::string before_turn);
  // Checks the pair against Codex's model list and stores it for the next turn/start; without an
  // effort the model's default level is taken.
  [[nodiscard]] dovek_async::Async<Done> apply_model_settings(std::string model, std::optional<std::string> effort);
  // Closes and reopens the thread under `mode`; the stored mode changes only when Codex shows it.
  [[nodiscard]] dovek_async::Async<Done> set_permission_mode(PermissionMode mode);

  // Answers to Codex's own requests, whose ids go back as Codex sent them.
  [[nodiscard]] dovek_async::Async<Done> approve(Json request_id, bool approved) const;
  [[nodiscard]] dovek_async::Async<Done> answer(Json request_id,
                                                std::map<std::string, std::vector<std::string>> answers) const;
  [[nodiscard]] dovek_async::Async<Done> respond(Json request_id) const;

  // The turn holding item `target` (by item) or the turn `target` itself (by turn); none when
  // the thread's history does not hold it.
  [[nodiscard]] static dovek_async::Async<std::expected<std::optional<std::string>, Error>> read_history(
      const transport::Rpc& rpc, std::string thread_id, std::string target, bool by_item);

 private:
  // The model and effort the next turn asks for.
  std::pair<std::string, std::optional<std::string>> turn_settings() const;

  transport::Rpc rpc_;
  std::string thread_id_;
  std::filesystem::path cwd_;
  // The loop's that launched the driver: its session's, which alone uses it and awaits each of
  // its operations there. So the lines need no lock.
  std::string model_;
  std::optional<std::string> effort_;
  PermissionMode mode_;
  bool paginated_;
  dovek_async::Serial turns_;
  dovek_async::Serial events_;
};

// The skill names a text's "$" words mention, each once, in order.
std::vector<std::string> mentioned_skills(std::string_view text);

// The parameters of thread/start or thread/resume: the mode's settings, the folder, the model
// when one is chosen and, when resuming, the thread.
[[nodiscard]] std::expected<Json, Error> thread_params(PermissionMode mode, const std::filesystem::path& cwd,
                                                       const std::optional<std::string>& model,
                                                       const std::optional<std::string>& thread_id);

// The text of the string member `key` of an object; InvalidFrame otherwise.
[[nodiscard]] std::expected<std::string, Error> string(const Json& value, std::string_view key);
// params.itemId.
[[nodiscard]] std::expected<std::string, Error> item_id(const Json& params);
// The output text of a completed tool item of `type`.
std::string tool_output(const Json& item, std::string_view type);
// One Codex frame as at most one event (turn completion and text deltas are the event reader's).
[[nodiscard]] std::expected<std::optional<event::Event>, Error> normalize(const Json& frame);

}  // namespace dovek_harness::codex
