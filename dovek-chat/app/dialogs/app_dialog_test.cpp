/*
 * Drives the chat's dialogs as the terminal would: a test opens one on a real App, sends it keys
 * or pastes through the idle event handler, and checks the action that comes back and whether the
 * dialog is still open. The base fixture owns the runtime and the App, and its key helper reports
 * just what the last key gave. Other tests draw a dialog into a buffer of the height it asks for
 * and look for words in the rows. The derived fixture adds a terminal over a null output, so that
 * the openers and the outcome dispatcher can commit lines, which are then compared as plain text.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/browser/browser_menu.h"
#include "dovek-chat/app/dialogs/dialog_openers.h"
#include "dovek-chat/app/hosting/null_output_testing.h"
#include "dovek-chat/app/local_commands/picker_dispatch.h"
#include "dovek-chat/app/memory/memory_service.h"
#include "dovek-chat/app/memory/memory_store.h"
#include "dovek-chat/app/skills/skill_catalogue.h"
#include "dovek-tui/highlight.h"
#include "dovek-tui/integrations_dialog.h"
#include "dovek-tui/overlay_testing.h"
#include "dovek-tui/theme.h"
#include "memory/runtime.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::dialogs {
namespace {

namespace input = dovek_tui::custom_terminal::input;
namespace slp = dovek_chat::app::status_line::picker;
using dovek_config::status_line::StatusLineItem;
using input::Key;
using input::KeyCode;

// Modifiers default to none, so a test names them just where they matter.
Key ch(char32_t c, uint8_t m = 0) { return Key{.code = KeyCode::Char, .ch = c, .number = 0, .modifiers = m}; }
Key code(KeyCode c, uint8_t m = 0) { return Key{.code = c, .ch = 0, .number = 0, .modifiers = m}; }
constexpr uint8_t kCtrl = input::mods::kCtrl;
const Key kEsc = code(KeyCode::Esc), kEnter = code(KeyCode::Enter), kUp = code(KeyCode::Up),
          kDown = code(KeyCode::Down), kTab = code(KeyCode::Tab), kBackTab = code(KeyCode::BackTab);

struct AppDialogTest : ::testing::Test {
  // Declared before `app`, which runs on its executor, so it is built first and destroyed last.
  dovek_async::Runtime rt{1, 1};
  std::unique_ptr<App> app;
  AppDialogTest() {
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, rt.executor(), std::move(tx), std::move(rx));
  }
  // The App goes while the runtime still lives. The members of a derived fixture, its terminal
  // among them, are already destroyed by the time this runs.
  ~AppDialogTest() override { app.reset(); }
  IdleOutcome key(Key k) { return app->handle_idle_terminal_event(input::Event{k}); }
  // The action of the last key, none when the keys gave none.
  std::optional<DialogAction> keys(const std::vector<Key>& ks) {
    // A key that gives no action clears what an earlier key gave. A sequence that acts in the
    // middle and ends on an idle key therefore returns none.
    std::optional<DialogAction> last;
    for (const auto& k : ks) {
      auto out = key(k);
      if (auto* d = std::get_if<idle::Dialog>(&out)) last = std::move(d->action);
      else last.reset();
    }
    return last;
  }
  template <class T>
  T* open() {
    // The tests take null to mean that no dialog of this kind is open. The pointer is to the live
    // dialog, so writes through it change what the next key sees, and it must not be used once
    // that dialog has closed or been replaced.
    return app->overlays().dialog_as<T>();
  }
};

// Three rows make index 2 the last one and the digit 4 the first that lies past the end.
dovek_tui::skills_picker::SkillsPicker three_skills() {
  return dovek_tui::skills_picker::SkillsPicker({{"alpha", "", "", ""}, {"beta", "", "", ""}, {"gamma", "", "", ""}});
}

TEST_F(AppDialogTest, ListPickerKeys) {
  struct Case {
    const char* name;
    std::vector<Key> keys;
    bool open;
    size_t selected;                   // when still open
    std::optional<std::string> skill;  // the action's
  };
  // Digits count rows from one: 2 selects index 1, and 3 followed by Enter chooses index 2,
  // "gamma". The zero case moves to index 1 first, so that a zero wrongly taken for the first row
  // would show as index 0.
  const Case cases[] = {
      {"digit past the rows", {ch(U'4')}, true, 0, {}},
      {"digit selects", {ch(U'2')}, true, 1, {}},
      {"zero ignored", {ch(U'2'), ch(U'0')}, true, 1, {}},
      {"down stops at the last", {kDown, kDown, kDown, kDown}, true, 2, {}},
      {"up stops at the first", {kDown, kUp, kUp}, true, 0, {}},
      {"other keys stay", {ch(U'x'), code(KeyCode::Left)}, true, 0, {}},
      {"esc closes", {kDown, kEsc}, false, 0, {}},
      {"ctrl-c closes", {ch(U'c', kCtrl)}, false, 0, {}},
      {"enter chooses", {ch(U'3'), kEnter}, false, 0, "gamma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases that leave their dialog open have it replaced here, so no selection carries over from
    // one case to the next.
    app->overlays().open_dialog(three_skills());
    auto action = keys(c.keys);
    ASSERT_EQ((app->overlays().dialog() != nullptr), c.open);
    if (c.open) {
      EXPECT_EQ(open<dovek_tui::skills_picker::SkillsPicker>()->view.selected, c.selected);
    }
    if (c.skill) {
      ASSERT_TRUE(action);
      auto* s = std::get_if<dialog_action::Skill>(&action->kind);
      ASSERT_TRUE(s);
      EXPECT_EQ(s->skill.name, *c.skill);
    } else {
      // Closing with Esc or Ctrl-C gives no action, and neither does moving the selection.
      EXPECT_FALSE(action);
    }
  }
}

TEST_F(AppDialogTest, AppearanceAndBrowserSettingsGiveTheRowsValue) {
  app->overlays().open_dialog(dovek_tui::appearance_picker::AppearancePicker(dovek_tui::theme::Theme::Light));
  // The picker opens on the theme it is given. Light is row 1, so the single Up below lands on
  // Dark at row 0.
  EXPECT_EQ(open<dovek_tui::appearance_picker::AppearancePicker>()->view.selected, 1u);
  auto a = keys({kUp, kEnter});
  ASSERT_TRUE(a);
  EXPECT_EQ(std::get<dialog_action::Appearance>(a->kind).value, dovek_tui::theme::Theme::Dark);
  EXPECT_FALSE(app->overlays().dialog());

  dialog::BrowserSettings settings;
  settings.view.items = {dovek_tui::selection_view::label_item("one"), dovek_tui::selection_view::label_item("two")};
  // Matched to the items by index: the first row has no value, the second gives 7.
  settings.values = {std::nullopt, 7};
  app->overlays().open_dialog(settings);
  EXPECT_FALSE(keys({kEnter}));  // a row without a value does nothing
  EXPECT_TRUE(app->overlays().dialog());
  // The dialog is still the one from above, standing on its first row, so one Down reaches the row
  // with the value.
  auto b = keys({kDown, kEnter});
  ASSERT_TRUE(b);
  EXPECT_EQ(std::get<dialog_action::BrowserSetting>(b->kind).value, 7);
}

// Worked out once, before the tests run. `std::get` throws if the parse gave anything but a plain
// effort level, which would end the program at start-up.
const auto kHigh = std::get<dovek_tui::display::settings::Effort>(dovek_tui::display::settings::parse_effort("high"));

// One model without effort levels and one with three and a default, so both ways through the model
// picker can be walked. The order matters to the tests: "plain" is row 0 and "deep" is row 1.
std::vector<dovek_tui::model_picker::CatalogueModel> catalogue() {
  return {{"plain", "velmora", "Plain", "", {}, std::nullopt},
          {"deep", "acme", "Deep", "", {"low", "medium", "high"}, "medium"}};
}

TEST_F(AppDialogTest, ModelPickerLeadsToTheEffortPickerAndBack) {
  app->overlays().open_dialog(dovek_tui::model_picker::ModelPicker::ready(catalogue(), "acme/deep"));
  // The current model is named as provider and id, and the picker starts on its row.
  ASSERT_EQ(open<dovek_tui::model_picker::ModelPicker>()->view().selected, 1u);
  // Enter gives no action yet, because "deep" has effort levels: the effort picker takes the model
  // picker's place and keeps it in `behind`.
  EXPECT_FALSE(keys({kEnter}));
  auto* effort = open<dialog::EffortDialog>();
  ASSERT_TRUE(effort);
  ASSERT_TRUE(effort->behind);
  // The levels are low, medium and high, so "medium" is index 1.
  EXPECT_EQ(effort->picker.view.selected, 1u);  // the model's default
  // Esc puts the model picker back as it was; a second Esc closes it.
  (void)keys({kEsc});
  ASSERT_TRUE(open<dovek_tui::model_picker::ModelPicker>());
  EXPECT_EQ(open<dovek_tui::model_picker::ModelPicker>()->view().selected, 1u);
  (void)keys({kEsc});
  EXPECT_FALSE(app->overlays().dialog());

  // The effort pick carries the model chosen behind it.
  app->overlays().open_dialog(dovek_tui::model_picker::ModelPicker::ready(catalogue(), "acme/deep"));
  // Enter opens the effort picker on medium, Down moves to high, and the second Enter picks it.
  // The provider and the model come from the row chosen in the first picker.
  auto pick = keys({kEnter, kDown, kEnter});
  ASSERT_TRUE(pick);
  EXPECT_EQ(std::get<dialog_action::SelectModel>(pick->kind).choice, (ModelChoice{"acme", "deep", kHigh}));
  EXPECT_FALSE(app->overlays().dialog());

  // A model without effort levels is picked at once.
  app->overlays().open_dialog(dovek_tui::model_picker::ModelPicker::ready(catalogue(), "acme/deep"));
  // Up goes from "deep" at row 1 to "plain" at row 0, and a single Enter is enough there.
  pick = keys({kUp, kEnter});
  ASSERT_TRUE(pick);
  EXPECT_EQ(std::get<dialog_action::SelectModel>(pick->kind).choice, (ModelChoice{"velmora", "plain", std::nullopt}));

  // A filter that matches nothing: Enter does nothing.
  app->overlays().open_dialog(dovek_tui::model_picker::ModelPicker::ready(catalogue(), ""));
  EXPECT_FALSE(keys({ch(U'z'), ch(U'z'), ch(U'z'), kEnter}));
  // The picker stays open with its filter text, so the user can still correct it.
  ASSERT_TRUE(open<dovek_tui::model_picker::ModelPicker>());
  EXPECT_EQ(open<dovek_tui::model_picker::ModelPicker>()->query(), "zzz");

  // The standalone effort picker names the velmora provider; Esc just closes it.
  auto standalone = dovek_tui::effort_picker::EffortPicker::for_model(catalogue()[1], kHigh);
  ASSERT_TRUE(standalone);
  // With nothing behind it, Esc has no model picker to go back to.
  app->overlays().open_dialog(dialog::EffortDialog{*standalone, std::nullopt});
  pick = keys({kEnter});
  ASSERT_TRUE(pick);
  // The catalogue lists "deep" under acme, yet the choice says velmora, since no model picker
  // stands behind to tell the provider. The level is the one passed in, as no key moved the
  // selection.
  EXPECT_EQ(std::get<dialog_action::SelectModel>(pick->kind).choice, (ModelChoice{"velmora", "deep", kHigh}));
  app->overlays().open_dialog(dialog::EffortDialog{*standalone, std::nullopt});
  (void)keys({kEsc});
  EXPECT_FALSE(app->overlays().dialog());
}

// Two fields in the first row, one in the second and theme colours off, so that a move within a
// row, a move between rows and a toggle each change something a test can see.
slp::StatusLinePicker status_picker() {
  slp::StatusLinePicker p;
  p.edited.items = std::vector{StatusLineItem::Model, StatusLineItem::GitBranch};
  p.edited.secondary_items = std::vector{StatusLineItem::CurrentDir};
  p.edited.use_theme_colors = false;
  // Applied after the fields are set, so that the list and the cursor the tests start from fit
  // them.
  slp::apply_filter(p, std::nullopt);
  return p;
}

// The field picker asks for room for its whole list, so every field shows at once when the screen
// is tall enough; a filter that leaves one field asks for less.
TEST_F(AppDialogTest, StatusLinePickerAsksForItsWholeList) {
  struct Case {
    std::string query;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"", {"model-with-reasoning", "git-branch", "pull-request", "session-cost", "task-progress", "Available"}},
      {"task", {"task-progress"}},
  };
  for (const auto& c : cases) {
    auto picker = status_picker();
    picker.query = c.query;
    // The query was written straight into the picker, not typed, so the filter has to be applied
    // by hand before the dialog is measured.
    slp::apply_filter(picker, std::nullopt);
    const ActivePicker dialog(std::move(picker));
    const uint16_t height = dialog_height(dialog, 100);
    // The buffer is exactly as tall as the dialog asked for. A field missing from the screen
    // therefore means that it asked for too few rows.
    dovek_tui::custom_terminal::buffer::Buffer b({.x = 0, .y = 0, .width = 100, .height = height});
    render_overlay(dialog, b.area(), b, {});
    std::string screen;
    for (const auto& row : dovek_tui::overlay_testing::rows_of(b)) screen += row + "\n";
    for (const auto& word : c.shown) EXPECT_NE(screen.find(word), std::string::npos) << word << "\n" << screen;
    // The text for an empty list must not show in either case, as both queries match at least one
    // field.
    EXPECT_EQ(screen.find("No fields match"), std::string::npos) << screen;
  }
}

// A list dialog asks for every row of its list, the provider headers of the model picker among
// them, with its box and hint row, however long the list: a screen with the room shows it whole,
// the last entry and the hint included.
TEST_F(AppDialogTest, ListDialogsAskForEveryRowOfTheirList) {
  // Names count from 1, so the last of n entries is "skill" followed by n, which is the one cut
  // off first if the height is too small.
  auto skills = [](size_t n) {
    std::vector<dovek_tui::skills_picker::Skill> entries;
    for (size_t i = 1; i <= n; ++i) entries.push_back({"skill" + std::to_string(i), "", "", ""});
    return dovek_tui::skills_picker::SkillsPicker(std::move(entries));
  };
  auto models = [](size_t n) {
    std::vector<dovek_tui::model_picker::CatalogueModel> out;
    for (size_t i = 1; i <= n; ++i)
      out.push_back({"m" + std::to_string(i), "velmora", "Model " + std::to_string(i), "", {}, std::nullopt});
    return dovek_tui::model_picker::ModelPicker::ready(std::move(out), "");
  };
  struct Case {
    std::string name;
    ActivePicker dialog;
    uint16_t height;
    std::vector<std::string> shown;
  };
  // The height is the rows of the list plus three for the box and the hint. An empty list still
  // takes one row for "(empty)", so it asks for 1 + 3 = 4. Provider headers are rows too: two
  // models under two headers make 2 + 2 + 3 = 7, and thirty under one header make 1 + 30 + 3 = 34.
  Case cases[] = {
      {"no skills", ActivePicker(skills(0)), 1 + 3, {"(empty)"}},
      {"three skills", ActivePicker(skills(3)), 3 + 3, {"skill1", "skill3"}},
      {"twenty skills", ActivePicker(skills(20)), 20 + 3, {"skill1", "skill20"}},
      {"two providers",
       ActivePicker(dovek_tui::model_picker::ModelPicker::ready(catalogue(), "")),
       2 + 2 + 3,
       {"Velmora", "Plain", "Ollama", "Deep"}},
      {"thirty models", ActivePicker(models(30)), 1 + 30 + 3, {"Velmora", "Model 1 ", "Model 30"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint16_t height = dialog_height(c.dialog, 100);
    EXPECT_EQ(height, c.height);
    dovek_tui::custom_terminal::buffer::Buffer b({.x = 0, .y = 0, .width = 98, .height = height});
    render_overlay(c.dialog, b.area(), b, {});
    std::string screen;
    for (const auto& row : dovek_tui::overlay_testing::rows_of(b)) screen += row + "\n";
    // A word of the hint row, wanted in each case, so that a list that fits but pushes the hint
    // out still fails.
    c.shown.push_back("navigate");
    // "Model 1 " is looked for with its trailing blank, since "Model 1" alone would also be found
    // in "Model 10" to "Model 19".
    for (const auto& text : c.shown) EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
  }
}

// The plugins dialog asks for its list and the six rows of description and notice below it: the
// entries, the hint, the selected entry's description and the failure all show, with no rows to spare
// beyond the list dialog's own.
TEST_F(AppDialogTest, IntegrationsDialogAsksForItsListAndDetails) {
  dovek_tui::integrations_dialog::IntegrationsDialog loading;
  const ActivePicker opened(std::move(loading));
  // One row of list, three for the box and the hint, six for the details: 10 while the answer is
  // still awaited. The failed dialog below asks for the same 10, so the box keeps its height when
  // the answer arrives.
  EXPECT_EQ(dialog_height(opened, 100), 1 + 3 + 6);
  dovek_tui::integrations_dialog::IntegrationsDialog failed;
  // Ends the loading state with an error. The entry and its description must still be drawn beside
  // the message.
  failed.finish(std::unexpected(std::string("could not connect to the plugin service")));
  const ActivePicker dialog(std::move(failed));
  const uint16_t height = dialog_height(dialog, 100);
  EXPECT_EQ(height, 1 + 3 + 6);
  dovek_tui::custom_terminal::buffer::Buffer b({.x = 0, .y = 0, .width = 98, .height = height});
  render_overlay(dialog, b.area(), b, {});
  std::string screen;
  for (const auto& row : dovek_tui::overlay_testing::rows_of(b)) screen += row + "\n";
  for (const char* text : {"\u2192 Account connections", "Enter manage", "View connection status",
                           "could not connect to the plugin service"})
    EXPECT_NE(screen.find(text), std::string::npos) << text << "\n" << screen;
}

TEST_F(AppDialogTest, StatusLinePickerKeys) {
  using I = StatusLineItem;
  app->overlays().open_dialog(status_picker());
  // Stays valid while this dialog is open, as the keys edit it in place. The Enter that saves
  // closes the dialog, and `p` is not used after that.
  auto* p = open<slp::StatusLinePicker>();
  // Up on the first visible field wraps to the last, Down back to the first.
  (void)keys({kUp});
  // The wrap is over the fields that match the filter, not over the fields of the edited row.
  EXPECT_EQ(p->cursor, p->matches.size() - 1);
  (void)keys({kDown});
  EXPECT_EQ(p->cursor, 0u);
  // Right moves the field later in the edited row; Left at the start does nothing.
  (void)keys({code(KeyCode::Right)});
  // Model starts at index 0 and changes places with GitBranch. The cursor goes along with the
  // field, so pressing Right again would act on the same one.
  EXPECT_EQ(*p->edited.items, (std::vector{I::GitBranch, I::Model}));
  EXPECT_EQ(p->current(), I::Model);
  (void)keys({code(KeyCode::Left), code(KeyCode::Left)});
  // The first Left undoes the move. The second finds Model already at the front and must not wrap
  // it round to the end.
  EXPECT_EQ(*p->edited.items, (std::vector{I::Model, I::GitBranch}));
  // Space on a field of the other row moves it into the edited one.
  for (const char* c = "current-dir"; *c; ++c) (void)keys({ch(static_cast<unsigned char>(*c))});
  // Space acts on the field under the cursor, so the typed filter has to have brought the cursor
  // to this one first.
  ASSERT_EQ(p->current(), I::CurrentDir);
  (void)keys({ch(U' ')});
  // The field is added at the end of the edited row and taken out of the other, so it never stands
  // in both.
  EXPECT_EQ(*p->edited.items, (std::vector{I::Model, I::GitBranch, I::CurrentDir}));
  EXPECT_TRUE(p->edited.secondary_items->empty());
  // Backspace takes one whole character off the filter; Tab switches rows and empties it.
  p->query = "dé";
  (void)keys({code(KeyCode::Backspace)});
  // "é" is two bytes in UTF-8. Taking off a single byte would leave half a character behind, and
  // the query would not equal "d".
  EXPECT_EQ(p->query, "d");
  (void)keys({kTab});
  EXPECT_EQ(p->row, slp::EditedRow::Second);
  EXPECT_EQ(p->query, "");
  (void)keys({ch(U'p', kCtrl)});
  // With Ctrl held, "p" switches the theme colours, which started off, and is not typed into the
  // filter.
  EXPECT_TRUE(p->edited.use_theme_colors);
  auto save = keys({kEnter});
  ASSERT_TRUE(save);
  const auto& fields = std::get<dialog_action::SaveStatusLine>(save->kind).fields;
  // Enter saves both rows, whichever is being edited: Tab had already moved to the second, and the
  // changes to the first are still there.
  EXPECT_EQ(*fields.items, (std::vector{I::Model, I::GitBranch, I::CurrentDir}));
  EXPECT_TRUE(fields.use_theme_colors);
  EXPECT_FALSE(app->overlays().dialog());

  app->overlays().open_dialog(status_picker());
  (void)keys({ch(U'c', kCtrl)});
  EXPECT_FALSE(app->overlays().dialog());
}

TEST_F(AppDialogTest, TwoChoiceDialogs) {
  struct Case {
    const char* name;
    // The choice marked when the dialog opens, or none. Index 1 is the fast one, as Tab from it
    // gives standard.
    std::optional<size_t> start;
    std::vector<Key> keys;
    std::optional<dovek_protocol::v1::Speed> speed;  // none: closed without an action
  };
  const Case fast[] = {
      {"enter without a choice closes", std::nullopt, {kEnter}, std::nullopt},
      {"tab takes the fast choice first", std::nullopt, {kTab, kEnter}, dovek_protocol::v1::Speed::Fast},
      {"shift-tab takes the standard one first", std::nullopt, {kBackTab, kEnter}, dovek_protocol::v1::Speed::Standard},
      {"tab flips", 1, {kTab, kEnter}, dovek_protocol::v1::Speed::Standard},
      {"esc closes", 1, {kEsc}, std::nullopt},
  };
  for (const auto& c : fast) {
    SCOPED_TRACE(c.name);
    app->overlays().open_dialog(dialog::FastMode{"Fast mode", "", c.start, dovek_protocol::v1::Speed::Fast});
    auto a = keys(c.keys);
    // Each case ends with the dialog closed, whether or not it gave an action.
    EXPECT_FALSE(app->overlays().dialog());
    if (c.speed) {
      ASSERT_TRUE(a);
      EXPECT_EQ(std::get<dialog_action::FastMode>(a->kind).speed, *c.speed);
    } else {
      EXPECT_FALSE(a);
    }
  }
  // Remote control: choosing the current state changes nothing.
  app->overlays().open_dialog(dialog::RemoteControl{"", false, false});
  // Enter on the state already in force still closes the dialog, but there is nothing to carry
  // out.
  EXPECT_FALSE(keys({kEnter}));
  EXPECT_FALSE(app->overlays().dialog());
  app->overlays().open_dialog(dialog::RemoteControl{"", false, false});
  // The dialog opens on "off", the current state. Tab moves to "on", so this time Enter has a
  // change to report.
  auto a = keys({kTab, kEnter});
  ASSERT_TRUE(a);
  EXPECT_TRUE(std::get<dialog_action::RemoteControl>(a->kind).on);
}

TEST_F(AppDialogTest, RenameKeepsItsDialogOpen) {
  struct Case {
    std::string title;
    std::optional<std::string> renamed;
  };
  // Blanks around a title are cut before it is judged, so "   " counts as empty and "  New name "
  // is accepted as "New name". The run of 121 characters is one over the limit of 120.
  const Case cases[] = {{"", std::nullopt},
                        {"   ", std::nullopt},
                        {"two\nlines", std::nullopt},
                        {std::string(121, 'x'), std::nullopt},
                        {"  New name ", "New name"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    app->overlays().open_dialog(rename::rename_dialog::RenameDialog("s1", c.title));
    auto a = keys({kEnter});
    auto* d = open<rename::rename_dialog::RenameDialog>();
    // Enter leaves the dialog open for a good title as well as for a bad one, so the action alone
    // does not close it.
    ASSERT_TRUE(d);
    if (c.renamed) {
      ASSERT_TRUE(a);
      auto& r = std::get<dialog_action::Rename>(a->kind);
      EXPECT_EQ(r.title, *c.renamed);
      EXPECT_EQ(r.session_id, "s1");
      EXPECT_FALSE(d->error);
    } else {
      EXPECT_FALSE(a);
      EXPECT_EQ(d->error, "Use a nonempty, single-line title of at most 120 characters.");
      (void)keys({ch(U'a')});
      // Typing takes the message away without judging the title again: the 121 characters have
      // become 122 and are still too long, but that is not said until the next Enter.
      EXPECT_FALSE(d->error);
    }
  }
  (void)keys({kEsc});
  // The dialog of the last case was still open, its title accepted, and it takes Esc to close it.
  EXPECT_FALSE(app->overlays().dialog());
}

// The title is one line: Enter with Shift or Alt held, and Ctrl-J, submit it as plain Enter does,
// where the embedded composer would have put a line break into it.
TEST_F(AppDialogTest, RenameTakesEnterWithShiftOrAltAsEnter) {
  for (const Key& k : {code(KeyCode::Enter, input::mods::kShift), code(KeyCode::Enter, input::mods::kAlt),
                       ch(U'j', input::mods::kCtrl)}) {
    // Tells the three keys apart in a failure by their modifier bits.
    SCOPED_TRACE(static_cast<int>(k.modifiers));
    app->overlays().open_dialog(rename::rename_dialog::RenameDialog("s1", "New name"));
    auto a = keys({k});
    ASSERT_TRUE(a);
    EXPECT_EQ(std::get<dialog_action::Rename>(a->kind).title, "New name");
    auto* d = open<rename::rename_dialog::RenameDialog>();
    ASSERT_TRUE(d);
    // The buffer is checked beside the title, because a line break added at its end could be
    // trimmed from the title and go unnoticed.
    EXPECT_EQ(d->composer.buffer(), "New name");
  }
}

TEST_F(AppDialogTest, PasteGoesToTheOpenDialog) {
  app->overlays().open_dialog(dovek_tui::model_picker::ModelPicker::ready(catalogue(), ""));
  (void)app->handle_idle_terminal_event(input::Event{input::Paste{"dee"}});
  EXPECT_EQ(open<dovek_tui::model_picker::ModelPicker>()->query(), "dee");
  // The composer behind the dialog must get none of the paste, or the text would turn up in the
  // next message.
  EXPECT_EQ(app->input_area().composer().buffer(), "");

  app->overlays().open_dialog(rename::rename_dialog::RenameDialog("s1", ""));
  // Set by hand so that the paste can be seen to clear it, as a typed key does.
  open<rename::rename_dialog::RenameDialog>()->error = "old";
  (void)app->handle_idle_terminal_event(input::Event{input::Paste{"a\r\nb\rc"}});
  // A "\r\n" pair counts as one break, so the text has two breaks and each becomes one blank. That
  // keeps the title a single line.
  EXPECT_EQ(open<rename::rename_dialog::RenameDialog>()->composer.buffer(), "a b c");
  EXPECT_FALSE(open<rename::rename_dialog::RenameDialog>()->error);

  app->overlays().open_dialog(three_skills());
  (void)app->handle_idle_terminal_event(input::Event{input::Paste{"ignored"}});
  // A list without a text field has no use for the paste, but still swallows it and does not let
  // it through to the composer.
  EXPECT_EQ(app->input_area().composer().buffer(), "");
}

TEST_F(AppDialogTest, ASecondQuestionWhileOneIsShownIsAnsweredEmpty) {
  using dovek_tui::display::user_input::Answers;
  using Reply = std::optional<Answers>;
  // Builds a one-question request. The sending end of its reply channel travels with the event,
  // and the receiving end stays in `rx` for the test to look at.
  auto request = [](auto& rx) {
    auto [tx, r] = dovek_async::reply_channel<Reply>();
    // Replaces a receiver kept from an earlier request, which lets the test use `first` again for
    // its last part.
    rx.emplace(std::move(r));
    dovek_protocol::v1::UserInputQuestion q;
    q.id = "a";
    q.question = "Which?";
    q.options.push_back({.label = "red", .description = ""});
    return event::UserInput{"r",
                            std::make_shared<const dovek_tui::display::user_input::Questions>(
                                dovek_tui::display::user_input::Questions{std::nullopt, {q}}),
                            std::make_shared<dovek_async::ReplySender<Reply>>(std::move(tx))};
  };
  std::optional<dovek_async::ReplyReceiver<Reply>> first, second;
  app->live_turn().install_request_user_input(request(first), 58);
  app->live_turn().install_request_user_input(request(second), 58);
  ASSERT_TRUE(app->live_turn().request_user_input());
  // The outer optional tells whether a reply has come at all, the inner one whether it holds
  // answers. Both are checked before the answers are read.
  auto got = second->try_receive();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->answers.empty());
  // Turning the second question away must not answer the first, which is still on the screen.
  EXPECT_FALSE(first->try_receive());
  // The shown one takes the keys; Enter answers it.
  (void)key(kEnter);
  EXPECT_FALSE(app->live_turn().request_user_input());
  got = first->try_receive();
  ASSERT_TRUE(got && *got);
  // One question was asked, so one answer comes back. This is what tells a real answer from the
  // empty one given on closing.
  EXPECT_EQ((*got)->answers.size(), 1u);
  // Closing answers empty.
  app->live_turn().install_request_user_input(request(first), 58);
  app->live_turn().close_request_user_input();
  EXPECT_FALSE(app->live_turn().request_user_input());
  // The empty reply has to be sent on closing, not just the question dropped, so that whoever
  // waits on the receiver goes on.
  got = first->try_receive();
  ASSERT_TRUE(got && *got);
  EXPECT_TRUE((*got)->answers.empty());
}

using NullOut = hosting::testing_host::NullOutput;

// For code that commits lines as well as opening dialogs: it needs a terminal, here one of a fixed
// 60 by 20 that writes to a null output.
struct InstallTest : AppDialogTest {
  NullOut null_fd;
  // Declared after `null_fd`, whose descriptor it is built from, so it is also destroyed before
  // it.
  Terminal term = Terminal::fixed(null_fd.fd, {.width = 60, .height = 20});
  // The committed lines, without the blank ones between blocks.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& l : app->conversation().transcript().lines) {
      std::string text;
      // The spans are joined without their styles, so the tests compare wording and not colours.
      for (const auto& span : l.spans) text += span.text;
      if (!text.empty()) out.push_back(std::move(text));
    }
    return out;
  }
};

// The dialogs over the chat's real memory in a temporary state root: a folder without a project,
// one with, and memory switched off (--no-memory).
TEST_F(InstallTest, MemoryDialogsOpenOrSayWhyNot) {
  enum class Op { Memory, Forget, Remember };
  enum class Store { Global, Project, Off };
  dovek_testing::TempHome home;
  dovek_testing::TempDir project;
  std::filesystem::create_directories(home.state_root());
  const auto paths = *dovek_config::paths::Paths::from_root(home.state_root());
  // Global gives a runtime without a workspace, Project one with the temporary folder as its
  // workspace. Off leaves the runtime null, and the store reader is then null too.
  auto memory = [&](Store store) {
    std::optional<std::filesystem::path> workspace;
    if (store == Store::Project) workspace = project.path();
    std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime;
    if (store != Store::Off)
      runtime = dovek_memory::runtime::MemoryRuntime::new_with_policy(
          {.use_memories = true, .generate_memories = false, .explicit_writes = true}, paths, workspace);
    return memory::memory_service::ChatMemory(dovek_chat::app::memory::chat_memory_state(runtime, nullptr),
                                              runtime ? dovek_chat::app::memory::store_reader(runtime) : nullptr, paths,
                                              rt.blocking_executor());
  };
  const std::string off = "memory: memory is disabled by --no-memory";
  struct Case {
    const char* name;
    Op op;
    std::string args;
    Store store;
    std::optional<std::string> line;  // none: the dialog opens
  };
  const Case cases[] = {
      {"memory", Op::Memory, "", Store::Global, std::nullopt},
      {"memory unavailable", Op::Memory, "", Store::Off, off},
      {"forget blanks", Op::Forget, " \t\u3000", Store::Global, "memory: usage: /forget <query>"},
      {"forget", Op::Forget, " tests ", Store::Global, std::nullopt},
      {"forget unavailable", Op::Forget, "tests", Store::Off, off},
      {"remember nothing", Op::Remember, "  ", Store::Global, "memory: usage: /remember [global|project] <text>"},
      {"remember in a project that has none", Op::Remember, "project keep it", Store::Global,
       "memory: project memory unavailable"},
      {"remember in the project", Op::Remember, "project keep it", Store::Project, std::nullopt},
      {"remember", Op::Remember, "keep it", Store::Global, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one App, so an open dialog or an old line from the case before would pass
    // for this one's result.
    app->overlays().close_dialog();
    app->conversation().transcript().lines.clear();
    const auto chat_memory = memory(c.store);
    IoResult r = c.op == Op::Memory ? dialogs::dialog_openers::memory_dialog(app->overlays(), *app, term, chat_memory)
                 : c.op == Op::Forget
                     ? dialogs::dialog_openers::forget_dialog(app->overlays(), *app, term, chat_memory, c.args)
                     : dialogs::dialog_openers::remember_dialog(app->overlays(), *app, term, chat_memory, c.args);
    // A refused command is no failure of the opener: the reason goes into the transcript and the
    // result still holds a value.
    ASSERT_TRUE(r);
    // Each case gives either a dialog or a line. Checking both sides catches an opener that does
    // the two together.
    EXPECT_EQ(open<dovek_tui::memory_dialog::MemoryDialogState>() != nullptr, !c.line);
    if (c.line) EXPECT_EQ(lines(), std::vector<std::string>{*c.line});
    else EXPECT_TRUE(lines().empty());
  }
}

TEST_F(InstallTest, SkillPickerLeavesCustomCommandsOut) {
  using skills::skill_catalogue::SkillEntry;
  // The third field marks an entry as a custom command: "deploy" is one, "tidy" is a plain skill.
  ASSERT_TRUE(dialogs::dialog_openers::skills_picker(
      app->overlays(), app->input_area(), *app, term,
      std::vector<SkillEntry>{{"deploy", "Ship it", true}, {"tidy", "Tidy up", false}}));
  auto* picker = open<dovek_tui::skills_picker::SkillsPicker>();
  ASSERT_TRUE(picker);
  ASSERT_EQ(picker->skills.size(), 1u);
  EXPECT_EQ(picker->skills[0].name, "tidy");
  // The input area learns both names, the command's too, although the picker offers just the
  // skill.
  EXPECT_EQ(app->input_area().skills(), (std::set<std::string, std::less<>>{"deploy", "tidy"}));
  // The "/" menu knows which is a command, and what each does.
  const auto& slash = app->input_area().skill_list();
  ASSERT_EQ(slash.size(), 2u);
  EXPECT_EQ(std::tie(slash[0].name, slash[0].description, slash[0].is_command),
            std::make_tuple(std::string("deploy"), std::string("Ship it"), true));
  EXPECT_EQ(std::tie(slash[1].name, slash[1].description, slash[1].is_command),
            std::make_tuple(std::string("tidy"), std::string("Tidy up"), false));
  // A failure keeps the open dialog and says why.
  ASSERT_TRUE(dialogs::dialog_openers::skills_picker(app->overlays(), app->input_area(), *app, term,
                                                     std::unexpected(std::string("cannot read the skills"))));
  EXPECT_TRUE(open<dovek_tui::skills_picker::SkillsPicker>());
  // This is the whole transcript, so the first call, which succeeded, committed nothing.
  EXPECT_EQ(lines(), std::vector<std::string>{"cannot read the skills"});
}

TEST_F(InstallTest, BrowserSettings) {
  // A home where nothing is installed or switched on.
  dovek_testing::TempHome home;
  std::filesystem::create_directories(home.state_root());
  const browser::BrowserMenu browser(*dovek_config::paths::Paths::from_root(home.state_root()), home.env(),
                                     rt.blocking_executor());
  ASSERT_TRUE(dialogs::dialog_openers::browser_settings(app->overlays(), *app, term, /*not_local=*/true, browser));
  // A session that is not local gets a line of explanation and no dialog, whatever the browser's
  // state.
  EXPECT_FALSE(app->overlays().dialog());
  EXPECT_EQ(lines(), std::vector<std::string>{"Manage browser settings in a local CLI session."});
  ASSERT_TRUE(dialogs::dialog_openers::browser_settings(app->overlays(), *app, term, false, browser));
  auto* menu = open<dialog::BrowserSettings>();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->view.title, "Browser settings");
  // The values are not the row numbers, so an action that gave the row's place by mistake would be
  // noticed.
  EXPECT_EQ(menu->values, (std::vector<std::optional<int32_t>>{0, 3, 6}));
  auto a = keys({kDown, kEnter});
  ASSERT_TRUE(a);
  // One Down goes to the second row, whose value is 3.
  EXPECT_EQ(std::get<dialog_action::BrowserSetting>(a->kind).value, 3);
}

