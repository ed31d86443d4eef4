/*
 * Pins the exact bytes and error messages of the mailbox codecs. One sample envelope feeds the
 * indented file form, the compact form and the error table, so a change to it shows up in several
 * tests. Two read paths are covered: reading from text, whose errors carry a line and column, and
 * reading from parsed data, whose errors carry no position and are sometimes worded differently
 * for the same mistake.
 */
#include "session-store/root_agents/mailbox.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::root_agents::mailbox {
namespace {

using record_testing::data_error;
using record_testing::ErrorCase;
using record_testing::expect_data_round_trip;
using record_testing::read_data;
using record_testing::text_error;

// The codec does not ask for ids of this length: other tests here read ids such as "i" and "d".
const std::string kId(64, 'a');
const std::string kChain(64, 'c');

// `reply_to` stays unset so that the written null is covered. The sequence is the largest
// uint64_t, which a detour through a signed integer or a double would damage, and the body holds
// quotes and a line feed to exercise escaping.
RootMessageEnvelope sample_envelope() {
  RootMessageEnvelope e;
  e.id = kId;
  e.sequence = 18446744073709551615ull;
  e.chain_id = kChain;
  e.hop = 0;
  e.sender_session_id = "s1";
  e.recipient_session_id = "s2";
  e.kind = RootMessageKind::Notice;
  e.created_at = *dovek_formats::parse_rfc3339("2024-05-01T12:30:00.12Z");
  e.body = "hello \"there\"\n";
  return e;
}

// Built at start-up from `kId` and `kChain`, which must stay defined above it: objects in one
// source file are initialized in order of definition. The text has no final line feed, as
// `write_indented` adds none.
const std::string kEnvelopeText =
    "{\n"
    "  \"version\": 1,\n"
    "  \"id\": \"" +
    kId +
    "\",\n"
    "  \"sequence\": 18446744073709551615,\n"
    "  \"chain_id\": \"" +
    kChain +
    "\",\n"
    "  \"hop\": 0,\n"
    "  \"sender_session_id\": \"s1\",\n"
    "  \"recipient_session_id\": \"s2\",\n"
    "  \"kind\": \"notice\",\n"
    "  \"reply_to\": null,\n"
    "  \"created_at\": \"2024-05-01T12:30:00.12Z\",\n"
    "  \"body\": \"hello \\\"there\\\"\\n\"\n"
    "}";

// Goes from struct to text to struct and back to text, so both a lost value and a changed byte are
// caught. The fraction .12 must come back as written, not padded to .120.
TEST(RootMessageEnvelopeFile, IndentedFormRoundTripsToTheSameBytes) {
  auto text = write_indented(sample_envelope());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, kEnvelopeText);
  // The added line feed shows that whitespace after the closing brace is accepted on reading.
  auto back = dovek_formats::from_json<RootMessageEnvelope>(kEnvelopeText + "\n");
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, sample_envelope());
  EXPECT_EQ(write_indented(*back).value(), kEnvelopeText);
}

TEST(RootMessageEnvelopeFile, CompactFormForComparison) {
  EXPECT_EQ(dovek_formats::to_json(sample_envelope()),
            R"({"version":1,"id":")" + kId + R"(","sequence":18446744073709551615,"chain_id":")" + kChain +
                R"(","hop":0,"sender_session_id":"s1","recipient_session_id":"s2","kind":"notice","reply_to":null,)"
                R"("created_at":"2024-05-01T12:30:00.12Z","body":"hello \"there\"\n"})");
}

// Unknown members are skipped whatever their nesting. `kind` also shows the second spelling of an
// enumeration value, an object with the name as its single key and null as the value, and 255 is
// the highest `hop` a uint8_t holds.
TEST(RootMessageEnvelopeFile, MembersInAnyOrderAndUnknownMembersOfAnyType) {
  const std::string text =
      R"({"body":"b","extra":{"a":[1,{"b":null}]},"kind":{"status":null},"created_at":"2024-05-01T12:30:00Z",)"
      R"("recipient_session_id":"r","sender_session_id":"s","hop":255,"chain_id":"c","sequence":1,)"
      R"("id":"i","more":[[]],"version":1,"reply_to":"q"})";
  auto e = dovek_formats::from_json<RootMessageEnvelope>(text);
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->kind, RootMessageKind::Status);
  EXPECT_EQ(e->hop, 255);
  EXPECT_EQ(e->reply_to, "q");
}

TEST(RootMessageEnvelopeFile, UnformattableTimeWritesNothing) {
  RootMessageEnvelope e = sample_envelope();
  // RFC 3339 years have four digits, so this first second of year 10000 is one past the last time
  // that can be written.
  e.created_at = dovek_formats::Timestamp::from_unix(253402300800);  // year 10000
  auto text = write_indented(e);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "The year component cannot be formatted into the requested format.");
}

