/*
 * Runs a Pi process over its RPC channel: starts it on a new or saved session, sends prompts and
 * steering messages, answers its dialogs, and interrupts, forks or switches the model. Pi::launch
 * hands out an object only after get_state has shown a usable identity and model. The turn record
 * and the open dialogs are shared between calls and changed only while holding a place from
 * turns_, and signal_ is notified when a deadline moves. Identity and model are replaced only
 * after a fresh get_state has passed every check.
 */
#include "harness/pi.h"

#include <utility>

#include "async/awaitable.h"
#include "async/channel.h"
#include "async/race.h"
#include "async/task.h"
#include "formats/uuid.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "harness/catalog.h"
#include "harness/driver.h"

namespace dovek_harness::pi {

using dovek_async::Async;
using dovek_formats::json::Object;
using identity::Identity;

namespace {

// Counted anew from the prompt, from each dialog taken out during a turn, and from an interrupt.
constexpr std::chrono::seconds kPromptDeadline{30};

// Null when the value itself is null, the key is missing or what it holds is no string, so lookups
// can be chained without checks between them. The pointer leads into v and is good only as long as
// v is.
const std::string* pi_text(const Json* v, std::string_view key) {
  const Json* m = v ? v->find(key) : nullptr;
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// A saved session is reopened by its file, not by its id. Without a model argument the choice is
// left to Pi, and read_started finds out which one it made.
std::vector<std::string> launch_args(const std::optional<Identity>& saved, const std::optional<std::string>& model) {
  std::vector<std::string> args = {"--mode", "rpc", "--offline", "--no-themes", "--approve"};
  if (saved) {
    args.emplace_back("--session");
    args.push_back(saved->session_file);
  }
  if (model) {
    args.emplace_back("--model");
    args.push_back(*model);
  }
  return args;
}

// What a started Pi has reported, fully checked. The text is the encoded form of id, made here so
// that nothing can fail any more once the Pi object is built.
struct Started {
  Identity id;
  std::string text;
  std::string model;
  bool images = false;
};

// The rpc is held by reference across the await, so the caller must keep it alive until the result
// is there. Stopping the process after an error is also left to the caller.
[[nodiscard]] Async<std::expected<Started, Error>> read_started(const transport::Rpc& rpc,
                                                                const std::optional<Identity>& saved) {
  auto asking = rpc.request("get_state", Object{});
  auto state = co_await std::move(asking);
  if (!state) co_return std::unexpected(state.error());
  auto id = Identity::from_state(*state);
  if (!id) co_return std::unexpected(id.error());
  // A Pi that came up with another session than the saved one is refused, or the turns would go on
  // in the wrong history.
  if (saved && !saved->matches(*state)) co_return std::unexpected(Error::Kind::PiHistoryChanged);
  const Json* model = state->find("model");
  // The model may still be missing at this point; native_model refuses that just below.
  bool images = model && driver::input_has_image(model->find("input"));
  auto name = native_model(*state);
  if (!name) co_return std::unexpected(name.error());
  auto text = id->encode();
  if (!text) co_return std::unexpected(text.error());
  co_return Started{.id = std::move(*id), .text = std::move(*text), .model = std::move(*name), .images = images};
}

// Everything that could load local additions or leave a session behind is switched off, and the
// model comes last. The main process gets --approve instead, and may have a session.
std::vector<std::string> probe_args(const std::string& model) {
  return {"--mode",   "rpc",        "--offline",   "--no-session",          "--no-approve", "--no-extensions",
          "--no-mcp", "--no-tools", "--no-skills", "--no-prompt-templates", "--no-themes",  "--no-context-files",
          "--model",  model};
}

// The thinking level Pi chooses by default for `model`, from a Pi process started only to say so.
[[nodiscard]] Async<std::expected<std::string, Error>> default_level(const dovek_env::Environment& env,
                                                                     const std::filesystem::path& program,
                                                                     const std::filesystem::path& cwd,
                                                                     const std::string& model) {
  // No executor is passed in, so the probe runs on the one this coroutine is already on.
  auto here = dovek_async::current_executor();
  auto ex = co_await std::move(here);
  auto launching = transport::Rpc::launch(ex, env, program, cwd, probe_args(model), ExternalAgent::Pi);
  auto probe = co_await std::move(launching);
  if (!probe) co_return std::unexpected(probe.error());
  auto asking = probe->request("get_state", Object{});
  auto state = co_await std::move(asking);
  // The probe is stopped before its answer is looked at, so each return below, good or bad, leaves
  // no process running. The answer is held in state and outlives it.
  auto stopping = probe->shutdown();
  co_await std::move(stopping);
  if (!state) co_return std::unexpected(state.error());
  auto probed = native_model(*state);
  if (!probed) co_return std::unexpected(probed.error());
  // The default level belongs to a model. If P/x was asked for and the probe runs P/y, its level
  // says nothing about P/x.
  if (*probed != model) co_return std::unexpected(Error::Kind::PiRejected);
  const std::string* level = pi_text(&*state, "thinkingLevel");
  if (!level) co_return std::unexpected(Error::Kind::PiRejected);
  co_return *level;
}

}  // namespace

// Joins provider and id with a slash: "P" and "a/b" give "P/a/b". Pi::apply_model_settings splits
// at the first slash and so gets the same two parts back, as long as the provider has none itself.
std::expected<std::string, Error> native_model(const Json& state) {
  const Json* model = state.find("model");
  const std::string* provider = pi_text(model, "provider");
  const std::string* id = pi_text(model, "id");
  if (!model || !model->is_object() || !provider || !id) return std::unexpected(Error::Kind::PiRejected);
  return *provider + "/" + *id;
}

// Content is either a plain string or an array of parts. The text parts are joined with nothing
// between them and others, such as images, are passed over: "a", an image and "b" give "ab".
// Missing content gives empty text.
std::string prompt_text(const Json& message) {
  const Json* content = message.find("content");
  if (!content) return {};
  if (content->is_string()) return content->as_string();
  std::string out;
  if (!content->is_array()) return out;
  for (const auto& part : content->as_array()) {
    const std::string* type = pi_text(&part, "type");
    const std::string* text = pi_text(&part, "text");
    if (type && *type == "text" && text) out += *text;
  }
  return out;
}

// Takes values that launch has already checked. The id_text must be the encoding of id, since the
// two are stored and handed out separately.
Pi::Pi(dovek_async::Executor ex, dovek_env::Environment env, transport::Rpc rpc, std::filesystem::path program,
       std::filesystem::path cwd, Identity id, std::string id_text, std::string model, bool images)
    : env_(std::move(env)),
      rpc_(std::move(rpc)),
      program_(std::move(program)),
      cwd_(std::move(cwd)),
      identity_(std::move(id)),
      identity_text_(std::move(id_text)),
      model_(std::move(model)),
      images_(images),
      signal_(std::make_shared<dovek_async::Wakeup>(std::move(ex))) {}

Async<std::expected<std::shared_ptr<Pi>, Error>> Pi::launch(dovek_async::Executor ex, dovek_env::Environment env,
                                                            std::filesystem::path cwd,
                                                            std::optional<std::string> identity_text,
                                                            std::optional<std::string> model) {
  // A saved identity that cannot be decoded ends the launch here, before any process exists.
  std::optional<Identity> saved;
  if (identity_text) {
    auto decoded = Identity::decode(*identity_text);
    if (!decoded) co_return std::unexpected(decoded.error());
    saved = std::move(*decoded);
  }
  // The saved session's file and the program are looked up in the file system.
  auto finding = dovek_async::run_off_loop([saved, cwd, env]() -> std::expected<std::filesystem::path, Error> {
    // The session file is checked before the program is searched, so a bad session is reported
    // even where Pi is not installed. The lambda works on copies, because saved, cwd and env are
    // needed again after it.
    if (saved)
      if (auto checked = saved->validate_file(cwd); !checked) return std::unexpected(checked.error());
    return catalog::program_path("pi", Error::Kind::PiMissing, env);
  });
  auto program = co_await std::move(finding);
  if (!program) co_return std::unexpected(std::move(program.error()));
  auto launching = transport::Rpc::launch(ex, env, *program, cwd, launch_args(saved, model), ExternalAgent::Pi);
  auto rpc = co_await std::move(launching);
  if (!rpc) co_return std::unexpected(rpc.error());
  auto reading = read_started(*rpc, saved);
  auto started = co_await std::move(reading);
  // No Pi object owns the process yet, so it is shut down here before the error is passed on.
  if (!started) {
    auto stopping = rpc->shutdown();
    co_await std::move(stopping);
    co_return std::unexpected(started.error());
  }
  co_return std::make_shared<Pi>(ex, std::move(env), std::move(*rpc), std::move(*program), std::move(cwd),
                                 std::move(started->id), std::move(started->text), std::move(started->model),
                                 started->images);
}

// Returned by value: a copy taken earlier keeps the old session when fork puts a new one in place.
Identity Pi::identity() const { return identity_; }

std::string Pi::identity_text() const { return identity_text_; }

std::string Pi::model() const { return model_; }

// Removes the dialog and hands it to the caller, so it can be answered once; a second call with
// the same id, or one after an interrupt, gets nothing. The place in turns_ is held until the
// function returns.
Async<std::optional<Dialog>> Pi::take_dialog(std::string request_id) {
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  auto node = state_.dialogs.extract(request_id);
  if (!node) co_return std::nullopt;
  // The time spent waiting for the user is not charged to the turn: it gets the full 30 seconds
  // again from here, and the notification makes the new deadline known.
  if (state_.turn) state_.turn->deadline = std::chrono::steady_clock::now() + kPromptDeadline;
  signal_->notify();
  co_return std::move(node.mapped());
}

// The cancellation is sent even when no such dialog is stored. An interrupt relies on this, as it
// has emptied the map before it calls here. An id that is no string cannot be looked up and is
// sent back as it came.
Async<Done> Pi::cancel_dialog(Json request_id) {
  if (request_id.is_string()) {
    auto taking = take_dialog(request_id.as_string());
    (void)co_await std::move(taking);
  }
  auto sending =
      rpc_.send(Object{{"cancelled", true}, {"id", std::move(request_id)}, {"type", "extension_ui_response"}});
  co_return co_await std::move(sending);
}

// Sends the user's choice only if it fits the stored dialog, and a cancellation in all other
// cases, so Pi gets a response for any string id. For a Confirm, "Yes" gives confirmed true and
// "No" false, while "Maybe" cancels; for a Select the choice must equal one of its options.
Async<Done> Pi::answer(Json request_id, Json answers) {
  if (!request_id.is_string()) co_return std::unexpected(Error::Kind::InvalidFrame);
  auto taking = take_dialog(request_id.as_string());
  auto dialog = co_await std::move(taking);
  std::optional<std::string> choice;
  const Json* question = answers.find("pi_question");
  const Json* chosen = question ? question->find("answers") : nullptr;
  // Exactly one string counts as a choice. An empty list or two answers leave it unset, which ends
  // in a cancellation.
  if (chosen && chosen->is_array() && chosen->as_array().size() == 1 && chosen->as_array()[0].is_string()) {
    choice = chosen->as_array()[0].as_string();
  }
  Object reply{{"id", std::move(request_id)}, {"type", "extension_ui_response"}};
  bool answered = false;
  if (dialog && choice) {
    if (std::holds_alternative<Confirm>(*dialog) && (*choice == "Yes" || *choice == "No")) {
      reply.emplace("confirmed", *choice == "Yes");
      answered = true;
    } else if (const auto* select = std::get_if<Select>(&*dialog)) {
      for (const auto& option : select->options) {
        if (option == *choice) {
          reply.emplace("value", *choice);
          answered = true;
          break;
        }
      }
    }
  }
  if (!answered) reply.emplace("cancelled", true);
  auto sending = rpc_.send(std::move(reply));
  co_return co_await std::move(sending);
}

// Forks the session at an entry and moves this object over to the new one. Pi's answer alone is
// not enough: the state read afterwards must show a new session that still runs session_model.
// Until all checks have passed, the old identity stays.
Async<Done> Pi::fork(std::string entry_id, std::string session_model) {
  auto forking = rpc_.request("fork", Object{{"entryId", Json(std::move(entry_id))}});
  auto forked = co_await std::move(forking);
  if (!forked) co_return std::unexpected(forked.error());
  const Json* cancelled = forked->find("cancelled");
  // Only an explicit false goes on; a missing or non-boolean value is treated like a cancelled
  // fork.
  if (!cancelled || !cancelled->is_bool() || cancelled->as_bool()) co_return std::unexpected(Error::Kind::PiRejected);
  auto asking = rpc_.request("get_state", Object{});
  auto state = co_await std::move(asking);
  if (!state) co_return std::unexpected(state.error());
  auto fresh = Identity::from_state(*state);
  if (!fresh) co_return std::unexpected(fresh.error());
  const Identity old = identity();
  // Both id and file must be new. If either is the old one, later turns could still be written
  // into the session that was to be left alone.
  if (fresh->session_id == old.session_id || identity::same_path(fresh->session_file, old.session_file)) {
    co_return std::unexpected(Error::Kind::PiHistoryChanged);
  }
  auto model = native_model(*state);
  if (!model) co_return std::unexpected(model.error());
  if (*model != session_model) co_return std::unexpected(Error::Kind::PiHistoryChanged);
  // Encoded before anything is assigned, because it can fail. The two assignments then follow with
  // no await between them, so identity and text always belong together.
  auto text = fresh->encode();
  if (!text) co_return std::unexpected(text.error());
  identity_ = std::move(*fresh);
  identity_text_ = std::move(*text);
  co_return Done{};
}

// Finds the id of the one user message in the session file that falls into the time window and, if
// a prompt is given, has exactly that text. It works from the identity text and the file alone and
// reads synchronously. No match and more than one match are both reported as PiHistoryChanged.
std::expected<std::string, Error> Pi::prompt_entry(std::string_view identity_text, const std::filesystem::path& cwd,
                                                   std::pair<uint64_t, uint64_t> window,
                                                   const std::optional<std::string>& prompt) {
  auto id = Identity::decode(identity_text);
  if (!id) return std::unexpected(id.error());
  if (auto checked = id->validate_file(cwd); !checked) return std::unexpected(checked.error());
  auto fd = dovek_fs::file::open_read(id->session_file);
  if (!fd) return std::unexpected(Error::process_io(std::move(fd.error())));
  dovek_fs::file::LineReader lines(fd->get());
  std::string line;
  std::optional<std::string> found;
  const std::unexpected<Error> changed(Error::Kind::PiHistoryChanged);
  for (;;) {
    auto n = lines.next(line);
    if (!n) return std::unexpected(Error::process_io(std::move(n.error())));
    if (*n == 0) break;
    // The line may still have its ending, so "\n" goes first and then a "\r" before it. A line
    // that is no JSON after that, an empty one included, fails the whole search.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto entry = dovek_formats::json::parse(line);
    if (!entry) return changed;
    const std::string* type = pi_text(&*entry, "type");
    const Json* message = entry->find("message");
    const std::string* role = pi_text(message, "role");
    if (!type || *type != "message" || !role || *role != "user") continue;
    const Json* at = message->find("timestamp");
    // Only a whole, non-negative number can be compared with the window; entries with any other
    // timestamp are skipped.
    if (!at || at->type() != dovek_formats::json::Type::U64) continue;
    // Both ends belong to the window: for 100 to 200, the timestamps 100 and 200 match and 201
    // does not.
    if (at->as_u64() < window.first || at->as_u64() > window.second) continue;
    if (prompt && prompt_text(*message) != *prompt) continue;
    const std::string* entry_id = pi_text(&*entry, "id");
    // A second match makes the answer ambiguous, so the search gives up instead of choosing one.
    // This is also why it reads on to the end of the file after the first match.
    if (!entry_id || found) return changed;
    found = *entry_id;
  }
  if (!found) return changed;
  return *found;
}

// The turn is recorded before the prompt is sent, so a second call meanwhile gets TurnActive, and
// anything Pi reports early finds its turn in place. The place in turns_ is given back at the end
// of the block, before the send.
Async<std::expected<std::string, Error>> Pi::start_turn(input::Input input) {
  std::string turn_id;
  {
    auto lining = turns_.turn();
    auto ours = co_await std::move(lining);
    if (state_.turn) co_return std::unexpected(Error::Kind::TurnActive);
    auto uuid = dovek_formats::Uuid::v4();
    if (!uuid) {
      co_return std::unexpected(
          Error::process_io(dovek_fs::io::IoError::custom(dovek_fs::io::ErrorKind::Other, uuid.error().message)));
    }
    // The same id goes out as the id of the prompt request, which ties Pi's answer to this turn.
    turn_id = "pi-turn-" + uuid->to_string();
    state_.turn.emplace(TurnRecord{.id = turn_id, .deadline = std::chrono::steady_clock::now() + kPromptDeadline});
  }
  signal_->notify();
  // Members of a braced list are evaluated in order, so pi_images is called while the input is
  // still whole and the text is moved out after it.
  auto sending = rpc_.send(Object{{"id", Json(turn_id)},
                                  {"images", input.pi_images()},
                                  {"message", Json(std::move(input.text))},
                                  {"type", "prompt"}});
  if (auto sent = co_await std::move(sending); !sent) co_return std::unexpected(sent.error());
  co_return turn_id;
}

// Adds a message to the running turn. It is accepted only for the named turn in phase 1 that has
// not been interrupted; otherwise the error is TurnActive, even when there is no turn at all. The
// place in turns_ is held across the request, so an interrupt has to wait for its answer.
Async<Done> Pi::steer(std::string turn_id, std::string input_id, input::Input input) {
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  if (!state_.turn || state_.turn->id != turn_id || state_.turn->phase != 1 || state_.turn->interrupted) {
    co_return std::unexpected(Error::Kind::TurnActive);
  }
  // Checked before sending, so a message over the limit never reaches Pi.
  if (state_.turn->pending_steers.size() >= kMaxSteers) co_return std::unexpected(Error::Kind::QueueOverflow);
  auto asking = rpc_.request("steer", Object{{"images", input.pi_images()}, {"message", Json(input.text)}});
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  // Recorded only once Pi has accepted it. The turn is tested again because it may have ended
  // during the await. The request above took a copy of the text, which leaves the original to be
  // moved here.
  if (state_.turn) state_.turn->pending_steers.emplace_back(std::move(input_id), std::move(input.text));
  co_return Done{};
}

// Stops the named turn: the queue is cleared first, then the open dialogs are cancelled, and the
// abort comes last. An error in one step ends the sequence there. A turn that is over or has
// another id counts as success, and nothing is sent for it.
Async<Done> Pi::interrupt(std::string turn_id) {
  std::vector<std::string> taken;
  {
    auto lining = turns_.turn();
    auto ours = co_await std::move(lining);
    if (!state_.turn || state_.turn->id != turn_id) co_return Done{};
    // From here on steer refuses this turn, although the record is still there.
    state_.turn->interrupted = true;
    state_.turn->deadline = std::chrono::steady_clock::now() + kPromptDeadline;
    // The ids are copied out and the map emptied while the place is held. The cancellations are
    // sent after the block, as cancel_dialog lines up for the same turns_ itself.
    for (auto& [id, dialog] : state_.dialogs) taken.push_back(id);
    state_.dialogs.clear();
  }
  signal_->notify();
  auto clearing = rpc_.request("clear_queue", Object{});
  if (auto cleared = co_await std::move(clearing); !cleared) co_return std::unexpected(cleared.error());
  for (auto& id : taken) {
    auto cancelling = cancel_dialog(Json(std::move(id)));
    if (auto cancelled = co_await std::move(cancelling); !cancelled) co_return std::unexpected(cancelled.error());
  }
  auto aborting = rpc_.request("abort", Object{});
  if (auto aborted = co_await std::move(aborting); !aborted) co_return std::unexpected(aborted.error());
  co_return Done{};
}

// Switches model and thinking level with separate requests, then reads the state to prove that
// both took effect in the same session.
Async<Done> Pi::apply_model_settings(std::string model, std::optional<std::string> effort) {
  const size_t slash = model.find('/');
  // A name without a slash has no provider and is refused before anything is sent. The split is at
  // the first slash, so "P/a/b" goes out as provider "P" and modelId "a/b".
  if (slash == std::string::npos) co_return std::unexpected(Error::Kind::PiRejected);
  auto switching = rpc_.request(
      "set_model", Object{{"modelId", Json(model.substr(slash + 1))}, {"provider", Json(model.substr(0, slash))}});
  if (auto switched = co_await std::move(switching); !switched) co_return std::unexpected(switched.error());
  std::string level;
  if (effort) {
    // Pi's word for no thinking is "off"; other levels pass unchanged.
    level = *effort == "none" ? "off" : *effort;
  } else {
    // With no effort given, a short-lived second process tells the model's default, which is then
    // set explicitly like a chosen one.
    auto probing = default_level(env_, program_, cwd_, model);
    auto probed = co_await std::move(probing);
    if (!probed) co_return std::unexpected(probed.error());
    level = std::move(*probed);
  }
  auto leveling = rpc_.request("set_thinking_level", Object{{"level", Json(level)}});
  if (auto leveled = co_await std::move(leveling); !leveled) co_return std::unexpected(leveled.error());
  auto asking = rpc_.request("get_state", Object{});
  auto state = co_await std::move(asking);
  if (!state) co_return std::unexpected(state.error());
  const std::string* now = pi_text(&*state, "thinkingLevel");
  // Compared with the level that was sent, so an effort of "none" must come back as "off".
  if (!now || *now != level) co_return std::unexpected(Error::Kind::PiRejected);
  // The switch must not have moved Pi to another session; a different model below is reported with
  // the same error.
  if (!identity().matches(*state)) co_return std::unexpected(Error::Kind::PiHistoryChanged);
  auto current = native_model(*state);
  if (!current) co_return std::unexpected(current.error());
  if (*current != model) co_return std::unexpected(Error::Kind::PiHistoryChanged);
  const Json* described = state->find("model");
  // Whether images are accepted depends on the model, so the flag is taken from the new state and
  // changes together with model_, after the last check.
  images_ = driver::input_has_image(described ? described->find("input") : nullptr);
  model_ = std::move(model);
  co_return Done{};
}

}  // namespace dovek_harness::pi