// The choices are saved in the state root's config.toml and put in force; a save that fails says
// why, and the theme in force stays.
TEST_F(InstallTest, SavedPreferencesSayWhatHappened) {
  dovek_testing::TempHome home;
  std::filesystem::create_directories(home.state_root());
  const auto paths = *dovek_config::paths::Paths::from_root(home.state_root());
  struct Case {
    const char* name;
    DialogAction action;
    const char* config;  // config.toml's text before
    const char* saved;   // what it holds after
    std::vector<std::string> lines;
    // Whether the dispatch itself returns an error. A theme that cannot be loaded does not count
    // as one: it is told by a line, and the dispatch succeeds.
    bool fails = false;
  };
  // The unclosed array is not valid TOML, so the save fails. The file then keeps its text, the
  // reason is in the returned error, and no line is committed. The unknown theme takes the other
  // way: nothing is saved, but a line says so.
  const Case cases[] = {
      {"appearance",
       {dialog_action::Appearance{dovek_tui::theme::Theme::Light}},
       "",
       "term_bg = \"light\"",
       {"(appearance: light)"}},
      {"appearance not saved",
       {dialog_action::Appearance{dovek_tui::theme::Theme::Light}},
       "term_bg = [\n",
       "term_bg = [\n",
       {},
       true},
      {"theme", {dialog_action::SyntaxTheme{"nord"}}, "", "syntax_theme = \"nord\"", {"(syntax theme: nord)"}},
      {"theme not saved",
       {dialog_action::SyntaxTheme{"no-such-theme"}},
       "",
       "",
       {"syntax theme unchanged: syntax theme 'no-such-theme' was not found or could not be loaded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app->conversation().transcript().lines.clear();
    // The temporary stream empties the file, writes the text and closes at the end of this
    // statement, so the dispatch below finds the text on disk.
    std::ofstream(home.state_root() / "config.toml") << c.config;
    std::optional<std::expected<void, std::string>> done;
    // Runs the dispatch to its end before going on. `into` puts its result in `done`, which stays
    // empty if it never finished.
    dovek_async::block_on(rt.executor(), dovek_async::into(local_commands::picker_dispatch::dispatch_picker_outcome(
                                                               c.action, *app, term, paths, rt.blocking_executor()),
                                                           done));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->has_value(), !c.fails);
    EXPECT_EQ(lines(), c.lines);
    const auto saved = dovek_testing::read_file(home.state_root() / "config.toml");
    // An empty expectation has to be a check of its own: searching for "" succeeds in any text, so
    // a file written by mistake would go unnoticed.
    EXPECT_TRUE(*c.saved ? saved.find(c.saved) != std::string::npos : saved.empty()) << saved;
  }
  // Back to the built-in palette and theme for the tests that follow.
  dovek_tui::theme::set_override(std::nullopt);
  (void)dovek_tui::highlight::initialize_syntax_theme(std::nullopt, std::nullopt);
}

}  // namespace
}  // namespace dovek_chat::app::dialogs