TEST(RootMessageEnvelopeFile, Errors) {
  // Each case changes one member of a valid envelope's compact text; the error stands right after
  // `until`, the text read up to the fault.
  const std::string base = dovek_formats::to_json(sample_envelope());
  // Replaces the first occurrence of `from` in a copy of the base text. A `from` that does not
  // occur is reported first, since replace then throws on the npos position.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  struct Case {
    std::string input;
    std::string message;
    std::string until;  // empty: the whole input
  };
  // Ten of the eleven elements of the array form, with the body and the closing bracket left off.
  // Closing it at once gives the length error, adding a body gives a valid envelope, and adding
  // one element more gives the trailing error.
  const std::string shortest = R"([1,"i",1,"c",0,"s","r","request",null,"2024-05-01T12:30:00Z")";
  const Case cases[] = {
      {with(R"("reply_to":null)", R"("reply_to":null,"reply_to":"x")"), "duplicate field `reply_to`",
       R"(null,"reply_to")"},
      {with(R"("kind":"notice")", R"("kind":"Notice")"),
       "unknown variant `Notice`, expected one of `request`, `notice`, `result`, `status`", R"("kind":"Notice")"},
      {with(R"("kind":"notice")", R"("kind":{"status":{}})"), "invalid type: map, expected unit", R"({"status":)"},
      {with(R"("kind":"notice")", R"("kind":{})"), "expected value", R"("kind":{})"},
      {with(R"("kind":"notice")", R"("kind":{"status":null,"notice":null})"), "expected value", R"({"status":null)"},
      {with(R"("kind":"notice")", R"("kind":1)"), "expected value", R"("kind":1)"},
      {with(R"("hop":0)", R"("hop":256)"), "invalid value: integer `256`, expected u8", R"("hop":256)"},
      {with(R"("hop":0)", R"("hop":-1)"), "invalid value: integer `-1`, expected u8", R"("hop":-1)"},
      {with(R"("version":1)", R"("version":"1")"), "invalid type: string \"1\", expected u8", R"({"version":"1")"},
      {with(R"("sequence":18446744073709551615)", R"("sequence":-1)"), "invalid value: integer `-1`, expected u64",
       R"("sequence":-1)"},
      {with(R"("created_at":"2024-05-01T12:30:00.12Z")", R"("created_at":5)"),
       "invalid type: integer `5`, expected an RFC3339-formatted `OffsetDateTime`", R"("created_at":5)"},
      {with(R"("body":"hello \"there\"\n")", R"("body":null)"), "invalid type: null, expected a string",
       R"("body":null)"},
      {with(R"(,"body":"hello \"there\"\n")", ""), "missing field `body`", ""},
      {with(R"("version":1,)", ""), "missing field `version`", ""},
      {base + "{}", "trailing characters", base + "{"},
      {shortest + "]", "invalid length 10, expected struct RootMessageEnvelope with 11 elements", ""},
      {shortest + R"(,"b",1])", "trailing characters", shortest + R"(,"b",1)"},
      {R"("x")", "invalid type: string \"x\", expected struct RootMessageEnvelope", ""},
  };
  for (const auto& c : cases) {
    // Columns count from 1 and name the last character read, so the end offset of `until` is the
    // column itself. For `{"version":"1"`, 14 characters long, the error stands at column 14. An
    // empty `until` puts it at the end of the input, where a missing member is noticed.
    size_t column = c.until.empty() ? c.input.size() : c.input.find(c.until) + c.until.size();
    EXPECT_EQ(text_error<RootMessageEnvelope>(c.input), c.message + " at line 1 column " + std::to_string(column))
        << c.input;
  }
  // The same prefix with its eleventh element reads without error, so the length cases above fail
  // for their length alone.
  EXPECT_EQ(text_error<RootMessageEnvelope>(shortest + R"(,"b"])"), "ok");
}

