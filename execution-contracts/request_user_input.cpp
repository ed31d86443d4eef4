#include "execution-contracts/request_user_input.h"

#include <set>

#include "execution-contracts/bounded_text.h"
#include "formats/json_schema.h"
#include "formats/record.h"
#include "text/utf8.h"

namespace dovek_execution_contracts::request_user_input {

using bounded_text::normalize_bounded_text;
using E = RequestUserInputValidationError;

constexpr auto describe(dovek_formats::tag_t<RequestUserInputQuestionOption>) {
  using namespace dovek_formats;
  using O = RequestUserInputQuestionOption;
  return record<O>(
      "RequestUserInputQuestionOption",
      req("label", &O::label).with({.description = "User-facing label (1-5 words).", .max_length = kMaxLabelChars}),
      req("description", &O::description)
          .with({.description = "One short sentence explaining impact/tradeoff if selected.",
                 .max_length = kMaxDescriptionChars}));
}
constexpr auto describe(dovek_formats::tag_t<RequestUserInputQuestion>) {
  using namespace dovek_formats;
  using Q = RequestUserInputQuestion;
  return record<Q>(
      "RequestUserInputQuestion",
      req("id", &Q::id).with({.description = "Stable identifier for mapping answers (snake_case)."}),
      req("header", &Q::header)
          .with({.description = "Short header label shown in the UI (12 or fewer chars).",
                 .max_length = kMaxHeaderChars}),
      req("question", &Q::question)
          .with({.description = "Single-sentence prompt shown to the user.", .max_length = kMaxQuestionChars}),
      def("isOther", &Q::is_other).with({.hidden = true}),
      req("options", &Q::options)
          .with({.description = "Provide 2-3 mutually exclusive choices. Put the recommended option first and suffix "
                                "its label with \"(Recommended)\". Do not include an \"Other\" option in this list; "
                                "the client will add a free-form \"Other\" option automatically.",
                 .min_items = kMinOptions,
                 .max_items = kMaxOptions}));
}
constexpr auto describe(dovek_formats::tag_t<RequestUserInputArgs>) {
  using namespace dovek_formats;
  using A = RequestUserInputArgs;
  return record<A>(
      "RequestUserInputArgs",
      req("questions", &A::questions)
          .with({.description = "Questions to show the user. Prefer 1 and do not exceed 3.",
                 .min_items = 1,
                 .max_items = kMaxQuestions}),
      opt("autoResolutionMs", &A::auto_resolution_ms)
          .with({.description = "Optional auto-resolution window in milliseconds. Include this only when the question "
                                "is useful but non-blocking and continuing with best judgment is acceptable if the "
                                "user does not answer.",
                 .minimum = kMinAutoResolutionMs,
                 .maximum = kMaxAutoResolutionMs}));
}

dovek_formats::json::Value request_user_input_schema() { return dovek_formats::json_schema<RequestUserInputArgs>(); }
constexpr auto describe(dovek_formats::tag_t<RequestUserInputAnswer>) {
  using namespace dovek_formats;
  return record<RequestUserInputAnswer>("RequestUserInputAnswer", req("answers", &RequestUserInputAnswer::answers));
}
constexpr auto describe(dovek_formats::tag_t<RequestUserInputResponse>) {
  using namespace dovek_formats;
  return record<RequestUserInputResponse>("RequestUserInputResponse",
                                          req("answers", &RequestUserInputResponse::answers));
}

namespace {

bool is_snake_case(std::string_view id) {
  if (id.empty() || id.front() == '_' || id.back() == '_') return false;
  char prev = 0;
  for (char c : id) {
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok || (c == '_' && prev == '_')) return false;
    prev = c;
  }
  return true;
}

}  // namespace

