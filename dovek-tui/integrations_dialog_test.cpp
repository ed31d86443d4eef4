/*
 * Drives the dialog as a host would: keys go in, the outcomes are compared, and `finish` supplies
 * lists or errors. The tests follow the loading state, a failed first load, and reloads that
 * shrink the list under the selection. Drawing is checked after the failed load only, by looking
 * for whole rows of text.
 */
#include "dovek-tui/integrations_dialog.h"

#include <gtest/gtest.h>

#include "dovek-tui/overlay_testing.h"

namespace dovek_tui::integrations_dialog_test {
namespace {

using namespace dovek_tui::integrations_dialog;
using dovek_tui::custom_terminal::input::KeyCode;
using dovek_tui::overlay_testing::ch;
using dovek_tui::overlay_testing::key;
using V = std::vector<std::string>;

std::vector<std::string> labels(const IntegrationsDialog& d) {
  std::vector<std::string> out;
  for (const auto& i : d.selection().items) out.push_back(i.label);
  return out;
}

// Entry 0 has no action. The others carry their index as the generation, so an outcome tells which
// row produced it.
IntegrationsView loaded(size_t n) {
  IntegrationsView v;
  for (size_t i = 0; i < n; ++i)
    v.entries.push_back(IntegrationEntry{
        .label = "p" + std::to_string(i),
        .detail = "does " + std::to_string(i),
        .action = i == 0 ? std::nullopt : std::optional<IntegrationAction>(InstallAction{"p", "r", i})});
  v.footer = "2 installed";
  return v;
}

TEST(IntegrationsDialog, LoadingIgnoresAllButClose) {
  IntegrationsDialog d;
  // The loading row stands alone, since "Account connections" is added only by `finish`.
  EXPECT_EQ(labels(d), V{"Loading…"});
  EXPECT_EQ(d.selection().title, "Plugins");
  EXPECT_EQ(d.selection().hint, kHint);
  for (auto k : {key(KeyCode::Enter), ch(U'r'), key(KeyCode::Down), key(KeyCode::Up)})
    EXPECT_EQ(d.handle_key(k), IntegrationsOutcome{outcome::Nothing{}});
  EXPECT_TRUE(d.loading());
  EXPECT_EQ(d.handle_key(key(KeyCode::Esc)), IntegrationsOutcome{outcome::Close{}});
  EXPECT_EQ(d.handle_key(ch(U'c', dovek_tui::custom_terminal::input::mods::kCtrl)),
            IntegrationsOutcome{outcome::Close{}});
}

TEST(IntegrationsDialog, FailedFirstLoad) {
  IntegrationsDialog d;
  d.finish(std::unexpected(std::string("sign in first")));
  EXPECT_FALSE(d.loading());
  EXPECT_EQ(labels(d), V{"Account connections"});
  EXPECT_EQ(d.notice(), "sign in first");
  // The exact row match needs the description on one row: its 62 characters and the leading space
  // fit in 70 columns.
  dovek_tui::custom_terminal::buffer::Buffer b({.x = 0, .y = 0, .width = 70, .height = 10});
  d.render(b.area(), b);
  auto rows = dovek_tui::overlay_testing::rows_of(b);
  EXPECT_NE(std::find(rows.begin(), rows.end(), " View connection status, inspect tools, or manage your account."),
            rows.end());
  EXPECT_NE(std::find(rows.begin(), rows.end(), " sign in first"), rows.end());
  // Enter on it asks the host for the connections view.
  EXPECT_EQ(d.handle_key(key(KeyCode::Enter)), IntegrationsOutcome{outcome::Run{OpenMcpServer{""}}});
  EXPECT_TRUE(d.loading());
  // The old entries stay listed under the loading row.
  EXPECT_EQ(labels(d), (V{"Loading…", "Account connections"}));
  // A later failure keeps the entries it has.
  d.finish(std::unexpected(std::string("again")));
  EXPECT_EQ(labels(d), V{"Account connections"});
}

TEST(IntegrationsDialog, EntriesActionsAndShrinkingReload) {
  IntegrationsDialog d;
  d.finish(loaded(4));
  EXPECT_EQ(labels(d), (V{"Account connections", "p0", "p1", "p2", "p3"}));
  EXPECT_EQ(d.notice(), "2 installed");
  // Index 0 is "Account connections", so one step down selects p0.
  d.handle_key(key(KeyCode::Down));
  EXPECT_EQ(d.handle_key(key(KeyCode::Enter)), IntegrationsOutcome{outcome::Nothing{}});  // p0: no action
  EXPECT_FALSE(d.loading());
  // Nine steps on five rows stop at index 4, which is p3 with generation 3.
  for (int i = 0; i < 9; ++i) d.handle_key(key(KeyCode::Down));
  EXPECT_EQ(d.selection().selected, 4u);
  EXPECT_EQ(d.handle_key(key(KeyCode::Enter)), (IntegrationsOutcome{outcome::Run{InstallAction{"p", "r", 3}}}));
  // Two loaded entries plus the fixed one make three rows, so index 4 no longer exists.
  d.finish(loaded(2));
  EXPECT_EQ(d.selection().selected, 2u);  // lowered to the last entry
  EXPECT_EQ(d.handle_key(ch(U'r')), IntegrationsOutcome{outcome::Run{ListAction{}}});
  d.finish(loaded(0));
  // Only "Account connections" is left, which pulls the index from 2 to 0.
  EXPECT_EQ(d.selection().selected, 0u);
  EXPECT_EQ(d.notice(), "2 installed");
}

}  // namespace
}  // namespace dovek_tui::integrations_dialog_test
