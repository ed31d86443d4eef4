/*
 * Pins down the delivery ids, message rules, file format and sequence numbers of root-agent
 * mailboxes. request() builds a valid draft from kA to kB; rule tests change a fresh copy of it,
 * and mailbox tests turn it into an envelope with sequence 1. Files live under a temporary state
 * root, where the fixture makes only the root-agents directory and Mailbox::open makes a session's
 * own directories. Errors are mostly compared as whole texts through message(), so changing their
 * wording breaks these tests.
 */
#include "session-store/root_agents.h"
#include "session-store/root_agents_testing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "formats/digest.h"
#include "testing/temp_home.h"

namespace dovek_session_store::root_agents {
namespace {

namespace fs = std::filesystem;

using namespace root_agents_testing;

using dovek_testing::read_file;

RootMessageDraft request(std::string body = "hello") {
  RootMessageDraft d;
  d.id = derive_delivery_id(kDeliveryDomain, {kA, "call-1"});
  // A first message starts its own chain, so both ids must be equal; the case that sets another
  // chain_id is refused for this reason.
  d.chain_id = d.id;
  d.sender_session_id = std::string(kA);
  d.recipient_session_id = std::string(kB);
  d.created_at = dovek_formats::Timestamp::from_unix(1735732800, 500000000);
  d.body = std::move(body);
  return d;
}

TEST(DeliveryIdTest, HashesTheDomainAZeroByteAndLengthPrefixedParts) {
  // Each part is preceded by its length as eight big-endian bytes: "a" becomes seven zero bytes, a
  // 1 and the letter, nine bytes in all, and "bc" takes ten. The explicit sizes are needed because
  // a plain literal would end at its first zero byte.
  std::string expected_input =
      std::string(kDeliveryDomain) + '\0' + std::string("\0\0\0\0\0\0\0\1a", 9) + std::string("\0\0\0\0\0\0\0\2bc", 10);
  EXPECT_EQ(derive_delivery_id(kDeliveryDomain, {"a", "bc"}), dovek_formats::sha256_hex(expected_input));
  EXPECT_NE(derive_delivery_id(kDeliveryDomain, {"bc", "a"}), derive_delivery_id(kDeliveryDomain, {"a", "bc"}));
  // Both pairs join to "abc"; only the length prefixes keep their ids apart.
  EXPECT_NE(derive_delivery_id(kDeliveryDomain, {"ab", "c"}), derive_delivery_id(kDeliveryDomain, {"a", "bc"}));
  EXPECT_EQ(derive_delivery_id(kOutcomeDomain, {"r"}), derive_delivery_id(kOutcomeDomain, {"r"}));

  std::string id = derive_delivery_id(kOutcomeDomain, {"r"});
  EXPECT_EQ(message(validate_delivery_id(id)), "ok");
  // In turn: 63 characters, 65 characters, uppercase hex digits, and a letter that is no hex
  // digit.
  for (std::string bad : {id.substr(1), id + "0", std::string(64, 'A'), std::string(64, 'g')}) {
    EXPECT_EQ(message(validate_delivery_id(bad)),
              "invalid root-agent mailbox record at : delivery id must be 64 lowercase hex characters");
  }
}

TEST(MessageRulesTest, FirstBrokenRuleWins) {
  // Each case changes its own fresh draft, so cases cannot affect one another, and the array
  // already holds the results when the loop compares them.
  auto with = [](auto change) {
    RootMessageDraft d = request();
    change(d);
    return message(d.validate());
  };
  std::string outcome_id = derive_delivery_id(kOutcomeDomain, {request().id});
  // Turns the request into an answer to itself. Its id must be derived from the id in reply_to,
  // while chain_id stays that of the request, so the rule that a new chain uses its own delivery
  // id cannot apply to outcomes.
  auto outcome = [&](RootMessageDraft& d, RootMessageKind kind) {
    d.kind = kind;
    d.reply_to = request().id;
    d.id = outcome_id;
    d.hop = 1;
  };
  // hop starts at 0, so hop 5 is the sixth send and still allowed, while hop 6 would be the
  // seventh.
  struct Case {
    std::string got, message;
  } cases[] = {
      {with([](auto&) {}), "ok"},
      {with([](auto& d) { d.hop = 5; }), "ok"},
      {with([](auto& d) { d.hop = 6; }), "root-agent message chain exceeds the 6-send limit"},
      {with([](auto& d) { d.body = std::string(32768, 'x'); }), "ok"},
      {with([](auto& d) { d.body = std::string(32769, 'x'); }), "root-agent message body exceeds 32768 bytes"},
      {with([](auto& d) { d.body = " \n\t"; }), "root-agent message body must not be blank"},
      {with([](auto& d) { d.sender_session_id = "ABC"; }),
       "invalid root-agent presence: root session id must be a UUID"},
      {with([](auto& d) { d.recipient_session_id = "../x"; }),
       "root_session_id contains disallowed character '.'; allowed: [A-Za-z0-9_-]"},
      {with([](auto& d) {
         // Breaks two rules at once: hop 9 is over the limit too, but the self-message error must
         // be the one reported.
         d.recipient_session_id = d.sender_session_id;
         d.hop = 9;
       }),
       "root session cannot message itself"},
      {with([](auto& d) { d.chain_id = std::string(64, 'a'); }),
       "invalid root-agent mailbox record at : a new message chain must use its delivery id"},
      {with([](auto& d) { d.reply_to = d.id; }),
       "invalid root-agent mailbox record at : explicit message cannot carry reply_to"},
      {with([&](auto& d) {
         outcome(d, RootMessageKind::Result);
         // A result may have an empty body, unlike the blank status in the next case.
         d.body = "";
       }),
       "ok"},
      {with([&](auto& d) {
         outcome(d, RootMessageKind::Status);
         d.body = " ";
       }),
       "root-agent message body must not be blank"},
      {with([&](auto& d) {
         outcome(d, RootMessageKind::Status);
         d.reply_to.reset();
       }),
       "invalid root-agent mailbox record at : outcome must carry reply_to"},
      {with([&](auto& d) {
         outcome(d, RootMessageKind::Result);
         // Well-formed as a delivery id, so only the comparison with the id derived from reply_to
         // can refuse it.
         d.id = std::string(64, 'b');
       }),
       "invalid root-agent mailbox record at : outcome delivery id does not match its request"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.message);
}

class MailboxTest : public dovek_testing::TempHomeTest {
 protected:
  // Tests that only check paths need nothing more on disk; those that write into a mailbox call
  // Mailbox::open first.
  void SetUp() override { fs::create_directories(state_root() / "root-agents"); }
  fs::path root_dir(std::string_view id) { return state_root() / "root-agents" / std::string(id); }
  RootMessageEnvelope envelope() { return request().into_envelope(1); }
};

TEST_F(MailboxTest, EnvelopesAreCheckedAgainstTheirOwnerAndFileName) {
  auto e = envelope();
  EXPECT_EQ(message(validate_for_owner(e, kB)), "ok");
  EXPECT_EQ(receipt(e), (RootMessageReceipt{e.id, std::string(kB), 1, true}));
  auto v2 = e;
  v2.version = 2;
  EXPECT_EQ(message(validate_for_owner(v2, kB)), "invalid root-agent mailbox record at : unsupported envelope version");
  auto zero = e;
  zero.sequence = 0;
  EXPECT_EQ(message(validate_for_owner(zero, kB)),
            "invalid root-agent mailbox record at : message sequence must be positive");
  // The owner is taken from the directory two levels above the file, here kA, while the envelope
  // is addressed to kB. Nothing exists at this path: the check compares names only.
  fs::path elsewhere = root_dir(kA) / "pending" / (e.id + ".json");
  EXPECT_EQ(message(validate_mailbox_entry(e, elsewhere)),
            "invalid root-agent mailbox record at : recipient does not match mailbox owner");
  fs::path renamed = root_dir(kB) / "pending" / "other.json";
  EXPECT_EQ(message(validate_mailbox_entry(e, renamed)),
            "invalid root-agent mailbox record at " + renamed.string() + ": delivery id does not match filename");
  EXPECT_EQ(message(validate_mailbox_entry(e, root_dir(kB) / "pending" / (e.id + ".json"))), "ok");
  // A bare file name has no directory above it to name an owner, which is an error of its own and
  // not a mismatch.
  EXPECT_EQ(message(validate_mailbox_entry(e, e.id + ".json")),
            "invalid root-agent mailbox record at " + e.id + ".json: mailbox path has no recipient session");
}

TEST_F(MailboxTest, FilesAreIndentedBoundedAndReadLeniently) {
  auto box = Mailbox::open(root_dir(kB)).value();
  for (const auto& d : {box.root, box.pending, box.processing, box.completed, box.quarantine}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  auto e = envelope();
  fs::path file = box.pending / (e.id + ".json");
  ASSERT_TRUE(write_envelope_file(file, e));
  std::string text = read_file(file);
  EXPECT_TRUE(text.starts_with("{\n  \"version\": 1,\n  \"id\": \"" + e.id + "\",\n")) << text;
  // The record ends at its closing brace without a newline; the edits below search for this exact
  // layout.
  EXPECT_TRUE(text.ends_with("\n  \"body\": \"hello\"\n}")) << text;
  EXPECT_EQ(read_envelope_file(file).value(), e);

  // Exactly 256 KiB is read; one byte more is refused unread.
  std::string padded = text + std::string(kMailboxFileBytes - text.size(), ' ');
  // Spaces after the closing brace are legal JSON, so the two padded files differ in size alone
  // and only the limit can tell them apart.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << padded;
  EXPECT_EQ(read_envelope_file(file).value(), e);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << padded << " ";
  EXPECT_EQ(message(read_envelope_file(file)),
            "invalid root-agent mailbox record at " + file.string() + ": record exceeds size limit");

  // Each edit starts again from the text first written, so edits do not add up. If `from` is not
  // found, replace throws, so a changed layout fails the test instead of silently editing nothing.
  auto edit = [&](std::string from, std::string to) {
    std::string t = text;
    t.replace(t.find(from), from.size(), to);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << t;
    return read_envelope_file(file);
  };
  EXPECT_EQ(edit("\"reply_to\": null,", "\"extra\": [1, {}],").value(), e) << "unknown keys, missing reply_to";
  // The comma goes with the field, so the text is still valid JSON and the missing body is what
  // gets refused.
  EXPECT_FALSE(edit(",\n  \"body\": \"hello\"", ""));
  // From here: a repeated key, text after the object, and a hop one above what an unsigned byte
  // holds, which must fail and not wrap to 0. Whitespace after the object is accepted.
  EXPECT_FALSE(edit("\"hop\": 0,", "\"hop\": 0, \"id\": \"x\","));
  EXPECT_FALSE(edit("\n}", "\n} x"));
  EXPECT_FALSE(edit("\"hop\": 0,", "\"hop\": 256,"));
  EXPECT_TRUE(edit("\n}", "\n} \r\n\t"));

  // The target was last written by an edit that reads well, so the refusal comes from the link and
  // not from the content.
  fs::create_symlink(file, box.pending / "link.json");
  EXPECT_NE(message(read_envelope_file(box.pending / "link.json")), "ok");
}

TEST_F(MailboxTest, FingerprintsTellCopiesOfOneMessageApart) {
  auto a = envelope();
  auto b = a;
  // One nanosecond apart: the replay fingerprint leaves the creation time out and stays equal,
  // while the envelope fingerprint covers it. Two envelopes with one id but different envelope
  // fingerprints are a collision.
  b.created_at.nanos += 1;
  EXPECT_EQ(replay_fingerprint(a).value(), replay_fingerprint(b).value());
  EXPECT_NE(envelope_fingerprint(a).value(), envelope_fingerprint(b).value());
  EXPECT_EQ(message(ensure_same_delivery(a, a)), "ok");
  EXPECT_EQ(message(ensure_same_delivery(a, b)), "root-agent delivery collision for " + a.id);

  RootMessageCompletion done{1, a, mailbox::RootMessageOutcome::Success, a.created_at};
  EXPECT_EQ(message(ensure_same_completed_delivery(a, done)), "ok");
  // The message inside is still identical; the changed completion version alone makes it a
  // collision.
  done.version = 2;
  EXPECT_EQ(message(ensure_same_completed_delivery(a, done)), "root-agent delivery collision for " + a.id);

  auto unwritable = a;
  unwritable.created_at.offset = 30;  // an offset with seconds has no RFC 3339 form
  // Fails here as well, although the creation time does not influence a successful replay
  // fingerprint.
  EXPECT_FALSE(replay_fingerprint(unwritable));
  EXPECT_FALSE(envelope_fingerprint(unwritable));
}

TEST_F(MailboxTest, SequencesIncreaseUntilExhausted) {
  fs::path dir = root_dir(kB);
  ASSERT_TRUE(Mailbox::open(dir));
  EXPECT_EQ(allocate_sequence(dir).value(), 1u);
  // Despite its name, the file stores the last number given out: no file yields 1, and a stored 41
  // yields 42.
  EXPECT_EQ(read_file(dir / "next-sequence.json"), "{\n  \"last_sequence\": 1\n}");
  EXPECT_EQ(allocate_sequence(dir).value(), 2u);
  std::ofstream(dir / "next-sequence.json", std::ios::trunc) << R"({"note": "x", "last_sequence": 41})";
  EXPECT_EQ(allocate_sequence(dir).value(), 42u);
  // The largest unsigned 64-bit value. One more would wrap to 0, which is not a valid sequence, so
  // allocation must fail and leave the file untouched.
  std::string full = "{\"last_sequence\": 18446744073709551615}";
  std::ofstream(dir / "next-sequence.json", std::ios::trunc) << full;
  EXPECT_EQ(message(allocate_sequence(dir)), "root-agent sequence is exhausted");
  EXPECT_EQ(read_file(dir / "next-sequence.json"), full);
}

TEST_F(MailboxTest, QuarantineNeverOverwrites) {
  auto box = Mailbox::open(root_dir(kB)).value();
  std::ofstream(box.quarantine / "x.json") << "first";
  std::ofstream(box.pending / "x.json") << "second";
  ASSERT_TRUE(quarantine_mailbox_entry(box.pending / "x.json", box.quarantine));
  EXPECT_FALSE(fs::exists(box.pending / "x.json"));
  std::vector<std::string> names;
  for (const auto& f : fs::directory_iterator(box.quarantine)) names.push_back(f.path().filename().string());
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "x.json");
  // The newcomer gets a 36-character part between "x-" and ".json", 43 characters in total. It
  // sorts first because '-' comes before '.' in ASCII.
  EXPECT_TRUE(names[0].starts_with("x-") && names[0].ends_with(".json") && names[0].size() == 2 + 36 + 5) << names[0];
  EXPECT_EQ(read_file(box.quarantine / names[0]), "second");
}

}  // namespace
}  // namespace dovek_session_store::root_agents