std::expected<RequestUserInputArgs, E> RequestUserInputArgs::normalized_for_prompt(RequestUserInputArgs args) {
  auto fail = [](auto v) { return std::unexpected(E{v}); };
  if (args.questions.empty()) return fail(E::EmptyQuestions{});
  if (args.questions.size() > kMaxQuestions) return fail(E::TooManyQuestions{args.questions.size(), kMaxQuestions});
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < args.questions.size(); ++i) {
    RequestUserInputQuestion& q = args.questions[i];
    q.id = std::string(dovek_text::trim_white_space(q.id));
    if (!is_snake_case(q.id)) return fail(E::InvalidId{i});
    if (dovek_text::count_char_starts(q.id) > kMaxIdChars) return fail(E::IdTooLong{i, kMaxIdChars});
    if (!seen.insert(q.id).second) return fail(E::DuplicateId{q.id});
    auto header = normalize_bounded_text(q.header, kMaxHeaderChars);
    if (!header) return fail(E::HeaderTooLong{i, kMaxHeaderChars});
    if (header->empty()) return fail(E::EmptyHeader{i});
    q.header = std::move(*header);
    auto question = normalize_bounded_text(q.question, kMaxQuestionChars);
    if (!question) return fail(E::QuestionTooLong{i, kMaxQuestionChars});
    if (question->empty()) return fail(E::EmptyQuestion{i});
    q.question = std::move(*question);
    if (q.options.size() < kMinOptions || q.options.size() > kMaxOptions)
      return fail(E::InvalidOptionCount{i, q.options.size(), kMinOptions, kMaxOptions});
    for (size_t j = 0; j < q.options.size(); ++j) {
      auto& o = q.options[j];
      auto label = normalize_bounded_text(o.label, kMaxLabelChars);
      if (!label) return fail(E::OptionLabelTooLong{i, j, kMaxLabelChars});
      if (label->empty()) return fail(E::EmptyOptionLabel{i, j});
      auto description = normalize_bounded_text(o.description, kMaxDescriptionChars);
      if (!description) return fail(E::OptionDescriptionTooLong{i, j, kMaxDescriptionChars});
      if (description->empty()) return fail(E::EmptyOptionDescription{i, j});
      o.label = std::move(*label);
      o.description = std::move(*description);
    }
    q.is_other = true;
  }
  if (args.auto_resolution_ms)
    args.auto_resolution_ms = std::clamp(*args.auto_resolution_ms, kMinAutoResolutionMs, kMaxAutoResolutionMs);
  return args;
}

RequestUserInputResponse RequestUserInputResponse::auto_resolved(const RequestUserInputArgs& args) {
  RequestUserInputResponse r;
  for (const auto& q : args.questions)
    r.answers.insert_or_assign(q.id, RequestUserInputAnswer{{std::string(kAutoResolvedAnswer)}});
  return r;
}

std::string E::message() const {
  using std::to_string;
  const std::string p = "request_user_input question ";
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, EmptyQuestions>) return "request_user_input requires at least one question";
        else if constexpr (std::is_same_v<T, TooManyQuestions>)
          return "request_user_input has " + to_string(v.actual) + " questions; maximum is " + to_string(v.max);
        else if constexpr (std::is_same_v<T, InvalidId>) return p + to_string(v.index) + " id must be snake_case";
        else if constexpr (std::is_same_v<T, IdTooLong>)
          return p + to_string(v.index) + " id exceeds maximum of " + to_string(v.max) + " characters";
        else if constexpr (std::is_same_v<T, DuplicateId>)
          return "request_user_input question id `" + v.id + "` is duplicated";
        else if constexpr (std::is_same_v<T, EmptyHeader>) return p + to_string(v.index) + " header is empty";
        else if constexpr (std::is_same_v<T, HeaderTooLong>)
          return p + to_string(v.index) + " header exceeds maximum of " + to_string(v.max) + " characters";
        else if constexpr (std::is_same_v<T, EmptyQuestion>) return p + to_string(v.index) + " prompt is empty";
        else if constexpr (std::is_same_v<T, QuestionTooLong>)
          return p + to_string(v.index) + " prompt exceeds maximum of " + to_string(v.max) + " characters";
        else if constexpr (std::is_same_v<T, InvalidOptionCount>)
          return p + to_string(v.index) + " has " + to_string(v.actual) + " options; expected " + to_string(v.min) +
                 " to " + to_string(v.max);
        else if constexpr (std::is_same_v<T, EmptyOptionLabel>)
          return p + to_string(v.question_index) + " option " + to_string(v.option_index) + " label is empty";
        else if constexpr (std::is_same_v<T, OptionLabelTooLong>)
          return p + to_string(v.question_index) + " option " + to_string(v.option_index) +
                 " label exceeds maximum of " + to_string(v.max) + " characters";
        else if constexpr (std::is_same_v<T, EmptyOptionDescription>)
          return p + to_string(v.question_index) + " option " + to_string(v.option_index) + " description is empty";
        else
          return p + to_string(v.question_index) + " option " + to_string(v.option_index) +
                 " description exceeds maximum of " + to_string(v.max) + " characters";
      },
      value);
}

