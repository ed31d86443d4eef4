/*
 * Feeds hand-built transcripts to history::restore and ChatSession::resume and checks the
 * messages, the usage state and the errors that come out. No image file exists behind the records,
 * and the tests use this: an image chosen by the budget is looked for and gives the "unavailable"
 * note, while one left out gives the "omitted" note without a read. The text of the note thus
 * shows which path an image took.
 */
#include "dovek-core/session/transcript/history.h"

#include <gtest/gtest.h>

#include "dovek-core/session/session_testing.h"
#include "session-store/reader.h"

namespace dovek_core::session {
namespace {

namespace msg = mirel_core::completion::message;
namespace fmt = dovek_session_store::format;

// One fixture for the history tests of both files.
using HistoryTest = test_support::SessionTest;

// The digest is 63 times "a" plus one decimal digit, so it has 64 hex digits and passes as well
// formed. The digit is i % 10, so images 0, 10, 20 and 30 share a digest and cannot be told apart
// by it.
fmt::PersistedImage fake_image(int i, uint64_t size) {
  std::string sha = std::string(63, 'a') + static_cast<char>('0' + i % 10);
  return fmt::PersistedImage{.mime = "image/png",
                             .path = sha + ".png",
                             .byte_size = size,
                             .sha256 = sha,
                             .detail = std::nullopt,
                             .name = std::nullopt};
}

// The path does not exist, so a read of an attachment next to it fails. The provider set here is
// one that resume accepts; tests of refusal overwrite it.
dovek_session_store::reader::LoadedSession loaded_with(std::vector<fmt::SessionItem> items) {
  dovek_session_store::reader::LoadedSession l;
  l.path = "/nonexistent/session.jsonl";
  l.meta.model_provider = "velmora";
  l.meta.model = "m";
  l.items = std::move(items);
  return l;
}

// std::get throws if the item is not text, so this also checks the kind of the item.
std::string item_text(const msg::UserContent& c) { return std::get<msg::Text>(c).text; }

TEST_F(HistoryTest, ImageBudgetKeepsTheNewest32BeforeAnyRead) {
  fmt::UserItem user;
  user.text = "many";
  // One image more than the count budget of 32. At 10 bytes each, the byte budget plays no part.
  for (int i = 0; i < 33; ++i) user.images.push_back(fake_image(i, 10));
  auto restored = history::restore(loaded_with({fmt::SessionItem::make<fmt::ItemKind::User>(user)}));
  ASSERT_EQ(restored.size(), 1u);
  const auto& content = restored[0].user()->content;
  // The user's text is item 0 and the 33 images follow in recorded order, so the oldest image is
  // item 1.
  ASSERT_EQ(content.size(), 34u);
  // The oldest is left out by the budget and never read; the others were read and are missing.
  EXPECT_EQ(item_text(content[1]),
            "[Pixels omitted from model context by the image budget. Do not infer their contents. Local snapshot: " +
                std::string(63, 'a') +
                "0.png (if saved). If a session image directory is supplied, try view_image there; otherwise the "
                "source is unavailable. If the selected model still cannot accept it, resize it or choose a "
                "compatible model.]");
  for (size_t i = 2; i < content.size(); ++i) EXPECT_EQ(item_text(content[i]), history::kAttachmentUnavailable);
}

TEST_F(HistoryTest, OversizedNewestImageLeavesNoImageItsPixels) {
  fmt::UserItem user;
  user.images.push_back(fake_image(1, 10));
  fmt::ToolResultItem result;
  result.call_id = "c";
  result.content = "shot";
  // 60 MiB is more than the byte budget. As the newest image it is judged first and ends the
  // choice, so the 10-byte image of the older user message loses its pixels too, although it would
  // fit.
  auto big = fake_image(2, 60ull << 20);
  // With a malformed digest the note must not name a snapshot file, so the "Original snapshot
  // unavailable" wording is expected below.
  big.sha256 = "not-a-digest";
  result.images.push_back(big);
  // This PDF comes after the big image but is no image, so the budget skips it and the big image
  // is still the first one judged.
  result.images.push_back({.mime = "application/pdf",
                           .path = "x.pdf",
                           .byte_size = 10,
                           .sha256 = std::string(64, 'b'),
                           .detail = std::nullopt,
                           .name = "x.pdf"});
  auto restored = history::restore(loaded_with(
      {fmt::SessionItem::make<fmt::ItemKind::User>(user), fmt::SessionItem::make<fmt::ItemKind::ToolResult>(result)}));
  ASSERT_EQ(restored.size(), 2u);
  // The older image has a well-formed digest, so its note names the local snapshot.
  EXPECT_NE(item_text(restored[0].user()->content[1]).find("Local snapshot: aaaa"), std::string::npos);
  const auto& tr = std::get<msg::ToolResult>(restored[1].user()->content[0]);
  ASSERT_EQ(tr.content.size(), 2u);  // the PDF is left out of a tool result
  EXPECT_EQ(std::get<msg::Text>(tr.content[1]).text,
            "[Pixels omitted from model context by the image budget. Do not infer their contents. Original snapshot "
            "unavailable.]");
}

// The restored history starts at record 3, the second compaction. The first handoff and both user
// messages are gone, the empty reply becomes one empty text, and the end of the turn adds nothing:
// six records give two messages.
TEST_F(HistoryTest, LaterCompactionStartsTheHistory) {
  fmt::UserItem user;
  user.text = "old";
  dovek_session_store::compaction::CompactionItem first, second;
  first.handoff = "first";
  second.handoff = "second";
  fmt::AssistantItem empty;
  auto restored = history::restore(loaded_with(
      {fmt::SessionItem::make<fmt::ItemKind::User>(user), fmt::SessionItem::make<fmt::ItemKind::Compaction>(first),
       fmt::SessionItem::make<fmt::ItemKind::User>(user), fmt::SessionItem::make<fmt::ItemKind::Compaction>(second),
       fmt::SessionItem::make<fmt::ItemKind::Assistant>(empty), fmt::SessionItem::turn_complete()}));
  ASSERT_EQ(restored.size(), 2u);
  EXPECT_EQ(restored[0], Message::user_text("second"));
  EXPECT_EQ(restored[1], Message::assistant_text(""));
}

TEST_F(HistoryTest, ExternalSessionsAreRefused) {
  // The item list is empty, so the provider alone decides. The refusal comes back as an error
  // value and does not depend on the content of the transcript.
  auto l = loaded_with({});
  l.meta.model_provider = "external";
  auto r = ChatSession::resume(config, "t", l);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "malformed session header: External sessions must be resumed by their own backend");

