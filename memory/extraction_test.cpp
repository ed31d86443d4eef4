/*
 * Builds session transcripts as strings of JSON lines and checks what prepare_extraction and
 * attach_prior_tasks make of them. Small builders each give one line, and the tests join them,
 * because the sizes and hashes of the joined string are themselves expected values. The first
 * fixture writes that string to a temporary file and hands back the ExtractionInput or the error
 * text. The second commits task notes through a store under a temporary state root and checks
 * which of them get appended to a transcript. Many transcripts are compared whole, so a changed
 * word or line break in the rendering fails here.
 */
#include "memory/extraction.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "formats/digest.h"
#include "formats/record.h"
#include "log/log.h"
#include "memory/raw.h"
#include "memory/store.h"
#include "memory/store/cursor.h"
#include "testing/temp_home.h"
#include "text/utf8.h"

namespace dovek_memory::extraction {
namespace {

namespace fs = std::filesystem;
using dovek_testing::read_file;
using dovek_testing::write_file;

constexpr int64_t kTs = 1'735'787'045;  // 2025-01-02T03:04:05Z
// The two messages are matched in full, so that warnings about ordinary lines and about lines past
// the size limit can be counted apart.
constexpr std::string_view kSkipped = "memory extraction skipped malformed session line";
constexpr std::string_view kSkippedOversized = "memory extraction skipped malformed or oversized session line";

// Quotes and escapes the text, so a quote or backslash in a test's text cannot break the line it
// is put into.
std::string json_text(std::string_view text) { return dovek_formats::to_json(std::string(text)); }

// `data` goes in as raw JSON, which lets a test pass a value of the wrong shape. An empty `data`
// leaves the key out altogether, as for turn_complete. The newline belongs to the record, so an
// offset taken from the size of joined records falls on the start of a line.
std::string record(std::string_view kind, std::string_view data, std::string_view ts = "2025-01-02T03:04:05Z") {
  std::string line = R"({"ts":")" + std::string(ts) + R"(","kind":")" + std::string(kind) + "\"";
  if (!data.empty()) line += ",\"data\":" + std::string(data);
  return line + "}\n";
}
std::string header() {
  return record("meta", R"({"id":"s1","model_provider":"p","model":"m","cli_version":"v","created_at":0,"cwd":"/"})");
}
std::string user(std::string_view text, std::string_view ts = "2025-01-02T03:04:05Z") {
  return record("user", R"({"text":)" + json_text(text) + R"(,"agent_messages":[]})", ts);
}
std::string reply(std::string_view text) { return record("assistant", R"({"text":)" + json_text(text) + "}"); }
// Puts all the calls into one assistant line, in the order given and with empty arguments.
std::string calls(const std::vector<std::pair<std::string, std::string>>& id_name) {
  std::string list;
  for (const auto& [id, name] : id_name) {
    if (!list.empty()) list += ",";
    list += R"({"call_id":)" + json_text(id) + R"(,"name":)" + json_text(name) + R"(,"arguments":{}})";
  }
  return record("assistant", R"({"text":"","tool_calls":[)" + list + "]}");
}
// The result names its call by id only. The tool's name stands in the call line, so a receipt can
// show it only if that line was read before.
std::string result(std::string_view id, bool error = false) {
  return record("tool_result", R"({"call_id":)" + json_text(id) + R"(,"content":"out","is_error":)" +
                                   (error ? "true" : "false") + "}");
}
// Gives the command and its exit code but no is_error key. The tests expect such a result to read
// as a success in the receipt even with code 1; the code shows in the observed check instead.
std::string shell_result(std::string_view id, std::string_view command, int code) {
  return record("tool_result", R"({"call_id":)" + json_text(id) + R"(,"content":"out","shell_command":{"command":)" +
                                   json_text(command) + R"(,"state":{"exited":{"code":)" + std::to_string(code) +
                                   "}}}}");
}
std::string done(std::string_view ts = "2025-01-02T03:04:05Z") { return record("turn_complete", "", ts); }

// Keeps only events with exactly this message, so other log output does not disturb the counts.
std::vector<dovek_log::Event> warnings(const dovek_log::Capture& capture, std::string_view message) {
  std::vector<dovek_log::Event> out;
  for (const auto& e : capture.events())
    if (e.message == message) out.push_back(e);
  return out;
}

class ExtractionTest : public ::testing::Test {
 protected:
  // Uses one file name throughout, so each call replaces the transcript written by the call
  // before.
  fs::path write(std::string_view bytes) {
    fs::path p = dir_.path() / "transcript.jsonl";
    write_file(p, bytes);
    return p;
  }
  // The input of the whole file.
  ExtractionInput prepare(std::string_view bytes, uint64_t start = 0) {
    auto path = write(bytes);
    auto r = prepare_extraction(path, "s1", start, bytes.size());
    // The message is evaluated only when the check fails, which matters because error() must not
    // be called on an expected that holds a value.
    EXPECT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r && *r);
    // The checks above do not end the test, so a failure returns an empty input instead of
    // dereferencing a result that is not there.
    return r && *r ? **r : ExtractionInput{};
  }
  // Gives "ok" for every success, including one that holds no input, so it suits tests that care
  // about the error text alone.
  std::string error_of(std::string_view bytes, uint64_t start, uint64_t end) {
    auto r = prepare_extraction(write(bytes), "s1", start, end);
    return r ? "ok" : r.error().message();
  }

