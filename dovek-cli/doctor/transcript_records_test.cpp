// The transcript check reads lines with the session store's one decoder; these are the decisions
// where other descriptions of that format disagree, checked through the decoder and the check.

#include <gtest/gtest.h>

#include <stdexcept>

#include "dovek-cli/doctor/checks.h"
#include "session-store/format/decoding_rows_testing.h"
#include "session-store/format/line.h"
#include "testing/temp_home.h"

namespace velmora::cmd::doctor {
namespace {

namespace fmt = dovek_session_store::format;

using fmt::decoding_testing::decoding_rows;
using fmt::decoding_testing::DecodingRow;
using fmt::decoding_testing::ts_line;

const DecodingRow& row_named(std::string_view name) {
  static const auto rows = decoding_rows();
  for (const auto& r : rows)
    if (r.name == name) return r;
  throw std::out_of_range(std::string(name));
}

TEST(TranscriptRecords, TheOneDecoder) {
  for (const auto& row : decoding_rows()) {
    auto got = fmt::read_line(row.text);
    EXPECT_EQ(got.has_value(), row.decodes) << row.name << (got ? "" : ": " + got.error().message);
    if (!got && !row.message_part.empty()) {
      EXPECT_NE(got.error().message.find(row.message_part), std::string::npos) << got.error().message;
    }
  }
  // A reader's message from text ends with where it stood.
  auto kind3 = fmt::read_line(ts_line(R"("kind":3,"data":{})"));
  ASSERT_FALSE(kind3);
  EXPECT_NE(kind3.error().to_string().find(" at line 1 column "), std::string::npos) << kind3.error().to_string();
  auto by_index = fmt::read_line(row_named("external event by index").text);
  ASSERT_TRUE(by_index);
  auto by_name = fmt::read_line(row_named("external event by name").text);
  EXPECT_EQ(by_index->item, by_name->item);
  auto absent = fmt::read_line(row_named("profile absent").text);
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->item.get<fmt::ItemKind::Meta>().profile, fmt::SessionProfile::Dovek);
  auto last = fmt::read_line(row_named("repeated key inside arguments, last wins").text);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->item.get<fmt::ItemKind::Assistant>().tool_calls.at(0).arguments.dump(), R"({"a":2})");
}

TEST(TranscriptRecords, TheDoctorsTranscriptCheck) {
  dovek_testing::TempDir dir;
  const std::string meta = row_named("meta object").text;
  for (const auto& row : decoding_rows()) {
    // A header row as the first line of its own, any other after a good header.
    std::string content = row.header ? row.text + "\n" : meta + "\n" + row.text + "\n";
    dovek_testing::write_file(dir.path() / "t.jsonl", content);
    Details details;
    Issues issues;
    sample_jsonl("session", dir.path() / "t.jsonl", true, details, issues);
    std::string want = std::string(" malformed=") + (row.decodes ? "0" : "1");
    EXPECT_NE(details.at(0).find(want), std::string::npos) << row.name << ": " << details[0];
  }
  dovek_testing::write_file(dir.path() / "t.jsonl", ts_line(R"("kind":"turn_complete")") + "\n" + meta + "\n");
  Details details;
  Issues issues;
  sample_jsonl("session", dir.path() / "t.jsonl", true, details, issues);
  EXPECT_NE(details.at(0).find("sampled_lines=2 malformed=1"), std::string::npos) << "a first line that is no header";
}

}  // namespace
}  // namespace velmora::cmd::doctor
