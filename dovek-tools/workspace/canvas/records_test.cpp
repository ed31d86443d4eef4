/*
 * Checks the record helpers against literal inputs and exact error texts. The metadata and event
 * tests work on strings alone, while the folder name and identity tests use a temporary directory,
 * because their results depend on what the disk holds. Error positions such as "column 72" are
 * part of what is compared, so a change in how the JSON reader reports places shows up here too.
 */
#include "dovek-tools/workspace/canvas/records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "formats/record.h"
#include "testing/temp_home.h"

namespace dovek_tools::canvas {
namespace {

namespace fs = std::filesystem;

// 32 digits in mixed case, so the cases that succeed also show that upper-case hex is accepted.
const std::string kId = "0123456789abcdefABCDEF0123456789";

// Everything is pasted in raw: the version can be "-1", a title may carry JSON escapes, and rest
// has to begin with its own comma.
std::string meta(std::string_view version, std::string_view id, std::string_view title, std::string_view rest = "") {
  return "{\"version\":" + std::string(version) + ",\"id\":\"" + std::string(id) + "\",\"title\":\"" +
         std::string(title) + "\"" + std::string(rest) + "}";
}

// The ids in the cases are 31 digits, 33 digits, and 32 characters with a "g" at the end. The
// titles hold the limit at 160 characters and reach control characters two ways, by the JSON
// escape for a tab and by a literal U+0085. A format also counts when given as an object with the
// name as its key.
TEST(CanvasMetadata, Support) {
  struct Case {
    std::string text;
    bool supported;
  } cases[] = {
      {meta("2", kId, "T", R"(,"format":"note","project":null)"), true},
      {meta("1", kId, "T"), true},
      {meta("1", kId, "T", R"(,"format":"canvas")"), false},
      {meta("2", kId, "T"), false},
      {meta("2", kId, "T", R"(,"format":null)"), false},
      {meta("3", kId, "T", R"(,"format":"note")"), false},
      {meta("1", kId.substr(1), "T"), false},
      {meta("1", kId + "0", "T"), false},
      {meta("1", kId.substr(1) + "g", "T"), false},
      {meta("1", kId, "   "), false},
      {meta("1", kId, std::string(160, 'x')), true},
      {meta("1", kId, std::string(159, 'x') + "\u00e9"), true},
      {meta("1", kId, std::string(161, 'x')), false},
      {meta("1", kId, "a\\tb"), false},
      {meta("1", kId, "a\u0085b"), false},
      {meta("1", kId, "T", R"(,"extra":1)"), false},
      {meta("2", kId, "T", R"(,"format":{"note":null})"), true},
      {meta("-1", kId, "T"), false},
      {"[2,\"" + kId + "\",\"T\",\"explainer\",null,null]", true},
      {"not json", false},
  };
  for (const auto& c : cases) {
    // The folder need not exist, as it is only copied into the result.
    auto r = read_metadata(c.text, "/lib/v");
    EXPECT_EQ(r.has_value(), c.supported) << c.text;
    if (!r) {
      EXPECT_EQ(r.error().message, "This folder does not contain supported Canvas metadata.");
    }
  }
  auto ok = read_metadata(meta("2", kId, "Title", R"(,"format":"explainer","chat":"c")"), "/lib/v");
  EXPECT_EQ(ok->format, CanvasFormat::Explainer);
  EXPECT_EQ(ok->chat, "c");
  EXPECT_EQ(ok->folder, "/lib/v");
  // Goes to the decoder directly, because read_metadata would replace this message with its
  // general one. Column 72 is the closing quote of "extra", the point where the key is known.
  auto err = dovek_formats::from_json<Metadata>(meta("1", kId, "T", R"(,"extra":1)"));
  EXPECT_EQ(err.error().to_string(),
            "unknown field `extra`, expected one of `version`, `id`, `title`, `format`, `project`, `chat` at line 1 "
            "column 72");
}

TEST(CanvasPreviewEvent, Kinds) {
  auto e =
      read_preview_event(R"({"version":1,"event":"canvas_listening","data":{"id":"a","url":"http://127.0.0.1:5"}})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind, PreviewEvent::Kind::Listening);
  // The reader takes the URL as it comes. This one has a port below 1024 and no path, so
  // valid_bootstrap would refuse it later.
  EXPECT_EQ(e->url, "http://127.0.0.1:5");
  EXPECT_EQ(read_preview_event(R"({"version":1,"event":"compiling","data":"whatever"})")->kind,
            PreviewEvent::Kind::Other);
  // The order of the keys is free, an unknown key is ignored, and a version other than 1 is still
  // read.
  EXPECT_EQ(read_preview_event(R"({"event":"ready","version":2,"x":1})")->version, 2u);
  // The kind by its position, and every name or position past the four as the catch-all.
  struct Case {
    const char* event;
    PreviewEvent::Kind kind;
  } cases[] = {{"2", PreviewEvent::Kind::Ready},          {"1", PreviewEvent::Kind::Rebuilding},
               {"4", PreviewEvent::Kind::Other},          {"4000", PreviewEvent::Kind::Other},
               {R"("Ready")", PreviewEvent::Kind::Other}, {R"("ready ")", PreviewEvent::Kind::Other},
               {R"("")", PreviewEvent::Kind::Other}};
  // The event text goes in unquoted, so a case with its own quotes is a name and a bare number is
  // a position. Names match exactly: a capital letter or a trailing space makes it Other.
  for (const auto& c : cases) {
    auto got = read_preview_event(std::string(R"({"version":1,"event":)") + c.event + "}");
    ASSERT_TRUE(got) << c.event;
    EXPECT_EQ(got->kind, c.kind) << c.event;
  }
  // None of these is a string or a non-negative whole number, so they are errors rather than
  // unknown kinds.
  for (const char* refused : {"-1", "1.5", "true", "null", "[]", "{}"})
    EXPECT_FALSE(read_preview_event(std::string(R"({"version":1,"event":)") + refused + "}")) << refused;
  EXPECT_EQ(read_preview_event(R"({"version":1,"event":"build_failed","data":null})")->kind,
            PreviewEvent::Kind::BuildFailed);
  // Its data is not used, but it must be there.
  EXPECT_FALSE(read_preview_event(R"({"version":1,"event":"build_failed"})"));
  // Column 40 is the closing brace, where the missing key becomes certain.
  EXPECT_EQ(read_preview_event(R"({"version":1,"event":"canvas_listening"})").error(),
            "missing field `data` at line 1 column 40");
  // The error of the object form comes through although the pair form is tried after it. Column 61
  // is the end of the second "id" key.
  EXPECT_EQ(
      read_preview_event(R"({"version":1,"event":"canvas_listening","data":{"id":"a","id":"b","url":"u"}})").error(),
      "duplicate field `id` at line 1 column 61");
}

TEST(CanvasCommand, QuotedLine) {
  EXPECT_EQ(norv_visualize_line("/opt/norv/bin/norv", {"inspect", "."}).value(),
            "exec /opt/norv/bin/norv visualize inspect .");
  // Only a word that needs quotes gets them: the space puts the launcher in quotes, while
  // "inspect" and "." stay bare.
  EXPECT_EQ(norv_visualize_line("/Users/a b/norv", {"inspect", "."}).value(),
            "exec '/Users/a b/norv' visualize inspect .");
  // A single quote cannot stand inside single quotes, so the quoting closes, adds an escaped quote
  // and opens again. $HOME stays literal because the shell expands nothing within single quotes.
  EXPECT_EQ(norv_visualize_line("/n", {"init", "/lib/x", "--title", "It's $HOME"}).value(),
            "exec /n visualize init /lib/x --title 'It'\\''s $HOME'");
  // The length 3 is needed, as a string built from the bare literal would end at the NUL and hold
  // just "a".
  EXPECT_EQ(norv_visualize_line("/n", {"init", std::string("a\0b", 3)}).error().message,
            "NORV Canvas could not start. Check that NORV supports Canvas and source dependencies are installed.");
  EXPECT_EQ(spawn_failed("The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.")
                .message,
            "spawn failed: The bundled NORV dependency is missing. Rebuild or reinstall Velmora with its NORV bundle.");
}

TEST(CanvasFolderName, FromTitle) {
  dovek_testing::TempDir lib;
  struct Case {
    std::string_view title, name;
  } cases[] = {{"Hello, World! 2024", "hello-world-2024"},
               {"?!...", "visual"},
               {"", "visual"},
               {"Caf\u00e9 au lait", "caf-au-lait"},
               {"--A--b--", "a-b"}};
  // The library is still empty, so no name is taken and the bare stem comes back. In "Café au
  // lait" the two bytes of "é" and the space after it form one run and give a single dash.
  for (const auto& c : cases) EXPECT_EQ(folder_name_for_title(c.title, lib.path()), c.name);
  fs::create_directory(lib.path() / "taken");
  std::string n = folder_name_for_title("Taken", lib.path());
  // "taken", a dash and 32 digits make 38 characters; the title's capital is lowered before the
  // look-up, which is why it meets the existing folder.
  ASSERT_EQ(n.size(), 5u + 1 + 32);
  EXPECT_TRUE(n.starts_with("taken-"));
  EXPECT_EQ(n.find_first_not_of("0123456789abcdef", 6), std::string::npos);
}

// Whether the folder is taken must be known: a library root that cannot be searched is a failure,
// never a name that might already be in use.
TEST(CanvasFolderName, ALookUpThatFailsIsReported) {
  dovek_testing::TempDir lib;
  // A folder that is not there is the ordinary case and no error.
  EXPECT_EQ(checked_folder_name("My Plan", lib.path()), "my-plan");
  std::ofstream(lib.path() / "file") << "x";
  // The library root is a regular file here, so looking below it fails with "not a directory"
  // instead of "not found", which would have meant a free name.
  auto failed = checked_folder_name("My Plan", lib.path() / "file");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), dovek_fs::io::ErrorKind::NotADirectory);
  EXPECT_EQ(failed.error().message(), "Not a directory (os error 20)");
}

TEST(CanvasIdentity, RewriteKeepsOtherKeys) {
  dovek_testing::TempDir dir;
  std::ofstream(dir.path() / "canvas.json") << meta("2", kId, "T", R"(,"format":"note","chat":null)");
  auto id = rewrite_identity(dir.path(), kId);
  ASSERT_TRUE(id) << id.error().message;
  std::stringstream text;
  text << std::ifstream(dir.path() / "canvas.json").rdbuf();
  // The keys come out in alphabetical order, not in the order they were written, and the null
  // "chat" is kept rather than dropped.
  EXPECT_EQ(text.str(), "{\n  \"chat\": null,\n  \"format\": \"note\",\n  \"id\": \"" + *id +
                            "\",\n  \"title\": \"T\",\n  \"version\": 2\n}\n");
  EXPECT_EQ(id->size(), 32u);
  // canvas.json is the only entry left, so the temporary file of the write is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // The copy must still carry the identity it was registered under.
  EXPECT_EQ(rewrite_identity(dir.path(), kId).error().message,
            "This Canvas identity belongs to another source folder.");
  // A missing file is refused like any other that does not carry the expected id.
  fs::remove(dir.path() / "canvas.json");
  EXPECT_FALSE(rewrite_identity(dir.path(), kId));
}

}  // namespace
}  // namespace dovek_tools::canvas
