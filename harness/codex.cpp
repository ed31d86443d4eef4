/*
 * Runs a Codex app-server process over its standard streams and keeps one of its threads in step
 * with the driver's own fields. Launching finds the program, starts it, shakes hands and opens the
 * thread, and the driver is built from what the reply reports. Turn starts, interrupts, rewinds
 * and permission changes first take turns_ and hold it until they return, so their requests do not
 * interleave; steering, model settings and answers to Codex do not wait for it. Stored model,
 * effort and mode change after the checks have passed, so a failed call leaves them as they were.
 */
#include "harness/codex.h"

#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include "async/awaitable.h"
#include "async/task.h"
#include "fs/entry.h"
#include "harness/catalog.h"
#include "harness/model_catalog.h"
#include "harness/prompt_catalog.h"
#include "text/utf8.h"

namespace dovek_harness::codex {

using dovek_async::Async;
using dovek_formats::json::Array;
using dovek_formats::json::Object;

namespace {

// Built on first launch: a namespace-scope vector would be built before main by every command.
const std::vector<std::string>& app_server_args() {
  static const std::vector<std::string> args = {"app-server", "--listen", "stdio://"};
  return args;
}

// Gives null for a null object, an absent key or a value that is not a string, so lookups can be
// chained without a test in between: string_member(reply.find("thread"), "id") is fine when there
// is no thread. The result points into the value passed in, which must outlive it.
const Json* string_member(const Json* v, std::string_view key) {
  const Json* m = v ? v->find(key) : nullptr;
  return m && m->is_string() ? m : nullptr;
}

Json thread_id_params(const std::string& thread_id) { return Object{{"threadId", Json(thread_id)}}; }

struct Opened {
  std::string thread_id;
  std::string model;
  bool paginated = false;
};

// The checks of a thread/start or thread/resume reply, in their order.
[[nodiscard]] std::expected<Opened, Error> check_opened(PermissionMode mode, const Json& reply,
                                                        const std::optional<std::string>& expected_thread) {
  // The mode is checked before the thread is looked at, so a thread opened under other permissions
  // is reported as that error and not as a malformed frame.
  if (auto verified = permissions::verify_codex(mode, reply); !verified) return std::unexpected(verified.error());
  const Json* thread = reply.find("thread");
  const Json* id = string_member(thread, "id");
  // A resume must come back with the very thread that was asked for. A new thread has no expected
  // id, so whichever string Codex assigns is taken.
  if (!id || (expected_thread && id->as_string() != *expected_thread)) {
    return std::unexpected(Error::Kind::InvalidFrame);
  }
  const Json* model = string_member(&reply, "model");
  if (!model) return std::unexpected(Error::Kind::InvalidFrame);
  // thread cannot be null here, since an id was found in it. A missing or different historyMode is
  // no error and means not paginated.
  const Json* history = thread->find("historyMode");
  return Opened{.thread_id = id->as_string(),
                .model = model->as_string(),
                .paginated = history && history->is_string() && history->as_string() == "paginated"};
}

// rpc is held by reference across the awaits, so the caller must keep it alive until this
// finishes, as launch does with its local. The other arguments are copies owned by the coroutine.
[[nodiscard]] Async<std::expected<Opened, Error>> open_thread(const transport::Rpc& rpc, std::filesystem::path cwd,
                                                              std::optional<std::string> thread_id,
                                                              std::optional<std::string> model, PermissionMode mode,
                                                              std::string version) {
  // The handshake has to succeed before a thread request goes out.
  auto shaking = prompt_catalog::initialize(rpc, std::move(version));
  if (auto shook = co_await std::move(shaking); !shook) co_return std::unexpected(shook.error());
  auto params = thread_params(mode, cwd, model, thread_id);
  if (!params) co_return std::unexpected(params.error());
  // The same choice runs through three places: with a thread id the method is resume, the
  // parameters carry that id, and the reply is checked against it.
  auto asking = rpc.request(thread_id ? "thread/resume" : "thread/start", std::move(*params));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  co_return check_opened(mode, *reply, thread_id);
}

}  // namespace

// Starts from the mode's settings and lays the other members over them, replacing a key that is
// already there. Without a model the key is left out, so the choice is Codex's and is learnt from
// the reply. A folder that cannot be given as text fails before anything is sent.
std::expected<Json, Error> thread_params(PermissionMode mode, const std::filesystem::path& cwd,
                                         const std::optional<std::string>& model,
                                         const std::optional<std::string>& thread_id) {
  auto folder = prompt_catalog::folder_text(cwd);
  if (!folder) return std::unexpected(folder.error());
  Json params = permissions::codex(mode);
  auto& o = params.as_object();
  o.insert_or_assign("cwd", Json(*folder));
  if (model) o.insert_or_assign("model", Json(*model));
  if (thread_id) {
    o.insert_or_assign("threadId", Json(*thread_id));
    o.insert_or_assign("excludeTurns", Json(true));
  }
  return params;
}

Async<std::expected<std::shared_ptr<Codex>, Error>> Codex::launch(dovek_async::Executor ex, dovek_env::Environment env,
                                                                  std::filesystem::path cwd,
                                                                  std::optional<std::string> thread_id,
                                                                  std::optional<std::string> model, PermissionMode mode,
                                                                  std::string version) {
  // The lookup runs off the loop so that it does not hold up other work there. The lambda takes
  // its own copy of env, which is needed again for the launch below.
  auto finding =
      dovek_async::run_off_loop([env] { return catalog::program_path("codex", Error::Kind::CodexMissing, env); });
  auto program = co_await std::move(finding);
  if (!program) co_return std::unexpected(std::move(program.error()));
  auto launching = transport::Rpc::launch(ex, env, *program, cwd, app_server_args(), ExternalAgent::Codex);
  auto rpc = co_await std::move(launching);
  if (!rpc) co_return std::unexpected(rpc.error());
  auto opening = open_thread(*rpc, cwd, thread_id, std::move(model), mode, std::move(version));
  auto opened = co_await std::move(opening);
  if (!opened) {
    // The process is already running, so it is ended before the error goes back. The error
    // returned is the one from opening the thread, whatever the shutdown gives.
    auto stopping = rpc->shutdown();
    co_await std::move(stopping);
    co_return std::unexpected(opened.error());
  }
  // Thread id and model come from the reply, not from the arguments: a new thread has no id before
  // it, and Codex may report a model when none was asked for. No effort is set yet, so turns send
  // null for it until apply_model_settings stores one.
  co_return std::make_shared<Codex>(std::move(*rpc), std::move(opened->thread_id), std::move(cwd),
                                    std::move(opened->model), mode, opened->paginated);
}

std::string Codex::model() const { return model_; }

std::optional<std::string> Codex::effort() const { return turn_settings().second; }

std::pair<std::string, std::optional<std::string>> Codex::turn_settings() const { return {model_, effort_}; }

PermissionMode Codex::permission() const { return mode_; }

// Accepts a model that Codex lists, with an effort that this model's own entry lists; anything
// else is ModelUnavailable and keeps the old pair. A call without an effort does not keep the
// earlier one: it takes the new model's default.
Async<Done> Codex::apply_model_settings(std::string model, std::optional<std::string> effort) {
  auto listing = model_catalog::models_for(rpc_);
  auto models = co_await std::move(listing);
  if (!models) co_return std::unexpected(models.error());
  auto entry = std::ranges::find(*models, model, &catalog::ModelOption::model);
  if (entry == models->end()) co_return std::unexpected(Error::Kind::ModelUnavailable);
  if (effort && std::ranges::find(entry->efforts, *effort) == entry->efforts.end()) {
    co_return std::unexpected(Error::Kind::ModelUnavailable);
  }
  // Nothing is awaited between the two assignments, so no other work on the loop can see the new
  // model with the old effort.
  model_ = std::move(model);
  effort_ = effort ? std::move(effort) : entry->default_effort;
  co_return Done{};
}

Async<Done> Codex::revert(std::string before_turn) {
  // Waits for the driver's turn in the line. The local below holds that place until the coroutine
  // ends, on error returns too, so it must stay in scope although nothing reads it.
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  auto asking = rpc_.request("thread/revert",
                             Object{{"beforeTurnId", Json(std::move(before_turn))}, {"threadId", Json(thread_id_)}});
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  const Json* id = string_member(reply->find("thread"), "id");
  // A reply about another thread would mean that something else was rewound, so it counts as a
  // failure.
  if (!id || id->as_string() != thread_id_) co_return std::unexpected(Error::Kind::InvalidFrame);
  co_return Done{};
}

// Changes the mode by closing the thread and resuming it with new parameters. The order matters:
// terminals started under the old mode are cleaned first, then the thread is let go, then it is
// resumed, and a failing step stops the rest.
Async<Done> Codex::set_permission_mode(PermissionMode mode) {
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  auto cleaning = rpc_.request("thread/backgroundTerminals/clean", thread_id_params(thread_id_));
  if (auto cleaned = co_await std::move(cleaning); !cleaned) co_return std::unexpected(cleaned.error());
  auto leaving = rpc_.request("thread/unsubscribe", thread_id_params(thread_id_));
  auto left = co_await std::move(leaving);
  if (!left) co_return std::unexpected(left.error());
  const Json* status = string_member(&*left, "status");
  // A reply alone is not enough. With another status the thread was not released by this call, and
  // resuming it could not be relied on to apply the new mode.
  if (!status || status->as_string() != "unsubscribed") co_return std::unexpected(Error::Kind::PermissionNotApplied);
  // A copy, so the reply is later compared with the same model that was sent.
  const std::string current = model();
  auto params = thread_params(mode, cwd_, current, thread_id_);
  if (!params) co_return std::unexpected(params.error());
  auto resuming = rpc_.request("thread/resume", std::move(*params));
  auto resumed = co_await std::move(resuming);
  if (!resumed) co_return std::unexpected(resumed.error());
  // Here a mismatch becomes PermissionNotApplied, unlike at launch, where the verifier's own error
  // is passed on.
  if (!permissions::verify_codex(mode, *resumed)) co_return std::unexpected(Error::Kind::PermissionNotApplied);
  const Json* id = string_member(resumed->find("thread"), "id");
  const Json* reported = string_member(&*resumed, "model");
  // The resumed thread must be the same one on the same model; otherwise the change of mode would
  // have altered more than the mode.
  if (!id || id->as_string() != thread_id_ || !reported || reported->as_string() != current) {
    co_return std::unexpected(Error::Kind::PermissionNotApplied);
  }
  mode_ = mode;
  co_return Done{};
}

Async<Done> Codex::approve(Json request_id, bool approved) const {
  // This answers a request that Codex made, so it is sent as a result under Codex's id and no
  // reply is awaited. A refusal goes out as "cancel".
  auto sending = rpc_.send(
      Object{{"id", std::move(request_id)}, {"result", Object{{"decision", Json(approved ? "accept" : "cancel")}}}});
  co_return co_await std::move(sending);
}

Async<Done> Codex::answer(Json request_id, std::map<std::string, std::vector<std::string>> answers) const {
  Object by_question;
  // Wraps each list in an object of its own: q1 with the choice "a" becomes
  // {"q1":{"answers":["a"]}}. A question with no choice keeps an empty list. The map is this
  // coroutine's own copy, so the texts can be moved out.
  for (auto& [question, chosen] : answers) {
    Array list;
    for (auto& a : chosen) list.emplace_back(std::move(a));
    by_question.emplace(question, Object{{"answers", std::move(list)}});
  }
  auto sending =
      rpc_.send(Object{{"id", std::move(request_id)}, {"result", Object{{"answers", std::move(by_question)}}}});
  co_return co_await std::move(sending);
}

Async<Done> Codex::respond(Json request_id) const {
  // -32601 is JSON-RPC's code for a method that is not found. Sending an error settles the
  // request, where silence would leave Codex waiting.
  auto sending = rpc_.send(
      Object{{"error", Object{{"code", Json(-32601)}, {"message", "This interaction is not supported by Dovek"}}},
             {"id", std::move(request_id)}});
  co_return co_await std::move(sending);
}

// Pages through the history until the target turns up or the pages end. By item, a match gives the
// id of the turn around it; by turn, it gives the target back. None is a normal answer, kept apart
// from a failed request or a malformed page.
Async<std::expected<std::optional<std::string>, Error>> Codex::read_history(const transport::Rpc& rpc,
                                                                            std::string thread_id, std::string target,
                                                                            bool by_item) {
  using Found = std::expected<std::optional<std::string>, Error>;
  const char* method = by_item ? "thread/items/list" : "thread/turns/list";
  Json params = by_item ? Json(Object{{"limit", 1}, {"threadId", Json(thread_id)}})
                        : Json(Object{{"itemsView", "notLoaded"}, {"limit", 100}, {"threadId", Json(thread_id)}});
  // The cursors followed so far. One that comes back, as in c1, c2, c1, would make the loop run
  // for ever, so it ends with InvalidFrame.
  std::set<std::string, std::less<>> cursors;
  for (;;) {
    auto asking = rpc.request(method, params);
    auto page = co_await std::move(asking);
    if (!page) co_return std::unexpected(page.error());
    const Json* data = page->find("data");
    if (!data || !data->is_array()) co_return std::unexpected(Error::Kind::InvalidFrame);
    for (const auto& entry : data->as_array()) {
      if (by_item) {
        const Json* item = entry.find("item");
        const Json* id = item && item->is_object() ? string_member(item, "id") : nullptr;
        // Entries without a usable id are passed over, but the wanted item without a turnId is an
        // error, because the answer is then known to be incomplete.
        if (!id || id->as_string() != target) continue;
        const Json* turn = string_member(&entry, "turnId");
        if (!turn) co_return std::unexpected(Error::Kind::InvalidFrame);
        co_return Found(turn->as_string());
      }
      const Json* id = string_member(&entry, "id");
      if (id && id->as_string() == target) co_return Found(target);
    }
    const Json* next = page->find("nextCursor");
    if (!next || next->is_null()) co_return Found(std::nullopt);
    if (!next->is_string() || !cursors.insert(next->as_string()).second) {
      co_return std::unexpected(Error::Kind::InvalidFrame);
    }
    // The other parameters stay as they are from page to page. The cursor is copied out of the
    // page, which goes away with this round.
    params.as_object().insert_or_assign("cursor", *next);
  }
}

// Splits at white space and takes the words that begin with "$". "use $a, $b $b" gives "a," and
// "b": punctuation stays in the name, a repeat is dropped, and a "$" inside a word does not count.
std::vector<std::string> mentioned_skills(std::string_view text) {
  std::vector<std::string> names;
  // A text of 2 MiB can mention a quarter of a million names: seen ones are found by hash.
  std::unordered_set<std::string_view> seen;
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    while (i < text.size()) {
      auto d = dovek_text::decode(text, i);
      // Malformed bytes count as part of the word, so broken UTF-8 never splits a name.
      if (d.well_formed && dovek_text::is_white_space(d.c)) break;
      i += d.len;
    }
    std::string_view piece = text.substr(start, i - start);
    if (!piece.empty() && piece.front() == '$' && seen.insert(piece.substr(1)).second) {
      names.emplace_back(piece.substr(1));
    }
    // Steps over the white space that ended the word. A run of it yields empty pieces, which the
    // test above skips.
    if (i < text.size()) i += dovek_text::decode(text, i).len;
  }
  return names;
}