  // A provider name that is not known is a different error, and it quotes the name.
  auto unknown = loaded_with({});
  unknown.meta.model_provider = "nope";
  auto u = ChatSession::resume(config, "t", unknown);
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().to_string().find("unknown model provider 'nope'"), std::string::npos);
}

TEST_F(HistoryTest, UsageReplayDerivesLastPromptTokens) {
  fmt::SessionUsage a, b;
  // last_prompt_tokens is left unset on purpose; replay has to fill it from input_tokens, which
  // gives the 400 expected further down.
  a.context_tokens = 500;
  a.input_tokens = 400;
  a.revision = 1;
  b = a;  // same revision, no last_prompt_tokens: keeps what the first gave
  auto first = fmt::SessionItem::make<fmt::ItemKind::Usage>(a);
  dovek_session_store::compaction::CompactionItem c;
  c.prompt_tokens_after = 77;
  // The compaction comes after the usage records and makes their sizes stale: the prompt and
  // context sizes are cleared, 77 is kept as the size after compaction, and the revision goes from
  // 1 to 2.
  auto r = ChatSession::resume(config, "t",
                               loaded_with({first, fmt::SessionItem::make<fmt::ItemKind::Usage>(b),
                                            fmt::SessionItem::make<fmt::ItemKind::Compaction>(c)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->post_compaction_prompt_tokens, 77u);
  EXPECT_EQ(r->usage.last_prompt_tokens, std::nullopt);
  EXPECT_EQ(r->usage.context_tokens, std::nullopt);
  EXPECT_EQ(r->usage.revision, 2u);

  // Without a compaction the derived values stay: the second record has the same revision and must
  // not wipe the 400 and 500 of the first.
  auto r2 = ChatSession::resume(config, "t", loaded_with({first, fmt::SessionItem::make<fmt::ItemKind::Usage>(b)}));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->usage.last_prompt_tokens, 400u);
  EXPECT_EQ(r2->usage.context_tokens, 500u);

  // The order is compaction, then model change. The 77 tokens were counted before the change, so
  // the change discards them.
  auto switched = ChatSession::resume(
      config, "t",
      loaded_with({fmt::SessionItem::make<fmt::ItemKind::Compaction>(c),
                   fmt::SessionItem::make<fmt::ItemKind::ModelChanged>(fmt::ModelChangedItem{"x"})}));
  EXPECT_EQ(switched->post_compaction_prompt_tokens, std::nullopt);
}

}  // namespace
}  // namespace dovek_core::session
