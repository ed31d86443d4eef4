/*
 * Drives the canvas tool through its public tool object, with JSON text in and answer or error
 * text out, against a fake NORV program in a temporary home. The fixture sets up two managers that
 * share that fake: the session's, which previews workspace folders, and the library's, which runs
 * init and previews saved visuals. Marker files in the library root make the fake's init fail or
 * hang, and its log shows which arguments arrived. The last test swaps in a blocking pool it can
 * hold, to show that file work stays off the event loop.
 */
#include "dovek-tools/service/canvas/tool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "async/awaitable.h"
#include "async/runtime.h"
#include "async/task.h"
#include "dovek-tools/workspace/canvas/library.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "dovek-tools/workspace/canvas/preview_testing.h"
#include "env/environment.h"
#include "formats/json_value.h"
#include "testing/block_on.h"
#include "testing/held_pool.h"
#include "testing/temp_home.h"

namespace dovek_tools::canvas::tool {
namespace {

namespace fs = std::filesystem;
using dovek_testing::read_file;
using dovek_testing::write_file;

class CanvasToolCalls : public ::testing::Test {
 protected:
  CanvasToolCalls() {
    fs::create_directories(ws);
    fs::create_directories(home.path() / "state");
    // Puts the documents folder inside the temporary home, so the library is built there and not
    // in the real user's documents.
    dovek_env::Environment env({{"XDG_DOCUMENTS_DIR", (home.path() / "Docs").native()}, {"PATH", "/usr/bin:/bin"}},
                               home.path());
    // The callback gives the library's manager the same fake that the session's shell is
    // configured with further down.
    auto made = library::Library::create("https://agents.example", "acct", home.path() / "state", env,
                                         [this](const fs::path&, const fs::path&) { return host; });
    EXPECT_TRUE(made) << made.error().message();
    lib = *made;
    // Spelled out by hand to match where the library puts its folders. The path is only computed
    // here; a test that plants marker files calls `lib->root(true)` first to make it.
    root = home.path() / "Docs" / "Velmora" / "Visuals" / lib->key();
    shell->set_base_environment({{"PATH", "/usr/bin:/bin"}});
    shell->configure_norv(host);
    manager->set_library(lib);
    manager->set_chat_id("chat-7");
  }
  // Previews outlive the call that opened them, so both managers are stopped here, while the
  // runtime that carries out the stopping still exists.
  ~CanvasToolCalls() override {
    run(stop_all(manager));
    run(stop_all(lib->manager()));
  }
  template <class T>
  T run(dovek_async::Async<T> op) {
    // Blocks the test's thread while the operation runs on the runtime's own threads.
    return dovek_testing::block_on_value(rt.executor(), std::move(op));
  }
  // The call through the tool object: its text, or its error as the model sees it.
  std::string call(const std::string& args) {
    // Leaves `blocking` unset, so file work gets a thread of its own; the pool test builds its
    // tool itself for that reason.
    auto t = tool({.manager = manager, .policy = *path_policy::PathPolicy::create(ws, std::nullopt), .cancel = {}},
                  CanvasTool::definition());
    auto r = run(t->call(args));
    return r ? *r : r.error().to_string();
  }
  // A text that is no object fails the test without ending it and yields an empty object, which
  // the size checks in the tests then catch.
  dovek_formats::json::Object object(const std::string& text) {
    auto v = dovek_formats::json::parse(text);
    EXPECT_TRUE(v && v->is_object()) << text;
    return v && v->is_object() ? v->as_object() : dovek_formats::json::Object{};
  }
  // Gives the arguments of the latest init. The fake appends one JSON array per line, without the
  // word `init` itself.
  std::vector<std::string> init_args() {
    auto lines = read_file(root / ".fake-init.log");
    // Drops the final line break so that the search below finds the one before the last entry:
    // `A\nB\n` becomes `A\nB` and then `B`. With an empty log the length wraps to the largest
    // value, `substr` returns the empty text, and the result is an empty list.
    auto last = lines.substr(0, lines.size() - 1);
    last = last.substr(last.rfind('\n') == std::string::npos ? 0 : last.rfind('\n') + 1);
    std::vector<std::string> out;
    auto v = dovek_formats::json::parse(last);
    if (v && v->is_array())
      for (const auto& a : v->as_array()) out.push_back(a.as_string());
    return out;
  }

