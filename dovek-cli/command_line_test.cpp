/*
 * Checks the command line at two levels: the parser called in process, and the built program run
 * through a shell. The CommandLine tests hand word lists to `parse_command_line` and look at the
 * record, status and texts it returns; `parsed` and `as<T>` take them from words to one variant of
 * the record. The Binary tests go through `run_binary`, which gives the program a home folder and
 * captures both streams and the exit status. Status 2 stands for a usage error, status 1 for a
 * line that parsed but whose command then failed.
 */
#include "dovek-cli/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "dovek-cli/entry.h"
#include "testing/temp_home.h"

namespace velmora {
namespace {

using Words = std::vector<std::string>;

// Used for failure messages only. The words are not quoted, so an empty word shows up as a doubled
// space: `config --state-dir "" show` prints as `config --state-dir  show`.
std::string joined(const Words& w) {
  std::string s;
  for (const auto& x : w) s += (s.empty() ? "" : " ") + x;
  return s;
}

// For lines that must parse. A helper that returns a value cannot use ASSERT, so a failed parse is
// recorded with the parser's own error text and a default `Cli` is handed back. When a test
// reports several failures, the one from here explains the others.
Cli parsed(const Words& w) {
  ParseResult r = parse_command_line(w);
  EXPECT_TRUE(r.cli.has_value()) << joined(w) << "\n" << r.err;
  return r.cli.value_or(Cli{});
}

// Every command of the tree parses and selects the record it names.
TEST(CommandLine, EveryCommandParsesToItsRecord) {
  // One row for each command path. A new command needs its row here, and its place in the help
  // test below as either visible or hidden.
  struct Case {
    Words words;
    // The names of the chosen commands joined by spaces, without options or values: `config
    // --state-dir /tmp/s show` has the label `config show`. No words at all choose no command, so
    // the label is empty.
    const char* label;
  } cases[] = {
      {{}, ""},
      {{"app"}, "app"},
      {{"app", "/tmp"}, "app"},
      {{"resume"}, "resume"},
      {{"resume", "1a2b3c"}, "resume"},
      {{"login"}, "login"},
      {{"login", "--device"}, "login"},
      {{"logout"}, "logout"},
      {{"update"}, "update"},
      {{"update", "--host", "studio", "--status"}, "update"},
      {{"daemon-update-worker"}, "daemon-update-worker"},
      {{"models"}, "models"},
      {{"config", "get", "some_unknown_key"}, "config get"},
      {{"config", "set", "default_model", "m1"}, "config set"},
      {{"config", "--state-dir", "/tmp/s", "show"}, "config show"},
      {{"sessions", "ls", "--here"}, "sessions ls"},
      {{"sessions", "show", "abc"}, "sessions show"},
      {{"sessions", "rm", "abc"}, "sessions rm"},
      {{"exec", "hello"}, "exec"},
      {{"exec", "--effort", "extreme", "hello"}, "exec"},
      {{"exec", "--", "--not-an-option"}, "exec"},
      {{"whoami"}, "whoami"},
      {{"mcp", "list"}, "mcp list"},
      {{"mcp", "test", "s"}, "mcp test"},
      {{"mcp", "login", "tasks", "--browser"}, "mcp login"},
      {{"mcp", "logout", "s"}, "mcp logout"},
      {{"doctor", "--json", "--no-color", "--ascii", "--summary", "--playwright"}, "doctor"},
      {{"toolchain", "setup", "--manifest", "m.json", "--sha256", "ab"}, "toolchain setup"},
      {{"toolchain", "status", "--json"}, "toolchain status"},
      {{"toolchain", "run", "--", "node", "-v"}, "toolchain run"},
      {{"toolchain", "host-run", "--store", "/s", "--", "x"}, "toolchain host-run"},
      {{"toolchain", "prune"}, "toolchain prune"},
      {{"browser", "setup", "--manifest", "f"}, "browser setup"},
      {{"browser", "--state-dir", "/x", "status"}, "browser status"},
      {{"browser", "enable"}, "browser enable"},
      {{"browser", "disable"}, "browser disable"},
      {{"browser", "check"}, "browser check"},
      {{"browser", "chrome", "status"}, "browser chrome status"},
      {{"browser", "chrome", "enable"}, "browser chrome enable"},
      {{"browser", "chrome", "disable"}, "browser chrome disable"},
      {{"browser", "chrome", "check"}, "browser chrome check"},
      {{"browser", "bridge", "--profiles", "--chrome"}, "browser bridge"},
      {{"playwright", "setup", "--with-deps"}, "playwright setup"},
      {{"playwright", "check"}, "playwright check"},
      {{"skills", "list"}, "skills list"},
      {{"skills", "show", "n"}, "skills show"},
      {{"plugins", "connections"}, "plugins connections"},
      {{"plugins", "catalog"}, "plugins catalog"},
      {{"plugins", "list"}, "plugins list"},
      {{"plugins", "install", "acme", "r1", "--generation=-3"}, "plugins install"},
      {{"plugins", "uninstall", "acme", "--generation", "4"}, "plugins uninstall"},
      {{"plugins", "inspect", "acme"}, "plugins inspect"},
      {{"trust", "add"}, "trust add"},
      {{"trust", "remove", "."}, "trust remove"},
      {{"trust", "list"}, "trust list"},
      {{"remote-control", "on", "--name", "box"}, "remote-control on"},
      {{"remote-control", "off"}, "remote-control off"},
      {{"remote-control", "status"}, "remote-control status"},
      {{"app-server", "--listen", "stdio"}, "app-server"},
      {{"app-server", "start"}, "app-server start"},
      {{"app-server", "stop"}, "app-server stop"},
      {{"app-server", "restart"}, "app-server restart"},
      {{"app-server", "status"}, "app-server status"},
      {{"app-server", "update"}, "app-server update"},
      {{"app-server", "proxy"}, "app-server proxy"},
      {{"app-server", "attach", "--host", "h", "--session", "s"}, "app-server attach"},
      {{"agent-catalog"}, "agent-catalog"},
      {{"session-catalog"}, "session-catalog"},
      {{"session-history"}, "session-history"},
      {{"session-attachment"}, "session-attachment"},
      {{"session-update"}, "session-update"},
      {{"project-catalog"}, "project-catalog"},
      {{"prompt-catalog"}, "prompt-catalog"},
      {{"project-update"}, "project-update"},
      {{"workspace-trust"}, "workspace-trust"},
      {{"workspace-changes"}, "workspace-changes"},
      {{"cron", "run", "--tick"}, "cron run"},
  };
  // Compares the label alone; the values that the options and positionals leave in the record are
  // checked in RecordFields. EXPECT lets the remaining rows run after one fails.
  for (const auto& c : cases) EXPECT_EQ(command_label(parsed(c.words)), c.label) << joined(c.words);
}

// Usage errors: status 2, nothing to run, and the message of the rule that was broken.
TEST(CommandLine, UsageErrorsGiveStatusTwoAndTheirMessage) {
  struct Case {
    Words words;
    // The error text up to its first newline. A null pointer marks a line that must succeed
    // instead: `config --state-dir /tmp/x --help` differs from the row above it only by `--help`,
    // and the request for help wins over the missing subcommand.
    const char* first_line;
  } cases[] = {
      {{"nosuch"}, "error: The following argument was not expected: nosuch"},
      {{"exec", "-V"}, "error: The following argument was not expected: -V"},
      {{"exec", "--no-daemon"}, "error: The following argument was not expected: --no-daemon"},
      {{"exec", "--resume", "1a2b3c", "--ephemeral", "hello"}, "error: --resume excludes --ephemeral"},
      {{"--agent", "Codex"}, "error: --agent: Codex not in {velmora,codex,pi,claude}"},
      {{"exec", "--agent", "x"}, "error: --agent: x not in {velmora,codex,pi,claude}"},
      {{"login", "--device", "--browser"}, "error: --device excludes --browser"},
      {{"mcp", "login", "--device", "--browser", "tasks"}, "error: --device excludes --browser"},
      {{"mcp", "login"}, "error: SERVER is required"},
      {{"sessions", "show"}, "error: ID is required"},
      {{"skills", "show"}, "error: NAME is required"},
      {{"config", "set", "default_model"}, "error: VALUE is required"},
      {{"config", "--state-dir", "/tmp/x"}, "error: a subcommand is required but one was not provided"},
      {{"config", "--state-dir", "/tmp/x", "--help"}, nullptr},
      {{"browser", "status", "--state-dir", "/x"}, "error: The following arguments were not expected: /x --state-dir"},
      {{"update", "--status"}, "error: --status requires --host"},
      {{"toolchain", "setup", "--manifest", "m.json"}, "error: --sha256 is required"},
      {{"toolchain", "run", "node", "-v"}, "error: The following arguments were not expected: -v node"},
      {{"toolchain", "run", "--"}, "error: the following required argument was not provided: -- <ARGS>..."},
      {{"toolchain", "run"}, "error: the following required argument was not provided: -- <ARGS>..."},
      {{"toolchain", "host-run", "--", "x"}, "error: --store is required"},
      {{"plugins", "install", "acme", "r1"}, "error: --generation is required"},
      {{"plugins", "install", "acme", "r1", "--generation", "x"}, "error: --generation: invalid digit found in string"},
      {{"plugins", "install", "acme", "r1", "--generation", "0x10"},
       "error: --generation: invalid digit found in string"},
      {{"app-server"}, "error: the following required argument was not provided: --listen <LISTEN>"},
      {{"app-server", "--listen", "unix", "status"},
       "error: the subcommand 'status' cannot be used with the options of app-server"},
      {{"app-server", "--listen", "tcp"}, "error: --listen: tcp not in {stdio,unix}"},
      {{"app-server", "--listen", "Unix"}, "error: --listen: Unix not in {stdio,unix}"},
      {{"app-server", "--listen", "stdio", "--computer-use"}, "error: --computer-use requires --parent-auth-epoch"},
      {{"app-server", "--listen", "stdio", "--parent-auth-epoch", "3", "--state-dir", "/tmp/s", "--api-url", "U",
        "--search-api-url", "S"},
       "error: --parent-auth-epoch requires --managed-agents-url"},
      {{"app-server", "--listen", "stdio", "--parent-auth-epoch", "-1"},
       "error: --parent-auth-epoch: invalid digit found in string"},
      {{"app-server", "--listen", "stdio", "--parent-auth-epoch", "1.5"},
       "error: --parent-auth-epoch: invalid digit found in string"},
      {{"app-server", "--listen", "stdio", "--parent-auth-epoch", "18446744073709551616"},
       "error: --parent-auth-epoch: invalid digit found in string"},
      {{"app-server", "--listen", "stdio", "--parent-auth-epoch", "1", "--state-dir", "/s", "--api-url", "a",
        "--search-api-url", "s", "--managed-agents-url", "m", "--image-api-url", "i"},
       "error: --image-api-url requires --storage-api-url"},
      {{"app-server", "attach", "--cwd", ".", "--session", "abc"}, "error: --cwd excludes --session"},
      {{"cron", "run", "--poll-interval", "0s"}, "error: --poll-interval: duration must be greater than zero"},
      {{"cron", "run", "--poll-interval", "5ms"}, "error: --poll-interval: duration unit must be s, m, or h"},
      {{"help", "nosuch"}, "error: the subcommand 'nosuch' wasn't recognized"},
      {{"exec", "\xff"}, "error: PROMPT: invalid UTF-8 was detected"},
      {{"config", "--state-dir", "", "show"}, "error: --state-dir: a path must not be empty"},
  };
  for (const auto& c : cases) {
    ParseResult r = parse_command_line(c.words);
    // A help row has no error to compare, so the status is enough. The null must be caught here,
    // before the pointer is used as a string further down.
    if (c.first_line == nullptr) {
      EXPECT_EQ(r.status, 0) << joined(c.words);
      continue;
    }
    EXPECT_FALSE(r.cli.has_value()) << joined(c.words);
    EXPECT_EQ(r.status, 2) << joined(c.words);
    // Cuts the message off from the usage text behind it. If there is no newline, `find` gives
    // npos and `substr` keeps the whole text, so the comparison still works and shows what came
    // back.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line) << joined(c.words);
    // An empty line parts the message from the usage. The search is not tied to the first newline,
    // because `with_tip` can put a paragraph with a similar name between the two.
    EXPECT_NE(r.err.find("\n\nUsage: velmora"), std::string::npos) << r.err;
    // Errors belong to standard error alone, so that a caller reading standard output does not
    // take them for a result.
    EXPECT_TRUE(r.out.empty());
  }
}

// With no option given, a bare group answers with its whole help, but on standard error and with
// status 2, as nothing was run. Once an option is given, the answer is a short usage error
// instead, as the `config --state-dir /tmp/x` row above shows. app-server is not in this list
// because it can run without a subcommand, given `--listen`.
TEST(CommandLine, GroupWithoutSubcommandShowsItsHelpWithStatusTwo) {
  for (const char* g : {"config", "sessions", "mcp", "toolchain", "browser", "playwright", "skills", "plugins", "trust",
                        "remote-control", "cron"}) {
    ParseResult r = parse_command_line({g});
    EXPECT_EQ(r.status, 2) << g;
    EXPECT_FALSE(r.cli.has_value()) << g;
    EXPECT_NE(r.err.find(std::string("Usage: velmora ") + g), std::string::npos) << r.err;
  }
  // A group inside a group. The usage line must carry the whole path, which `full_name` puts
  // together by walking up the parents.
  ParseResult chrome = parse_command_line({"browser", "chrome"});
  EXPECT_EQ(chrome.status, 2);
  EXPECT_NE(chrome.err.find("Usage: velmora browser chrome"), std::string::npos) << chrome.err;
}

// True when `name` starts an entry of the command list: a new line, two spaces, the name, then a
// space. The closing space keeps `app` from matching `app-server`, and the leading part keeps a
// word inside a description from counting.
bool lists(const std::string& help, const std::string& name) {
  return help.find("\n  " + name + " ") != std::string::npos;
}

TEST(CommandLine, HelpListsVisibleCommandsOnly) {
  ParseResult root = parse_command_line({"--help"});
  EXPECT_EQ(root.status, 0);
  EXPECT_TRUE(root.err.empty());
  // The order matters: the loop further down walks this same array to check the order of the
  // entries in the help text. A new visible command goes in at its place in the list, not at the
  // end.
  const char* visible[] = {"app",        "resume", "login",   "logout", "update",        "models",    "config",
                           "sessions",   "exec",   "whoami",  "mcp",    "doctor",        "toolchain", "browser",
                           "playwright", "skills", "plugins", "trust",  "remote-control"};
  for (const char* v : visible) EXPECT_TRUE(lists(root.out, v)) << v;
  // These names parse, and most have rows in the first test, but they must stay out of the root
  // help.
  for (const char* h : {"app-server", "cron", "daemon-update-worker", "agent-catalog", "session-catalog",
                        "session-history", "session-attachment", "session-update", "project-catalog", "prompt-catalog",
                        "project-update", "workspace-trust", "workspace-changes", "help"})
    EXPECT_FALSE(lists(root.out, h)) << h;
  // Hidden from help yet accepted on the line: GlobalOptions below passes `--computer-eval` before
  // and after a subcommand.
  EXPECT_EQ(root.out.find("--computer-eval"), std::string::npos);
  EXPECT_NE(root.out.find("--yolo"), std::string::npos);
  EXPECT_NE(root.out.find("-v,--version"), std::string::npos);
  // Visible commands appear in table order.
  size_t at = 0;
  // `at` holds the place of the name before, so each name has to stand further on in the text than
  // its predecessor. If two entries change places in the help, the check fails at the second of
  // them.
  for (const char* v : visible) {
    size_t p = root.out.find("\n  " + std::string(v) + " ");
    EXPECT_GT(p, at) << v;
    at = p;
  }

  // The same split between visible and hidden holds one level down: `host-run`, `bridge` and
  // `attach` parse, as the first test shows, but their parent's help leaves them out.
  std::string toolchain = parse_command_line({"toolchain", "--help"}).out;
  for (const char* v : {"setup", "status", "run", "prune"}) EXPECT_TRUE(lists(toolchain, v)) << v;
  EXPECT_FALSE(lists(toolchain, "host-run"));
  std::string browser = parse_command_line({"browser", "--help"}).out;
  EXPECT_TRUE(lists(browser, "chrome"));
  EXPECT_FALSE(lists(browser, "bridge"));
  // The option works, as in `browser --state-dir /x status`, but help does not show it. Hidden
  // options have an empty group, and `with_hidden_name` relies on that when it puts their name
  // back into an error message.
  EXPECT_EQ(browser.find("--state-dir"), std::string::npos);
  EXPECT_EQ(parse_command_line({"config", "--help"}).out.find("--state-dir"), std::string::npos);
  std::string app_server = parse_command_line({"app-server", "--help"}).out;
  EXPECT_TRUE(lists(app_server, "proxy"));
  EXPECT_FALSE(lists(app_server, "attach"));
  EXPECT_EQ(parse_command_line({"exec", "--help"}).out.find("--computer-eval"), std::string::npos);

  // Hidden commands still have their help.
  ParseResult hidden = parse_command_line({"agent-catalog", "--help"});
  EXPECT_EQ(hidden.status, 0);
  EXPECT_NE(hidden.out.find("Read native agent models without opening a workspace"), std::string::npos);
  // Help shows the default poll interval as the user would type it, while the record holds it as
  // the number 60. A new default has to change both this text and the value checked in
  // RecordFields.
  EXPECT_NE(parse_command_line({"cron", "run", "--help"}).out.find("=60s"), std::string::npos);
}

// Both spellings must give the same text to the byte. `parse_with` starts from the command that
// `help` belongs to and follows the words behind it, so `browser help chrome` looks for `chrome`
// under `browser`, and a bare `help` shows the root.
TEST(CommandLine, HelpSubcommandShowsTheNamedCommandsHelp) {
  EXPECT_EQ(parse_command_line({"help", "sessions"}).out, parse_command_line({"sessions", "--help"}).out);
  EXPECT_EQ(parse_command_line({"browser", "help", "chrome"}).out,
            parse_command_line({"browser", "chrome", "--help"}).out);
  EXPECT_EQ(parse_command_line({"help"}).out, parse_command_line({"--help"}).out);
}

TEST(CommandLine, GlobalOptionsBeforeAndAfterTheSubcommand) {
  // The two lines place the same options on either side of the subcommand. They also use the two
  // spellings of one flag, `--yolo` here and `--dangerously-skip-approvals` in the other, which
  // must set the same field.
  Cli before = parsed({"--verbose", "--plan", "--yolo", "--no-memory", "--trust-workspace", "--computer-eval",
                       "--plugin-organization", "o", "--agent", "pi", "exec", "hi"});
  Cli after = parsed({"exec", "hi", "--verbose", "--plan", "--dangerously-skip-approvals", "--no-memory",
                      "--trust-workspace", "--computer-eval", "--plugin-organization", "o", "--agent", "pi"});
  for (const Cli& c : {before, after}) {
    EXPECT_TRUE(c.verbose && c.plan && c.dangerously_skip_approvals && c.no_memory && c.trust_workspace &&
                c.computer_eval);
    EXPECT_EQ(c.plugin_organization, "o");
    EXPECT_EQ(c.agent, AgentChoice::Pi);
    // `--no-daemon` is not one of the options that may follow a subcommand: the usage table has
    // `exec --no-daemon` refused, and it is checked on its own below.
    EXPECT_FALSE(c.no_daemon);
  }
  // A global option must also reach the root record from two levels down.
  Cli deep = parsed({"browser", "chrome", "check", "--no-memory"});
  EXPECT_TRUE(deep.no_memory);
  Cli plain = parsed({"whoami"});
  // Options that were not given leave their fields empty or false. `agent` in particular gets no
  // default here, so code that reads the record can tell an unnamed agent from a chosen one.
  EXPECT_FALSE(plain.verbose || plain.plan || plain.no_memory || plain.agent || plain.resume);
  EXPECT_TRUE(parsed({"--no-daemon"}).no_daemon);
  EXPECT_EQ(parsed({"--agent", "claude"}).agent, AgentChoice::Claude);
}

// The states are: not given, given without a value, and given with one. The outer optional tells
// whether the option stood on the line, the inner `prefix` whether a value came with it, so
// neither may be folded into the other.
TEST(CommandLine, ResumeOptionHasThreeStates) {
  EXPECT_FALSE(parsed({}).resume.has_value());
  Cli bare = parsed({"--resume"});
  // ASSERT rather than EXPECT, because the next line reads through the optional.
  ASSERT_TRUE(bare.resume.has_value());
  EXPECT_FALSE(bare.resume->prefix.has_value());
  Cli value = parsed({"-r", "1a2b3c"});
  ASSERT_TRUE(value.resume.has_value());
  EXPECT_EQ(value.resume->prefix, "1a2b3c");
  // The value is optional, so a following word that names a subcommand is left to be that
  // subcommand: `whoami` becomes the command and the prefix stays empty, whereas `1a2b3c` above
  // names none and is taken as the value.
  Cli before_sub = parsed({"--resume", "whoami"});
  ASSERT_TRUE(before_sub.resume.has_value());
  EXPECT_FALSE(before_sub.resume->prefix.has_value());
  EXPECT_EQ(command_label(before_sub), "whoami");
}

// The reference points into `c`. When `c` is the temporary that `parsed` returns, it lasts only to
// the end of the full expression, so the tests copy the record or read a field at once instead of
// keeping a reference.
template <class T>
const T& as(const Cli& c) {
  // Throws when no command was chosen or when the variant holds another record. GoogleTest reports
  // the exception as a failure of the test, so a wrong variant cannot pass unnoticed.
  return std::get<T>(c.command.value().value);
}

TEST(CommandLine, RecordFields) {
  // `app` without a path gets `.` from the parser. `trust add`, checked near the end of this test,
  // leaves its path empty instead, so the two commands tell a missing path apart in different
  // ways.
  EXPECT_EQ(as<Commands::App>(parsed({"app"})).path, ".");
  EXPECT_FALSE(as<Commands::Resume>(parsed({"resume"})).prefix.has_value());
  EXPECT_EQ(as<Commands::Resume>(parsed({"resume", "abcdef"})).prefix, "abcdef");
  LoginArgs login = as<LoginArgs>(parsed({"login"}));
  EXPECT_FALSE(login.device || login.browser);

  // The short form with a separate word and the long form with `=` must fill the same field, and
  // neither may swallow the prompt behind it.
  ExecArgs short_model = as<ExecArgs>(parsed({"exec", "-m", "some-model", "hello"}));
  ExecArgs long_model = as<ExecArgs>(parsed({"exec", "--model=some-model", "hello"}));
  EXPECT_EQ(short_model.model, "some-model");
  EXPECT_EQ(long_model.model, short_model.model);
  EXPECT_EQ(long_model.prompt, "hello");
  // The effort is kept as typed and not held against a list of names here. The line also shows
  // that `exec` parses without a prompt.
  EXPECT_EQ(as<ExecArgs>(parsed({"exec", "--effort", "extreme"})).effort, "extreme");

  auto install = std::get<PluginsCommand::Install>(
      as<PluginArgs>(parsed({"plugins", "install", "acme", "r1", "--generation=-3"})).command.value);
  EXPECT_EQ(install.plugin, "acme");
  EXPECT_EQ(install.revision, "r1");
  // Generations are signed. The usage table covers the other side: `x` and `0x10` are refused, so
  // only decimal digits with an optional sign get through.
  EXPECT_EQ(install.generation, -3);
  // The organization may stand before or after the subcommand and lands in the group's record
  // either way. `--state-dir` of `browser` is stricter: the usage table refuses it after `status`.
  EXPECT_EQ(as<PluginArgs>(parsed({"plugins", "list", "--organization", "o1"})).organization, "o1");
  EXPECT_EQ(as<PluginArgs>(parsed({"plugins", "--organization", "o1", "list"})).organization, "o1");

  // Only the first `--` is taken away. Everything behind it is passed on untouched, including
  // `-v`, a second `--` and a byte that is not UTF-8, although the same byte is an error as the
  // prompt of `exec`.
  auto run = std::get<ToolchainCommand::Run>(
      as<Commands::Toolchain>(parsed({"toolchain", "run", "--", "node", "-v", "--", "\xff"})).command.value);
  EXPECT_EQ(run.args, (Words{"node", "-v", "--", "\xff"}));
  auto host_run = std::get<ToolchainCommand::HostRun>(
      as<Commands::Toolchain>(parsed({"toolchain", "host-run", "--store", "/s", "--", "x"})).command.value);
  EXPECT_EQ(host_run.store, "/s");
  EXPECT_EQ(host_run.args, Words{"x"});

  auto cron = std::get<CronCommand::Run>(as<Commands::Cron>(parsed({"cron", "run"})).command.value);
  EXPECT_EQ(cron.poll_interval, 60u);
  EXPECT_FALSE(cron.tick);
  // Spaces around the duration are ignored and the unit is turned into seconds: 2 minutes give 2 *
  // 60 = 120. Zero and units other than s, m and h are refused in the usage table.
  EXPECT_EQ(
      std::get<CronCommand::Run>(as<Commands::Cron>(parsed({"cron", "run", "--poll-interval", " 2m "})).command.value)
          .poll_interval,
      120u);

  // The epoch is the largest unsigned 64-bit number, 2^64 - 1; the usage table has the next one,
  // ending in 616, refused. The other options are there because of the rules between them:
  // `--computer-use` requires the epoch, and the epoch in turn requires options such as
  // `--managed-agents-url`.
  AppServerArgs server = as<AppServerArgs>(
      parsed({"app-server", "--listen", "unix", "--parent-auth-epoch", "18446744073709551615", "--state-dir", "/s",
              "--api-url", "a", "--search-api-url", "s", "--managed-agents-url", "m", "--computer-use"}));
  EXPECT_EQ(server.listen, ListenTransport::Unix);
  EXPECT_EQ(server.parent_auth_epoch, UINT64_MAX);
  EXPECT_TRUE(server.computer_use);
  // With `--listen` the server itself is what runs, so no subcommand is set. The two cannot be
  // combined: `--listen unix status` is a usage error.
  EXPECT_FALSE(server.command.has_value());
  auto attach = std::get<AttachArgs>(as<AppServerArgs>(parsed({"app-server", "attach", "--cwd", "/w"})).command->value);
  EXPECT_EQ(attach.cwd, "/w");
  EXPECT_FALSE(attach.session.has_value());

  EXPECT_FALSE(std::get<TrustCommand::Add>(as<Commands::Trust>(parsed({"trust", "add"})).command.value).path);
  EXPECT_EQ(std::get<TrustCommand::Add>(as<Commands::Trust>(parsed({"trust", "add", "."})).command.value).path, ".");
  // The state folder belongs to the group's record, not to `set`, so it is read from `config`
  // while key and value sit one variant further in.
  auto config = as<Commands::Config>(parsed({"config", "--state-dir", "/tmp/s", "set", "k", "v"}));
  EXPECT_EQ(config.state_dir, "/tmp/s");
  EXPECT_EQ(std::get<ConfigCommand::Set>(config.command.value).value, "v");
  // This command takes no record of its own: the variant holds a `NativeBoundaryCommand` value
  // that says which command was named.
  EXPECT_EQ(as<NativeBoundaryCommand>(parsed({"workspace-changes"})), NativeBoundaryCommand::WorkspaceChanges);
  auto doctor = as<DoctorArgs>(parsed({"doctor", "--json", "--no-color", "--ascii", "--summary", "--playwright"}));
  EXPECT_TRUE(doctor.json && doctor.no_color && doctor.ascii && doctor.summary && doctor.playwright);
}

// The real binary: streams and exit statuses.
struct Outcome {
  // The exit code as the shell sees it, already taken out of the raw value that `std::system`
  // returns.
  int status;
  std::string out;
  std::string err;
};

// Reads the bytes unchanged. A file that cannot be opened gives an empty string and no error, so a
// missing capture looks the same as a command that printed nothing.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs the program with its own home folder, so that nothing touches the real state root.
Outcome run_binary(const std::string& args, const std::filesystem::path* home = nullptr, const std::string& env = "") {
  // The captured streams go here even when the caller brings its own home, so they do not turn up
  // among the files a test looks for there.
  dovek_testing::TempDir dir;
  std::filesystem::path h = home ? *home : dir.path();
  // `env -u` drops a log setting inherited from the developer's shell; `env` follows it, so a test
  // can still set its own. `args` goes in unquoted for the shell to split, which means a caller
  // must quote paths itself. Standard input is empty, so a command that reads it meets the end of
  // input instead of waiting at a terminal.
  std::string cmd = "env -u VELMORA_LOG HOME='" + h.string() + "' " + env + " '" + VELMORA_BINARY + "' " + args +
                    " >'" + (dir.path() / "out").string() + "' 2>'" + (dir.path() / "err").string() + "' </dev/null";
  int raw = std::system(cmd.c_str());
  // `std::system` returns a wait status, not the exit code: on Linux an exit with 2 arrives as
  // 512, and WEXITSTATUS turns it back into 2.
  return {WEXITSTATUS(raw), slurp(dir.path() / "out"), slurp(dir.path() / "err")};
}

TEST(Binary, ExitStatusesAndStreams) {
  for (const char* v : {"--version", "-V", "-v", "--verbose --version"}) {
    Outcome r = run_binary(v);
    EXPECT_EQ(r.status, 0) << v;
    // The version is spelled out in full, so it has to be changed here together with the
    // program's.
    EXPECT_EQ(r.out, "velmora 0.1.116\n") << v;
    EXPECT_EQ(r.err, "");
  }
  Outcome help = run_binary("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Velmora CLI"), std::string::npos);
  // The version flags belong to the root. Behind `exec`, `-V` is an unknown word and must not
  // print the version.
  Outcome bad = run_binary("exec -V");
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err.substr(0, 6), "error:");
  Outcome group = run_binary("config");
  EXPECT_EQ(group.status, 2);
  EXPECT_NE(group.err.find("Usage: velmora config"), std::string::npos);
  // The line is valid, so this is status 1 and a single line without usage text; status 2 would
  // tell the user that the words were wrong.
  Outcome absent = run_binary("mcp list");
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err, "error: `velmora mcp list` is not available yet\n");
  EXPECT_EQ(run_binary("").err, "error: the interactive chat is not available yet\n");
}

