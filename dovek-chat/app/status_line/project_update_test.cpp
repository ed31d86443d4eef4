/*
 * Drives an App through reports of project instruction files and checks what reaches the
 * transcript and the status line. The fixture builds the App on a small runtime with a fixed
 * terminal, makes reports with found() and reads the transcript back with committed(). One test
 * sends the same report through the turn handler and then the idle handler; the other lets a
 * report arrive before the status line's host exists and then ends a turn.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "dovek-chat/app/app.h"
#include "dovek-chat/app/hosting/null_output_testing.h"
#include "dovek-chat/app/status_line/status_line_host.h"
#include "project-instructions/context.h"

namespace dovek_chat::app::status_line {
namespace {

using hosting::testing_host::text_of;

struct ProjectUpdateTest : ::testing::Test {
  dovek_async::Runtime rt{1, 1};
  hosting::testing_host::NullOutput null_fd;
  Terminal term = Terminal::fixed(null_fd.fd, {.width = 60, .height = 20});
  std::unique_ptr<App> app;

  ProjectUpdateTest() {
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.workspace_root = "/work/repo", .animate = false}, rt.executor(),
                                std::move(tx), std::move(rx));
  }
  // Drops the App first, while the runtime whose executor it was given still exists.
  ~ProjectUpdateTest() override { app.reset(); }

  // Builds a report for a git workspace at /work/repo; `truncated` marks the whole block while
  // each source stays untruncated, and `flag` goes into the event as its second field.
  static event::ProjectInstructions found(std::vector<std::string> files, bool truncated, bool flag) {
    dovek_project_instructions::ProjectInstructionsContext c;
    c.workspace = {.cwd = "/work/repo", .root = "/work/repo", .is_git = true};
    for (auto& f : files) c.sources.push_back({.path = f, .canonical_path = f, .truncated = false});
    c.block_truncated = truncated;
    c.enabled = true;
    return {std::make_shared<const dovek_project_instructions::ProjectInstructionsContext>(std::move(c)), flag};
  }
  std::string committed() const {
    std::string out;
    for (const auto& l : app->conversation().transcript().lines) out += text_of(l) + "\n";
    return out;
  }
};

TEST_F(ProjectUpdateTest, TheBannersContextIsCommittedOnceWhenItWasOwed) {
  struct Case {
    const char* name;
    bool banner;
    bool owed;  // the banner reached the scrollback before its context
    bool flag;
    std::string want;  // what the update commits
  };
  // Text is expected only when the banner exists, owes its context and the event asks for it; the
  // other rows each take one of these away. Paths are shown relative to the workspace root, so
  // /work/repo/docs/AGENTS.md reads docs/AGENTS.md.
  const Case cases[] = {
      {"owed and asked", true, true, true, "\n [Context]\n  AGENTS.md, docs/AGENTS.md [context truncated]\n"},
      {"not asked", true, true, false, ""},
      {"not owed", true, false, true, ""},
      {"no banner", false, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one App, so the transcript and banner of the case before are cleared.
    app->conversation().transcript() = {};
    app->screen().set_banner(std::nullopt);
    if (c.banner) {
      app->screen().set_banner(dovek_tui::startup_banner::StartupBanner{});
      app->screen().banner()->context_pending = c.owed;
    }
    auto update = found({"/work/repo/AGENTS.md", "/work/repo/docs/AGENTS.md"}, true, c.flag);
    ASSERT_TRUE(app->handle_turn_app_event(update, term));
    EXPECT_EQ(committed(), c.want);
    if (c.banner) {
      // The banner drawn again carries the context either way, and owes nothing any more.
      ASSERT_TRUE(app->screen().banner()->context);
      EXPECT_EQ(app->screen().banner()->context->labels, (std::vector<std::string>{"AGENTS.md", "docs/AGENTS.md"}));
      EXPECT_FALSE(app->screen().banner()->context_pending);
    }
    // The same report again, through the idle handler, must add no second copy.
    ASSERT_TRUE(app->handle_idle_app_event(update, term));
    EXPECT_EQ(committed(), c.want);
  }
}

// Lookups that start and answer nothing, so the host runs without gh, git or a session.
struct NoLookups final : status_line::status_line_host::Lookups {
  std::unique_ptr<status_line::status_line_host::Running> branch(std::string, uint64_t) override { return nullptr; }
  std::unique_ptr<status_line::status_line_host::Running> pull_request(std::string, uint64_t) override {
    return nullptr;
  }
  void session_record(std::string, uint64_t) override {}
  void usage_timer(uint64_t) override {}
  void retry_wake() override {}
};

TEST_F(ProjectUpdateTest, AFinishedTurnNamesAProjectReportedBeforeTheStatusLine) {
  // Reported while the status line did not exist yet: only the App keeps it.
  ASSERT_TRUE(app->handle_idle_app_event(found({"/work/repo/AGENTS.md"}, false, false), term));
  app->status().set_status_line(
      std::make_shared<status_line::status_line_host::StatusLineHost>(std::make_unique<NoLookups>(), "/work/repo"));
  EXPECT_EQ(app->status_line_state().project_name, std::nullopt);
  // Ending the turn is what hands the kept project to the new host; until then the name stays
  // unset.
  app->live_turn().set_turn_running(true);
  ASSERT_TRUE(app->turn_parts().ending.finalize(term, turn::TurnEnd{}));
  EXPECT_EQ(app->status_line_state().project_name, "repo");
}

}  // namespace
}  // namespace dovek_chat::app::status_line
