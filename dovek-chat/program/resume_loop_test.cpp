/*
 * Checks the resume loop at two levels: its pure helpers directly, and whole chats run against a
 * scripted session loop. The ResumeLoopRun fixture turns its members into Inputs, runs the
 * coroutine on a small runtime with a headless terminal writing to a file, and records passes,
 * host and printed text. Tests set the fixture's members first, then call run_chat with a list of
 * outcomes, then compare what was recorded. Folders, logins and the stop marker are real files
 * under a temporary home.
 */
#include "dovek-chat/program/resume_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "async/runtime.h"
#include "async/task.h"
#include "config/config.h"
#include "dovek-auth/oauth.h"
#include "dovek-auth/refresh.h"
#include "dovek-auth/storage.h"
#include "dovek-protocol/v1/dovek.pb.h"
#include "dovek-runtime/credentials.h"
#include "dovek-tui/terminal.h"
#include "env/environment.h"
#include "session-store/index.h"
#include "testing/signed_in.h"
#include "testing/temp_home.h"

namespace dovek_chat::program::resume_loop {
namespace {

namespace fs = std::filesystem;
namespace ss = dovek_chat::session;
using dovek_testing::read_file;
using Kind = TerminalOnlyReason::Kind;

// Covers the order of precedence by switching off the leading flag from case to case: all three
// give NoDaemon, the last two give NoMemory, the last alone gives ComputerUse.
TEST(ResumeLoop, HostingDecisionFirstReasonWins) {
  struct Case {
    HostingFlags flags;
    bool folder_ok;
    std::optional<Kind> want;
  };
  const Case cases[] = {
      {{false, false, false}, true, std::nullopt},         {{true, true, true}, true, Kind::NoDaemon},
      {{false, true, true}, true, Kind::NoMemory},         {{false, false, true}, true, Kind::ComputerUse},
      {{false, false, false}, false, Kind::FolderOutside},
  };
  for (const auto& c : cases) {
    // Records whether the folder callback ran, since the result alone cannot show that a flag made
    // the question needless.
    bool asked = false;
    auto got = decide_hosting(c.flags, [&] {
      asked = true;
      return c.folder_ok;
    });
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(got->kind, *c.want);
    }
    // The folder is asked about exactly when all three flags are off, whatever it then answers.
    EXPECT_EQ(asked, !c.flags.no_daemon && !c.flags.no_memory && !c.flags.computer_eval);
  }
}

TEST(ResumeLoop, ReasonTexts) {
  // Shared by the FolderOutside and SessionOutside texts, which differ in their first half and
  // give the same advice.
  const std::string hint =
      "trust it with `velmora trust add`, or, if [app_server] allowed_roots is set in ~/.velmora/config.toml, add it "
      "there and restart the daemon";
  using F = host::DaemonFailure::Kind;
  // Reasons made with of() carry a kind alone; the Daemon ones are built in place because their
  // text also depends on the failure's kind and, for two of them, on the version string beside it.
  struct Case {
    TerminalOnlyReason reason;
    std::string text;
  } cases[] = {
      {TerminalOnlyReason::of(Kind::NoDaemon), "--no-daemon"},
      {TerminalOnlyReason::of(Kind::NoMemory), "--no-memory"},
      {TerminalOnlyReason::of(Kind::ComputerUse), "computer use is set up for this terminal"},
      {TerminalOnlyReason::of(Kind::FolderOutside), "this folder is outside the Dovek daemon's folders; " + hint},
      {TerminalOnlyReason::of(Kind::SessionOutside),
       "the session was saved outside the Dovek daemon's folders; " + hint},
      {TerminalOnlyReason::of(Kind::OpenFailed), "the Dovek daemon could not open this session"},
      {{Kind::Daemon, {F::CouldNotStart, ""}}, "the Dovek daemon could not start"},
      {{Kind::Daemon, {F::NotUpdated, "0.1.115"}},
       "the Dovek daemon runs Velmora 0.1.115 and did not restart for this update (velmora app-server restart "
       "restarts it)"},
      {{Kind::Daemon, {F::Newer, "0.2.0"}}, "the Dovek daemon runs a newer Velmora (0.2.0); restart velmora"},
      {{Kind::Daemon, {F::Stopped, ""}}, "the Dovek daemon was stopped (velmora app-server start runs it again)"},
      {{Kind::Daemon, {F::KeepsGoingAway, ""}}, "the Dovek daemon keeps going away; it is tried again in a minute"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reason.text(), c.text);
  EXPECT_EQ(TerminalOnlyReason::of(Kind::NoDaemon).notice(), "This session runs in this terminal only: --no-daemon.");
}

TEST(ResumeLoop, HintTexts) {
  EXPECT_EQ(resume_hint("0192-abc", false), "\nContinue this session with:\nvelmora --resume 0192-abc\n\n");
  EXPECT_EQ(resume_hint("-abc", false), "\nContinue this session with:\nvelmora --resume=-abc\n\n");
  // Both rules at once: the leading dash asks for the equals sign and the space asks for quotes,
  // with the quotes around the value alone.
  EXPECT_EQ(resume_hint("-a b", false), "\nContinue this session with:\nvelmora --resume='-a b'\n\n");
  EXPECT_EQ(resume_hint("a b", false), "\nContinue this session with:\nvelmora --resume 'a b'\n\n");
  // A single-quoted shell word cannot contain an apostrophe, so the word is closed, an escaped
  // apostrophe added and a new word opened.
  EXPECT_EQ(resume_hint("it's", false), "\nContinue this session with:\nvelmora --resume 'it'\\''s'\n\n");
  // The explicit length of 3 keeps the NUL byte inside the view; built from the bare literal, it
  // would end after the first letter.
  EXPECT_EQ(resume_hint(std::string_view("a\0b", 3), false), "");
  EXPECT_EQ(resume_hint("abc", true),
            "\n\x1b[2mContinue this session with:\x1b[0m\n\x1b[2mvelmora --resume abc\x1b[0m\n\n");
}

// Every environment here is settled before the isatty call, so the results do not depend on where
// the tests run.
TEST(ResumeLoop, Colour) {
  using Env = dovek_env::Environment;
  // An empty NO_COLOR still counts as set and wins over the forcing variable.
  EXPECT_FALSE(stdout_supports_colour(Env({{"NO_COLOR", ""}, {"CLICOLOR_FORCE", "1"}}, std::nullopt)));
  EXPECT_TRUE(stdout_supports_colour(Env({{"CLICOLOR_FORCE", "1"}, {"TERM", "dumb"}}, std::nullopt)));
  // A forcing value of 0 is no veto: the decision passes on to TERM, and dumb is what turns colour
  // off.
  EXPECT_FALSE(stdout_supports_colour(Env({{"CLICOLOR_FORCE", "0"}, {"TERM", "dumb"}}, std::nullopt)));
}

TEST(ResumeLoop, SwitchCutsRememberedEntries) {
  Remembered r;
  r.named = {{"a", "one"}, {"b", "two"}, {"c", "three"}};
  r.ids = {"x", "b", "y"};
  r.records = {"rx", "rb", "ry"};
  // The opened ids are listed in another order than the remembered ones to show that the
  // remembered order decides: b at index 1 is the cut, although y is named first. In the named
  // list b is also at index 1, so a alone survives.
  r.cut_before_any_of({"y", "b"});
  ASSERT_EQ(r.named.size(), 1u);
  EXPECT_EQ(r.named[0].id, "a");
  EXPECT_EQ(r.ids, std::vector<std::string>{"x"});
  EXPECT_EQ(r.records, std::vector<std::string>{"rx"});
  // An id that occurs nowhere must leave the lists as they are.
  r.cut_before_any_of({"nothing"});
  EXPECT_EQ(r.ids.size(), 1u);
}

// Fills the fields a session needs for its settings to be accepted; a default-made ThreadSettings
// is refused as unreported. Backend 0 takes the path through the model provider, while 2 is
// treated as an external agent.
dovek_protocol::v1::ThreadSettings settings(std::string provider, int32_t backend = 0) {
  dovek_protocol::v1::ThreadSettings w;
  w.model = "chat-model";
  w.provider = std::move(provider);
  w.speed = dovek_protocol::v1::Speed::Standard;
  w.mode = dovek_protocol::v1::SessionMode::Default;
  w.profile = dovek_protocol::v1::SessionProfile::Default;
  w.backend = dovek_protocol::v1::Backend{backend};
  return w;
}

// Sets nothing but the id and the settings. Passing null settings imitates a server that reported
// none.
ss::OpenedSession opened(std::string id, std::shared_ptr<const dovek_protocol::v1::ThreadSettings> s) {
  ss::OpenedSession o;
  o.session_id = std::move(id);
  o.settings = std::move(s);
  return o;
}

// Counts shutdowns through a reference to the fixture's counter, because the server itself is gone
// by the time a test looks.
struct FakeServer : host::TerminalServer {
  explicit FakeServer(int& shutdowns) : shutdowns(shutdowns) {}
  dovek_async::Async<void> shutdown_hub() override {
    ++shutdowns;
    co_return;
  }
  int& shutdowns;
};

// A chat against a scripted session loop: each pass takes the next outcome.
class ResumeLoopRun : public ::testing::Test {
 protected:
  // The environment is built from the temporary folder's path, so dir_ has to stay declared before
  // env_.
  ResumeLoopRun() : env_({{"HOME", dir_.path().string()}}, dir_.path()) {
    fs::create_directories(dir_.path() / "project");
    // The stop marker is written straight into this folder with an ofstream, which creates no
    // missing directories.
    fs::create_directories(root() / "app-server");
    out_ = ::open((dir_.path() / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    err_ = ::open((dir_.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    in_ = ::open("/dev/null", O_RDONLY);
  }
  ~ResumeLoopRun() override {
    ::close(out_);
    ::close(err_);
    ::close(in_);
  }
  fs::path root() const { return dir_.path() / ".velmora"; }
  fs::path marker() const { return root() / "app-server" / "stopped"; }

  // Copies the configuration, options, sign-in check and working folder as they stand now, so a
  // test must set them before calling this. The known ids are looked up in the fixture when the
  // chat asks.
  Inputs inputs(std::vector<ss::LoopOutcome> script) {
    Inputs in(*dovek_config::paths::Paths::from_root(root()));
    in.config = std::make_shared<dovek_config::Config>(config_);
    in.env = &env_;
    in.options = options_;
    in.terminal = dovek_tui::terminal::TuiSession::headless(out_, err_, {.width = 80, .height = 24});
    in.current_dir = [cwd = cwd_]() -> std::expected<fs::path, std::string> { return cwd; };
    // Fixes the hint to plain text, whatever the variables or the terminal of the test run say.
    in.colour = false;
    in.sign_in = sign_in_;
    in.session_known = [this](std::string_view id) { return known_ids_.count(std::string(id)) > 0; };
    // The script sits behind a shared pointer so that copies of the std::function consume a single
    // list and the non-mutable lambda can still change it.
    in.session_loop = [this, script = std::make_shared<std::vector<ss::LoopOutcome>>(std::move(script))](
                          Pass& pass) -> dovek_async::Async<ss::LoopOutcome> {
      passes_.push_back(pass.session ? pass.session->session.session_id : "<none>");
      first_flags_.push_back(pass.first_without_session);
      host_ = pass.host;
      // Stands in for the interface starting the terminal's own server, which the end of the chat
      // must then shut down.
      if (set_server_) pass.host->server = std::make_unique<FakeServer>(shutdowns_);
      if (last_) pass.last_session->id = last_;
      // The script needs one outcome for each pass that runs, since front() on an empty vector is
      // undefined. Outcomes left over are fine: a switch that ends the chat never reaches the Quit
      // behind it.
      auto next = std::move(script->front());
      script->erase(script->begin());
      co_return next;
    };
    return in;
  }

  // Waits for the whole chat, including the hint printed on the blocking executor, before the
  // capture ends. References a test's callbacks hold to its locals therefore stay valid
  // throughout.
  [[nodiscard]] std::expected<void, velmora_program::CliError> run_chat(std::vector<ss::LoopOutcome> script) {
    auto in = inputs(std::move(script));
    ::testing::internal::CaptureStdout();
    auto task = dovek_async::spawn(rt_.executor(), run(std::move(in), rt_.blocking_executor()));
    auto result = task.wait();
    stdout_ = ::testing::internal::GetCapturedStdout();
    return result;
  }

  // Reads the file from its start, so it holds the output of every chat the test has run since the
  // file was last truncated.
  std::string terminal_bytes() const { return read_file(dir_.path() / "out"); }

  // One runtime for every chat of a test and what its sign-in check runs: work that a chat's task
  // hands to a blocking pool still holds the task's executor while it ends, so the io_context
  // behind that executor must outlive the pool. Declared first, it is destroyed last.
  dovek_async::Runtime rt_{1, 1};
  dovek_testing::TempDir dir_;
  dovek_env::Environment env_;
  dovek_config::Config config_;
  Options options_;
  SignInCheck sign_in_;
  // Initialised from dir_, so it too depends on the order of declaration.
  fs::path cwd_ = dir_.path() / "project";
  std::set<std::string> known_ids_;
  // While unset, the passes leave the last session alone and no hint is printed.
  std::optional<std::string> last_;
  bool set_server_ = false;
  int shutdowns_ = 0;
  int out_ = -1, err_ = -1, in_ = -1;
  std::vector<std::string> passes_;
  std::vector<bool> first_flags_;
  // Shares ownership of the host record, so tests can inspect it after the chat has ended.
  std::shared_ptr<host::ChatHost> host_;
  std::string stdout_;
};

// Runs a complete chat per case to tie the two effects together: the reason stored in the host and
// the fate of the stop marker. Options are given by position as no daemon, no memory, computer
// eval, skip approvals and memory settings.
TEST_F(ResumeLoopRun, HostingAndTheStopMarker) {
  const fs::path work = dir_.path() / "work";
  fs::create_directories(work / "sub");
  struct Case {
    const char* name;
    Options options;
    // An empty list leaves the home folder served, as the first case shows. With work listed,
    // work/sub is accepted and the project folder is not; a relative root makes the roots fail to
    // resolve, which counts as outside.
    std::vector<fs::path> allowed_roots;
    fs::path cwd;
    std::optional<Kind> reason;
  } cases[] = {
      {"home folder serves", {}, {}, cwd_, std::nullopt},
      {"no daemon wins over no memory", {true, true, false, false, {}}, {}, cwd_, Kind::NoDaemon},
      {"no memory", {false, true, false, false, {}}, {}, cwd_, Kind::NoMemory},
      {"computer eval", {false, false, true, false, {}}, {}, cwd_, Kind::ComputerUse},
      {"outside the allowed roots", {}, {work}, cwd_, Kind::FolderOutside},
      {"inside an allowed root", {}, {work}, work / "sub", std::nullopt},
      {"roots that do not resolve", {}, {"relative"}, work, Kind::FolderOutside},
      {"missing folder", {}, {}, dir_.path() / "gone", Kind::FolderOutside},
  };
  for (const auto& c : cases) {
    // Written anew for each case, because a case that allows the daemon removes it.
    std::ofstream(marker()) << "";
    options_ = c.options;
    config_.app_server = dovek_config::AppServerConfig{c.allowed_roots};
    cwd_ = c.cwd;
    ASSERT_TRUE(run_chat({ss::Quit{}})) << c.name;
    ASSERT_TRUE(host_) << c.name;
    EXPECT_EQ(host_->terminal_only.has_value(), c.reason.has_value()) << c.name;
    if (host_->terminal_only && c.reason) {
      EXPECT_EQ(host_->terminal_only->kind, *c.reason) << c.name;
    }
    EXPECT_EQ(fs::exists(marker()), c.reason.has_value()) << c.name << ": removed only when the daemon may serve";
    EXPECT_EQ(host_->cwd, c.cwd);
  }
}

TEST_F(ResumeLoopRun, UnreadableWorkingFolderEndsAndRestores) {
  // Built by hand instead of through run_chat, because the folder callback has to be replaced
  // after the inputs are made. The empty script is enough, as no pass may run.
  auto in = inputs({});
  in.current_dir = []() -> std::expected<fs::path, std::string> {
    return std::unexpected("No such file or directory");
  };
  dovek_async::Runtime rt(1, 1);
  auto result = dovek_async::spawn(rt.executor(), run(std::move(in), rt.blocking_executor())).wait();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "No such file or directory");
  EXPECT_TRUE(passes_.empty());
  // Only the terminal's release appears here: no session was swapped, so the synchronized wipe is
  // absent.
  EXPECT_EQ(terminal_bytes(), "\x1b[1;1H\x1b[J\x1b[0 q");
}

// The swap's synchronized wipe of screen and scrollback, then the release: viewport erased,
// default cursor shape, cursor shown again.
const std::string kSwapThenRestore =
    "\x1b[?2026h\x1b[?25l\x1b[r\x1b[0m\x1b[H\x1b[2J\x1b[3J\x1b[H\x1b[?2026l\x1b[1;1H\x1b[J\x1b[0 q\x1b[?25h";

// The wipe is expected in all three cases, including the one without a session, because the
// terminal is reset before the opened session is looked at.
TEST_F(ResumeLoopRun, SwitchFailuresEndTheChatAndRestoreTheTerminal) {
  struct Case {
    const char* name;
    ss::Swap swap;
    std::string error;
    std::string bytes;
  } cases[] = {
      {"no settings", {opened("s2", nullptr), ""}, "The opened session did not report its settings", kSwapThenRestore},
      {"unknown settings",
       {opened("s2", std::make_shared<dovek_protocol::v1::ThreadSettings>()), ""},
       "The opened session did not report its settings",
       kSwapThenRestore},
      {"no session", {std::nullopt, "why"}, "The Dovek server did not open the resumed session", kSwapThenRestore},
  };
  // The chats of this loop write to one file through one descriptor, so it is emptied and rewound
  // each time to let the bytes be compared whole.
  for (const auto& c : cases) {
    ::ftruncate(out_, 0);
    ::lseek(out_, 0, SEEK_SET);
    // A single outcome is enough: these failures end the chat before a second pass could ask for
    // another.
    auto result = run_chat({c.swap});
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
    EXPECT_EQ(terminal_bytes(), c.bytes) << c.name;
  }
}

// Follows a switch to s2 through the ways the sign-in check can go. The passes show whether the
// chat went on, and the counters show which callbacks were asked.
TEST_F(ResumeLoopRun, SignInCheckOnSwitch) {
  using RefreshResult = std::expected<std::optional<std::string>, std::string>;
  struct Case {
    const char* name;
    std::string provider;
    int32_t backend;
    RefreshResult refreshed;
    std::optional<DialogOutcome> dialog;  // none: the dialog must not open
    // The second entry appears only if the check lets the switch go on; a closed or failed dialog
    // leaves the first pass alone.
    std::vector<std::string> passes;
    std::optional<std::string> error;
  } cases[] = {
      {"same account", "velmora", 0, std::optional<std::string>("acct-a"), std::nullopt, {"<none>", "s2"}, {}},
      {"account differs, dialog closed",
       "velmora",
       0,
       std::optional<std::string>("acct-b"),
       DialogClosed{},
       {"<none>"},
       {}},
      {"refresh fails, dialog signs in",
       "velmora",
       0,
       std::unexpected("offline"),
       SignedIn{std::string("acct-a")},
       {"<none>", "s2"},
       {}},
      {"dialog fails",
       "velmora",
       0,
       std::optional<std::string>(),
       velmora_program::CliError("sign-in failed"),
       {"<none>"},
       "sign-in failed"},
      {"dialog without an account",
       "velmora",
       0,
       std::optional<std::string>(),
       SignedIn{},
       {"<none>"},
       "The sign-in dialog ended without a usable account"},
      {"unknown provider",
       "mystery",
       0,
       std::optional<std::string>("acct-a"),
       std::nullopt,
       {"<none>"},
       "invalid config value for `default_model_provider`: unknown model provider 'mystery'"},
      {"external agent", "", 2, std::unexpected("never asked"), std::nullopt, {"<none>", "s2"}, {}},
  };
  for (const auto& c : cases) {
    int refreshes = 0, dialogs = 0;
    sign_in_.refresh = [&]() -> dovek_async::Async<RefreshResult> {
      ++refreshes;
      co_return c.refreshed;
    };
    // Fixed for all cases, so acct-a from the refresh matches, while acct-b, an absent account or
    // a failed refresh leads to the dialog.
    sign_in_.provider_account = [] { return std::optional<std::string>("acct-a"); };
    sign_in_.dialog = [&](dovek_tui::terminal::TuiSession&) -> dovek_async::Async<DialogOutcome> {
      ++dialogs;
      co_return *c.dialog;
    };
    // The fixture lives through the whole loop, so the passes of the previous case must be
    // dropped.
    passes_.clear();
    auto s = std::make_shared<dovek_protocol::v1::ThreadSettings>(settings(c.provider, c.backend));
    auto result = run_chat({ss::Swap{opened("s2", s), ""}, ss::Quit{}});
    // A closed dialog expects success although the chat ends early; an error is expected only
    // where the case names one.
    EXPECT_EQ(result.has_value(), !c.error) << c.name;
    if (!result && c.error) {
      EXPECT_EQ(result.error().message, *c.error) << c.name;
    }
    EXPECT_EQ(passes_, c.passes) << c.name;
    EXPECT_EQ(dialogs, c.dialog ? 1 : 0) << c.name;
    // An external agent and an unknown provider both return before the refresh, hence zero calls;
    // the other cases refresh once for their single switch.
    EXPECT_EQ(refreshes, c.backend >= 2 || c.provider == "mystery" ? 0 : 1) << c.name;
  }
}

// Ends with an error on purpose: the shutdown and the hint must follow a failed chat just as they
// follow a normal one.
TEST_F(ResumeLoopRun, EndShutsDownTheTerminalServerAndPrintsTheHint) {
  set_server_ = true;
  // The leading dash makes the expected hint use the equals form.
  last_ = "-0192a3b4";
  known_ids_ = {"-0192a3b4"};
  auto result = run_chat({ss::Finished{std::unexpected(dovek_tui::Error{"the turn failed"})}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "the turn failed");
  EXPECT_EQ(shutdowns_, 1);
  // The host must have given its server up, not merely have had it shut down.
  EXPECT_FALSE(host_->server);
  EXPECT_EQ(stdout_, "\nContinue this session with:\nvelmora --resume=-0192a3b4\n\n");
  EXPECT_EQ(first_flags_, std::vector<bool>{true});

  // The last session is still set here, so the silence comes from the lookup alone.
  known_ids_.clear();
  ASSERT_TRUE(run_chat({ss::Quit{}}));
  EXPECT_EQ(stdout_, "") << "a deleted transcript prints no hint";
  // The explicit length keeps the NUL byte in the id. It is listed as known so that the hint gets
  // past the lookup and fails at the quoting.
  last_ = std::string("a\0b", 3);
  known_ids_ = {*last_};
  ASSERT_TRUE(run_chat({ss::Quit{}}));
  EXPECT_EQ(stdout_, "") << "an id no shell word can hold prints nothing";
}

// A credential provider that reports another account than the stored login's.
struct OtherAccount : dovek_runtime::credentials::CredentialProvider {
  // The sign-in check compares accounts and asks for no credential, so an error is enough here.
  [[nodiscard]] dovek_async::Async<std::expected<dovek_runtime::credentials::AccessCredential, dovek_runtime::Error>>
  credential(std::optional<std::string>) const override {
    co_return std::unexpected(dovek_runtime::Error::credential_provider("unused"));
  }
  [[nodiscard]] dovek_async::Async<std::expected<void, dovek_runtime::Error>> drain() const override {
    co_return std::expected<void, dovek_runtime::Error>();
  }
  // Never equals the stored login's account, so a refresh that succeeds still ends in the dialog.
  std::optional<std::string> signed_in_account() const override { return "http://127.0.0.1:9\nsomeone-else"; }
};

// Uses the real refresher and file storage in place of scripted callbacks, to show that the
// check's decision holds with a login read from disk.
TEST_F(ResumeLoopRun, SignInCheckOverTheStoredLogin) {
  auto storage = std::make_shared<dovek_auth::storage::file::FileStorage>(dovek_testing::auth_file(dir_.path()));
  auto refresher = std::make_shared<const dovek_auth::refresh::AuthRefresher>(
      dovek_auth::refresh::AuthRefresher::create(
          dovek_auth::oauth::OAuthConfig::for_main_account("http://127.0.0.1:9", "agent-api"), storage,
          rt_.blocking_executor())
          .value());
  // The offset is added in signed arithmetic so that -10 gives a time ten seconds ago; it is
  // converted to unsigned afterwards.
  auto login = [](int64_t expires_in) {
    dovek_auth::token::StoredToken t;
    t.access_token = "access-0";
    t.refresh_token = "refresh-0";
    t.expires_at = {uint64_t(int64_t(dovek_auth::token::now().secs_since_epoch) + expires_in), 0};
    t.issuer = "http://127.0.0.1:9";
    t.audience = "agent-api";
    t.subject = "user-1";
    return t;
  };
  // Reads from the same refresher as the check, so both sides report one account as long as the
  // refresh works.
  auto same = std::make_shared<const dovek_runtime::credentials::RefresherProvider>(refresher);
  auto other = std::make_shared<const OtherAccount>();
  struct Case {
    const char* name;
    int64_t expires_in;
    std::shared_ptr<const dovek_runtime::credentials::CredentialProvider> provider;
    // Whether the dialog must open: 3600 seconds left with the same account needs none, another
    // account does, and so does an expired login whose refresh cannot reach its issuer.
    bool dialog;
  } cases[] = {
      {"login not due, same account", 3600, same, false},
      {"another account", 3600, other, true},
      {"due, issuer unreachable", -10, same, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(storage->save(login(c.expires_in)));
    int dialogs = 0;
    // Replaces the whole check, so no failure is carried over from the case before. The null
    // driver leaves the dialog unset, and the line below supplies a counting one.
    sign_in_ = account_sign_in_check(refresher, c.provider, nullptr);
    sign_in_.dialog = [&](dovek_tui::terminal::TuiSession&) -> dovek_async::Async<DialogOutcome> {
      ++dialogs;
      co_return DialogClosed{};
    };
    passes_.clear();
    auto s = std::make_shared<dovek_protocol::v1::ThreadSettings>(settings("velmora"));
    // All cases succeed, because the scripted dialog is closed and a closed dialog is no error.
    ASSERT_TRUE(run_chat({ss::Swap{opened("s2", s), ""}, ss::Quit{}})) << c.name;
    EXPECT_EQ(dialogs, c.dialog ? 1 : 0) << c.name;
    // One pass means the dialog ended the chat at the switch; two mean that s2 was shown.
    EXPECT_EQ(passes_.size(), c.dialog ? 1u : 2u) << c.name;
  }
}

// Uses the store's own prefix lookup on a real sessions folder, where the fixture's tests rely on
// a set of known ids.
TEST(ResumeLoop, HintOnlyForASessionTheStoreKnows) {
  dovek_testing::TempDir dir;
  auto paths = *dovek_config::paths::Paths::from_root(dir.path());
  fs::create_directories(paths.sessions_dir());
  const std::string id = "0192a3b4-c5d6-7e8f-9a0b-1c2d3e4f5a6b";
  // The transcript's file name carries the id, and that is what makes the lookup succeed for the
  // first expectation.
  std::ofstream(paths.sessions_dir() / ("rollout-" + id + ".jsonl")) << "{}\n";

  auto printed = [&](std::optional<std::string> last) {
    ::testing::internal::CaptureStdout();
    print_resume_hint(
        [&](std::string_view id) { return dovek_session_store::index::resolve_prefix(paths, id).has_value(); }, last,
        false);
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_EQ(printed(id), "\nContinue this session with:\nvelmora --resume " + id + "\n\n");
  // Well formed but without a transcript, so the lookup finds nothing and no text is written.
  EXPECT_EQ(printed("ffffffff-0000-0000-0000-000000000000"), "");
  EXPECT_EQ(printed(std::nullopt), "");
}

}  // namespace
}  // namespace dovek_chat::program::resume_loop