TEST(Binary, StartUpRunsToTheCommand) {
  dovek_testing::TempDir home;
  std::filesystem::path root = home.path() / ".velmora";
  std::filesystem::create_directories(root);
  // Two unknown keys beside a good one: they must give warnings and still leave `default_model`
  // readable. The unnamed stream closes at the end of the statement, so the file is complete
  // before the program starts.
  std::ofstream(root / "config.toml") << "default_model = \"m1\"\nbogus_one = 1\nbogus_two = 2\n";
  struct Case {
    const char* args;
    int status;
    const char* out;
    // Only the beginning is compared. It shows whether the command loaded the configuration:
    // `config get` and `resume` start with its warnings, while `trust list`, `app` and
    // `agent-catalog` start straight with their own error.
    const char* err_start;
  };
  const Case cases[] = {
      {"config get default_model", 0, "m1\n", "warning: config.toml: "},
      {"--verbose config get nope", 1, "", "warning: config.toml: "},
      {"trust list", 1, "", "error: `velmora trust list` is not available yet\n"},
      {"resume abc", 1, "", "warning: config.toml: "},
      {"app .", 1, "", "error: `velmora app` is not available yet\n"},
      {"agent-catalog", 1, "", "error: `velmora agent-catalog` is not available yet\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run_binary(c.args, &home.path());
    EXPECT_EQ(r.status, c.status) << c.args << r.err;
    EXPECT_EQ(r.out, c.out) << c.args;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << c.args << ": " << r.err;
  }
  // Both warnings, in order, before the command's own output; the chat's error comes last.
  Outcome chat = run_binary("resume", &home.path());
  EXPECT_EQ(chat.status, 1);
  size_t one = chat.err.find("bogus_one"), two = chat.err.find("bogus_two");
  EXPECT_LT(one, two);
  EXPECT_TRUE(chat.err.ends_with("error: the interactive chat is not available yet\n")) << chat.err;

  // A broken file ends the run with status 1 before logging starts.
  dovek_testing::TempDir other;
  std::filesystem::create_directories(other.path() / ".velmora");
  // The array is not closed, so the file fails as TOML. That ends the run, unlike the unknown keys
  // above, which only bring warnings.
  std::ofstream(other.path() / ".velmora" / "config.toml") << "default_model = [\n";
  Outcome broken = run_binary("config get default_model", &other.path());
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("error: ")) << broken.err;
  EXPECT_FALSE(std::filesystem::exists(other.path() / ".velmora" / "logs"));
}