Async<std::expected<std::string, Error>> Codex::start_turn(input::Input input) {
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  Json items = input.codex();
  // Must outlive the await below, since the set built from it holds views of these strings.
  const auto mentioned = mentioned_skills(input.text);
  if (!mentioned.empty()) {
    const std::unordered_set<std::string_view> wanted(mentioned.begin(), mentioned.end());
    auto listing = prompt_catalog::codex_skills(rpc_, cwd_);
    auto skills = co_await std::move(listing);
    if (!skills) co_return std::unexpected(skills.error());
    std::set<std::string, std::less<>> added;
    for (const auto& skill : *skills) {
      const Json* name = string_member(&skill, "name");
      // The first listed skill of a name wins and later ones are ignored. Skills are added in the
      // order of the listing, not of the text, and a mentioned name that is not listed simply
      // stays text.
      if (!name || !wanted.contains(name->as_string()) || added.contains(name->as_string())) {
        continue;
      }
      const Json* path = string_member(&skill, "path");
      if (!path) co_return std::unexpected(Error::Kind::InvalidFrame);
      items.as_array().emplace_back(Object{{"name", *name}, {"path", *path}, {"type", "skill"}});
      added.insert(name->as_string());
    }
  }
  // Read after the waits for the line and the skill listing, so a model chosen meanwhile already
  // counts for this turn.
  auto [current_model, current_effort] = turn_settings();
  auto asking = rpc_.request("turn/start", Object{{"effort", current_effort ? Json(*current_effort) : Json()},
                                                  {"input", std::move(items)},
                                                  {"model", Json(std::move(current_model))},
                                                  {"threadId", Json(thread_id_)}});
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  const Json* turn = reply->find("turn");
  const Json* status = string_member(turn, "status");
  const Json* id = string_member(turn, "id");
  // The turn must be reported as running. Any other status, or a missing id, is refused, since the
  // caller needs an id it can steer or interrupt.
  if (!turn || !turn->is_object() || !status || status->as_string() != "inProgress" || !id) {
    co_return std::unexpected(Error::Kind::InvalidFrame);
  }
  co_return id->as_string();
}

