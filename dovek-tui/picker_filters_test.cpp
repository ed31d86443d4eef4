/*
 * Checks the three picker filters against small fixed tables, comparing the returned indices or
 * rows in their exact order. The model and resume cases pin which fields a query may match and
 * how; the theme case pins how listed indices turn into rows.
 */
#include "dovek-tui/picker_filters.h"

#include <gtest/gtest.h>

namespace dovek_tui {

namespace {

using V = std::vector<size_t>;

TEST(PickerFilters, ModelPicker) {
  std::vector<dovek_tui::model_picker::ModelEntry> entries = {
      {"OpenAI Flagship", "openai", "gpt-4.1"}, {"Velmora Fast", "velmora", "swift-2"}, {"Local", "ollama", "llama3"}};
  using dovek_tui::model_picker::matching_entries;
  // The label "OpenAI Flagship" has no "gpt", so this hit comes from the qualified name
  // "openai/gpt-4.1".
  EXPECT_EQ(matching_entries("gpt", entries), (V{0}));
  EXPECT_EQ(matching_entries("velmora", entries), (V{1}));  // through the label
  EXPECT_EQ(matching_entries("velmora/", entries), V{});    // the bare name only
  EXPECT_EQ(matching_entries("ollama/ll", entries), (V{2}));
  EXPECT_EQ(matching_entries("", entries), (V{0, 1, 2}));
  // Labels are lower-cased in full, beyond ASCII.
  std::vector<dovek_tui::model_picker::ModelEntry> accented = {{"Modèle ÉCLAIR", "mistral", "Éclair-Ünï"}};
  EXPECT_EQ(matching_entries("éclair", accented), (V{0}));
  EXPECT_EQ(matching_entries("mistral/éclair-ünï", accented), (V{0}));
}

TEST(PickerFilters, ResumePicker) {
  std::vector<dovek_tui::resume_picker::SessionRow> rows = {
      {"/work/app", "Fix The Parser", "3f2a9c"}, {"/work/app/", "deploy notes", "77ab01"}, {"/other", "parser", "abc"}};
  using dovek_tui::resume_picker::matching_rows;
  EXPECT_EQ(matching_rows(std::nullopt, "parser", rows), (V{0, 2}));
  // The doubled slash here and the trailing slash in the second row must not matter, and an empty
  // query keeps every row of that directory.
  EXPECT_EQ(matching_rows(std::filesystem::path("/work//app"), "", rows), (V{0, 1}));
  EXPECT_EQ(matching_rows(std::nullopt, "77a", rows), (V{1}));
  EXPECT_EQ(matching_rows(std::nullopt, "ab0", rows), V{});  // only a prefix of the id counts
}

TEST(PickerFilters, ThemeRows) {
  std::vector<dovek_tui::theme_picker::ThemeInfo> themes = {{"base16", false}, {"mine", true}};
  // Index 5 lies past the two themes and yields no row; the others keep the listed order, so
  // "mine" comes before "base16".
  std::vector<size_t> listed = {1, 0, 5};
  using Row = dovek_tui::theme_picker::ThemeRow;
  EXPECT_EQ(dovek_tui::theme_picker::theme_rows(listed, themes, "base16"),
            (std::vector<Row>{{"mine", "(custom)", false}, {"base16", std::nullopt, true}}));
}

}  // namespace

}  // namespace dovek_tui
