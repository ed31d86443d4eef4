/*
 * Drives dialog choices through dispatch_outcome and checks the outcome, the dialog left on screen
 * and the calls that reached the fakes. The fixture builds an App on the harness's executor, with
 * a terminal on a null output and a pipe for key input; start() spawns the dispatch and finish()
 * waits for it to end in Continue. Memory tests give the dialog and the fake store different
 * texts, so the text shown afterwards tells whether the listing was read again. MCP tests play the
 * server by hand and have to answer the request between start() and finish().
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "async/race.h"
#include "dovek-chat/app/composer/terminal_input.h"
#include "dovek-chat/app/hosting/null_output_testing.h"
#include "dovek-chat/app/main_loop/idle_dispatch.h"
#include "dovek-chat/app/memory/memory_fakes_testing.h"
#include "dovek-chat/app/memory/memory_service.h"
#include "dovek-chat/session/session.h"
#include "dovek-chat/session/session_testing.h"
#include "dovek-tui/terminal.h"
#include "env/variable_testing.h"
#include "testing/temp_home.h"

namespace dovek_chat::app::main_loop::idle_dispatch {
namespace {

namespace md = dovek_tui::memory_dialog;
namespace v1 = dovek_protocol::v1;

// Only the global text varies between tests; the switches are fixed, with use on and generation
// off, and there is no project memory.
md::MemoryData listing(std::string text) {
  return {.global = {.path = "/m/MEMORY.md", .text = std::move(text), .recent = {}},
          .project = std::nullopt,
          .use_memories = true,
          .generate_memories = false,
          .explicit_writes = true};
}

// The dialogs' outcomes against the chat's memory service, whose store is a fake.
struct DialogOutcome : dovek_testing::TempHomeTest {
  // Declared first and therefore destroyed last, since the executors that the other members run on
  // belong to it.
  dovek_chat::session::session_testing::Harness h;
  hosting::testing_host::NullOutput null{};
  // Members are initialised in order of declaration, so this has to stay between `null`, which it
  // reads, and `term`, which is built on it.
  int null_fd = null.fd;
  // A pipe standing in for the keyboard: the input reads from the first end, and the second stays
  // open so that the reader sees no end of file.
  int keys[2] = {-1, -1};
  Terminal term = Terminal::fixed(null_fd, {.width = 100, .height = 30});
  std::unique_ptr<App> app;
  std::unique_ptr<composer::terminal_input::TerminalInput> input;
  // Records the changes asked of it in `calls`, which the tests compare with the expected list.
  std::shared_ptr<dovek_chat::app::memory::testing_memory::FakeMemory> service =
      std::make_shared<dovek_chat::app::memory::testing_memory::FakeMemory>();
  // Supplies the text of a fresh read through `curated_text`.
  std::shared_ptr<dovek_chat::app::memory::testing_memory::FakeStore> reader =
      std::make_shared<dovek_chat::app::memory::testing_memory::FakeStore>();
  // Handed to the dispatch by reference, so a test changes its services by assigning here before
  // it calls start().
  turn::turn_host::SessionContext session;
  uint64_t revision = 0;

  DialogOutcome() {
    EXPECT_EQ(::pipe(keys), 0);
    auto [tx, rx] = event::channel();
    app = std::make_unique<App>(App::Init{.animate = false}, h.rt.executor(), tx, std::move(rx));
    input = std::make_unique<composer::terminal_input::TerminalInput>(h.rt.executor(), keys[0]);
    // Memory starts out allowed; a test that wants it switched off calls this again.
    program(true);
    session.session = h.session;
    session.blocking = h.rt.blocking_executor();
    // Runs on the loop that owns the session. Following "t1" here comes before mode() announces
    // settings for that same thread.
    h.on_loop([&] {
      h.session->tools().follow("t1");
      h.session->settings().follow("t1");
    });
  }
  ~DialogOutcome() override {
    // The teardown order matters: the session's references go first, then the input that reads the
    // pipe, then the app, and only after them are the pipe's ends closed.
    session = {};
    input.reset();
    app.reset();
    for (int fd : {keys[0], keys[1]}) ::close(fd);
  }
  // The chat's memory, allowed or switched off (--no-memory).
  void program(bool memory_allowed) {
    // Replaces the whole memory object, with fresh switches set to use on and generate off, so a
    // switch changed in one case doesn't carry over to the next.
    session.memory = std::make_shared<const memory::memory_service::ChatMemory>(
        dovek_chat::app::memory::memory_actions::MemoryState{.service = service,
                                                             .enabled = memory_allowed,
                                                             .use = std::make_shared<std::atomic<bool>>(true),
                                                             .generate = std::make_shared<std::atomic<bool>>(false)},
        reader, *dovek_config::paths::Paths::from_root(state_root()), h.rt.blocking_executor());
  }
  auto start(dialogs::DialogAction::Kind kind) {
    Context ctx{app->turn_parts(), term, *input, session};
    // The lambda captures nothing: the action and the context are parameters, which the coroutine
    // copies into its own frame. Captures would belong to the lambda object, which is gone as soon
    // as this statement ends.
    return dovek_async::spawn(h.rt.executor(), [](dialogs::DialogAction a, Context c) -> dovek_async::Async<Outcome> {
      auto op = dispatch_outcome(std::move(a), c);
      co_return co_await std::move(op);
    }(dialogs::DialogAction{std::move(kind)}, ctx));
  }
  template <class T>
  void finish(T& task) {
    // Blocks until the dispatch is over, so a test that has to answer a server request must do so
    // before calling this.
    auto done = task.wait();
    ASSERT_TRUE(std::holds_alternative<outcome::Continue>(done));
  }
  // The session's mode as the daemon last announced it (2: plan).
  void mode(int32_t m) {
    v1::ThreadSettings s;
    s.model = "m";
    s.provider = "velmora";
    s.speed = v1::Speed::Standard;
    s.mode = v1::SessionMode{m};
    s.profile = v1::SessionProfile::Default;
    // Each announcement gets the next revision, 1, then 2 and so on, so a later mode is never sent
    // with an older number.
    s.revision = ++revision;
    h.on_loop([&] { h.session->settings().heard("t1", s); });
  }
  md::MemoryDialogState* memory() { return app->overlays().dialog_as<md::MemoryDialogState>(); }
  dovek_tui::mcp_dialog::McpDialogState* mcp() {
    return app->overlays().dialog_as<dovek_tui::mcp_dialog::McpDialogState>();
  }
};

// Going back to an earlier message, with no server turn to forget: the conversation is cut back to
// before it and written again, and the composer holds the message.
TEST_F(DialogOutcome, GoingBackCutsTheConversationAndPutsTheMessageInTheComposer) {
  // Leaves out the rewind request, so the test covers the local cut alone.
  session.session = nullptr;
  auto& conversation = app->conversation();
  for (int i = 0; i < 6; ++i) conversation.transcript().lines.push_back(Line::raw("l" + std::to_string(i)));
  conversation.set_earlier_messages({{"m0", "a", 1, 2}, {"m1", "b", 3, 4}});
  conversation.pager_replacements().push({.lines = {Line::raw("abcd")}, .start = 0, .end = 1});
  conversation.pager_replacements().push({.lines = {Line::raw("xyz")}, .start = 5, .end = 6});
  auto task = start(dialogs::dialog_action::EditEarlierMessage{{"m1", "b", 3, 4}});
  finish(task);
  std::vector<std::string> kept;
  for (const auto& l : conversation.transcript().lines) kept.push_back(hosting::testing_host::text_of(l));
  EXPECT_EQ(kept, (std::vector<std::string>{"l0", "l1", "l2"}));
  EXPECT_EQ(conversation.earlier_messages().size(), 1u);
  EXPECT_EQ(conversation.pager_replacements().entries().size(), 1u);
  EXPECT_EQ(app->input_area().composer().buffer(), "m1");
}

// The rewrite of the conversation comes before the composer is filled. When that write fails, the
// outcome is Failed and the draft "mine" is still there instead of the chosen message "other".
TEST_F(DialogOutcome, GoingBackKeepsTheComposerWhenTheTerminalFails) {
  session.session = nullptr;
  const int full = ::open("/dev/full", O_WRONLY);  // every write fails
  ASSERT_GE(full, 0);
  {
    // The inner scope ends the terminal's life before its descriptor is closed below.
    auto broken = Terminal::fixed(full, {.width = 60, .height = 20});
    app->input_area().composer().set_buffer("mine");
    app->conversation().transcript().lines.push_back(Line::raw("l0"));
    app->conversation().set_earlier_messages({{"other", "a", 0, 1}});
    // start() would use the fixture's working terminal, so this test builds its own context around
    // the broken one.
    Context ctx{app->turn_parts(), broken, *input, session};
    auto task = dovek_async::spawn(h.rt.executor(), [](Context c) -> dovek_async::Async<Outcome> {
      auto op =
          dispatch_outcome(dialogs::DialogAction{dialogs::dialog_action::EditEarlierMessage{{"other", "a", 0, 1}}}, c);
      co_return co_await std::move(op);
    }(ctx));
    EXPECT_TRUE(std::holds_alternative<outcome::Failed>(task.wait()));
    EXPECT_EQ(app->input_area().composer().buffer(), "mine");
  }
  ::close(full);
}

TEST_F(DialogOutcome, MemoryChangesGoToTheProgramAndTheDialogShowsTheAnswer) {
  struct Case {
    const char* name;
    md::MemoryDialogOutcome action;
    int32_t mode;
    bool allowed;                      // memory not switched off
    std::vector<std::string> changes;  // what the store was asked
    std::string shown;
    std::string text_after;
  };
  // Only the first case gets through: the store is asked to pin, and the dialog reads "after". The
  // second is stopped by the switched-off memory and the third by plan mode, so in both the store
  // is asked nothing and the dialog keeps "before".
  const Case cases[] = {
      {"remember",
       md::outcome::Run{md::action::Remember{"tabs", true}},
       1,
       true,
       {"pin project tabs"},
       "Done",
       "after"},
      {"switch refused",
       md::outcome::SetUseMemories{false},
       1,
       false,
       {},
       "memory is disabled by --no-memory",
       "before"},
      {"in plan mode",
       md::outcome::Run{md::action::Reset{false}},
       2,
       true,
       {},
       "(plan mode: memory mutations are disabled)",
       "before"},
  };
  reader->curated_text = "after";
  for (const auto& c : cases) {
    mode(c.mode);
    program(c.allowed);
    // The fake service is shared by all the cases, so its record is emptied before each one.
    service->calls.clear();
    // A newly opened dialog starts again from "before", without the result view of the previous
    // case.
    app->overlays().open_dialog(md::MemoryDialogState(listing("before")));
    auto task = start(dialogs::dialog_action::Memory{c.action});
    finish(task);
    EXPECT_EQ(service->calls, c.changes) << c.name;
    ASSERT_TRUE(memory()) << c.name;
    EXPECT_EQ(memory()->view(), md::MemoryView(md::view::Result{c.shown})) << c.name;
    EXPECT_EQ(memory()->data().global.text, c.text_after) << c.name;
  }
}

// A memory switch that took leaves the dialog on its home view, with the new values read again.
TEST_F(DialogOutcome, AMemorySwitchStaysHomeWithTheNewValues) {
  reader->curated_text = "after";
  mode(1);
  program(true);
  app->overlays().open_dialog(md::MemoryDialogState(listing("before")));
  auto task = start(dialogs::dialog_action::Memory{md::outcome::SetUseMemories{false}});
  finish(task);
  ASSERT_TRUE(memory());
  // A switch shows its result in the values themselves, so there is no "Done" view here as there
  // is after remembering something.
  EXPECT_EQ(memory()->view(), md::MemoryView(md::view::Home{}));
  EXPECT_EQ(memory()->data().global.text, "after");
}

// Whether a change is allowed depends on the session's mode. With no mode to be had the change is
// refused, although memory itself is switched on.
TEST_F(DialogOutcome, AMemoryChangeWhoseModeCannotBeReadIsNotStarted) {
  // No settings heard and none in the session's opening record.
  app->overlays().open_dialog(md::MemoryDialogState(listing("before")));
  auto task = start(dialogs::dialog_action::Memory{md::outcome::SetGenerateMemories{true}});
  finish(task);
  EXPECT_TRUE(service->calls.empty());
  ASSERT_TRUE(memory());
  EXPECT_EQ(memory()->view(),
            md::MemoryView(md::view::Result{"The Dovek server did not report this session's settings"}));
}

TEST_F(DialogOutcome, ACopiedPathRereadsTheDialogAndAClosedDialogGetsNothing) {
  reader->curated_text = "reread";
  app->overlays().open_dialog(md::MemoryDialogState(listing("before")));
  // This runs before any mode has been announced, so copying a path doesn't depend on the mode as
  // a change does.
  auto copy = start(dialogs::dialog_action::Memory{md::outcome::CopyPath{"/m/MEMORY.md"}});
  finish(copy);
  ASSERT_TRUE(memory());
  EXPECT_EQ(memory()->data().global.text, "reread");

  mode(1);
  app->overlays().close_dialog();
  auto change = start(dialogs::dialog_action::Memory{md::outcome::Run{md::action::Forget{"/m/a.md", "x"}}});
  finish(change);
  // The change itself goes ahead without the dialog; only its result has nowhere to be shown, and
  // no dialog is opened for it.
  EXPECT_EQ(service->calls, std::vector<std::string>{"forget /m/a.md x"});
  EXPECT_FALSE(app->overlays().dialog());
}

// Editing counts as a memory change, so it gets the same refusal in the result view as the other
// changes do in plan mode.
TEST_F(DialogOutcome, EditingAMemoryFileInPlanModeOpensNoEditor) {
  mode(2);
  app->overlays().open_dialog(md::MemoryDialogState(listing("before")));
  auto task = start(dialogs::dialog_action::Memory{md::outcome::EditFile{"/m/MEMORY.md"}});
  finish(task);
  ASSERT_TRUE(memory());
  EXPECT_EQ(memory()->view(), md::MemoryView(md::view::Result{"(plan mode: memory mutations are disabled)"}));
}

TEST_F(DialogOutcome, AMemoryFileEditedInTheEditorIsReadAgain) {
  mode(1);
  // The terminal lent to the editor is a real one: a pseudo-terminal in raw mode.
  struct Pty {
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    int tty = -1;
    // Raw mode is switched off while the descriptors are still open. An assertion that fails early
    // can leave either of them at -1, hence the check before closing.
    ~Pty() {
      (void)dovek_tui::terminal::disable_raw_mode();
      for (int fd : {tty, master})
        if (fd >= 0) ::close(fd);
    }
  } pty;
  ASSERT_GE(pty.master, 0);
  // The terminal side can be opened only after access to it has been granted and it has been
  // unlocked, so these two calls come before the open.
  ASSERT_EQ(::grantpt(pty.master), 0);
  ASSERT_EQ(::unlockpt(pty.master), 0);
  // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
  pty.tty = ::open(::ptsname(pty.master), O_RDWR | O_NOCTTY);
  ASSERT_GE(pty.tty, 0);
  ::fcntl(pty.master, F_SETFL, O_NONBLOCK);
  const int tty = pty.tty;
  ASSERT_TRUE(dovek_tui::terminal::enable_raw_mode(tty));
  Terminal pty_term = Terminal::fixed(tty, {.width = 100, .height = 30});
  dovek_testing::TempDir dir;
  const auto editor = dir.path() / "editor";
  std::ofstream(editor) << "#!/bin/sh\nprintf 'edited\\n' > \"$1\"\n";
  std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
  const auto file = dir.path() / "MEMORY.md";
  std::ofstream(file) << "before\n";
  dovek_env::variable_testing::ScopedVariable visual("VISUAL", editor.string());
  reader->curated_text = "reread";
  app->overlays().open_dialog(md::MemoryDialogState(listing("before")));
  Context ctx{app->turn_parts(), pty_term, *input, session};
  auto task = dovek_async::spawn(h.rt.executor(), [](Context c, std::string path) -> dovek_async::Async<Outcome> {
    auto op = dispatch_outcome(
        dialogs::DialogAction{dialogs::dialog_action::Memory{md::outcome::EditFile{std::move(path)}}}, c);
    co_return co_await std::move(op);
  }(ctx, file.string()));
  finish(task);
  EXPECT_EQ(dovek_testing::read_file(file), "edited\n");
  // Back from the editor, the dialog shows the listing as the program reads it now.
  ASSERT_TRUE(memory());
  // If the dialog ended on a result view, its message is reported as the reason for the failure.
  if (const auto* r = std::get_if<md::view::Result>(&memory()->view())) ADD_FAILURE() << r->message;
  EXPECT_EQ(memory()->data().global.text, "reread");
}

// The dialog as after "r": every server reconnecting, its progress shown.
dovek_tui::mcp_dialog::McpDialogState reconnecting() {
  dovek_tui::mcp_dialog::McpDialogState d(dovek_tui::server_session::tools::McpDialogSnapshot{});
  // Pressing the key, rather than setting the state directly, puts the dialog in the action view
  // whose message the tests read later.
  auto out = d.handle_key(
      dovek_tui::custom_terminal::input::Key{.code = dovek_tui::custom_terminal::input::KeyCode::Char, .ch = U'r'});
  EXPECT_TRUE(std::holds_alternative<dovek_tui::mcp_dialog::outcome::Run>(out));
  return d;
}

TEST_F(DialogOutcome, AReconnectReloadsTheServersIntoTheDialog) {
  app->overlays().open_dialog(reconnecting());
  auto task = start(dialogs::dialog_action::Mcp{dovek_tui::mcp_dialog::request::Reconnect{}});
  // The dispatch is now waiting for the server, so the request is taken and answered here before
  // finish() is called.
  auto r = h.request();
  ASSERT_TRUE(r && r->thread_mcp_reload_request());
  EXPECT_EQ(r->thread_mcp_reload_request()->thread_id, "t1");
  v1::Response reply;
  auto& tools = reply.set_thread_tools();
  tools.revision = 4;
  // The list is set but left empty: an answer with no servers still counts as loaded.
  tools.set_servers();
  // The answer carries the request's own id, which is how it finds the waiting call.
  h.reply(r->id, std::move(reply));
  finish(task);
  ASSERT_TRUE(mcp());
  EXPECT_EQ(mcp()->snapshot().status.kind, dovek_tui::server_session::tools::McpDialogStatusKind::Loaded);
  const auto* shown = std::get_if<dovek_tui::mcp_dialog::view::Action>(&mcp()->view());
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->done);
  EXPECT_EQ(shown->message, "Done");
}

TEST_F(DialogOutcome, McpFailuresAreShownInTheDialog) {
  app->overlays().open_dialog(reconnecting());
  auto reload = start(dialogs::dialog_action::Mcp{dovek_tui::mcp_dialog::request::Reconnect{}});
  auto r = h.request();
  ASSERT_TRUE(r && r->thread_mcp_reload_request());
  // The request is accepted without the list of tools that the previous test sends back, and the
  // dialog reports that as a failed reload.
  h.server->accept(r->id);
  finish(reload);
  ASSERT_TRUE(mcp());
  EXPECT_EQ(std::get<dovek_tui::mcp_dialog::view::Action>(mcp()->view()).message,
            "The Dovek server did not reload the MCP servers");

  // A server that is not one of the account's connections has no account to manage.
  app->overlays().open_dialog(reconnecting());
  auto manage = start(dialogs::dialog_action::Mcp{dovek_tui::mcp_dialog::request::ManageAccount{"docs"}});
  finish(manage);
  ASSERT_TRUE(mcp());
  EXPECT_EQ(std::get<dovek_tui::mcp_dialog::view::Action>(mcp()->view()).message,
            "Account management is only available for Velmora services");
  // The account request was turned down on this side, so nothing was sent to the server.
  EXPECT_FALSE(h.server->take_ready());
}

}  // namespace
}  // namespace dovek_chat::app::main_loop::idle_dispatch
