/*
 * Drives the outbox through real files in a temporary home: helpers encode transcript lines, the
 * fixture writes them to disk, and the tests look at the entry files and listings that result. The
 * usual path is to bind the owner, take a ticket, complete a turn from its transcript, then list
 * and acknowledge the entry. Tests of age, ownership and malformed files skip that path and put
 * entry files straight into the folder. Session, turn and owner values are shared defaults, so two
 * entries for the same turn meet under one file name unless a test changes an id. The last fixture
 * adds the step around the outbox, where the session's overlay is marked unread and the signed-in
 * account is compared with the ticket.
 */
#include "dovek-app-server/completion_outbox.h"

#include <gtest/gtest.h>

#include <fstream>

#include "async/awaitable.h"
#include "dovek-app-server/state.h"
#include "dovek-runtime/credentials.h"
#include "formats/time.h"
#include "log/log.h"
#include "session-store/format/line.h"
#include "session-store/overlay.h"
#include "session-store/read.h"
#include "testing/temp_home.h"

namespace dovek_app_server {

namespace {

namespace fmt = dovek_session_store::format;
namespace ob = dovek_app_server::completion_outbox;
using fmt::ItemKind;
using fmt::SessionItem;

// A provider that answers just the question of who is signed in. The two asynchronous calls throw
// as soon as they are called, so code that starts to fetch or drain credentials here fails the
// test instead of passing unnoticed.
class FixedAccount : public dovek_runtime::credentials::CredentialProvider {
 public:
  explicit FixedAccount(std::optional<std::string> account) : account_(std::move(account)) {}
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string>) const override {
    throw std::logic_error("not used");
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    throw std::logic_error("not used");
  }
  std::optional<std::string> signed_in_account() const override { return account_; }