  // Declared first because `ws` and `host` are initialised from its path, and members are built in
  // order of declaration. It is also destroyed last, after the runtime and the managers.
  dovek_testing::TempDir home;
  fs::path ws = home.path() / "ws";
  std::shared_ptr<preview_testing::FakeNorvHost> host =
      std::make_shared<preview_testing::FakeNorvHost>(preview_testing::write_fake_norv(home.path() / "bin"));
  std::shared_ptr<library::Library> lib;
  fs::path root;
  std::shared_ptr<shell_process::ShellProcessManager> shell = shell_process::ShellProcessManager::without_session();
  std::shared_ptr<CanvasManager> manager = std::make_shared<CanvasManager>(std::nullopt, shell);
  dovek_async::Runtime rt{2};
};

TEST_F(CanvasToolCalls, CreatesAVisualInTheLibraryAndOpensIt) {
  // The spaces around the title are there to show the trimming: neither the answer's title nor the
  // `--title` argument has them.
  auto out = object(call(R"({"title":"  My Plan: Q3 (final)! ","format":"canvas"})"));
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out.at("title").as_string(), "My Plan: Q3 (final)!");
  // Compared with the canonical root, so the check also holds where the temporary directory is
  // reached through a link.
  EXPECT_EQ(out.at("path").as_string(), (fs::canonical(root) / "my-plan-q3-final").native());
  EXPECT_EQ(out.at("authoring").as_string(), authoring_step(CanvasFormat::Canvas));
  EXPECT_TRUE(out.at("authoring").as_string().starts_with("For an editable grid,"));
  EXPECT_TRUE(out.at("authoring").as_string().ends_with("via parentId.\n"));
  EXPECT_EQ(init_args(),
            (std::vector<std::string>{"my-plan-q3-final", "--format", "canvas", "--title", "My Plan: Q3 (final)!",
                                      "--project", fs::canonical(ws).native(), "--chat", "chat-7"}));
  const std::string id = out.at("id").as_string();
  // The preview belongs to the library's manager, unlike that of a workspace folder, which the
  // session's manager runs.
  EXPECT_TRUE(run(running_preview(lib->manager(), id)));

  // The same title again gets a fresh suffix; a title of other letters only is a "visual".
  auto second = object(call(R"({"title":"My Plan: Q3 (final)!","format":"note"})"));
  const std::string name = fs::path(second.at("path").as_string()).filename().native();
  // The suffix itself is not predictable, so its length is checked: 17 characters up to the dash
  // and 32 after it make 49.
  EXPECT_EQ(name.size(), std::string("my-plan-q3-final-").size() + 32) << name;
  EXPECT_TRUE(second.at("authoring").as_string().ends_with("the canvas\u2019s own ID and folder.\n"));
  auto greek = object(call(R"({"title":"Σχέδιο","format":"explainer"})"));
  EXPECT_EQ(fs::path(greek.at("path").as_string()).filename(), "visual");