TEST(Binary, ConfigWithStateDirReadsNothingElse) {
  dovek_testing::TempDir home, state;
  // The confirmation is expected on standard error, which keeps standard output for values such as
  // the one `get` prints. `get` then runs as a new process, so the value must have reached the
  // disk in the given folder.
  Outcome set = run_binary("config --state-dir '" + state.path().string() + "' set default_model m2", &home.path());
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, "Set default_model = m2\n");
  Outcome get = run_binary("config --state-dir '" + state.path().string() + "' get default_model", &home.path());
  EXPECT_EQ(get.out, "m2\n");
  // Neither run may create the default state root, and the given folder must not gain logs either.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".velmora"));
  EXPECT_FALSE(std::filesystem::exists(state.path() / "logs"));
  // The parser accepts a relative folder, hence status 1 and not 2; it is turned down once the
  // command runs. An empty path is already a usage error.
  Outcome rel = run_binary("config --state-dir relative get default_model", &home.path());
  EXPECT_EQ(rel.status, 1);
  EXPECT_TRUE(rel.err.starts_with("error: ")) << rel.err;
}

TEST(Binary, StartupPhasesReachTheLogInOrder) {
  dovek_testing::TempDir home;
  // There is no config file in this home, and the command must still succeed. The filter names one
  // log target, at the debug level.
  Outcome r = run_binary("config get default_model", &home.path(), "VELMORA_LOG=velmora::cmd::startup_timing=debug");
  ASSERT_EQ(r.status, 0) << r.err;
  std::string log;
  // Reads whatever files the folder holds, so the test does not depend on how the log file is
  // named.
  for (const auto& e : std::filesystem::directory_iterator(home.path() / ".velmora" / "logs")) log += slurp(e.path());
  size_t at = 0;
  for (const char* p : {"cli_parse", "paths_discover", "config_load", "theme_resolve", "tracing_init", "auth_init"}) {
    // Each search starts at the match before it, which is what enforces the order; other lines may
    // stand in between. The space behind the name keeps a longer phase name from matching.
    size_t next = log.find(std::string("interactive startup phase phase=") + p + " ", at);
    // Stops at the first missing phase, because a search that starts from npos would make the
    // later ones fail as well and hide which was absent.
    ASSERT_NE(next, std::string::npos) << p << "\n" << log;
    at = next;
  }
  // Subcommands copy their events to standard error too.
  EXPECT_NE(r.err.find("phase=auth_init"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora
