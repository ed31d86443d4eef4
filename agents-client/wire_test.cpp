/*
 * Pins down how the service's records are read and written, by exact JSON text. Bodies that are
 * received go through a helper that reads them as a record and writes that back, so a single
 * expected string shows which keys were kept or dropped, or which error came out and where.
 * Records that are sent are built in code and compared with the text written. The event list and
 * the connector listing behave in opposite ways: one bad event fails its whole list, while one bad
 * connector is left out and reported.
 */
#include "agents-client/wire.h"

#include <gtest/gtest.h>

#include "formats/record.h"

namespace dovek_agents_client::wire {
namespace {

// One body and the single string its reading must come to; success and failure share the field, so
// a body that unexpectedly reads shows up as a plain text mismatch.
struct Case {
  std::string body;
  std::string result;  // the record written back compactly, or the error with its position
};

// Folds both outcomes into text. Writing the record back is what makes dropped keys and filled-in
// defaults visible, so an expected result may differ from its body without anything having failed.
template <class T>
std::string read(std::string_view body) {
  auto r = dovek_formats::from_json<T>(body);
  return r ? dovek_formats::to_json(*r) : r.error().to_string();
}

// Prints the body on a mismatch, since the cases carry no names. EXPECT lets the remaining cases
// run after one fails.
template <class T>
void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(read<T>(c.body), c.result) << c.body;
}

TEST(ManagedAgentsWireTest, Runs) {
  // Columns count from 1 and point at the last character consumed. A missing field is noticed at
  // the closing brace, column 18 of the 18 characters in the second body; a repeated key is
  // noticed as the key itself ends, at column 30, before its value is read. Records also read from
  // arrays by position, and then the length has to fit.
  check<CreateRunResponse>({
      {R"({"session_id":"s","sandbox_id":"b","x":[1]})", R"({"session_id":"s","sandbox_id":"b"})"},
      {R"({"session_id":"s"})", "missing field `sandbox_id` at line 1 column 18"},
      {R"({"session_id":"s","session_id":"t","sandbox_id":"b"})", "duplicate field `session_id` at line 1 column 30"},
      {R"(["s"])", "invalid length 1, expected struct CreateRunResponse with 2 elements at line 1 column 5"},
      {"7", "invalid type: integer `7`, expected struct CreateRunResponse at line 1 column 1"},
  });
  // 18446744073709551615 is the largest uint64_t, so the size must not pass through a signed or
  // floating type on its way. A negative size is an invalid value, while a fraction or a string is
  // an invalid type. Three of the bad sizes are followed by an expires_at that is a string and
  // would fail too: the size error comes out because reading stops at the first bad value.
  check<InputReceipt>({
      {R"({"organization_id":"o","file_id":"f","sha256":"not hex","size":18446744073709551615,"expires_at":-5})",
       R"({"organization_id":"o","file_id":"f","sha256":"not hex","size":18446744073709551615,"expires_at":-5})"},
      {R"({"organization_id":"o","file_id":"f","sha256":"h","size":1,"expires_at":"soon"})",
       "invalid type: string \"soon\", expected i64 at line 1 column 78"},
      {R"({"organization_id":"o","file_id":"f","sha256":"h","size":-1,"expires_at":"e"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 59"},
      {R"({"organization_id":"o","file_id":"f","sha256":"h","size":1.5,"expires_at":"e"})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 60"},
      {R"({"organization_id":"o","file_id":"f","sha256":"h","size":"1","expires_at":"e"})",
       "invalid type: string \"1\", expected u64 at line 1 column 60"},
      {R"(["o","f","h",1])", "invalid length 4, expected struct InputReceipt with 5 elements at line 1 column 15"},
  });
  // Absent and null differ by field. A null worker_reply reads as absent and is not written back;
  // source_results may be missing and then reads as an empty list, which is written as [], but
  // null in its place fails. Status has no default. Errors inside a nested record carry their
  // position in the whole body: the missing base_commit is reported at column 49, the brace that
  // closes the inner object.
  check<RunRecord>({
      {R"({"status":"running"})", R"({"status":"running","source_results":[]})"},
      {R"({"status":"succeeded","worker_reply":null,"error":"e","sandbox_id":"b","source_results":[{"name":"n","base_commit":"c","base_tree":"t","patch_base64":"p"}]})",
       R"({"status":"succeeded","error":"e","sandbox_id":"b","source_results":[{"name":"n","base_commit":"c","base_tree":"t","patch_base64":"p"}]})"},
      {R"({"status":"succeeded","source_results":null})",
       "invalid type: null, expected a sequence at line 1 column 43"},
      {R"({"status":"failed","source_results":[{"name":"n"}]})", "missing field `base_commit` at line 1 column 49"},
      {R"({"worker_reply":"w"})", "missing field `status` at line 1 column 20"},
      {R"({"status":null})", "invalid type: null, expected a string at line 1 column 14"},
      {"[]", "invalid length 0, expected struct RunRecord with 5 elements at line 1 column 2"},
      {R"({"status":"s","source_results":[["n","c","t"]]})",
       "invalid length 3, expected struct SourceResult with 4 elements at line 1 column 45"},
  });
}

TEST(ManagedAgentsWireTest, Events) {
  // The tag may stand after the payload, as in the third case, so an event's other fields can be
  // interpreted only once the whole object has been seen. That is why a bad stop_reason is
  // reported at column 55, the event's closing brace, and not at its own value, and why a repeated
  // error key is also reported at the end. Faults in the tag itself are reported on the spot: a
  // repeated type at column 18, a numeric one at column 9. In array form the tag comes first and
  // is not counted, hence length 0 for an array holding just the tag.
  check<Event>({
      {R"({"type":"session.status_idle"})", R"({"type":"session.status_idle"})"},
      {R"({"type":"session.status_idle","stop_reason":null})", R"({"type":"session.status_idle"})"},
      {R"({"stop_reason":{"type":"max_tokens","x":1},"type":"session.status_idle"})",
       R"({"type":"session.status_idle","stop_reason":{"type":"max_tokens"}})"},
      {R"({"type":"session.status_idle","stop_reason":{"type":"tired"}})",
       R"({"type":"session.status_idle","stop_reason":{"type":"tired"}})"},
      {R"({"type":"session.status_running","content":7})", R"({"type":"session.status_running"})"},
      {R"({"type":"user.message","id":"x","content":null})", R"({"type":"user.message"})"},
      {R"({"type":"session.error","error":{}})", R"({"type":"session.error","error":{}})"},
      {R"({"type":"session.error","error":{"type":"","message":"m"}})",
       R"({"type":"session.error","error":{"message":"m"}})"},
      {R"({"type":"session.status_terminated","error":{"type":"t","message":"m","extra":1}})",
       R"({"type":"session.status_terminated","error":{"type":"t","message":"m"}})"},
      {R"({"type":"agent.message"})", R"({"type":"agent.message","content":[]})"},
      {R"({"type":"agent.message","content":[{"type":"text","text":"hi"},{"type":"image","text":5}]})",
       R"({"type":"agent.message","content":[{"type":"text","text":"hi"},{"type":"image"}]})"},
      {R"({"type":"agent.tool_use"})", R"({"type":"agent.tool_use","tool":""})"},
      {R"(["agent.tool_use","bash"])", R"({"type":"agent.tool_use","tool":"bash"})"},
      {R"(["session.error",{"message":"m"}])", R"({"type":"session.error","error":{"message":"m"}})"},
      // Failures: positions after the whole event, where its payload is read.
      {R"({"type":"session.status_idle","stop_reason":"end_turn"})",
       "invalid type: string \"end_turn\", expected internally tagged enum StopReason at line 1 column 55"},
      {R"({"type":"session.status_idle","stop_reason":{}})", "missing field `type` at line 1 column 47"},
      {R"({"id":"x"})", "missing field `type` at line 1 column 10"},
      {R"({"type":"a","type":"b"})", "duplicate field `type` at line 1 column 18"},
      {R"({"type":"session.error"})", "missing field `error` at line 1 column 24"},
      {R"({"type":"session.error","error":null})",
       "invalid type: null, expected struct EventError at line 1 column 37"},
      {R"({"type":"session.error","error":{"message":7}})",
       "invalid type: integer `7`, expected a string at line 1 column 46"},
      // An error's type and message may be missing, but null is no string.
      {R"({"type":"session.error","error":{"type":null,"message":"m"}})",
       "invalid type: null, expected a string at line 1 column 60"},
      {R"({"type":"session.status_terminated","error":{"message":null}})",
       "invalid type: null, expected a string at line 1 column 61"},
      {R"({"type":"session.error","error":{},"error":{}})", "duplicate field `error` at line 1 column 46"},
      {R"({"type":"agent.message","content":[{"type":"text"}]})", "missing field `text` at line 1 column 52"},
      {R"({"type":"agent.message","content":null})", "invalid type: null, expected a sequence at line 1 column 39"},
      {R"({"type":"agent.message","content":[7]})",
       "invalid type: integer `7`, expected internally tagged enum ContentBlock at line 1 column 38"},
      {R"({"type":"agent.tool_use","tool":null})", "invalid type: null, expected a string at line 1 column 37"},
      {R"({"type":"agent.tool_use","tool":1})", "invalid type: integer `1`, expected a string at line 1 column 34"},
      {R"(["session.error"])",
       "invalid length 0, expected struct variant Event::SessionError with 1 element at line 1 column 17"},
      {R"(["session.status_terminated"])",
       "invalid length 0, expected struct variant Event::SessionStatusTerminated with 1 element at line 1 column 29"},
      {R"("agent.message")",
       "invalid type: string \"agent.message\", expected internally tagged enum Event at line 1 column 15"},
      {R"({"type":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      // An event's tag is a name: a number picks no variant, not even the catch-all.
      {R"({"type":0,"content":[]})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"content":[],"type":9})", "invalid type: integer `9`, expected variant identifier at line 1 column 22"},
  });
}

TEST(ManagedAgentsWireTest, WrittenBodiesKeepTheirKeysAndNulls) {
  // Of the two empty lists just one is written: sources disappears while repos stays as []. The
  // unset optionals leave no key behind.
  EXPECT_EQ(dovek_formats::to_json(CreateRunRequest{.builtin = "plan"}), R"({"builtin":"plan","repos":[]})");
  // The repo's branch and the source's base_commit and original_head are left unset on purpose of
  // comparison: the first vanishes from the text, the other two appear as null.
  CreateRunRequest full{
      .org_id = "o",
      .run_id = "r",
      .sources = {RunSource{.name = "n", .file_id = "f", .sha256 = "h", .size = 3, .commit = "c", .tree = "t"}},
      .builtin = "plan",
      .repos = {RunRepo{.url = "u", .checkout_sha = "s", .path = "p"}},
      .request = "do it",
  };
  EXPECT_EQ(dovek_formats::to_json(full),
            R"({"org_id":"o","run_id":"r","sources":[{"name":"n","file_id":"f","sha256":"h","size":3,"commit":"c",)"
            R"("tree":"t","base_commit":null,"original_head":null}],"builtin":"plan",)"
            R"("repos":[{"url":"u","checkout_sha":"s","path":"p"}],"request":"do it"})");
  // The same unset org_id that a run creation leaves out is written as null here, so the two
  // records cannot share one rule for absent optionals.
  EXPECT_EQ(dovek_formats::to_json(RunInputUpload{.run_id = "r", .sha256 = "h", .content_base64 = "QQ=="}),
            R"({"org_id":null,"run_id":"r","sha256":"h","content_base64":"QQ=="})");
  EXPECT_EQ(dovek_formats::to_json(RunInputRelease{.org_id = "o", .run_id = "r"}), R"({"org_id":"o","run_id":"r"})");
  // A default-made request already holds one interrupt event; callers need not add one, and adding
  // one would send two.
  EXPECT_EQ(dovek_formats::to_json(InterruptRequest{}), R"({"events":[{"type":"user.interrupt"}]})");
}

TEST(ManagedAgentsWireTest, EventListsFailOnOneBadEvent) {
  // Both keys may be missing, giving an empty list with has_more false, but neither may be null.
  // An unknown tag such as "x" is not a bad event and does not fail the list. The last body has a
  // third element where the record takes two, and column 10 is where that extra element starts.
  check<EventList>({
      {"{}", R"({"data":[],"has_more":false})"},
      {R"({"data":[{"type":"x"},{"type":"session.status_running"}],"has_more":true})",
       R"({"data":[{"type":"x"},{"type":"session.status_running"}],"has_more":true})"},
      {R"({"data":[{"type":"session.error"}]})", "missing field `error` at line 1 column 33"},
      {R"({"data":[{"type":2}]})", "invalid type: integer `2`, expected variant identifier at line 1 column 18"},
      {R"({"has_more":null})", "invalid type: null, expected a boolean at line 1 column 16"},
      {R"({"data":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {"[[],true,1]", "trailing characters at line 1 column 10"},
  });
}

TEST(ManagedAgentsWireTest, ConnectorsSkipMalformedEntries) {
  // Collects the errors of left-out entries in the order they are reported; the callback holds it
  // by reference, so it has to outlive the calls below.
  std::vector<std::string> skipped;
  auto note = [&](const dovek_formats::ReadError& e) { skipped.push_back(e.to_string()); };
  // Of five entries, a and d read. The d entry has its keys in another order and an extra one, and
  // neither matters.
  auto list = read_managed_connections(
      R"({"data":[{"id":"a","display_name":"A","connected":true},{"id":"b"},7,)"
      R"({"id":"c","display_name":"C","connected":"yes"},{"connected":false,"display_name":"D","id":"d","x":0}]})",
      note);
  ASSERT_TRUE(list) << list.error().to_string();
  EXPECT_EQ(*list, (std::vector<ManagedConnection>{{"a", "A", true}, {"d", "D", false}}));
  // These errors carry no position because entries are read from values that were already parsed,
  // away from the body's text.
  EXPECT_EQ(skipped, (std::vector<std::string>{"missing field `display_name`",
                                               "invalid type: integer `7`, expected struct ManagedConnection",
                                               "invalid type: string \"yes\", expected a boolean"}));

  // Faults of the listing itself fail the call, and here the position is kept. A map in place of
  // the list is refused before its brace is consumed, so column 8 is the colon in front of it.
  const std::pair<std::string, std::string> failures[] = {
      {"{}", "missing field `data` at line 1 column 2"},
      {R"({"data":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {"[]", "invalid length 0, expected struct ManagedConnectionList with 1 element at line 1 column 2"},
      {R"({"data":[1,)", "EOF while parsing a value at line 1 column 11"},
  };
  for (const auto& [body, error] : failures) {
    auto r = read_managed_connections(body, note);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().to_string(), error) << body;
  }
}

}  // namespace
}  // namespace dovek_agents_client::wire
