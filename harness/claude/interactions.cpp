/*
 * Turns a person's decision on a waiting request into the control response sent to Claude Code.
 * Claude::approve, answer and decline each wait for their turn, take the dialog out of
 * state_.dialogs and pass respond either the tool input to allow or nothing, which means refusal.
 * A refusal also marks the active turn as interrupted. questions and answered are the two halves
 * of one form: the first gives each question an id from its position, the second finds the answers
 * by those ids.
 */
#include "harness/claude/interactions.h"

#include <map>
#include <utility>

#include "async/awaitable.h"
#include "harness/claude.h"

namespace dovek_harness::claude {

using dovek_async::Async;
using dovek_formats::json::Array;
using dovek_formats::json::Object;
using interactions::DialogKind;

namespace interactions {

namespace {

// A missing key and a value that is not a string both give null. The pointer is into `v`.
const std::string* question_text(const Json& v, std::string_view key) {
  const Json* m = v.find(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

// Both questions and answered use this, so an id made for the form is found again in the answer:
// index 0 gives "claude_question_0".
std::string question_id(size_t i) { return "claude_question_" + std::to_string(i); }

}  // namespace

// One question that does not fit rejects the whole form, so a person is never shown just part of
// what was asked.
std::optional<Json> questions(const Json& input) {
  const Json* asked = input.find("questions");
  if (!asked || !asked->is_array() || asked->as_array().empty() || asked->as_array().size() > 3) return std::nullopt;
  Array form;
  for (size_t i = 0; i < asked->as_array().size(); ++i) {
    const Json& q = asked->as_array()[i];
    const Json* multi = q.find("multiSelect");
    if (multi && multi->is_bool() && multi->as_bool()) return std::nullopt;
    const Json* options = q.find("options");
    if (!options || !options->is_array() || options->as_array().size() < 2 || options->as_array().size() > 3) {
      return std::nullopt;
    }
    const std::string* header = question_text(q, "header");
    const std::string* text = question_text(q, "question");
    if (!header || !text) return std::nullopt;
    // The options are copied whole, including fields not looked at here; the labels are not
    // checked until answered compares them.
    form.emplace_back(Object{
        {"header", Json(*header)}, {"id", Json(question_id(i))}, {"options", *options}, {"question", Json(*text)}});
  }
  return Json(std::move(form));
}

// `input` is taken by value because it is changed and returned. Each question in it needs an
// answer, or there is no result.
std::optional<Json> answered(Json input, const Json& answer) {
  const Json* asked = input.find("questions");
  if (!asked || !asked->is_array()) return std::nullopt;
  Object chosen_by_question;
  for (size_t i = 0; i < asked->as_array().size(); ++i) {
    const Json& q = asked->as_array()[i];
    const Json* a = answer.is_object() ? answer.find(question_id(i)) : nullptr;
    const Json* labels = a && a->is_object() ? a->find("answers") : nullptr;
    // Exactly one label is accepted per question: both an empty list and ["a","b"] are refused.
    if (!labels || !labels->is_array() || labels->as_array().size() != 1 || !labels->as_array()[0].is_string()) {
      return std::nullopt;
    }
    const std::string& label = labels->as_array()[0].as_string();
    const Json* options = q.find("options");
    // The label must equal one of the question's own options, so free text cannot pass as a
    // choice.
    bool offered = false;
    if (options && options->is_array()) {
      for (const auto& o : options->as_array()) {
        const std::string* l = question_text(o, "label");
        if (l && *l == label) offered = true;
      }
    }
    const std::string* text = question_text(q, "question");
    if (!offered || !text) return std::nullopt;
    chosen_by_question.insert_or_assign(*text, Json(label));
  }
  // This comes after the last use of `asked`, which points into `input`. An "answers" value
  // already there is replaced.
  input.as_object().insert_or_assign("answers", Json(std::move(chosen_by_question)));
  return input;
}

// `claude` is held by reference across the wait, so it must outlive the returned operation.
Async<std::expected<void, Error>> respond(const Claude& claude, std::string request_id, std::optional<Json> updated) {
  Json decision = updated ? Json(Object{{"behavior", "allow"}, {"updatedInput", std::move(*updated)}})
                          : Json(Object{{"behavior", "deny"}, {"interrupt", true}, {"message", kDeclined}});
  // The subtype is "success" for a refusal too: it tells that the request was answered, while the
  // inner "behavior" carries the decision.
  Json frame = Object{
      {"response",
       Object{{"request_id", Json(std::move(request_id))}, {"response", std::move(decision)}, {"subtype", "success"}}},
      {"type", "control_response"}};
  auto sending = claude.rpc().send(std::move(frame));
  co_return co_await std::move(sending);
}

}  // namespace interactions

namespace {

// With no active turn there is nothing to mark, and the refusal is still sent.
void mark_interrupted(TurnState& state) {
  if (state.active) state.active->interrupted = true;
}

}  // namespace

Async<Done> Claude::approve(Json request_id, bool allow) {
  if (!request_id.is_string()) co_return std::unexpected(Error::Kind::InvalidFrame);
  auto lining = turns_.turn();
  // `ours` lives until the coroutine ends, so taking the dialog and sending its response stay
  // within one turn.
  auto ours = co_await std::move(lining);
  // Extracting removes the dialog at once. A second decision on the same request finds nothing and
  // succeeds without sending.
  auto node = state_.dialogs.extract(request_id.as_string());
  if (!node) co_return Done{};
  std::optional<Json> decision;
  // Only an allowed Approval passes its input back unchanged. A Question has no answers yet, so
  // approving it ends as a refusal.
  if (node.mapped().kind == DialogKind::Approval && allow) {
    decision = std::move(node.mapped().input);
  } else {
    mark_interrupted(state_);
  }
  auto responding = interactions::respond(*this, request_id.as_string(), std::move(decision));
  co_return co_await std::move(responding);
}

Async<Done> Claude::answer(Json request_id, Json answer) {
  if (!request_id.is_string()) co_return std::unexpected(Error::Kind::InvalidFrame);
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  auto node = state_.dialogs.extract(request_id.as_string());
  if (!node) co_return Done{};
  std::optional<Json> decision;
  if (node.mapped().kind == DialogKind::Question)
    decision = interactions::answered(std::move(node.mapped().input), answer);
  // Reached with no decision when the dialog is an Approval or the answer does not fit; both are
  // refused, and the dialog is already gone, so there is no second try.
  if (!decision) mark_interrupted(state_);
  auto responding = interactions::respond(*this, request_id.as_string(), std::move(decision));
  co_return co_await std::move(responding);
}

Async<Done> Claude::decline(Json request_id) {
  if (!request_id.is_string()) co_return std::unexpected(Error::Kind::InvalidFrame);
  auto lining = turns_.turn();
  auto ours = co_await std::move(lining);
  // The result of erase is not looked at: unlike approve and answer, this sends a refusal even for
  // a request with no stored dialog.
  state_.dialogs.erase(request_id.as_string());
  mark_interrupted(state_);
  auto responding = interactions::respond(*this, request_id.as_string(), std::nullopt);
  co_return co_await std::move(responding);
}

}  // namespace dovek_harness::claude
