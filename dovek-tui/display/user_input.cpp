/*
 * Brings recorded question calls and their results into the same Questions and Answers that live
 * notifications use. Recorded JSON is first decoded into the Recorded structs through the
 * describe() tables, which settle field names and types. Then questions() applies the limits on
 * ids, counts and text lengths, and one broken rule refuses the whole call. Live questions skip
 * all of that and are copied as they are. Answers are tied to their questions by id alone.
 */
#include "dovek-tui/display/user_input.h"

#include <algorithm>
#include <set>

#include "dovek-tui/display/single_line.h"
#include "formats/record.h"
#include "text/utf8.h"

namespace dovek_tui::display::user_input::recorded {

// These overloads stand in the namespace of the records, where argument-dependent lookup on the
// tag can find them. The strings are the JSON keys and must match what recordings hold.
constexpr auto describe(dovek_formats::tag_t<RecordedOption>) {
  using namespace dovek_formats;
  return record<RecordedOption>("RecordedOption", req("label", &RecordedOption::label),
                                req("description", &RecordedOption::description));
}
// A missing "isOther" leaves the default false; the other fields must be present.
constexpr auto describe(dovek_formats::tag_t<RecordedQuestion>) {
  using namespace dovek_formats;
  using Q = RecordedQuestion;
  return record<Q>("RecordedQuestion", req("id", &Q::id), req("header", &Q::header), req("question", &Q::question),
                   def("isOther", &Q::is_other), req("options", &Q::options));
}
constexpr auto describe(dovek_formats::tag_t<RecordedQuestions>) {
  using namespace dovek_formats;
  return record<RecordedQuestions>("RecordedQuestions", req("questions", &RecordedQuestions::questions),
                                   opt("autoResolutionMs", &RecordedQuestions::auto_resolution_ms));
}
constexpr auto describe(dovek_formats::tag_t<RecordedAnswer>) {
  using namespace dovek_formats;
  return record<RecordedAnswer>("RecordedAnswer", req("answers", &RecordedAnswer::answers));
}
constexpr auto describe(dovek_formats::tag_t<RecordedAnswers>) {
  using namespace dovek_formats;
  return record<RecordedAnswers>("RecordedAnswers", req("answers", &RecordedAnswers::answers));
}

}  // namespace dovek_tui::display::user_input::recorded

// These come after the describe() functions, whose deduced return types cannot be used before
// their definitions.
DOVEK_DEFINE_RECORD_CODEC(dovek_tui::display::user_input::recorded::RecordedOption);
DOVEK_DEFINE_RECORD_CODEC(dovek_tui::display::user_input::recorded::RecordedQuestion);
DOVEK_DEFINE_RECORD_CODEC(dovek_tui::display::user_input::recorded::RecordedQuestions);
DOVEK_DEFINE_RECORD_CODEC(dovek_tui::display::user_input::recorded::RecordedAnswer);
DOVEK_DEFINE_RECORD_CODEC(dovek_tui::display::user_input::recorded::RecordedAnswers);

namespace dovek_tui::display::user_input {

namespace v1 = dovek_protocol::v1;

// Designated initialisers must follow the declaration order of Questions, so reordering its fields
// means reordering them here.
Questions Questions::from(const v1::UserInputRequested& requested) {
  return Questions{.auto_resolution_ms = requested.auto_resolution_ms, .questions = requested.questions};
}

// Ids are not checked for repeats here, so the result may hold fewer entries than there are
// questions: ids a, a, b give two.
Answers Answers::auto_resolved(const Questions& questions) {
  Answers out;
  for (const auto& q : questions.questions) {
    v1::UserInputAnswer a;
    a.answers.emplace_back(AUTO_RESOLVED);
    out.answers.insert_or_assign(q.id, std::move(a));
  }
  return out;
}

namespace recorded {

namespace {

// Accepts "pick_one" but not "Pick", "pick-one", "_pick" or "pick__one". The empty test must stay
// first, since front() and back() are undefined on an empty view.
bool is_question_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxIdBytes) return false;
  if (id.front() == '_' || id.back() == '_' || id.find("__") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// `single_line` under `limit`, refusing an empty result.
std::optional<std::string> cleaned(std::string_view text, size_t limit) {
  auto s = single_line(text, limit);
  if (!s || s->empty()) return std::nullopt;
  return s;
}

}  // namespace

std::optional<Questions> questions(const dovek_formats::json::Value& arguments) {
  auto read = dovek_formats::from_value<RecordedQuestions>(arguments);
  if (!read) return std::nullopt;
  // A call asks one to three questions.
  if (read->questions.empty() || read->questions.size() > 3) return std::nullopt;
  Questions out;
  std::set<std::string, std::less<>> seen;
  for (const auto& rq : read->questions) {
    // Trimmed before the checks, so "pick" and " pick " count as the same id and the call is
    // refused. The view points into rq, which outlives it.
    const std::string_view id = dovek_text::trim_white_space(rq.id);
    if (!is_question_id(id) || !seen.emplace(id).second) return std::nullopt;
    if (rq.options.size() < 2 || rq.options.size() > 3) return std::nullopt;
    v1::UserInputQuestion q;
    q.id = std::string(id);
    // Text over its limit is refused, not shortened: a header of 12 characters passes and one of
    // 13 fails the call.
    auto header = cleaned(rq.header, kMaxHeaderChars);
    auto text = cleaned(rq.question, kMaxQuestionChars);
    if (!header || !text) return std::nullopt;
    q.header = std::move(*header);
    q.question = std::move(*text);
    for (const auto& ro : rq.options) {
      auto label = cleaned(ro.label, kMaxLabelChars);
      auto description = cleaned(ro.description, kMaxDescriptionChars);
      if (!label || !description) return std::nullopt;
      v1::UserInputOption& o = q.options.emplace_back();
      o.label = std::move(*label);
      o.description = std::move(*description);
    }
    // Every recorded question offered a free answer.
    q.is_other = true;
    out.questions.push_back(std::move(q));
  }
  // Out-of-range times are moved to the nearest bound rather than refused: 1000 becomes 60000 and
  // 600000 becomes 240000. An absent time stays absent.
  if (read->auto_resolution_ms)
    out.auto_resolution_ms = std::clamp(*read->auto_resolution_ms, kMinAutoResolutionMs, kMaxAutoResolutionMs);
  return out;
}

std::optional<Answers> answers(std::string_view result) {
  // Read from the text itself, where a repeated field is still seen; a repeated question id
  // keeps its later answer.
  auto read = dovek_formats::from_json<RecordedAnswers>(result);
  if (!read) return std::nullopt;
  Answers out;
  // Not const, so the answer lists can be moved out. Ids are kept as recorded, neither trimmed nor
  // checked, and are already unique because they come from a map.
  for (auto& [id, a] : read->answers) {
    v1::UserInputAnswer answer;
    answer.answers = std::move(a.answers);
    out.answers.emplace(id, std::move(answer));
  }
  return out;
}

}  // namespace recorded

}  // namespace dovek_tui::display::user_input