 private:
  std::optional<std::string> account_;
};

// Encodes one transcript line, its line feed included, so a transcript is built by joining these
// strings. The fixed timestamp keeps the length of a line dependent on its content alone, which
// the line-bound test relies on.
std::string line(const SessionItem& item, std::optional<std::string> turn = std::nullopt) {
  return *fmt::encode_line(fmt::SessionLine{
      .turn_id = std::move(turn), .ts = dovek_formats::Timestamp::from_unix(1'700'000'000), .item = item});
}

// The session's first line, written without a turn id. The id "sess-1" ends up in the entry and in
// its file name. With no owner given the header names none, and such a session still counts as the
// ticket owner's.
std::string header(std::optional<std::string> owner = std::nullopt, bool subagent = false) {
  fmt::SessionMeta meta;
  meta.id = "sess-1";
  meta.model_provider = "p";
  meta.model = "m";
  meta.cli_version = "0.1.0";
  meta.cwd = "/w";
  meta.owner_account_id = std::move(owner);
  if (subagent) meta.subagent = fmt::SubagentOrigin{"root", "child", "task"};
  return line(SessionItem::make<ItemKind::Meta>(meta));
}

// The default turn "u1" is the id most tests pass as `find_turn_id`; another value makes the line
// belong to a different turn.
std::string user(std::string text, std::string turn = "u1") {
  fmt::UserItem u;
  u.text = std::move(text);
  return line(SessionItem::make<ItemKind::User>(std::move(u)), turn);
}

// `tools` adds one default tool call, which is enough to make the item a tool-calling step, and
// `stopped_early` marks a reply that was cut off.
std::string assistant(std::string text, std::string turn = "u1", bool stopped_early = false, bool tools = false) {
  fmt::AssistantItem a;
  a.text = std::move(text);
  a.stopped_early = stopped_early;
  if (tools) a.tool_calls.emplace_back();
  return line(SessionItem::make<ItemKind::Assistant>(std::move(a)), turn);
}

std::string turn_complete(std::string turn = "u1") { return line(SessionItem::turn_complete(), turn); }

// Wraps an event of an external agent's record as a transcript line, the second form in which a
// turn's text and end can appear.
std::string external(fmt::Record::Event event, std::string turn = "u1") {
  return line(SessionItem::make<ItemKind::External>(fmt::Record(std::move(event))), turn);
}

fmt::Record::TurnEnded ended(fmt::NativeTurnOutcome outcome) {
  fmt::Record::TurnEnded e;
  e.outcome = outcome;
  return e;
}

// The same four values as in `entry`, so entries made there belong to this owner until a test
// changes a field.
const ob::OutboxOwner kOwner{"acct", "sub", "org", "host"};

class OutboxTest : public dovek_testing::TempHomeTest {
 protected:
  // Writes to one fixed path and truncates it, so a second call in the same test replaces the
  // earlier transcript.
  std::filesystem::path transcript(const std::string& bytes) {
    auto dir = home() / "sessions";
    std::filesystem::create_directories(dir);
    auto p = dir / "s.jsonl";
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
    return p;
  }
  // Can be called repeatedly: binding the same identity again leaves the generation alone, so
  // tickets from earlier calls stay valid.
  ob::OutboxTicket bound() {
    outbox.bind(kOwner);
    return *outbox.begin("acct");
  }
  // Lists every name in the folder, hidden and temporary ones too, in no set order. A folder not
  // yet created counts as empty, because constructing the outbox makes nothing on disk.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    if (!std::filesystem::exists(outbox.dir())) return out;
    for (const auto& e : std::filesystem::directory_iterator(outbox.dir())) out.push_back(e.path().filename());
    return out;
  }
  // A failed listing is recorded as a test failure and then returned as an empty list, so the
  // caller goes on running.
  std::vector<ob::OutboxEntry> pending(const ob::OutboxOwner& owner = kOwner) {
    auto p = outbox.pending(owner);
    EXPECT_TRUE(p) << (p ? "" : p.error().to_string());
    return p ? *p : std::vector<ob::OutboxEntry>{};
  }
  // Stores an entry without going through `complete`, which lets a test choose its owner and time.
  // The name must come from `entry_file_name`, or `acknowledge` would not find the file later.
  void put(const ob::OutboxEntry& e) {
    std::filesystem::create_directories(outbox.dir());
    std::ofstream(outbox.dir() / ob::entry_file_name(e.host_id, e.host_session_id, e.turn_id)) << ob::encode_entry(e);
  }
  static ob::OutboxEntry entry(std::string turn, int64_t secs) {
    return {"acct", "sub", "org", "host", "sess-1", std::move(turn), {secs, 0}, "t", "r"};
  }
  static uint64_t now_secs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  }

  // The base class is constructed before this member, so the temporary state root is already
  // available here.
  ob::Outbox outbox{state_root()};
};

TEST_F(OutboxTest, BindingMovesTheGenerationOnlyForAnotherIdentity) {
  EXPECT_FALSE(outbox.begin("acct"));  // unbound
  outbox.bind(kOwner);
  EXPECT_FALSE(outbox.begin("other"));
  auto ticket = *outbox.begin("acct");
  auto same = kOwner;
  same.organization_id = "org-2";
  // The organisation is not part of the identity: the generation stays, but the stored owner is
  // replaced, so the next ticket carries "org-2".
  outbox.bind(same);
  EXPECT_EQ(outbox.begin("acct")->generation, ticket.generation);
  EXPECT_EQ(outbox.begin("acct")->owner.organization_id, "org-2");
  auto host = kOwner;
  host.host_id = "host-2";
  outbox.bind(host);
  EXPECT_NE(outbox.begin("acct")->generation, ticket.generation);

  // A ticket from before the move produces nothing.
  auto path = transcript(header() + user("hello") + assistant("done") + turn_complete());
  // A void ticket is not an error. The call succeeds and writes nothing, so the check that follows
  // has to look at the folder.
  ASSERT_TRUE(outbox.complete(ticket, path, "u1", "u1"));
  EXPECT_TRUE(files().empty());
  const auto before_none = outbox.begin("acct")->generation;
  outbox.bind(std::nullopt);
  outbox.bind(std::nullopt);  // none again still moves it
  outbox.bind(host);
  // Three moves: from the host to none, from none to none, and from none back to the host.
  // Returning to the same host therefore does not revive a ticket taken before the outbox was
  // unbound.
  EXPECT_EQ(outbox.begin("acct")->generation, before_none + 3);
}

TEST_F(OutboxTest, AnEntryIsWrittenOwnerOnlyAndAcknowledged) {
  // The turn holds two assistant texts. The entry's reply is the last one alone, "All fixed.", and
  // not the text that came with the tool call.
  auto path = transcript(header() + user("Fix the login page") + assistant("thinking", "u1", false, true) +
                         assistant("All fixed.") + turn_complete());
  // The two ids differ on purpose: "u1" finds the records in the transcript, while "report-1" is
  // stored in the entry and hashed into its name.
  ASSERT_TRUE(outbox.complete(bound(), path, "report-1", "u1"));
  const auto name = ob::entry_file_name("host", "sess-1", "report-1");
  ASSERT_EQ(files(), std::vector<std::string>{name});
  const auto file = outbox.dir() / name;
  // Read and write for the owner and nothing for group or others; the mask leaves special mode
  // bits out of the comparison.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const auto text = dovek_testing::read_file(file);
  // Checks the exact key order up to the seconds. The time itself varies from run to run, so the
  // text is compared in two parts, and the second begins with the brace that closes the time.
  EXPECT_TRUE(text.starts_with(
      R"({"account_id":"acct","owner_sub":"sub","organization_id":"org","host_id":"host","host_session_id":"sess-1",)"
      R"("turn_id":"report-1","completed_at":{"secs_since_epoch":)"))
      << text;
  EXPECT_TRUE(text.ends_with(R"(},"title":"Fix the login page","reply":"All fixed."})")) << text;

  auto listed = pending();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].reply, "All fixed.");
  ASSERT_TRUE(outbox.acknowledge(listed[0]));
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(outbox.acknowledge(listed[0]));  // already gone
  EXPECT_TRUE(pending().empty());
}

