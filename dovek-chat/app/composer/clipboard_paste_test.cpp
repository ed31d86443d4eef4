#include "dovek-tui/clipboard_paste.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "dovek-chat/app/composer/paste.h"
#include "testing/images.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::composer {

namespace {

using dovek_tui::clipboard_paste::normalize_pasted_path;
using dovek_tui::clipboard_paste::windows_path;

TEST(PastedPath, Table) {
  struct Case {
    std::string_view pasted;
    std::optional<std::string> path;
  } cases[] = {
      {"'/tmp/my file.png'", "/tmp/my file.png"},
      {"  /tmp/my\\ file.png\n", "/tmp/my file.png"},
      {"\"/tmp/q d.png\"", "/tmp/q d.png"},
      {"file:///tmp/a%20b.png", "/tmp/a b.png"},
      {"file://localhost/tmp/x.png", "/tmp/x.png"},
      {"file://server/tmp/x.png", std::nullopt},
      {"https://example.com/a.png", "https://example.com/a.png"},
      {"/a.png /b.png", std::nullopt},
      {"C:\\Users\\me\\pic 1.png", "C:\\Users\\me\\pic 1.png"},
      {"'", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_pasted_path(c.pasted), c.path) << c.pasted;
  EXPECT_FALSE(windows_path("C:"));
  EXPECT_TRUE(windows_path("c:/"));
  EXPECT_TRUE(windows_path("\\\\server\\share"));
}

TEST(Paste, IntoTheComposer) {
  dovek_testing::TempDir dir;
  auto png = dir.path() / "shot one.png";
  std::ofstream(png, std::ios::binary) << dovek_testing::png_image(2, 2);
  auto txt = dir.path() / "notes.txt";
  std::ofstream(txt) << "just text, no image";
  auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  using dovek_chat::app::composer::helpers::paste_into_composer;
  {
    dovek_tui::composer::Composer c;
    paste_into_composer(c, "a\r\nb\rc");
    EXPECT_EQ(c.buffer(), "a\nb\nc");
  }
  {
    dovek_tui::composer::Composer c;
    paste_into_composer(c, "'" + png.string() + "'");
    EXPECT_EQ(c.buffer(), "[Image #1] ");
    ASSERT_EQ(c.attachments().size(), 1u);
    EXPECT_EQ(c.attachments()[0].path, png.string());
    EXPECT_EQ(c.attachments()[0].mime_type, "image/png");
  }
  // A text file, a missing file and a FIFO go in as text; the FIFO is never opened for reading,
  // so no writer is needed for this to return.
  for (const auto& p : {txt, dir.path() / "missing.png", fifo}) {
    dovek_tui::composer::Composer c;
    paste_into_composer(c, p.string());
    EXPECT_EQ(c.buffer(), p.string());
    EXPECT_TRUE(c.attachments().empty());
  }
  {
    dovek_tui::composer::Composer c;
    c.set_history({"old"});
    c.history_previous();
    paste_into_composer(c, "");
    EXPECT_EQ(c.buffer(), "old");
    EXPECT_FALSE(c.history_index());
    std::string big(10000, 'x');
    paste_into_composer(c, big);
    EXPECT_EQ(c.buffer().size(), 10003u);
    c.undo();
    EXPECT_EQ(c.buffer(), "old");
  }
}

TEST(Paste, IntoATitleFieldJoinsItsLines) {
  struct Case {
    std::string_view pasted, title;
  } cases[] = {
      {"a\r\nb\rc", "a b c"},
      // The line end of the last line starts no line of its own.
      {"My title\n", "My title"},
      {"one\r\ntwo\r\n", "one two"},
      {"a\n\n", "a "},
      {"\n", ""},
  };
  for (const auto& c : cases) {
    dovek_tui::composer::Composer field;
    helpers::paste_into_title(field, c.pasted);
    EXPECT_EQ(field.buffer(), c.title) << c.pasted;
  }
}

// What a paste leaves in the field is what the field shows: terminal controls in it (colours
// copied from a terminal, a title sequence, a bell) would be left out of the drawing but counted
// for the cursor and sent unseen. Line feeds and tabs stay.
TEST(Paste, TerminalControlsAreLeftOut) {
  struct Case {
    std::string_view pasted, composer, title;
  } cases[] = {
      {"a\x1b[31mb\x1b[0m", "ab", "ab"},
      {"x\x1b]0;title\x07y", "xy", "xy"},
      {"bell\x07 del\x7f nul", "bell del nul", "bell del nul"},
      {"one\ttab\r\n\x1b[1mtwo", "one\ttab\ntwo", "one\ttab two"},
      // A sequence the paste cut off is left out as far as it came.
      {"half\x1b[", "half", "half"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pasted);
    dovek_tui::composer::Composer composer;
    helpers::paste_into_composer(composer, std::string(c.pasted));
    EXPECT_EQ(composer.buffer(), c.composer);
    dovek_tui::composer::Composer field;
    helpers::paste_into_title(field, std::string(c.pasted));
    EXPECT_EQ(field.buffer(), c.title);
  }
  // The cursor stands right after the text shown.
  dovek_tui::composer::Composer composer;
  helpers::paste_into_composer(composer, "a\x1b[31mb");
  EXPECT_EQ(composer.cursor_display_pos(80).second, 2);
}

}  // namespace

}  // namespace dovek_chat::app::composer