  dovek_testing::TempDir dir_;
};

// Follows two turns through every part of the result. The shell result gives a receipt and an
// observed check and so becomes evidence; the read_file result gives a receipt only and has no
// entry. Replies are kept in outcomes under their episode number, not in evidence.
TEST_F(ExtractionTest, AFixtureTranscriptGivesItsEpisodesEvidenceAndSource) {
  std::string bytes = header() + user("Fix the flaky parser test") + calls({{"c7", "shell"}, {"c8", "read_file"}}) +
                      shell_result("c7", "cargo test -p core", 1) + result("c8") +
                      reply("The parser test fails; the fix is still open.") + done() + user("Now rename it") +
                      reply("Renamed.") + done("2025-01-02T03:05:05Z");
  ExtractionInput input = prepare(bytes);
  EXPECT_EQ(input.transcript,
            "Episode 1:\n"
            "User request [episode_1_user]:\nFix the flaky parser test\n"
            "Tool receipt [episode_1_tool_1]: shell success\n"
            "Observed check [episode_1_tool_1]: cargo test -p core exited with code 1 (call c7)\n"
            "Tool receipt [episode_1_tool_2]: read_file success\n"
            "Assistant outcome (context only): [episode_1_assistant]\n"
            "The parser test fails; the fix is still open.\n"
            "\n\n"
            "Episode 2:\n"
            "User request [episode_2_user]:\nNow rename it\n"
            "Assistant outcome (context only): [episode_2_assistant]\nRenamed.\n");
  // The flag is false for the user's own words and true for a check observed in a tool's result.
  std::map<std::string, EvidenceEntry> evidence = {
      {"episode_1_user", {"Fix the flaky parser test", false}},
      {"episode_1_tool_1", {"cargo test -p core exited with code 1 (call c7)", true}},
      {"episode_2_user", {"Now rename it", false}},
  };
  EXPECT_EQ(input.evidence, evidence);
  std::map<uint64_t, std::string> outcomes = {{1, "The parser test fails; the fix is still open."}, {2, "Renamed."}};
  EXPECT_EQ(input.outcomes, outcomes);
  // The last line is stamped 03:05:05, sixty seconds after kTs, and generated_at follows it. The
  // hash covers the whole byte range, header line included.
  EXPECT_EQ(input.source, (raw::MemorySource{.session_id = "s1",
                                             .byte_start = 0,
                                             .byte_end = bytes.size(),
                                             .generated_at = kTs + 60,
                                             .content_hash = dovek_formats::sha256_hex(bytes)}));
  EXPECT_EQ(input.redaction_count, 0u);
  EXPECT_TRUE(input.prior_account_ids.empty());
}