std::string E::debug() const {
  using std::to_string;
  auto f = [](std::string_view name, size_t v) { return std::string(name) + ": " + to_string(v); };
  return std::visit(
      [&](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, EmptyQuestions>) return "EmptyQuestions";
        else if constexpr (std::is_same_v<T, TooManyQuestions>)
          return "TooManyQuestions { " + f("actual", v.actual) + ", " + f("max", v.max) + " }";
        else if constexpr (std::is_same_v<T, InvalidId>) return "InvalidId { " + f("index", v.index) + " }";
        else if constexpr (std::is_same_v<T, IdTooLong>)
          return "IdTooLong { " + f("index", v.index) + ", " + f("max", v.max) + " }";
        else if constexpr (std::is_same_v<T, DuplicateId>) return "DuplicateId { id: \"" + v.id + "\" }";
        else if constexpr (std::is_same_v<T, EmptyHeader>) return "EmptyHeader { " + f("index", v.index) + " }";
        else if constexpr (std::is_same_v<T, HeaderTooLong>)
          return "HeaderTooLong { " + f("index", v.index) + ", " + f("max", v.max) + " }";
        else if constexpr (std::is_same_v<T, EmptyQuestion>) return "EmptyQuestion { " + f("index", v.index) + " }";
        else if constexpr (std::is_same_v<T, QuestionTooLong>)
          return "QuestionTooLong { " + f("index", v.index) + ", " + f("max", v.max) + " }";
        else if constexpr (std::is_same_v<T, InvalidOptionCount>)
          return "InvalidOptionCount { " + f("index", v.index) + ", " + f("actual", v.actual) + ", " + f("min", v.min) +
                 ", " + f("max", v.max) + " }";
        else if constexpr (std::is_same_v<T, EmptyOptionLabel>)
          return "EmptyOptionLabel { " + f("question_index", v.question_index) + ", " +
                 f("option_index", v.option_index) + " }";
        else if constexpr (std::is_same_v<T, OptionLabelTooLong>)
          return "OptionLabelTooLong { " + f("question_index", v.question_index) + ", " +
                 f("option_index", v.option_index) + ", " + f("max", v.max) + " }";
        else if constexpr (std::is_same_v<T, EmptyOptionDescription>)
          return "EmptyOptionDescription { " + f("question_index", v.question_index) + ", " +
                 f("option_index", v.option_index) + " }";
        else
          return "OptionDescriptionTooLong { " + f("question_index", v.question_index) + ", " +
                 f("option_index", v.option_index) + ", " + f("max", v.max) + " }";
      },
      value);
}

}  // namespace dovek_execution_contracts::request_user_input

DOVEK_DEFINE_RECORD_CODEC(dovek_execution_contracts::request_user_input::RequestUserInputQuestionOption);
DOVEK_DEFINE_RECORD_CODEC(dovek_execution_contracts::request_user_input::RequestUserInputQuestion);
DOVEK_DEFINE_RECORD_CODEC(dovek_execution_contracts::request_user_input::RequestUserInputArgs);
DOVEK_DEFINE_RECORD_CODEC(dovek_execution_contracts::request_user_input::RequestUserInputAnswer);
DOVEK_DEFINE_RECORD_CODEC(dovek_execution_contracts::request_user_input::RequestUserInputResponse);