// Does not take the line, so it goes out without waiting for a turn start or permission change in
// progress. The turn id is sent along for Codex to compare, and the reply's content is not
// examined.
Async<Done> Codex::steer(std::string turn_id, std::string input_id, input::Input input) const {
  auto asking = rpc_.request("turn/steer", Object{{"clientUserMessageId", Json(std::move(input_id))},
                                                  {"expectedTurnId", Json(std::move(turn_id))},
                                                  {"input", input.codex()},
                                                  {"threadId", Json(thread_id_)}});
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  co_return Done{};
}

Async<Done> Codex::interrupt(std::string turn_id) {
  // Because starting a turn holds the line until its reply is in, an interrupt asked for meanwhile
  // is sent after that reply.
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  auto stopping =
      rpc_.request("turn/interrupt", Object{{"threadId", Json(thread_id_)}, {"turnId", Json(std::move(turn_id))}});
  if (auto stopped = co_await std::move(stopping); !stopped) co_return std::unexpected(stopped.error());
  // Sent once the interrupt has been accepted; if that fails, the terminals are left alone and the
  // error is returned.
  auto cleaning = rpc_.request("thread/backgroundTerminals/clean", thread_id_params(thread_id_));
  if (auto cleaned = co_await std::move(cleaning); !cleaned) co_return std::unexpected(cleaned.error());
  co_return Done{};
}

}  // namespace dovek_harness::codex