// One call takes at most three episodes. Its byte_end falls right after the third turn's end, and
// passing that value as the next start continues without losing or repeating a turn.
TEST_F(ExtractionTest, ReadingStopsAfterTheThirdEpisodeAndTheNextCallGoesOn) {
  std::string head = header();
  std::string turns;
  for (int i = 1; i <= 3; ++i) turns += user("turn " + std::to_string(i)) + done();
  std::string fourth = user("turn 4") + done();
  std::string bytes = head + turns + fourth;
  ExtractionInput input = prepare(bytes);
  EXPECT_EQ(input.source.byte_end, head.size() + turns.size());
  // The hash covers only the bytes consumed, not the fourth turn that is also within the requested
  // range.
  EXPECT_EQ(input.source.content_hash, dovek_formats::sha256_hex(head + turns));
  EXPECT_EQ(input.evidence.size(), 3u);
  // The second range holds no header line, yet its turn decodes. Numbering begins at 1 again, so a
  // label such as episode_1_user is unique within one input only.
  ExtractionInput next = prepare(bytes, input.source.byte_end);
  EXPECT_EQ(next.source.byte_start, input.source.byte_end);
  EXPECT_EQ(next.source.byte_end, bytes.size());
  EXPECT_EQ(next.transcript, "Episode 1:\nUser request [episode_1_user]:\nturn 4\n");
}

TEST_F(ExtractionTest, BrokenLinesAreSkippedWithTheirWarningAndDropTheOpenEpisode) {
  struct Case {
    std::string name;
    // A complete line with its own newline, so that the lines after it stay intact.
    std::string line;
  };
  // The record's object and its data object count as levels too: 2 + 125 brackets make 127, which
  // decodes, and 2 + 126 make 128, which does not.
  const std::string deep125 = std::string(125, '[') + std::string(125, ']');
  const std::string deep126 = std::string(126, '[') + std::string(126, ']');
  const std::vector<Case> cases = {
      {"bad JSON", "{\"ts\":\n"},
      {"empty line", "\n"},
      {"not UTF-8", record("user", "{\"text\":\"caf\xe9\",\"agent_messages\":[]}")},
      {"kind as an integer", R"({"ts":"2025-01-02T03:04:05Z","kind":3,"data":{}})"
                             "\n"},
      {"inline kind from an array", record("user", R"(["x",[]])")},
      {"user without data", record("user", "")},
      {"128 levels", record("user", R"({"text":"x","agent_messages":[],"deep":)" + deep126 + "}")},
      {"unknown kind", record("shout", "{}")},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the single warning expected below belongs to this case's
    // line.
    dovek_log::Capture capture;
    // The broken line stands between a request and its end: the episode goes, the end closes nothing.
    std::string bytes = header() + user("first") + c.line + done() + user("second") + done();
    ExtractionInput input = prepare(bytes);
    EXPECT_EQ(input.transcript, "Episode 1:\nUser request [episode_1_user]:\nsecond\n") << c.name;
    // A skipped line still counts as consumed; otherwise a later call would start at the same
    // broken line again.
    EXPECT_EQ(input.source.byte_end, bytes.size()) << c.name;
    auto w = warnings(capture, kSkipped);
    // ASSERT leaves the test on a wrong count, so w[0] is not read from an empty list; the check
    // on the number of fields guards the indexing below in the same way.
    ASSERT_EQ(w.size(), 1u) << c.name;
    EXPECT_EQ(w[0].level, dovek_log::Level::Warn);
    EXPECT_EQ(w[0].target, "dovek_memory::extraction");
    ASSERT_EQ(w[0].fields.size(), 2u) << c.name;
    EXPECT_EQ(w[0].fields[0].first, "line");
    EXPECT_EQ(w[0].fields[1].first, "column");
  }
  // 127 levels still decode.
  std::string bytes =
      header() + record("user", R"({"text":"deep","agent_messages":[],"deep":)" + deep125 + "}") + done();
  EXPECT_EQ(prepare(bytes).transcript, "Episode 1:\nUser request [episode_1_user]:\ndeep\n");
}

