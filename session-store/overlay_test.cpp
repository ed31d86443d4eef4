/*
 * Pins down the overlay's JSON text without touching files: what decode_overlay accepts, the one
 * form encode_overlay writes, and the wording and column of errors. Most tests pass a text through
 * read_ok or read_error, and the accepted ones are encoded again to compare bytes. Reading is more
 * lenient than writing, so several spellings lead to one canonical text. Titles have a rule of
 * their own: normalize_title cleans up input, while a stored title not already in that form is
 * refused.
 */
#include "session-store/overlay.h"

#include <gtest/gtest.h>

#include "session-store/records/record_testing.h"

namespace dovek_session_store::overlay {
namespace {

using record_testing::ErrorCase;

// Gives the full error text, position included, or "ok" when the text was accepted, so a wrongly
// accepted case fails its comparison visibly.
std::string read_error(std::string_view text) {
  auto r = decode_overlay(text);
  return r ? "ok" : r.error().to_string();
}

SessionOverlay read_ok(std::string_view text) {
  auto r = decode_overlay(text);
  // The streamed message, and with it r.error(), is evaluated only when the check fails. The
  // helper then goes on with a default overlay, so a loop over cases reaches the rest.
  EXPECT_TRUE(r) << text << ": " << r.error().to_string();
  return r.value_or(SessionOverlay{});
}

TEST(SessionOverlayFile, EmptyOverlayWritesOnlyTheTwoFlags) {
  EXPECT_EQ(read_ok("{}"), SessionOverlay{});
  // The two flags are written even when false; unset optional fields are left out altogether.
  EXPECT_EQ(encode_overlay(SessionOverlay{}), R"({"title_attempted":false,"archived":false})");
}

TEST(SessionOverlayFile, RoundTripToTheSameBytes) {
  // The first text sets all eleven fields in the order the encoder writes them, so moving a field
  // in the encoder fails here. The second covers the form of filing that is a bare string.
  for (std::string_view text : {
           R"({"native_selection":{"model":"m","effort":-1},"ask_before_changes":true,)"
           R"("codex_rewind":{"turn_id":"t","native_turn":"n","permission":"p"},"filing":{"project":"p1"},)"
           R"("unread_completed_turn_id":"u","recency_at_unix_ms":-5,"recency_turn_id":"r","title":"Fix the build",)"
           R"("title_attempted":true,"archived":true,"owner_account_id":"acct"})",
           R"({"filing":"unfiled","title_attempted":false,"archived":true})",
       }) {
    EXPECT_EQ(encode_overlay(read_ok(text)), text);
  }
}

TEST(SessionOverlayFile, AcceptedFormsAreWrittenBackCanonically) {
  // Left is what may be read, right is what is written back. A false ask_before_changes is
  // dropped, while a missing effort comes back as an explicit null. A null title or filing counts
  // as unset. Arrays are read by field position: in [null,true] the null is native_selection, the
  // true is ask_before_changes, and the fields after them take their defaults.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"ask_before_changes":false})", R"({"title_attempted":false,"archived":false})"},
      {R"({"native_selection":{"model":"m"}})",
       R"({"native_selection":{"model":"m","effort":null},"title_attempted":false,"archived":false})"},
      {R"({"native_selection":["m",3],"title":null,"filing":null})",
       R"({"native_selection":{"model":"m","effort":3},"title_attempted":false,"archived":false})"},
      {R"({"filing":{"unfiled":null}})", R"({"filing":"unfiled","title_attempted":false,"archived":false})"},
      {"[null,true]", R"({"ask_before_changes":true,"title_attempted":false,"archived":false})"},
      {" {\"archived\":true}\n", R"({"title_attempted":false,"archived":true})"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(encode_overlay(read_ok(in)), out) << in;
}

TEST(SessionOverlayFile, StoredTitleMustBeInNormalForm) {
  std::string longest;
  // The letter takes two bytes in UTF-8, so this title is 120 characters but 240 bytes. It is
  // accepted and one more letter is refused below, so the limit counts characters, not bytes.
  for (int i = 0; i < 120; ++i) longest += "é";
  EXPECT_EQ(read_ok(R"({"title":")" + longest + R"("})").title, longest);
  // A no-break space inside the title is kept; white space is refused only at the ends.
  EXPECT_EQ(read_ok(R"({"title":"Plan\u00a0B"})").title, "Plan\u00a0B");
  // The doubled backslashes put JSON escapes into the text, so these cases show that the title is
  // judged after unescaping: an inner tab, a leading wide space and a trailing U+0085 are all
  // refused.
  for (std::string title : {std::string(" lead"), std::string("trail "), longest + "e", std::string(""),
                            std::string("a\\tb"), std::string("\\u3000wide"), std::string("x\\u0085")}) {
    std::string text = R"({"title":")" + title + R"("})";
    EXPECT_EQ(read_error(text), "invalid session overlay title") << text;
  }
  // The title is judged only once the whole text has read.
  const ErrorCase later[] = {
      {R"({"title":" x","color":1})",
       "unknown field `color`, expected one of `native_selection`, `ask_before_changes`, `codex_rewind`, `filing`, "
       "`unread_completed_turn_id`, `recency_at_unix_ms`, `recency_turn_id`, `title`, `title_attempted`, `archived`, "
       "`owner_account_id` at line 1 column 21"},
      {R"({"title":" x","archived":null})", "invalid type: null, expected a boolean at line 1 column 29"},
      {R"({"title":" x"} {})", "trailing characters at line 1 column 16"},
      {R"({"title":" x","title":"x"})", "duplicate field `title` at line 1 column 21"},
  };
  for (const auto& c : later) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

TEST(SessionOverlayFile, NormalizeTitle) {
  // The tab and line feed at the end are control characters, yet they are trimmed as white space
  // and do no harm. A control character that survives the trimming, as in the bell case below,
  // leaves no title at all.
  EXPECT_EQ(normalize_title("\u2003 Title  \t\n"), "Title");
  EXPECT_EQ(normalize_title("a b"), "a b");
  EXPECT_EQ(normalize_title(" \u3000 "), std::nullopt);
  EXPECT_EQ(normalize_title("bell\x07"), std::nullopt);
  // The two bytes are U+009F, a control character above ASCII, so a check for bytes below 0x20
  // would miss it.
  EXPECT_EQ(normalize_title("c1\xc2\x9f"), std::nullopt);
  // A lone 0xFF is not valid UTF-8 and gives no title rather than a repaired one.
  EXPECT_EQ(normalize_title("\xff"), std::nullopt);
}

// A refused file is an error for the caller, never the empty overlay that a rewrite would save
// over the title, archive flag and filing.
TEST(SessionOverlayFile, Errors) {
  // Columns count from 1: in {"archived":1} the offending 1 is at column 13. Reading stops at the
  // first error, so a wrong type inside a text that is also cut off is reported as the wrong type.
  // The integers are one past the largest i32 (2147483647) and i64. In the long arrays the eleven
  // fields end at column 58, and a twelfth element is refused where it starts, column 60, whether
  // or not it is a complete value.
  const ErrorCase cases[] = {
      {R"({"archived":true,"color":"red"})",
       "unknown field `color`, expected one of `native_selection`, `ask_before_changes`, `codex_rewind`, `filing`, "
       "`unread_completed_turn_id`, `recency_at_unix_ms`, `recency_turn_id`, `title`, `title_attempted`, `archived`, "
       "`owner_account_id` at line 1 column 24"},
      {R"({"ask_before_changes":null})", "invalid type: null, expected a boolean at line 1 column 26"},
      {R"({"archived":1})", "invalid type: integer `1`, expected a boolean at line 1 column 13"},
      {R"({"archived":true,"archived":true})", "duplicate field `archived` at line 1 column 27"},
      {R"({"title":5})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"filing":"project"})", "invalid type: unit variant, expected newtype variant at line 1 column 19"},
      {R"({"filing":"other"})", "unknown variant `other`, expected `project` or `unfiled` at line 1 column 17"},
      {R"({"filing":{"unfiled":{}}})", "invalid type: map, expected unit at line 1 column 21"},
      {R"({"filing":{"project":"p","unfiled":null}})", "expected value at line 1 column 24"},
      {R"({"filing":{}})", "expected value at line 1 column 12"},
      {R"({"filing":5})", "expected value at line 1 column 11"},
      {R"({"filing":{"project":5}})", "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"filing":{"project":5,)", "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"filing":{"project":"p",}})", "expected value at line 1 column 24"},
      {R"({"filing":{"unfiled":null,)", "expected value at line 1 column 25"},
      {R"({"filing":{"project":"p")", "EOF while parsing an object at line 1 column 24"},
      {R"({"filing":tru})", "expected value at line 1 column 11"},
      {R"({"filing":nul})", "expected ident at line 1 column 14"},
      {R"({"filing":{"other":[)", "unknown variant `other`, expected `project` or `unfiled` at line 1 column 18"},
      {R"({"title":"t","title"})", "duplicate field `title` at line 1 column 21"},
      {R"({"codex_rewind":{"turn_id":"t","native_turn":"n"}})", "missing field `permission` at line 1 column 49"},
      {R"({"codex_rewind":["t","n"]})",
       "invalid length 2, expected struct CodexRewind with 3 elements at line 1 column 25"},
      {R"({"native_selection":["m"]})",
       "invalid length 1, expected struct NativeSelection with 2 elements at line 1 column 25"},
      {R"({"native_selection":{"effort":1}})", "missing field `model` at line 1 column 32"},
      {R"({"native_selection":{"model":"m","effort":2147483648}})",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 52"},
      {R"({"recency_at_unix_ms":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 41"},
      {R"({"recency_at_unix_ms":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 25"},
      {"[null,false,null,null,null,null,null,null,false,false,null,null]", "trailing characters at line 1 column 60"},
      {"[null,false,null,null,null,null,null,null,false,false,null,nul", "trailing characters at line 1 column 60"},
      {"[{\"model\":5},", "invalid type: integer `5`, expected a string at line 1 column 11"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"archived\":true", "EOF while parsing an object at line 1 column 16"},
      {"5", "invalid type: integer `5`, expected struct SessionOverlay at line 1 column 1"},
  };
  // Compares the whole message, so a change to the wording, the position or the order of the
  // listed field names shows up here.
  for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.message) << c.input;
}

}  // namespace
}  // namespace dovek_session_store::overlay