TEST_F(OutboxTest, TheNameHashesTheLengthPrefixedIds) {
  // Length prefixes keep ("ab", "c") and ("a", "bc") apart.
  EXPECT_NE(ob::entry_file_name("h", "ab", "c"), ob::entry_file_name("h", "a", "bc"));
  const auto name = ob::entry_file_name("host", "sess-1", "u1");
  // SHA-256 gives 32 bytes, which are 64 hex digits, and ".json" adds 5 characters.
  EXPECT_EQ(name.size(), 64u + 5u);
  EXPECT_TRUE(name.ends_with(".json"));
}

TEST_F(OutboxTest, WhichTurnsAreDue) {
  struct Case {
    const char* name;
    std::string bytes;
    // An empty string is not the same as none: it expects an entry whose reply is empty.
    std::optional<std::string> reply;  // none: no entry
    std::string title = "Hello there";
  };
  const std::string big(20'000, 'x');
  // 12,287 bytes plus a two-byte character make 12,289, one over the budget of 12,288. Cutting at
  // the budget would keep half the character, so the clipped reply ends at 12,287.
  std::string accented = std::string(12'287, 'a') + "\xc3\xa9";  // the character would end past the budget
  // Text is enough to make a turn due even without an end line, and an end line is enough even
  // without text, which gives an empty reply. With neither, nothing is written. An early stop or
  // an interruption drops the turn although text came before it, and lines of another turn count
  // for nothing.
  const Case cases[] = {
      {"plain reply", header() + user("Hello there") + assistant("hi") + turn_complete(), "hi"},
      {"stopped early after text", header() + user("Hello there") + assistant("hi") + assistant("b", "u1", true), {}},
      {"tool calls only", header() + user("Hello there") + assistant("", "u1", false, true) + turn_complete(), ""},
      {"no end, no reply", header() + user("Hello there") + assistant("", "u1", false, true), {}},
      {"other turn's reply", header() + user("Hello there") + assistant("old", "u0") + turn_complete("u0"), {}},
      {"long reply", header() + user("Hello there") + assistant(big), std::string(12'288, 'x')},
      {"reply cut on a boundary", header() + user("Hello there") + assistant(accented), std::string(12'287, 'a')},
      {"subagent", header(std::nullopt, true) + user("Hello there") + assistant("hi"), {}},
      {"another owner in the header", header("someone") + user("Hello there") + assistant("hi"), {}},
      {"the ticket's owner in the header", header("acct") + user("Hello there") + assistant("hi"), "hi"},
      {"empty file", "", {}},
      {"no header first", user("Hello there") + assistant("hi"), {}},
      {"no title anywhere", header() + user("   ") + assistant("hi"), "hi", "Conversation complete"},
      {"later title", header() + user("  ") + user("Second try") + assistant("hi"), "hi", "Second try"},
      {"external text",
       header() + external(fmt::Record::User{"Hello there"}) + external(fmt::Record::Text{"i", "agent says", {}}) +
           external(ended(fmt::NativeTurnOutcome::Completed)),
       "agent says"},
      {"external interrupted",
       header() + external(fmt::Record::Text{"i", "agent says", {}}) +
           external(ended(fmt::NativeTurnOutcome::Interrupted)),
       {}},
      {"external failed, no text", header() + external(ended(fmt::NativeTurnOutcome::Failed)), {}},
      {"external end without text", header() + user("Hello there") + external(ended(fmt::NativeTurnOutcome::Completed)),
       ""},
  };
  for (const auto& c : cases) {
    // The cases share session and turn ids and so one file name. An entry left from the previous
    // case would be kept and listed in place of this one's.
    std::filesystem::remove_all(outbox.dir());
    auto path = transcript(c.bytes);
    // Turns that are not due also return success, so the listing below is what tells the cases
    // apart.
    auto r = outbox.complete(bound(), path, "u1", "u1");
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    auto listed = pending();
    if (!c.reply) {
      EXPECT_TRUE(listed.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(listed.size(), 1u) << c.name;
    EXPECT_EQ(listed[0].reply, *c.reply) << c.name;
    EXPECT_EQ(listed[0].title, c.title) << c.name;
  }
}

TEST_F(OutboxTest, TheOverlayTitleWinsAndIsCut) {
  auto path = transcript(header() + user("Derived") + assistant("hi"));
  dovek_session_store::overlay::SessionOverlay o;
  o.title = "From the overlay";
  // The overlay has to be on disk before the turn completes, because the title is fixed when the
  // entry is written.
  ASSERT_TRUE(dovek_session_store::overlay::write_overlay(path, o));
  ASSERT_TRUE(outbox.complete(bound(), path, "u1", "u1"));
  EXPECT_EQ(pending().at(0).title, "From the overlay");
  // 1,023 bytes plus a three-byte character make 1,026. A cut at 1,024 would keep one byte of the
  // three, so the whole character is dropped.
  EXPECT_EQ(ob::clip_text(std::string(1'023, 'a') + "\xe2\x82\xac", ob::kMaxTitleBytes), std::string(1'023, 'a'));
}

TEST_F(OutboxTest, AnotherOwnersSessionLeavesTheOutboxUnchanged) {
  auto path = transcript(header() + user("Hello") + assistant("hi"));
  dovek_session_store::overlay::SessionOverlay o;
  // The header names no owner, so the overlay's owner alone is what excludes the session.
  o.owner_account_id = "someone-else";
  ASSERT_TRUE(dovek_session_store::overlay::write_overlay(path, o));
  ASSERT_TRUE(outbox.complete(bound(), path, "u1", "u1"));
  EXPECT_TRUE(files().empty());
}

TEST_F(OutboxTest, CompletingATurnTwiceKeepsTheFirstEntry) {
  auto path = transcript(header() + user("Hello") + assistant("first"));
  auto ticket = bound();
  ASSERT_TRUE(outbox.complete(ticket, path, "u1", "u1"));
  path = transcript(header() + user("Hello") + assistant("second"));
  // The second completion finds the turn's file already there and succeeds without replacing it,
  // although the transcript now ends in another reply.
  ASSERT_TRUE(outbox.complete(ticket, path, "u1", "u1"));
  ASSERT_EQ(files().size(), 1u);  // no temporary file left behind
  EXPECT_EQ(pending().at(0).reply, "first");
}

TEST_F(OutboxTest, BrokenTranscriptsFailWithoutAFile) {
  // One transcript breaks after a valid header, the other in its very first line.
  for (const std::string& bytes : {header() + "not json\n", std::string("{\"broken\n")}) {
    auto path = transcript(bytes);
    auto r = outbox.complete(bound(), path, "u1", "u1");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().get<dovek_app_server::error::Error::Io>(), nullptr);
  }
  // A missing transcript is an error, unlike an empty one, which completes without an entry.
  EXPECT_FALSE(outbox.complete(bound(), home() / "missing.jsonl", "u1", "u1"));
  EXPECT_TRUE(files().empty());
}

// A transcript line is read only up to the bound of a line, its line feed included: a longer one
// fails the completion as the saved-session readers fail it, where it was read whole.
TEST_F(OutboxTest, ALineLongerThanTheLineBoundFails) {
  const size_t bound_bytes = dovek_session_store::read::kMaxLineBytes;
  const std::string empty_user = user("");
  // The line with empty text measures everything around the text. Each "a" needs no escaping and
  // adds one byte, so filling up the difference gives a line of exactly the bound; one more byte
  // goes over it.
  const std::string at_bound = user(std::string(bound_bytes - empty_user.size(), 'a'));
  ASSERT_EQ(at_bound.size(), bound_bytes);
  const std::string over = user(std::string(bound_bytes - empty_user.size() + 1, 'a'));
  for (const std::string* middle : {&at_bound, &over}) {
    // Removes the entry of the line at the bound, so that the empty folder expected for the longer
    // line really speaks for that line.
    std::filesystem::remove_all(outbox.dir());
    auto path = transcript(header() + *middle + assistant("hi") + turn_complete());
    auto r = outbox.complete(bound(), path, "u1", "u1");
    if (middle == &at_bound) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(pending().size(), 1u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "oversized or incomplete JSONL line");
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(OutboxTest, PendingReturnsSixteenAtATimeAndDropsWhatCannotBeDelivered) {
  EXPECT_TRUE(pending().empty());  // no folder yet
  const uint64_t now = now_secs();
  // Twenty entries exceed the batch of sixteen, so one listing cannot return them all.
  for (int i = 0; i < 20; ++i) put(entry("fresh-" + std::to_string(i), now));
  // One second past the lifetime of 86,400 seconds, so the listing deletes it rather than
  // returning it.
  auto stale = entry("stale", now - ob::kEntryLifetimeSecs - 1);
  // Sixty seconds short of the lifetime, a margin that keeps the entry fresh while the test runs.
  auto young = entry("young", now - ob::kEntryLifetimeSecs + 60);
  auto future = entry("future", now + 3'600);
  auto other_account = entry("other-account", now);
  other_account.account_id = "x";
  auto other_sub = entry("other-sub", now);
  other_sub.owner_sub = "x";
  auto other_host = entry("other-host", now);
  other_host.host_id = "x";
  auto other_org = entry("other-org", now);  // the organisation does not matter
  other_org.organization_id = "x";
  for (const auto& e : {stale, young, future, other_account, other_sub, other_host, other_org}) put(e);
  // Neither this temporary name nor the bare suffix below counts as an entry name, so both files
  // must survive the listings.
  std::ofstream(outbox.dir() / ".tmp-in-progress") << "{";
  std::ofstream(outbox.dir() / ".json") << "{";  // no stem

  size_t total = 0;
  // Listing does not use up what it returns. The loop moves on, and finally ends, because the
  // acknowledged files are gone by the next call.
  for (;;) {
    auto batch = pending();
    ASSERT_LE(batch.size(), ob::kPendingBatch);
    if (batch.empty()) break;
    total += batch.size();
    for (const auto& e : batch) ASSERT_TRUE(outbox.acknowledge(e));
  }
  EXPECT_EQ(total, 20u + 3u);  // the fresh ones, young, future and other-org
  auto left = files();
  std::sort(left.begin(), left.end());
  // Seven special entries were put beside the twenty fresh ones. Three were delivered, and the
  // stale one and the three with another account, subject or host were deleted, which leaves the
  // two files that are not entries.
  EXPECT_EQ(left, (std::vector<std::string>{".json", ".tmp-in-progress"}));
}

TEST_F(OutboxTest, AMalformedEntryIsSkippedAndLeftInPlace) {
  const uint64_t now = now_secs();
  put(entry("good", now));
  std::filesystem::create_directories(outbox.dir());
  // A stem of 64 hex characters has the shape of a real entry name, so the file is opened and
  // fails on its content, not on its name.
  const auto broken = outbox.dir() / (std::string(64, 'a') + ".json");
  std::ofstream(broken) << R"({"account_id":"acct"})";
  const auto trailing = outbox.dir() / (std::string(64, 'b') + ".json");
  // A complete entry followed by more text does not read as an entry either.
  std::ofstream(trailing) << ob::encode_entry(entry("t", now)) << " x";
  dovek_log::Capture logs;
  auto listed = pending();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].turn_id, "good");
  EXPECT_TRUE(std::filesystem::exists(broken));
  EXPECT_TRUE(std::filesystem::exists(trailing));
  size_t warned = 0;
  for (const auto& e : logs.events()) warned += e.message == "skipping an unreadable completion notice";
  // One warning for each of the two bad files, and the good entry is listed all the same.
  EXPECT_EQ(warned, 2u);
  EXPECT_EQ(pending().size(), 1u);  // and again on the next call
}

// An entry file is read only up to the bound of the server's records: a larger one is skipped
// as unreadable, unread past the bound, and one of exactly the bound is still an entry.
TEST_F(OutboxTest, AnEntryFileOverTheRecordBoundIsSkippedUnread) {
  const uint64_t now = now_secs();
  auto at_bound = entry("at-bound", now);
  // The encoded size already counts the one-byte reply "r", which this replaces. That is why one
  // is added back: size - 1 + (bound - size + 1) is exactly the bound.
  at_bound.reply = std::string(state::kMaxRecordBytes - ob::encode_entry(at_bound).size() + 1, 'r');
  ASSERT_EQ(ob::encode_entry(at_bound).size(), state::kMaxRecordBytes);
  put(at_bound);
  const auto huge = outbox.dir() / (std::string(64, 'c') + ".json");
  std::ofstream(huge) << ob::encode_entry(entry("huge", now));
  // Growing the file by `resize_file` pads it with zero bytes to one byte over the bound. The
  // start is still a valid entry, so the size is what must rule it out.
  std::filesystem::resize_file(huge, state::kMaxRecordBytes + 1);
  dovek_log::Capture logs;
  auto listed = pending();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].turn_id, "at-bound");
  EXPECT_TRUE(std::filesystem::exists(huge));
  std::vector<std::string> errors;
  for (const auto& e : logs.events())
    if (e.message == "skipping an unreadable completion notice")
      for (const auto& [key, value] : e.fields)
        if (key == "error") errors.push_back(value);
  // The error names the size and not a parsing problem, and there is one error alone, so the entry
  // at the bound raised none.
  EXPECT_EQ(errors, std::vector<std::string>{"file is larger than 4194304 bytes"});
}

TEST_F(OutboxTest, EntriesReadInAnyKeyOrderWithUnknownKeys) {
  // The keys stand in reverse order, inside the time as well, with one unknown key among them.
  auto e = ob::decode_entry(
      R"({"reply":"r","title":"t","completed_at":{"nanos_since_epoch":5,"secs_since_epoch":7},"extra":1,)"
      R"("turn_id":"u","host_session_id":"s","host_id":"h","organization_id":"o","owner_sub":"b","account_id":"a"})");
  ASSERT_TRUE(e) << e.error();
  EXPECT_EQ(e->completed_at, (ob::CompletedAt{7, 5}));
  EXPECT_FALSE(ob::decode_entry(R"({"reply":"r"})"));
  EXPECT_EQ(ob::decode_entry(ob::encode_entry(*e)), e);
}

// The stored seconds are an unsigned number that must still name a time the clock holds: the
// largest signed 64-bit count is the last one.
TEST_F(OutboxTest, StoredSecondsBeyondTheClockDoNotRead) {
  // Builds the text exactly as the encoder writes it, in key order and without spaces, so that it
  // can also be compared with the encoder's output.
  auto with_secs = [](std::string_view secs) {
    return std::string(R"({"account_id":"a","owner_sub":"b","organization_id":"o","host_id":"h",)") +
           R"("host_session_id":"s","turn_id":"u","completed_at":{"secs_since_epoch":)" + std::string(secs) +
           R"(,"nanos_since_epoch":0},"title":"t","reply":"r"})";
  };
  struct Case {
    std::string_view secs;
    std::optional<int64_t> read;
    std::string_view error;
  };
  // 9223372036854775807 is the largest signed 64-bit value and still reads. One more fits an
  // unsigned number but not the clock, and is reported as an overflow. -1 is no unsigned number at
  // all, so it fails earlier, with an error that names the type.
  for (const Case& c : {
           Case{"0", 0, ""},
           Case{"9223372036854775807", std::numeric_limits<int64_t>::max(), ""},
           Case{"9223372036854775808", std::nullopt, "overflow deserializing SystemTime"},
           Case{"18446744073709551615", std::nullopt, "overflow deserializing SystemTime"},
           Case{"-1", std::nullopt, "u64"},
       }) {
    SCOPED_TRACE(c.secs);
    auto e = ob::decode_entry(with_secs(c.secs));
    if (c.read) {
      ASSERT_TRUE(e) << e.error();
      EXPECT_EQ(e->completed_at, (ob::CompletedAt{*c.read, 0}));
      EXPECT_EQ(ob::encode_entry(*e), with_secs(c.secs));  // written back as it was stored
    } else {
      ASSERT_FALSE(e);
      EXPECT_NE(e.error().find(c.error), std::string::npos) << e.error();
    }
  }
}

// A file whose time lies beyond the clock is not listed as a fresh entry from the future.
TEST_F(OutboxTest, AnEntryStampedBeyondTheClockIsNotListed) {
  put(entry("good", static_cast<int64_t>(now_secs())));
  // `CompletedAt` holds signed seconds and cannot carry this value, so the entry is encoded with
  // zero and the number is then replaced in the text.
  std::string text = ob::encode_entry(entry("far", 0));
  const std::string zero = R"("secs_since_epoch":0)";
  text.replace(text.find(zero), zero.size(), R"("secs_since_epoch":9223372036854775808)");
  const auto far = outbox.dir() / ob::entry_file_name("host", "sess-1", "far");
  std::ofstream(far) << text;
  dovek_log::Capture logs;
  auto listed = pending();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].turn_id, "good");
  // The file counts as unreadable rather than stale, so it stays in place.
  EXPECT_TRUE(std::filesystem::exists(far));
}

class RecordCompletionTest : public OutboxTest {
 protected:
  std::optional<std::string> unread(const std::filesystem::path& path) {
    return dovek_session_store::overlay::read_overlay(path)->unread_completed_turn_id;
  }
};

TEST_F(RecordCompletionTest, MarksTheTurnUnreadThenQueuesForTheSignedInOwner) {
  auto path =
      transcript(header() + user("Hello") + assistant("hi", "u1") + user("again", "u2") + assistant("bye", "u2"));
  FixedAccount acct("acct");
  auto ticket = bound();
  // The transcript already holds the second turn, yet completing "u1" must still find that turn's
  // own records.
  ob::record_turn_completion(path, "u1", "u1", ticket, &outbox, acct);
  ob::record_turn_completion(path, "u2", "u2", ticket, &outbox, acct);
  // The overlay has room for one unread turn and the later one replaces the earlier, while the
  // outbox keeps an entry for both.
  EXPECT_EQ(unread(path), "u2");
  EXPECT_EQ(pending().size(), 2u);
}

TEST_F(RecordCompletionTest, AnotherSignedInAccountQueuesNothing) {
  auto path = transcript(header() + user("Hello") + assistant("hi"));
  // Another account and nobody signed in are treated alike: the turn is still marked unread,
  // nothing is queued, and nothing is logged, since this is not a problem.
  for (const auto& signed_in : {std::optional<std::string>("other"), std::optional<std::string>()}) {
    FixedAccount acct(signed_in);
    dovek_log::Capture logs;
    ob::record_turn_completion(path, "u1", "u1", bound(), &outbox, acct);
    EXPECT_EQ(unread(path), "u1");
    EXPECT_TRUE(files().empty());
    EXPECT_TRUE(logs.events().empty());
  }
  FixedAccount acct("acct");
  // Without a ticket, or without an outbox as in the next call, there is nothing to queue, even
  // for the right account.
  ob::record_turn_completion(path, "u1", "u1", std::nullopt, &outbox, acct);
  ob::record_turn_completion(path, "u1", "u1", bound(), nullptr, acct);
  EXPECT_TRUE(files().empty());
}

TEST_F(RecordCompletionTest, ALinkedTranscriptKeepsItsOverlayButStillQueues) {
  auto real = transcript(header() + user("Hello") + assistant("hi"));
  auto link = real.parent_path() / "link.jsonl";
  std::filesystem::create_symlink(real, link);
  FixedAccount acct("acct");
  dovek_log::Capture logs;
  // The overlay is not written for a symbolic link. That failure is logged once and does not stop
  // the second step, which reads the transcript through the link and queues the entry.
  ob::record_turn_completion(link, "u1", "u1", bound(), &outbox, acct);
  EXPECT_FALSE(std::filesystem::exists(dovek_session_store::overlay::overlay_path(link)));
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].message, "could not save the completed turn indicator");
  EXPECT_EQ(logs.events()[0].fields.at(0).first, "error");
  EXPECT_EQ(pending().size(), 1u);
}

}  // namespace

}  // namespace dovek_app_server
