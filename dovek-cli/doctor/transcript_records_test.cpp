// The transcript check reads lines with the session store's one decoder; these are the decisions
// where other descriptions of that format disagree, checked through the decoder and the check.

#include <gtest/gtest.h>

#include "dovek-cli/doctor/checks.h"
#include "session-store/format/line.h"
#include "testing/temp_home.h"

namespace velmora::cmd::doctor {
namespace {

namespace fmt = dovek_session_store::format;

constexpr std::string_view kTs = R"("ts":"2026-01-01T00:00:00Z")";
const std::string kMetaData =
    R"({"profile":"dovek","forked_from":null,"id":"s1","owner_account_id":null,"model_provider":"p",)"
    R"("model":"m","cli_version":"0.1.116","created_at":0,"cwd":"/tmp"})";

std::string line(std::string_view kind_and_data) {
  return "{" + std::string(kTs) + "," + std::string(kind_and_data) + "}";
}

std::string nested(int levels) {
  // The line's object is the first level; `arguments` holds the rest.
  std::string open, close;
  for (int i = 0; i < levels - 4; ++i) {
    open += "[";
    close += "]";
  }
  return line(R"("kind":"assistant","data":{"text":"","tool_calls":[{"call_id":"c","name":"n","arguments":)" + open +
              close + "}]}");
}

struct Row {
  const char* name;
  std::string text;
  bool decodes;
  std::string message_part = "";
};

std::vector<Row> rows() {
  return {
      {"meta object", line(R"("kind":"meta","data":)" + kMetaData), true},
      {"kind as its index fails", line(R"("kind":3,"data":)" + kMetaData), false},
      {"user data as an array fails", line(R"("kind":"user","data":[false,"hi",[],[],[],[]])"), false},
      {"meta as an array of nine", line(R"("kind":"meta","data":["dovek",null,"s1",null,"p","m","0.1.116",0,"/tmp"])"),
       true},
      {"meta as an array of eight fails", line(R"("kind":"meta","data":["dovek",null,"s1",null,"p","m","0.1.116",0])"),
       false},
      {"127 levels", nested(127), true},
      {"128 levels fail", nested(128), false, "recursion limit exceeded"},
      {"profile dovek", line(R"("kind":"meta","data":)" + kMetaData), true},
      {"profile build fails",
       line(R"("kind":"meta","data":{"profile":"build","id":"s1","model_provider":"p","model":"m",)"
            R"("cli_version":"v","created_at":0,"cwd":"/tmp"})"),
       false},
      {"profile absent",
       line(R"("kind":"meta","data":{"id":"s1","model_provider":"p","model":"m","cli_version":"v","created_at":0,)"
            R"("cwd":"/tmp"})"),
       true},
      {"repeated key inside arguments, last wins",
       line(
           R"("kind":"assistant","data":{"text":"","tool_calls":[{"call_id":"c","name":"n","arguments":{"a":1,"a":2}}]})"),
       true},
      {"repeated declared field fails", line(R"("kind":"user","data":{"text":"a","text":"b","agent_messages":[]})"),
       false},
      {"external event by index", line(R"("kind":"external","data":{"event":4,"text":"hi"})"), true},
      {"external event by name", line(R"("kind":"external","data":{"text":"hi","event":"user"})"), true},
      {"external event misspelled fails", line(R"("kind":"external","data":{"event":"User","text":"hi"})"), false},
      {"data before kind", line(R"("data":)" + kMetaData + R"(,"kind":"meta")"), true},
      {"turn_complete with empty object fails", line(R"("kind":"turn_complete","data":{})"), false},
      {"second object on the line fails", line(R"("kind":"turn_complete")") + "{}", false},
  };
}

TEST(TranscriptRecords, TheOneDecoder) {
  for (const auto& row : rows()) {
    auto got = fmt::read_line(row.text);
    EXPECT_EQ(got.has_value(), row.decodes) << row.name << (got ? "" : ": " + got.error().message);
    if (!got && !row.message_part.empty()) {
      EXPECT_NE(got.error().message.find(row.message_part), std::string::npos) << got.error().message;
    }
  }
  // A reader's message from text ends with where it stood.
  auto kind3 = fmt::read_line(line(R"("kind":3,"data":{})"));
  ASSERT_FALSE(kind3);
  EXPECT_NE(kind3.error().to_string().find(" at line 1 column "), std::string::npos) << kind3.error().to_string();
  auto by_index = fmt::read_line(line(R"("kind":"external","data":{"event":4,"text":"hi"})"));
  ASSERT_TRUE(by_index);
  auto by_name = fmt::read_line(line(R"("kind":"external","data":{"event":"user","text":"hi"})"));
  EXPECT_EQ(by_index->item, by_name->item);
  auto absent = fmt::read_line(rows()[9].text);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->item.get<fmt::ItemKind::Meta>().profile, fmt::SessionProfile::Dovek);
  auto last = fmt::read_line(rows()[10].text);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->item.get<fmt::ItemKind::Assistant>().tool_calls.at(0).arguments.dump(), R"({"a":2})");
}

TEST(TranscriptRecords, TheDoctorsTranscriptCheck) {
  dovek_testing::TempDir dir;
  const std::string meta = line(R"("kind":"meta","data":)" + kMetaData);
  for (const auto& row : rows()) {
    // Each row after a header, and each header row on its own as the first line.
    bool header = std::string_view(row.name).find("meta") != std::string_view::npos ||
                  std::string_view(row.name).find("profile") != std::string_view::npos;
    std::string content = header ? row.text + "\n" : meta + "\n" + row.text + "\n";
    dovek_testing::write_file(dir.path() / "t.jsonl", content);
    Details details;
    Issues issues;
    sample_jsonl("session", dir.path() / "t.jsonl", true, details, issues);
    std::string want = std::string(" malformed=") + (row.decodes ? "0" : "1");
    EXPECT_NE(details.at(0).find(want), std::string::npos) << row.name << ": " << details[0];
  }
  dovek_testing::write_file(dir.path() / "t.jsonl", line(R"("kind":"turn_complete")") + "\n" + meta + "\n");
  Details details;
  Issues issues;
  sample_jsonl("session", dir.path() / "t.jsonl", true, details, issues);
  EXPECT_NE(details.at(0).find("sampled_lines=2 malformed=1"), std::string::npos) << "a first line that is no header";
}

}  // namespace
}  // namespace velmora::cmd::doctor