TEST_F(ExtractionTest, OversizedLinesAreReadThroughTheirProjection) {
  dovek_log::Capture capture;
  // Each line passes 65,536 bytes; the projection keeps what extraction needs of it.
  std::string pad(70'000, 'p');
  std::string big_user = user(std::string(60'000, 'a'));
  // The padding goes in right after the opening brace. With 60,000 bytes of text and 10,000 of
  // padding the line passes the limit, while the text alone is still short enough for the
  // projection to keep.
  big_user.insert(1, R"("pad":")" + std::string(10'000, 'p') + "\",");
  // The tool's name does not come through from this oversized call, which is why the receipt below
  // says unknown. The result line is oversized too, but its is_error is kept and gives the word
  // error.
  std::string big_call =
      record("assistant",
             R"({"text":"","tool_calls":[{"call_id":"c1","name":"shell","arguments":{"cmd":")" + pad + R"("}}]})");
  std::string big_result = record("tool_result", R"({"call_id":"c1","content":")" + pad + R"(","is_error":true})");
  // A request longer than the projection keeps cannot be read at all.
  std::string unreadable = user(std::string(70'000, 'u'));
  // The unreadable request follows an open one, so "gone" is dropped with it and the last
  // turn_complete has nothing to close.
  std::string bytes =
      header() + big_user + big_call + big_result + reply("done") + done() + user("gone") + unreadable + done();
  ExtractionInput input = prepare(bytes);
  EXPECT_EQ(input.transcript, "Episode 1:\nUser request [episode_1_user]:\n" + std::string(kMaxSanitizedBytes, 'a') +
                                  "\nTool receipt [episode_1_tool_1]: unknown error\n"
                                  "Assistant outcome (context only): [episode_1_assistant]\ndone\n");
  EXPECT_EQ(input.evidence.size(), 1u);
  // Four lines are oversized but only one warns: the three that can be projected pass without a
  // message.
  EXPECT_EQ(warnings(capture, kSkippedOversized).size(), 1u);
  EXPECT_TRUE(warnings(capture, kSkipped).empty());
  EXPECT_EQ(input.source.byte_end, bytes.size());
  EXPECT_EQ(input.source.content_hash, dovek_formats::sha256_hex(bytes));
}

TEST_F(ExtractionTest, TheHeaderLineMustBeWholeAndDecodable) {
  std::string head = header();
  // Five bytes short of its end the header has lost its newline. That is an error, unlike a later
  // line cut by the range end, which is merely consumed.
  EXPECT_EQ(error_of(head, 0, head.size() - 5),
            "raw memory note is malformed: memory source snapshot ended inside the session header");
  // 65,536 bytes with the newline decode; one more does not.
  auto padded_header = [](size_t total) {
    std::string prefix =
        R"({"ts":"2025-01-02T03:04:05Z","kind":"meta","data":{"id":"s1","model_provider":"p","model":"m","cli_version":"v","created_at":0,"cwd":"/"},"pad":")";
    // The 3 stands for the closing quote, the brace and the newline, so the line comes out at
    // exactly `total` bytes.
    return prefix + std::string(total - prefix.size() - 3, 'x') + "\"}\n";
  };
  std::string exact = padded_header(kMaxLineBytes);
  ASSERT_EQ(exact.size(), kMaxLineBytes);
  EXPECT_EQ(error_of(exact, 0, exact.size()), "ok");
  EXPECT_EQ(prepare(exact).source.generated_at, kTs);
  std::string over = padded_header(kMaxLineBytes + 1);
  EXPECT_EQ(error_of(over, 0, over.size()),
            "raw memory note is malformed: session header exceeds the extraction record limit");
  // A header with a field of the wrong type fails the call instead of being skipped like a later
  // line. The header is 9 bytes long and so lies whole within the first 20. Thirteen characters
  // are compared because that is the length of "invalid type:".
  EXPECT_EQ(error_of("{\"ts\":5}\n" + user("x"), 0, 20).substr(0, 13), "invalid type:");
}

TEST_F(ExtractionTest, RangeEdges) {
  // Nothing to read: the file is not even opened.
  auto none = prepare_extraction(dir_.path() / "missing.jsonl", "s1", 10, 10);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // An end before the start counts as an empty range, not as an error.
  EXPECT_FALSE(*prepare_extraction(dir_.path() / "missing.jsonl", "s1", 11, 10));
  // Once there is something to read, a missing file is an I/O error.
  EXPECT_TRUE(prepare_extraction(dir_.path() / "missing.jsonl", "s1", 0, 10).error().is<MemoryError::Io>());
  // A FIFO in the transcript's place is refused, not waited on.
  fs::path fifo = dir_.path() / "fifo.jsonl";
  // Opening a FIFO for reading normally blocks until a writer appears, so an ordinary open would
  // hang the test here instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(prepare_extraction(fifo, "s1", 0, 10).error().is<MemoryError::Io>());

  std::string head = header(), first = user("first"), second = user("second") + done();
  std::string bytes = head + first + second;
  // A range that begins inside a line consumes up to its newline only.
  ExtractionInput inside = prepare(bytes, head.size() + 3);
  EXPECT_EQ(inside.source.byte_end, head.size() + first.size());
  EXPECT_EQ(inside.transcript, "");
  EXPECT_EQ(inside.source.generated_at, 0);
  // A range that ends inside a line consumes that line undecoded; the open episode goes.
  auto cut = prepare_extraction(write(bytes), "s1", head.size(), bytes.size() - 2);
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ((*cut)->source.byte_end, bytes.size() - 2);
  EXPECT_EQ((*cut)->transcript, "");
  // The byte before the start lies past the end of the file.
  EXPECT_EQ(error_of(bytes, bytes.size() + 5, bytes.size() + 9), "unexpected end of file before the extraction range");
  // Runs the same range again for the error itself, since error_of gives only its text and the
  // kind matters as well.
  auto past = prepare_extraction(write(bytes), "s1", bytes.size() + 5, bytes.size() + 9);
  ASSERT_FALSE(past);
  const auto* io = past.error().get<MemoryError::Io>();
  // Stops the test before a null pointer is dereferenced below.
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.kind(), dovek_fs::io::ErrorKind::UnexpectedEof);
  // A window of the header alone.
  ExtractionInput only = prepare(head);
  EXPECT_EQ(only.transcript, "");
  EXPECT_EQ(only.source.byte_end, head.size());
  EXPECT_EQ(only.source.generated_at, kTs);
}

TEST_F(ExtractionTest, EpisodesThatUsedTheMemoryToolsAreNotRenderedOrNumbered) {
  // The second turn reaches a memory tool indirectly: its call is named tool_call, and the first
  // "{}" of the line, the empty arguments, is replaced by an object naming memory_forget. The
  // position comes from a second call of calls(), which works because equal arguments give an
  // equal string.
  std::string bytes =
      header() + user("remember this") + calls({{"m1", "memory_add"}}) + result("m1") + reply("ok") + done() +
      user("wrapped") +
      calls({{"m2", "tool_call"}})
          .replace(calls({{"m2", "tool_call"}}).find("{}"), 2, R"({"name":"memory_forget","arguments":{}})") +
      done() + user("plain") + done();
  ExtractionInput input = prepare(bytes);
  // The third turn is Episode 1: turns left out leave no gap in the numbering.
  EXPECT_EQ(input.transcript, "Episode 1:\nUser request [episode_1_user]:\nplain\n");
  EXPECT_EQ(input.evidence.size(), 1u);
}

TEST_F(ExtractionTest, StoppedEarlyRepliesAndOtherTurnsDropTheEpisode) {
  // This reply is marked stopped_early. It drops turn "one" although a turn_complete follows, just
  // as the user_shell line drops turn "two".
  std::string stopped =
      record("assistant",
             R"({"text":"half","stopped_early":true,"tool_calls":[{"call_id":"c","name":"shell","arguments":{}}]})");
  std::string shell_turn = record("user_shell", R"({"command":"ls","output":"","status":"completed","exit_code":0})");
  std::string bytes =
      header() + user("one") + stopped + done() + user("two") + shell_turn + done() + user("three") + done();
  EXPECT_EQ(prepare(bytes).transcript, "Episode 1:\nUser request [episode_1_user]:\nthree\n");
}

TEST_F(ExtractionTest, ToolReceiptsAndChecks) {
  // `check` tells whether the result must become an observed check. A refused case still has to
  // show its receipt.
  struct Case {
    std::string command;
    std::string tool;
    std::string call_id;
    bool check;
  };
  // The refused commands include an option in place of the package name, make targets that are a
  // path, an assignment or an option, and an option that is not accepted. The last three cases
  // keep an accepted command and fail on the tool's name, on a dot in the call id, or on an id of
  // 129 characters.
  const std::vector<Case> cases = {
      {"cargo test -p core", "shell", "c7", true},
      {"  cargo clippy --workspace ", "shell_wait", "c7", true},
      {"make lint", "write_stdin", "call_1-x", true},
      {"cargo check", "shell", "c7", true},
      {"cargo test -p -q", "shell", "c7", false},
      {"npm test", "shell", "c7", false},
      {"make ./x", "shell", "c7", false},
      {"make X=1", "shell", "c7", false},
      {"make -j", "shell", "c7", false},
      {"cargo test --release", "shell", "c7", false},
      {"cargo test", "exec", "c7", false},
      {"cargo test", "shell", "c.7", false},
      {"cargo test", "shell", std::string(129, 'c'), false},
  };
  for (const auto& c : cases) {
    std::string bytes =
        header() + user("go") + calls({{c.call_id, c.tool}}) + shell_result(c.call_id, c.command, 1) + done();
    ExtractionInput input = prepare(bytes);
    std::string label = "episode_1_tool_1";
    EXPECT_EQ(input.evidence.contains(label), c.check) << c.command;
    if (c.check) {
      // The command is expected trimmed: "  cargo clippy --workspace " appears without its outer
      // spaces.
      std::string line =
          std::string(dovek_text::trim_white_space(c.command)) + " exited with code 1 (call " + c.call_id + ")";
      EXPECT_EQ(input.evidence.at(label).text, line);
      EXPECT_NE(input.transcript.find("Observed check [episode_1_tool_1]: " + line + "\n"), std::string::npos);
    }
    EXPECT_NE(input.transcript.find("Tool receipt [episode_1_tool_1]: " + c.tool + " success\n"), std::string::npos);
  }
}

TEST_F(ExtractionTest, ASeventeenthToolResultAddsNothing) {
  std::string bytes = header() + user("many") + calls({{"c", "shell"}});
  // All 17 results answer the same call, so the limit of 16 counts results and not calls.
  for (int i = 0; i < 17; ++i) bytes += result("c");
  bytes += done();
  ExtractionInput input = prepare(bytes);
  EXPECT_NE(input.transcript.find("[episode_1_tool_16]"), std::string::npos);
  EXPECT_EQ(input.transcript.find("[episode_1_tool_17]"), std::string::npos);
  // A result of a call never made shows as unknown.
  EXPECT_NE(prepare(header() + user("x") + result("zz") + done()).transcript.find("]: unknown success\n"),
            std::string::npos);
}

TEST_F(ExtractionTest, LongTextsAreCutAndSecretsRedacted) {
  // The secret stands first and 10,000 bytes follow it, so one text shows both the redaction and
  // the cut.
  std::string text = "token=sk-abcdefghijklmnopqrstuvwxyz0123456789 " + std::string(10'000, 'y');
  ExtractionInput input = prepare(header() + user(text) + done());
  const std::string& kept = input.evidence.at("episode_1_user").text;
  EXPECT_EQ(kept.size(), kMaxSanitizedBytes);
  EXPECT_TRUE(kept.starts_with("token=[REDACTED]")) << kept.substr(0, 40);
  EXPECT_EQ(input.redaction_count, 1u);
  // A cut never splits a character.
  std::string wide;
  while (wide.size() < 5000) wide += "\xc3\xa9";
  // Each character of `wide` takes two bytes, and the leading x makes each of them end at an odd
  // length: 3, 5, 7. An even limit then falls inside a character, and the cut gives up one byte to
  // keep it whole.
  std::string cut = prepare(header() + user("x" + wide) + done()).evidence.at("episode_1_user").text;
  EXPECT_EQ(cut.size(), kMaxSanitizedBytes - 1);
}

class PriorTasksTest : public dovek_testing::TempHomeTest {
 protected:
  // Each call makes a new store over the same state root, so one store can read what another has
  // committed.
  store::MemoryStore store(bool project = true) const {
    auto paths = dovek_config::paths::Paths::from_root(state_root());
    EXPECT_TRUE(paths);
    std::optional<identity::ProjectMemoryIdentity> id;
    if (project) id = identity::ProjectMemoryIdentity::from_canonical_root("/srv/app");
    return store::MemoryStore(*paths, id, false);
  }
  // Commits a project note of one task account of `session`, generated at `at`; gives its id.
  std::string add_task(const std::string& session, int64_t at, const std::string& text) {
    raw::MemorySource source{.session_id = session,
                             .byte_start = 0,
                             .byte_end = 10,
                             .generated_at = at,
                             .content_hash = std::string(64, '0')};
    // The id is computed from the source, scope, category and text that the note itself is built
    // with, so the two must be kept the same.
    raw::MemoryCandidate c{.id = raw::candidate_id(source, MemoryScope::Project, "task", text),
                           .scope = MemoryScope::Project,
                           .category = "task",
                           .text = text};
    auto note = raw::RawMemoryNote::create(source, MemoryScope::Project, {c});
    EXPECT_TRUE(note);
    state::LearningCounts counts;
    auto s = store();
    EXPECT_TRUE(s.ensure_scope_dirs(MemoryScope::Project));
    auto done = store::cursor::commit_extraction_batch(s, source, {*note}, counts);
    EXPECT_TRUE(done) << done.error().message();
    return c.id;
  }
};

TEST_F(PriorTasksTest, RecentTaskAccountsAreOfferedUpToTheLimit) {
  // This account is 100 seconds older than the input and is offered by its first line only,
  // without the carriage return. The other is 100 seconds newer than the input and is left out.
  std::string old_id = add_task("sa", kTs - 100, "Parser fix\r\nUser decision [episode_1_user]: keep it");
  std::string newer_id = add_task("sb", kTs + 100, "Too new\nObserved [episode_1_tool_1]: x");
  ExtractionInput input;
  input.source.generated_at = kTs;
  input.transcript = "Episode 1:\n";
  ASSERT_TRUE(input.attach_prior_tasks(store()));
  EXPECT_EQ(input.transcript, "Episode 1:\n\nPrior project account [" + old_id + "]: Parser fix");
  EXPECT_EQ(input.prior_account_ids, std::set<std::string>{old_id});

  // A line that would pass the transcript's limit is not added.
  ExtractionInput full;
  full.source.generated_at = kTs;
  // Twenty bytes remain, while the opening "\nPrior project account [" alone takes 24.
  full.transcript = std::string(kMaxTranscriptBytes - 20, 'x');
  ASSERT_TRUE(full.attach_prior_tasks(store()));
  EXPECT_EQ(full.transcript.size(), kMaxTranscriptBytes - 20);
  EXPECT_TRUE(full.prior_account_ids.empty());

  // Without a project nothing is offered, and that is no error.
  ExtractionInput global;
  global.source.generated_at = kTs;
  // The notes committed above are still under this state root; this store just has no project to
  // look them up by.
  ASSERT_TRUE(global.attach_prior_tasks(store(/*project=*/false)));
  EXPECT_EQ(global.transcript, "");
}

}  // namespace
}  // namespace dovek_memory::extraction
