/*
 * Turns the words of a command line into a typed velmora_program::Cli. parse_command_line has
 * parse_tree build a tree of Matches, and finish hands that tree to to_cli when there is one.
 * to_cli reads the global options along the chain from the root to the innermost command, then
 * gives the first command below the root to convert_top, which picks the matching alternative of
 * Commands. find and the helpers built on it read one level of the tree and treat a null level as
 * one with nothing given.
 */
#include <algorithm>
#include <charconv>

#include "dovek-cli/command_line.h"
#include "dovek-cli/duration.h"
#include "dovek-cli/matches.h"
#include "velmora-program/cli.h"

namespace velmora {

// Accepts a whole decimal number and nothing else: "+5" gives 5 and "-5" gives -5, while "", "+",
// "-", "12x" and 9223372036854775808, one past the largest int64_t, give nullopt.
std::optional<int64_t> to_signed(std::string_view s) {
  // One sign at most: "+-1" is no number.
  if (s.starts_with('+') && !s.starts_with("+-")) s.remove_prefix(1);
  int64_t v = 0;
  if (s.empty() || (s[0] == '-' && s.size() == 1)) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // std::from_chars stops without an error at the first character it cannot use, so "12x" reads as
  // 12; the end pointer is what rejects it. Overflow arrives through ec.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> to_unsigned(std::string_view s) {
  // std::from_chars takes no plus sign, so one is removed here. A second sign still fails: "++1"
  // becomes "+1", which from_chars refuses, and "+-1" becomes "-1", refused below.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  uint64_t v = 0;
  if (s.empty() || s[0] == '-') return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// Built in place: the variant's converting constructor costs much compile time per alternative.
template <class T>
velmora_program::Commands make(T&& v) {
  // The decayed type names the alternative, so an lvalue and a temporary select the same one. It
  // has to occur exactly once in the variant.
  velmora_program::Commands c;
  c.value.emplace<std::decay_t<T>>(std::forward<T>(v));
  return c;
}

// Needs a non-null level, unlike the lookups below. The result is null when no subcommand was
// chosen, and it is borrowed: the parent's sub still owns it.
const Matches* chosen(const Matches* a) { return a->sub.get(); }

// Gives a pointer into the tree, valid only while the Matches lives. Options are looked up with
// their dashes ("--json"), positional arguments without ("KEY").
const std::vector<std::string>* find(const Matches* a, const std::string& name) {
  if (!a) return nullptr;
  for (const auto& [k, v] : a->given)
    if (k == name) return &v;
  return nullptr;
}

// Tells presence only: an option that is there with an empty list of values counts as given,
// though value returns nullopt for it.
bool given(const Matches* a, const std::string& name) { return find(a, name) != nullptr; }

// Returns a copy of the first value. A value that is an empty string is still returned as one, not
// turned into nullopt.
std::optional<std::string> value(const Matches* a, const std::string& name) {
  const std::vector<std::string>* v = find(a, name);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

// A missing argument becomes an empty string and not an error, so the result cannot tell it from
// one that was given empty.
std::string required(const Matches* a, const std::string& name) { return value(a, name).value_or(std::string()); }

std::optional<std::filesystem::path> opt_path(const Matches* a, const std::string& name) {
  auto v = value(a, name);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

velmora_program::AgentChoice agent_from(const std::string& s) {
  using dovek_session_store::external_agent::ExternalAgent;
  if (s == "codex") return {ExternalAgent::Codex};
  if (s == "pi") return {ExternalAgent::Pi};
  if (s == "claude") return {ExternalAgent::Claude};
  return {};
}

// A command with subcommands starts from a default-constructed value and replaces its inner
// variant when the subcommand name fits; if none fits, the default alternative stays. trailing is
// used only by toolchain run and toolchain host-run.
velmora_program::Commands convert_top(const Matches* c, const std::vector<std::string>& trailing) {
  const std::string& n = c->name;
  const Matches* s = chosen(c);
  // An absent subcommand becomes an empty name, which equals none of the literals below, so those
  // branches need no null check of s.
  const std::string sn = s ? s->name : std::string();
  if (n == "app") return make(velmora_program::Commands::App{value(c, "PATH").value_or(".")});
  if (n == "resume") return make(velmora_program::Commands::Resume{value(c, "PREFIX")});
  if (n == "login") return make(velmora_program::LoginArgs{given(c, "--device"), given(c, "--browser")});
  if (n == "logout") return make(velmora_program::Commands::Logout{});
  if (n == "update") return make(velmora_program::UpdateArgs{value(c, "--host"), given(c, "--status")});
  if (n == "daemon-update-worker") return make(velmora_program::Commands::DaemonUpdateWorker{});
  if (n == "models") return make(velmora_program::Commands::Models{});
  if (n == "config") {
    // --state-dir belongs to the config command and is read from c, while KEY and VALUE belong to
    // the subcommand and are read from s. The wrong level would silently give an empty value.
    velmora_program::Commands::Config r{opt_path(c, "--state-dir"), {}};
    if (sn == "get")
      r.command.value.emplace<velmora_program::ConfigCommand::Get>(
          velmora_program::ConfigCommand::Get{required(s, "KEY")});
    if (sn == "set")
      r.command.value.emplace<velmora_program::ConfigCommand::Set>(
          velmora_program::ConfigCommand::Set{required(s, "KEY"), required(s, "VALUE")});
    if (sn == "show")
      r.command.value.emplace<velmora_program::ConfigCommand::Show>(velmora_program::ConfigCommand::Show{});
    return make(std::move(r));
  }
  if (n == "sessions") {
    velmora_program::Commands::Sessions r;
    if (sn == "ls")
      r.command.value.emplace<velmora_program::SessionsCommand::Ls>(
          velmora_program::SessionsCommand::Ls{given(s, "--here")});
    if (sn == "show")
      r.command.value.emplace<velmora_program::SessionsCommand::Show>(
          velmora_program::SessionsCommand::Show{required(s, "ID")});
    if (sn == "rm")
      r.command.value.emplace<velmora_program::SessionsCommand::Rm>(
          velmora_program::SessionsCommand::Rm{required(s, "ID")});
    return make(std::move(r));
  }
  if (n == "exec")
    return make(velmora_program::ExecArgs{.prompt = value(c, "PROMPT"),
                                          .resume = value(c, "--resume"),
                                          .ephemeral = given(c, "--ephemeral"),
                                          .json = given(c, "--json"),
                                          .model = value(c, "--model"),
                                          .effort = value(c, "--effort")});
  if (n == "whoami") return make(velmora_program::Commands::Whoami{});
  if (n == "mcp") {
    velmora_program::Commands::Mcp r;
    if (sn == "list") r.command.value.emplace<velmora_program::McpCommand::List>(velmora_program::McpCommand::List{});
    if (sn == "test")
      r.command.value.emplace<velmora_program::McpCommand::Test>(
          velmora_program::McpCommand::Test{required(s, "SERVER")});
    if (sn == "login")
      r.command.value.emplace<velmora_program::McpCommand::Login>(
          velmora_program::McpCommand::Login{given(s, "--device"), given(s, "--browser"), required(s, "SERVER")});
    if (sn == "logout")
      r.command.value.emplace<velmora_program::McpCommand::Logout>(
          velmora_program::McpCommand::Logout{required(s, "SERVER")});
    return make(std::move(r));
  }
  if (n == "doctor")
    return make(velmora_program::DoctorArgs{.playwright = given(c, "--playwright"),
                                            .summary = given(c, "--summary"),
                                            .json = given(c, "--json"),
                                            .no_color = given(c, "--no-color"),
                                            .ascii = given(c, "--ascii")});
  if (n == "toolchain") {
    velmora_program::Commands::Toolchain r;
    if (sn == "setup")
      r.command.value.emplace<velmora_program::ToolchainCommand::Setup>(velmora_program::ToolchainCommand::Setup{
          required(s, "--manifest"), required(s, "--sha256"), given(s, "--allow-development")});
    if (sn == "status")
      r.command.value.emplace<velmora_program::ToolchainCommand::Status>(
          velmora_program::ToolchainCommand::Status{given(s, "--json")});
    if (sn == "run")
      r.command.value.emplace<velmora_program::ToolchainCommand::Run>(velmora_program::ToolchainCommand::Run{trailing});
    if (sn == "host-run")
      r.command.value.emplace<velmora_program::ToolchainCommand::HostRun>(
          velmora_program::ToolchainCommand::HostRun{std::filesystem::path(required(s, "--store")), trailing});
    if (sn == "prune")
      r.command.value.emplace<velmora_program::ToolchainCommand::Prune>(velmora_program::ToolchainCommand::Prune{});
    return make(std::move(r));
  }
  if (n == "browser") {
    velmora_program::Commands::Browser r{opt_path(c, "--state-dir"), {}};
    if (sn == "setup")
      r.command.value.emplace<velmora_program::BrowserCommand::Setup>(
          velmora_program::BrowserCommand::Setup{opt_path(s, "--manifest")});
    if (sn == "status")
      r.command.value.emplace<velmora_program::BrowserCommand::Status>(velmora_program::BrowserCommand::Status{});
    if (sn == "enable")
      r.command.value.emplace<velmora_program::BrowserCommand::Enable>(velmora_program::BrowserCommand::Enable{});
    if (sn == "disable")
      r.command.value.emplace<velmora_program::BrowserCommand::Disable>(velmora_program::BrowserCommand::Disable{});
    if (sn == "check")
      r.command.value.emplace<velmora_program::BrowserCommand::Check>(velmora_program::BrowserCommand::Check{});
    if (sn == "bridge")
      r.command.value.emplace<velmora_program::BrowserCommand::Bridge>(
          velmora_program::BrowserCommand::Bridge{given(s, "--profiles"), given(s, "--chrome")});
    if (sn == "chrome") {
      velmora_program::BrowserCommand::Chrome ch;
      // A third level: for `browser chrome enable`, c is browser, s is chrome and this name is
      // enable. The inner command is completed first and then moved into the browser command.
      const std::string cn = chosen(s)->name;
      if (cn == "status")
        ch.command.value.emplace<velmora_program::ChromeCommand::Status>(velmora_program::ChromeCommand::Status{});
      if (cn == "enable")
        ch.command.value.emplace<velmora_program::ChromeCommand::Enable>(velmora_program::ChromeCommand::Enable{});
      if (cn == "disable")
        ch.command.value.emplace<velmora_program::ChromeCommand::Disable>(velmora_program::ChromeCommand::Disable{});
      if (cn == "check")
        ch.command.value.emplace<velmora_program::ChromeCommand::Check>(velmora_program::ChromeCommand::Check{});
      r.command.value.emplace<velmora_program::BrowserCommand::Chrome>(std::move(ch));
    }
    return make(std::move(r));
  }
  if (n == "playwright") {
    velmora_program::Commands::Playwright r;
    if (sn == "setup")
      r.command.value.emplace<velmora_program::PlaywrightCommand::Setup>(
          velmora_program::PlaywrightCommand::Setup{given(s, "--with-deps")});
    if (sn == "check")
      r.command.value.emplace<velmora_program::PlaywrightCommand::Check>(velmora_program::PlaywrightCommand::Check{});
    return make(std::move(r));
  }
  if (n == "skills") {
    velmora_program::Commands::Skills r;
    if (sn == "list")
      r.command.value.emplace<velmora_program::SkillsCommand::List>(velmora_program::SkillsCommand::List{});
    if (sn == "show")
      r.command.value.emplace<velmora_program::SkillsCommand::Show>(
          velmora_program::SkillsCommand::Show{required(s, "NAME")});
    return make(std::move(r));
  }
  if (n == "plugins") {
    velmora_program::PluginArgs r;
    r.organization = value(c, "--organization");
    // An organization given after the subcommand replaces one given before it: `plugins
    // --organization a list --organization b` gives b. With no subcommand s is null and the first
    // one stays.
    if (auto o = value(s, "--organization")) r.organization = o;
    // Only install and uninstall call this. An absent generation arrives as an empty string, which
    // to_signed refuses, so it becomes 0, as does text that is no number.
    auto gen = [&] { return to_signed(required(s, "--generation")).value_or(0); };
    if (sn == "connections")
      r.command.value.emplace<velmora_program::PluginsCommand::Connections>(
          velmora_program::PluginsCommand::Connections{});
    if (sn == "catalog")
      r.command.value.emplace<velmora_program::PluginsCommand::Catalog>(velmora_program::PluginsCommand::Catalog{});
    if (sn == "list")
      r.command.value.emplace<velmora_program::PluginsCommand::List>(velmora_program::PluginsCommand::List{});
    if (sn == "install")
      r.command.value.emplace<velmora_program::PluginsCommand::Install>(
          velmora_program::PluginsCommand::Install{required(s, "PLUGIN"), required(s, "REVISION"), gen()});
    if (sn == "uninstall")
      r.command.value.emplace<velmora_program::PluginsCommand::Uninstall>(
          velmora_program::PluginsCommand::Uninstall{required(s, "PLUGIN"), gen()});
    if (sn == "inspect")
      r.command.value.emplace<velmora_program::PluginsCommand::Inspect>(
          velmora_program::PluginsCommand::Inspect{required(s, "PLUGIN")});
    return make(std::move(r));
  }
  if (n == "trust") {
    velmora_program::Commands::Trust r;
    if (sn == "add")
      r.command.value.emplace<velmora_program::TrustCommand::Add>(
          velmora_program::TrustCommand::Add{opt_path(s, "PATH")});
    if (sn == "remove")
      r.command.value.emplace<velmora_program::TrustCommand::Remove>(
          velmora_program::TrustCommand::Remove{opt_path(s, "PATH")});
    if (sn == "list")
      r.command.value.emplace<velmora_program::TrustCommand::List>(velmora_program::TrustCommand::List{});
    return make(std::move(r));
  }
  if (n == "remote-control") {
    velmora_program::Commands::RemoteControl r;
    if (sn == "on")
      r.command.value.emplace<velmora_program::RemoteControlCommand::On>(
          velmora_program::RemoteControlCommand::On{value(s, "--name")});
    if (sn == "off")
      r.command.value.emplace<velmora_program::RemoteControlCommand::Off>(velmora_program::RemoteControlCommand::Off{});
    if (sn == "status")
      r.command.value.emplace<velmora_program::RemoteControlCommand::Status>(
          velmora_program::RemoteControlCommand::Status{});
    return make(std::move(r));
  }
  if (n == "app-server") {
    velmora_program::AppServerArgs r;
    // Only the exact word unix selects the Unix transport; another value selects Stdio, and
    // without the option the default of AppServerArgs stays.
    if (auto l = value(c, "--listen"))
      r.listen = *l == "unix" ? velmora_program::ListenTransport::Unix : velmora_program::ListenTransport::Stdio;
    r.name = value(c, "--name");
    if (auto e = value(c, "--parent-auth-epoch")) r.parent_auth_epoch = to_unsigned(*e);
    r.parent_socket = opt_path(c, "--parent-socket");
    r.computer_use = given(c, "--computer-use");
    r.state_dir = opt_path(c, "--state-dir");
    r.api_url = value(c, "--api-url");
    r.search_api_url = value(c, "--search-api-url");
    r.image_api_url = value(c, "--image-api-url");
    r.storage_api_url = value(c, "--storage-api-url");
    r.managed_agents_url = value(c, "--managed-agents-url");
    // The command stays unset without a subcommand. dispatch relies on this: unset means serve,
    // set means a command such as start or stop.
    if (s) {
      velmora_program::AppServerCommand cmd;
      if (sn == "start")
        cmd.value.emplace<velmora_program::AppServerCommand::Start>(velmora_program::AppServerCommand::Start{});
      if (sn == "stop")
        cmd.value.emplace<velmora_program::AppServerCommand::Stop>(velmora_program::AppServerCommand::Stop{});
      if (sn == "restart")
        cmd.value.emplace<velmora_program::AppServerCommand::Restart>(velmora_program::AppServerCommand::Restart{});
      if (sn == "status")
        cmd.value.emplace<velmora_program::AppServerCommand::Status>(velmora_program::AppServerCommand::Status{});
      if (sn == "update")
        cmd.value.emplace<velmora_program::AppServerCommand::Update>(velmora_program::AppServerCommand::Update{});
      if (sn == "proxy")
        cmd.value.emplace<velmora_program::AppServerCommand::Proxy>(velmora_program::AppServerCommand::Proxy{});
      if (sn == "attach")
        cmd.value.emplace<velmora_program::AttachArgs>(
            velmora_program::AttachArgs{value(s, "--host"), opt_path(s, "--cwd"), value(s, "--session")});
      r.command = std::move(cmd);
    }
    return make(std::move(r));
  }
  if (n == "cron") {
    velmora_program::Commands::Cron r;
    // Filled in without looking at the subcommand name; run_cron takes Run out with std::get and
    // depends on that. Without --poll-interval the text "60s" goes through the same parser as a
    // given value.
    r.command.value.emplace<velmora_program::CronCommand::Run>(velmora_program::CronCommand::Run{
        given(s, "--tick"), *parse_duration(value(s, "--poll-interval").value_or("60s"))});
    return make(std::move(r));
  }
  // The position in this table becomes the enumerator's value: "agent-catalog" is 0 and
  // "session-history" is 2. A new name has to stand where its enumerator stands in
  // NativeBoundaryCommand, since the cast compiles with any index.
  static const char* const kBoundary[] = {
      "agent-catalog",   "session-catalog", "session-history", "session-attachment", "session-update",
      "project-catalog", "prompt-catalog",  "project-update",  "workspace-trust",    "workspace-changes"};
  for (size_t i = 0; i < std::size(kBoundary); ++i)
    if (n == kBoundary[i]) return make(static_cast<velmora_program::NativeBoundaryCommand>(i));
  return velmora_program::Commands{};
}

}  // namespace

// Defaulted in this file, which includes matches.h, so the members are moved and destroyed where
// Matches is a complete type.
TreeParse::TreeParse() = default;
TreeParse::~TreeParse() = default;
TreeParse::TreeParse(TreeParse&&) noexcept = default;
TreeParse& TreeParse::operator=(TreeParse&&) noexcept = default;

namespace {

// Moves the texts out of the parse but leaves the matches in place for to_cli to read. They are
// destroyed on return, so the Cli has to hold copies.
ParseResult finish(TreeParse parsed, const std::vector<std::string>& args) {
  ParseResult r;
  r.status = parsed.status;
  r.out = std::move(parsed.out);
  r.err = std::move(parsed.err);
  if (parsed.matches) to_cli(*parsed.matches, parsed.trailing, args, r);
  return r;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& args) {
  // Every word goes in, option values and prompt text included. A prompt that happens to be
  // `login` just makes the quick tree carry one command more than it needs.
  const std::set<std::string> named(args.begin(), args.end());
  // Building every command costs more than parsing: a line that parses with only the commands it
  // names parses the same with all of them. Help, errors and every other outcome come from the
  // whole tree, whose texts list every command.
  ParseResult quick = finish(parse_tree(args, named, /*only_named=*/true), args);
  if (quick.cli) return quick;
  return finish(parse_tree(args, named, /*only_named=*/false), args);
}

ParseResult::ParseResult() = default;
ParseResult::~ParseResult() = default;
ParseResult::ParseResult(ParseResult&&) noexcept = default;
ParseResult& ParseResult::operator=(ParseResult&&) noexcept = default;

// The words in args are needed beside the tree for one question only, the empty --resume value.
void to_cli(const Matches& root, const std::vector<std::string>& trailing, const std::vector<std::string>& args,
            ParseResult& out) {
  std::vector<const Matches*> chain;
  for (const Matches* m = &root; m; m = m->sub.get()) chain.push_back(m);
  velmora_program::Cli cli;
  // Global options may stand on any command of the line; the last value wins.
  auto any_given = [&](const char* name) {
    return std::any_of(chain.begin(), chain.end(), [&](const Matches* m) { return given(m, name); });
  };
  auto last_value = [&](const char* name) {
    std::optional<std::string> v;
    // Walks from the root inwards and overwrites, so the innermost level that has a value decides:
    // `--agent pi exec --agent codex` gives codex. A level without a value leaves the earlier one
    // alone.
    for (const Matches* m : chain)
      if (auto x = value(m, name)) v = x;
    return v;
  };
  if (auto a = last_value("--agent")) cli.agent = agent_from(*a);
  cli.verbose = any_given("--verbose");
  cli.plan = any_given("--plan");
  cli.dangerously_skip_approvals = any_given("--dangerously-skip-approvals");
  cli.no_memory = any_given("--no-memory");
  cli.plugin_organization = last_value("--plugin-organization");
  cli.trust_workspace = any_given("--trust-workspace");
  // Read from the root alone, unlike the options around it: --no-daemon after a command name is
  // not picked up here.
  cli.no_daemon = given(&root, "--no-daemon");
  cli.computer_eval = any_given("--computer-eval");
  if (given(&root, "--resume")) {
    // The parser gives an empty result for the bare option; an explicitly empty value is told
    // apart by the words themselves.
    std::optional<std::string> v = value(&root, "--resume");
    // Three cases: `--resume abc` keeps abc; a bare `--resume` arrives empty and is reset to
    // nullopt; `--resume=`, `-r=` or the option followed by an empty word keeps the empty string.
    if (v && v->empty()) {
      bool explicit_empty = std::find(args.begin(), args.end(), "--resume=") != args.end() ||
                            std::find(args.begin(), args.end(), "-r=") != args.end();
      // Written as i + 1 < size, because size() - 1 would wrap round to a huge number for an empty
      // list.
      for (size_t i = 0; i + 1 < args.size(); ++i)
        if ((args[i] == "--resume" || args[i] == "-r") && args[i + 1].empty()) explicit_empty = true;
      if (!explicit_empty) v.reset();
    }
    // Set even when v is empty: an unset cli.resume means no resume was asked for, while a
    // ResumeOption without a prefix means it was asked for without naming a session.
    cli.resume = velmora_program::ResumeOption{v};
  }
  // Only the first command goes to convert_top, which follows sub itself for deeper levels. With
  // the root alone cli.command stays unset, and dispatch starts the chat.
  if (chain.size() > 1) cli.command = convert_top(chain[1], trailing);
  out.cli = std::move(cli);
}

}  // namespace velmora