TEST(MailboxRecords, CompletionNestsTheEnvelopeOneLevelDeeper) {
  RootMessageCompletion c{1, sample_envelope(), RootMessageOutcome::SessionInvalidated,
                          *dovek_formats::parse_rfc3339("2024-05-01T12:31:00Z")};
  std::string nested = kEnvelopeText;
  // Puts two spaces after each line feed, which leaves the first line alone because it follows
  // `"envelope": ` directly. The line feed in the body is the escape \n in this text, so it is not
  // touched. Searching on from `at + 1` moves past the line feed just handled.
  for (size_t at = nested.find('\n'); at != std::string::npos; at = nested.find('\n', at + 1))
    nested.insert(at + 1, "  ");
  const std::string expected =
      "{\n  \"version\": 1,\n  \"envelope\": " + nested +
      ",\n  \"outcome\": \"session_invalidated\",\n  \"completed_at\": \"2024-05-01T12:31:00Z\"\n}";
  auto text = write_indented(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected);
  auto back = dovek_formats::from_json<RootMessageCompletion>(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(write_indented(SequenceState{7}).value(), "{\n  \"last_sequence\": 7\n}");
}

// With two values the message says "`idle` or `busy`"; with more it says "one of" and lists them.
// For `{"idle":{}}` the error stands at column 8, the colon, before the map is entered.
TEST(MailboxRecords, EnumerationsReadFromFileText) {
  EXPECT_EQ(dovek_formats::from_json<RootAgentState>(R"({"busy":null})").value(), RootAgentState::Busy);
  const ErrorCase cases[] = {
      {R"("Idle")", "unknown variant `Idle`, expected `idle` or `busy` at line 1 column 6"},
      {R"({"idle":{}})", "invalid type: map, expected unit at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_error<RootAgentState>(c.input), c.message) << c.input;
  EXPECT_EQ(text_error<RootMessageOutcome>(R"("done")"),
            "unknown variant `done`, expected one of `success`, `cancelled`, `failed`, `session_invalidated`, "
            "`interrupted` at line 1 column 6");
}

TEST(RootMessageTurnRecord, FromEnvelopeAndCompactForm) {
  RootMessageTurn t = RootMessageTurn::from_envelope(sample_envelope());
  EXPECT_EQ(dovek_formats::to_json(t), R"({"delivery_id":")" + kId +
                                           R"(","sender_session_id":"s1","kind":"notice","reply_to":null,)"
                                           R"("chain_id":")" +
                                           kChain + R"(","hop":0,"body":"hello \"there\"\n"})");
  expect_data_round_trip<RootMessageTurn>(
      R"({"delivery_id":"d","sender_session_id":"s","kind":"result","reply_to":"r","chain_id":"c","hop":255,"body":""})");
  // The array form fills the fields by position. Reading from data accepts an empty map as the
  // value of "status", which reading from text refuses with "invalid type: map, expected unit".
  auto arr = read_data<RootMessageTurn>(R"(["d","s",{"status":{}},null,"c",5,"b"])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(*arr, (RootMessageTurn{.delivery_id = "d",
                                   .sender_session_id = "s",
                                   .kind = RootMessageKind::Status,
                                   .reply_to = std::nullopt,
                                   .chain_id = "c",
                                   .hop = 5,
                                   .body = "b"}));
  // An object may leave `reply_to` out altogether, which reads the same as null.
  auto absent = read_data<RootMessageTurn>(
      R"({"delivery_id":"d","sender_session_id":"s","kind":"request","chain_id":"c","hop":0,"body":"b"})");
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_EQ(absent->reply_to, std::nullopt);
}

// Faults are reported as they are met and missing fields only after the last member, so the
// "Notice" case complains about `kind` though `chain_id`, `hop` and `body` are absent too. A
// repeated `reply_to` is refused even when both values are null: having been seen counts, not
// having a value.
TEST(RootMessageTurnRecord, Errors) {
  const ErrorCase cases[] = {
      {R"(["d","s","request",null,"c",0])", "invalid length 6, expected struct RootMessageTurn with 7 elements"},
      {R"(["d","s","request",null,"c",0,"b",1])", "invalid length 8, expected 7 elements in sequence"},
      {R"({"delivery_id":"d","sender_session_id":"s","kind":"Notice"})",
       "unknown variant `Notice`, expected one of `request`, `notice`, `result`, `status`"},
      {R"({"kind":{}})", "invalid value: map, expected map with a single key"},
      {R"({"kind":2})", "invalid type: integer `2`, expected string or map"},
      {R"({"hop":256})", "invalid value: integer `256`, expected u8"},
      {R"({"reply_to":null,"reply_to":null})", "duplicate field `reply_to`"},
      {R"({"delivery_id":"d","sender_session_id":"s","kind":"request","hop":0,"body":"b"})",
       "missing field `chain_id`"},
      {R"(5)", "invalid type: integer `5`, expected struct RootMessageTurn"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error<RootMessageTurn>(c.input), c.message) << c.input;
}

// The outer item refuses an array, but the message inside it may be one and then needs its four
// elements. Addresses are checked while reading: "/roots" merely begins like "/root" and is
// refused, and "/root/" fails because the id after the slash is empty.
TEST(AgentMessageTurnRecord, RoundTripAndErrors) {
  expect_data_round_trip<AgentMessageTurnItem>(
      R"({"message":{"sequence":3,"from":"/root","to":"/root/worker-1","message":""}})");
  const ErrorCase cases[] = {
      {R"([{"sequence":3,"from":"/root","to":"/root","message":""}])",
       "invalid type: sequence, expected struct variant SessionItem::AgentMessageTurn"},
      {R"({})", "missing field `message`"},
      {R"({"message":{"sequence":3,"from":"/roots","to":"/root","message":""}})",
       "agent address must be /root or /root/<id>, got \"/roots\""},
      {R"({"message":{"sequence":3,"from":"/root","to":"/root/","message":""}})", "agent_id must not be empty"},
      {R"({"message":[3,"/root","/root"]})", "invalid length 3, expected struct AgentMessage with 4 elements"},
      {R"({"message":{"sequence":-1}})", "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(data_error<AgentMessageTurnItem>(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace dovek_session_store::root_agents::mailbox