  // Reopening by id answers without the authoring step.
  auto reopened = object(call(R"({"id":")" + id + R"("})"));
  EXPECT_EQ(reopened.size(), 3u);
  EXPECT_EQ(reopened.at("id").as_string(), id);
}

TEST_F(CanvasToolCalls, TitlesAndArgumentsThatAreRefused) {
  const std::string unsupported = "ToolCallError: This folder does not contain supported Canvas metadata.";
  // The column in the JSON errors is the length of the whole argument text, as no shape matched by
  // its end: `{"format":"note"}` has 17 characters. Editing such a case means counting again. In
  // the title cases `\t` and `\n` are JSON escapes inside raw strings, so they parse well and are
  // refused by the title check.
  struct Case {
    std::string args, error;
  } cases[] = {
      {R"({"title":")" + std::string(101, 'x') + R"(","format":"note"})", unsupported},
      {R"({"title":"   ","format":"note"})", unsupported},
      {R"({"title":"a\tb","format":"note"})", unsupported},
      {R"({"title":"a\nb","format":"note"})", unsupported},
      {R"({"id":"ffffffffffffffffffffffffffffffff"})", unsupported},
      {R"({"title":"x","format":"slides"})",
       "JsonError: data did not match any variant of untagged enum CanvasArgs at line 1 column 31"},
      {R"({"format":"note"})",
       "JsonError: data did not match any variant of untagged enum CanvasArgs at line 1 column 17"},
      // Members of two shapes, or one a shape does not name, match none.
      {R"({"id":"a","title":"b"})",
       "JsonError: data did not match any variant of untagged enum CanvasArgs at line 1 column 22"},
      {R"({"id":"abc","bogus":1})",
       "JsonError: data did not match any variant of untagged enum CanvasArgs at line 1 column 22"},
      {R"({"title":"T","format":"note","path":"/etc"})",
       "JsonError: data did not match any variant of untagged enum CanvasArgs at line 1 column 43"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.args), c.error) << c.args;
  // Has to come before the title of 100 letters below, which does run init and so writes the log.
  EXPECT_FALSE(fs::exists(root / ".fake-init.log"));
  auto hundred = object(call(R"({"title":")" + std::string(100, 'x') + R"(","format":"note"})"));
  EXPECT_EQ(hundred.at("title").as_string(), std::string(100, 'x'));
}

TEST_F(CanvasToolCalls, FailuresOfInitOpeningAndTheLibrary) {
  // Makes the root on disk, so that the marker file has a folder to go into.
  ASSERT_TRUE(lib->root(true));
  write_file(root / ".fake-init-fail", "");
  EXPECT_EQ(call(R"({"title":"Plan","format":"note"})"),
            "ToolCallError: NORV Canvas could not start. Check that NORV supports Canvas and source dependencies are "
            "installed.");
  // The failed init has left no entry in the library's shell.
  EXPECT_EQ(lib->manager()->shell()->size(), 0u);
  fs::remove(root / ".fake-init-fail");

  // Two folders of one id cannot be reopened.
  write_file(root / "a" / "canvas.json",
             R"({"version":2,"id":"cccccccccccccccccccccccccccccccc","title":"A","format":"note"})");
  // The copy carries the same id in its `canvas.json`, which makes the id ambiguous.
  fs::copy(root / "a", root / "b", fs::copy_options::recursive);
  EXPECT_EQ(call(R"({"id":"cccccccccccccccccccccccccccccccc"})"),
            "ToolCallError: This Canvas identity belongs to another source folder.");

  // Without a library, reopening and creating both stop at their first check, whatever the other
  // arguments are.
  manager->set_library(nullptr);
  for (const char* args : {R"({"id":"cccccccccccccccccccccccccccccccc"})", R"({"title":"x","format":"note"})"})
    EXPECT_EQ(call(args), "ToolCallError: The Visuals folder is unavailable. Check Documents access and retry.");
}

// A launcher whose path is not text cannot be put on a command line: nothing is started.
TEST_F(CanvasToolCalls, ALauncherPathThatIsNotUtf8StartsNothing) {
  // The byte FF cannot occur in UTF-8, yet a POSIX file name may hold it, so this launcher exists
  // on disk but has no text form.
  auto odd = std::make_shared<preview_testing::FakeNorvHost>(preview_testing::write_fake_norv(home.path() / "bin\xff"));
  dovek_env::Environment env({{"XDG_DOCUMENTS_DIR", (home.path() / "Docs").native()}, {"PATH", "/usr/bin:/bin"}},
                             home.path());
  // Another account name gives this library a root of its own, apart from the fixture's.
  auto made = library::Library::create("https://agents.example", "other", home.path() / "state", env,
                                       [odd](const fs::path&, const fs::path&) { return odd; });
  ASSERT_TRUE(made) << made.error().message();
  manager->set_library(*made);
  EXPECT_EQ(call(R"({"title":"Plan","format":"note"})"),
            "ToolCallError: spawn failed: " + std::string(kLauncherNotText));
  const fs::path other_root = home.path() / "Docs" / "Velmora" / "Visuals" / (*made)->key();
  EXPECT_FALSE(fs::exists(other_root / ".fake-init.log"));
  EXPECT_FALSE(fs::exists(other_root / "plan"));
  // The fixture's destructor knows only its own library, so this one's manager is stopped here.
  run(stop_all((*made)->manager()));
}

// An init stopped from outside did not finish, even when the folder it was making is there.
TEST_F(CanvasToolCalls, AnInitStoppedBeforeItEndsIsAFailedStart) {
  ASSERT_TRUE(lib->root(true));
  write_file(root / ".fake-init-hang", "");
  // Waits up to 2000 times 5 ms, ten seconds, for the sign that the folder was made, and only then
  // stops the shell. Stopping earlier could find no command to stop, and the hanging init would
  // then hold the call until its time limit. The thread joins at the end of the test, before the
  // fixture goes away.
  std::jthread stopper([&] {
    for (int i = 0; i < 2000 && !fs::exists(root / ".fake-init-made"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    run(lib->manager()->shell()->stop_all());
  });
  EXPECT_EQ(call(R"({"title":"Plan","format":"note"})"),
            "ToolCallError: NORV Canvas could not start. Check that NORV supports Canvas and source dependencies are "
            "installed.");
  // The metadata is complete, so judging by the folder alone would have called this a success; the
  // way the command ended decides.
  EXPECT_TRUE(fs::exists(root / "plan" / "canvas.json"));
  EXPECT_EQ(lib->manager()->shell()->size(), 0u);
}

TEST_F(CanvasToolCalls, AWorkspaceFolderOpensThroughTheSessionsManager) {
  write_file(ws / "diagram" / "canvas.json",
             R"({"version":1,"id":"dddddddddddddddddddddddddddddddd","title":"Local"})");
  auto out = object(call(R"({"path":"diagram"})"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.at("path").as_string(), (fs::canonical(ws) / "diagram").native());
  // Looked up in the session's manager: a workspace folder does not pass through the library.
  EXPECT_TRUE(run(running_preview(manager, "dddddddddddddddddddddddddddddddd")));
  EXPECT_EQ(call(R"({"path":"/"})"), "ToolCallError: Choose a Canvas folder inside this chat's workspace.");
}

// Takes the tool and the arguments by value because it runs on another thread's loop. The flag is
// set once the call has answered, and the caller keeps it alive until then.
dovek_async::Async<mirel_core::tool::CallResult> call_and_mark(std::shared_ptr<const mirel_core::tool::ToolDyn> t,
                                                               std::string args, std::atomic<bool>* done) {
  auto calling = t->call(std::move(args));
  auto r = co_await std::move(calling);
  *done = true;
  co_return r;
}

// A call's file work (the library's folders, a visual's canvas.json, the workspace folder) runs on
// the session's blocking pool: while the pool is held by a slow or hung file system, the loop the
// call runs on goes on serving and the call waits for the pool. Each call here ends with its file
// work, so an answer given before the pool is released came from the loop.
TEST_F(CanvasToolCalls, FileWorkWaitsForTheBlockingPoolWhileTheLoopServes) {
  // A plain file where a directory is needed: making `Docs` below it fails with "Not a directory".
  // The library object can still be created, so the failure shows up only in the call's file work.
  write_file(home.path() / "file", "");
  dovek_env::Environment env({{"XDG_DOCUMENTS_DIR", (home.path() / "file" / "Docs").native()}}, home.path());
  auto unmakeable = library::Library::create("https://agents.example", "acct", home.path() / "state", env,
                                             [this](const fs::path&, const fs::path&) { return host; });
  ASSERT_TRUE(unmakeable) << unmakeable.error().message();
  dovek_async::Runtime pool_rt(1, 1);
  registry::BlockingPost post = [pool = pool_rt.blocking_executor()](std::function<void()> work) {
    dovek_async::post(pool, std::move(work));
  };
  struct Case {
    std::string args;
    std::shared_ptr<library::Library> library;
    std::string answer;
  } cases[] = {
      {R"({"id":"ffffffffffffffffffffffffffffffff"})", lib,
       "ToolCallError: This folder does not contain supported Canvas metadata."},
      {R"({"path":"/"})", lib, "ToolCallError: Choose a Canvas folder inside this chat's workspace."},
      {R"({"title":"Plan","format":"note"})", *unmakeable,
       "ToolCallError: Could not access the Visuals folder: Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    manager->set_library(c.library);
    auto t = tool({.manager = manager,
                   .policy = *path_policy::PathPolicy::create(ws, std::nullopt),
                   .cancel = {},
                   .blocking = post},
                  CanvasTool::definition());
    // Held before the call is spawned; otherwise the file work could finish before the check.
    dovek_testing::HeldPool held(pool_rt);
    std::atomic<bool> done{false};
    auto calling = dovek_async::spawn(rt.loop(0).executor(), call_and_mark(t, c.args, &done));
    // The loop goes on taking turns while the call has no answer yet. File work done on the loop
    // itself would have set the flag by now.
    EXPECT_FALSE(dovek_testing::done_after_turns(rt.loop(0), done)) << c.args;
    // Must come before the wait, which would otherwise never end: the call needs the pool to
    // finish.
    held.release();
    auto r = calling.wait();
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().to_string(), c.answer);
  }
}

}  // namespace
}  // namespace dovek_tools::canvas::tool
