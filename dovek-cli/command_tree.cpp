// The command tree handed to CLI11: every command, option, help text and rule.

#include "dovek-cli/command_tree.h"

#include "dovek-cli/option_checks.h"

namespace velmora {
namespace {

using App = CLI::App;

// Validators from plain functions: one function type for all of them.
const CLI::Validator& utf8_text() {
  // Built on first use and shared by later calls, since check() stores its own copy in the option.
  // The empty description matters: CLI11 appends a validator's description to the type name in
  // help, so `<HOST>` would otherwise gain a suffix.
  static const CLI::Validator v(option_checks::utf8_text, "");
  return v;
}

const CLI::Validator& path_value() {
  static const CLI::Validator v(option_checks::path_value, "");
  return v;
}

const CLI::Validator& signed_value() {
  static const CLI::Validator v(option_checks::signed_value, "");
  return v;
}

const CLI::Validator& unsigned_value() {
  static const CLI::Validator v(option_checks::unsigned_value, "");
  return v;
}

const CLI::Validator& duration_value() {
  static const CLI::Validator v(option_checks::duration_value, "");
  return v;
}

// Filter for get_subcommands. Called without a filter, CLI11 returns only the subcommands matched
// by the last parse, which is an empty list while the tree is being built; with this one it
// returns the declared ones.
bool every(App*) { return true; }

// Option kinds, taking plain strings so that each call site stays small. The placeholder shown in
// help is the id in upper case unless given.
CLI::Option* option(App* a, const char* name, const char* help = "") {
  // The empty callback means no variable is bound: the values stay in the CLI11 option and are
  // read from there after the parse. A name without a leading dash, such as "PATH", declares a
  // positional argument, which is optional until required() is called.
  return a->add_option(name, CLI::callback_t(), help, /*defaulted=*/false);
}
// A flag is the bare option: `--flag=false` would otherwise set it all the same.
CLI::Option* flag(App* a, const char* name, const char* help = "") {
  // add_flag takes a const string as the description, but would treat a non-const argument as the
  // variable that receives the flag's value. Copying the help text into a const std::string
  // selects the right overload; passing `help` directly would not.
  const std::string h(help);
  return a->add_flag(name, h)->disable_flag_override();
}
CLI::Option* text(App* a, const char* name, const char* placeholder, const char* help = "") {
  // Adds the angle brackets itself, so callers pass the bare word: "HOST" shows as `<HOST>`. The
  // option is returned so that required(), needs() or a further check can be chained.
  return option(a, name, help)->type_name(std::string("<") + placeholder + ">")->check(utf8_text());
}
CLI::Option* path(App* a, const char* name, const char* placeholder, const char* help = "") {
  return option(a, name, help)->type_name(std::string("<") + placeholder + ">")->check(path_value());
}
// A positional argument of UTF-8 text that must be given.
CLI::Option* required_text(App* a, const char* name) { return option(a, name)->required()->check(utf8_text()); }
CLI::Option* agent_option(App* a) {
  // Checks run in the order they are added and stop at the first error, so bad text is reported by
  // utf8_text before the list is consulted. IsMember has no case filter here: `codex` passes and
  // `Codex` is refused.
  return option(a, "--agent", "Run a session with Velmora or an installed native coding agent")
      ->type_name("<AGENT>")
      ->check(utf8_text())
      ->check(CLI::IsMember({"velmora", "codex", "pi", "claude"}));
}
// The parser leaves the name of a hidden option out of its messages; the check names it itself.
CLI::Option* hide(CLI::Option* o) {
  // The name is copied into the lambda because the validator lives as long as the option, well
  // past this call. An empty group name is what keeps an option out of help; it is still parsed.
  // With `--state-dir ""` the user reads "--state-dir: a path must not be empty". On a hidden flag
  // the check passes, because a flag that is given carries a non-empty value.
  std::string name = o->get_name();
  o->group("");
  o->check(CLI::Validator(
      [name](std::string& v) { return v.empty() ? name + ": a path must not be empty" : std::string(); }, ""));
  return o;
}
App* hide(App* a) {
  // Only the help listing changes; the command can still be run by name. This has to be applied to
  // the result of sub() or group(), as in hide(sub(...)), because sub() sets the group to
  // "Subcommands" and would undo an earlier hide.
  a->group("");
  return a;
}
App* sub(App* parent, const char* name, const char* description = "") {
  // Set explicitly: a subcommand would otherwise inherit the hidden state of a hidden parent.
  return parent->add_subcommand(name, description)->group("Subcommands");
}

}  // namespace

Tree::Tree() = default;
Tree::~Tree() = default;

App* Tree::group(App* parent, const char* name, const char* description) {
  // For commands that do nothing without a subcommand. The parser does not enforce this, since
  // add_help_commands sets its limit to between 0 and 1, so a bare `velmora mcp` parses without
  // error. Recording the command in needs_subcommand is what keeps the distinction. A command that
  // has subcommands but may also run alone, such as app-server, is made with sub() instead.
  App* g = sub(parent, name, description);
  needs_subcommand.insert(g);
  return g;
}

void Tree::add_root_options() {
  App* r = &root;
  // This must happen before any subcommand is added: CLI11 copies the parent's help flag into a
  // subcommand when it is created, and that is how the commands below get `-h,--help`.
  r->set_help_flag("-h,--help", "Print help");
  // The root gets --agent here, ahead of the version flag, and add_globals therefore skips it for
  // the root. Adding it in both places would make CLI11 throw, because an option name may occur
  // only once per command.
  agent_option(r);
  r->set_version_flag("-V,-v,--version", option_checks::version_line(), "Print version information");
}

void Tree::add_globals(App* a, const std::set<std::string>* named) {
  // Root-only options (--version, --resume, --no-daemon) are not copied below the root.
  const bool is_root = a == &root;
  // Every command visited gets its own copy of the options, so that they can follow the command
  // name, as in `velmora exec --verbose`. The copies are separate options: `velmora --verbose
  // exec` sets the root's copy and leaves the one on exec unset, so code reading a global has to
  // look along the whole command path.
  if (!is_root) agent_option(a);
  flag(a, "--verbose", "Verbose logging to stderr (commands only) and to the rolling log file");
  // expected(0, 1) lets `--resume` stand alone or take one prefix. The help literal is split after
  // \xa5 because a hex escape swallows all hex digits that follow; joined with the "6" it would be
  // read as one oversized character.
  if (is_root)
    option(a, "-r,--resume",
           "Open the resume picker, or resume a session by id (UUID prefix, \xe2\x89\xa5"
           "6 hex chars)")
        ->type_name("[PREFIX]")
        ->expected(0, 1)
        ->check(utf8_text());
  flag(a, "--plan",
       "Block mutating tools for this session. The model still sees them in the catalog; dispatch "
       "returns a denial instead of executing. Does NOT persist across `--resume`");
  flag(a, "--dangerously-skip-approvals,--yolo",
       "Auto-approve browser origins and computer use for this session, including JavaScript execution "
       "with your local user permissions. Other consent requests are denied. Does not grant workspace "
       "trust");
  flag(a, "--no-memory", "Disable all cross-session memory reads and writes for this process");
  text(a, "--plugin-organization", "PLUGIN_ORGANIZATION",
       "Organization for installed plugins; otherwise use the signed account default");
  flag(a, "--trust-workspace", "Trust the current workspace for this process without saving it");
  if (is_root)
    flag(a, "--no-daemon",
         "Run the chat's sessions in this terminal only, not on the Dovek daemon, where other clients "
         "and devices would reach them");
  hide(flag(a, "--computer-eval", "Restrict the interactive tool surface to `computer` for repository desktop evals"));
  // Walks down the tree. With a null `named` every command is visited; otherwise only those whose
  // own name is in the set, and a command that is skipped hides its children too. Names are
  // compared alone, not as paths: {browser, chrome, status} reaches `browser chrome status` and
  // also `browser status`. The `help` commands exist by this point and follow the same rule.
  for (App* s : a->get_subcommands(every))
    if (!named || named->count(s->get_name())) add_globals(s, named);
}

namespace {

void build_session_commands(Tree& t) {
  App* r = &t.root;
  // wants() is asked for top-level names only. When a command is wanted, its whole subtree is
  // declared, and when it is not, the parser does not know the name at all. The string given to
  // wants() has to match the one given to sub() or group().
  if (t.wants("app")) {
    App* app = sub(r, "app", "Open or focus Velmora Desktop at a directory (macOS)");
    option(app, "PATH", "Directory to select. Relative paths start at the current directory")->check(utf8_text());
  }
  if (t.wants("resume")) {
    App* resume = sub(r, "resume", "Open the resume picker, or resume a session by id");
    option(resume, "PREFIX", "Session UUID or prefix (at least 6 hex characters)")->check(utf8_text());
  }
  if (t.wants("login")) {
    App* login = sub(r, "login", "Log in to your Velmora account");
    auto* d = flag(login, "--device", "Use OAuth device authorization for headless/remote login");
    auto* b = flag(login, "--browser", "Force browser login with a localhost callback");
    // One call covers both directions, since CLI11 records an exclusion on both options. Giving
    // either flag alone, or neither, is accepted.
    d->excludes(b);
  }
  if (t.wants("logout")) {
    sub(r, "logout", "Forget the stored login token");
  }
  if (t.wants("update")) {
    App* update = sub(r, "update", "Check for and install the latest released Velmora CLI");
    auto* host = text(update, "--host", "HOST", "Update this remote device by name or id, without SSH");
    // Unlike excludes(), needs() works one way: `update --status` alone is an error, while `update
    // --host NAME` without --status is fine.
    flag(update, "--status", "Read the latest remote update result without starting an update")->needs(host);
  }
  if (t.wants("daemon-update-worker")) {
    hide(sub(r, "daemon-update-worker"));
  }
  if (t.wants("models")) {
    sub(r, "models", "List models served by the Velmora API");
  }

  if (t.wants("config")) {
    App* config = t.group(r, "config", "Read or change configuration values");
    // option() adds no check of its own, so the non-empty test from hide() is the only one on this
    // value. The option is declared on config itself and not repeated on get, set or show.
    hide(option(config, "--state-dir")->type_name("<STATE_DIR>"));
    required_text(sub(config, "get", "Print a single config value"), "KEY");
    // The key names listed here are help text. The parser does not compare KEY with them, so a new
    // key needs a change to this string but not to the rules below.
    App* set = sub(config, "set",
                   "Set a config value (allowed keys include `default_model`, `default_model_provider`, "
                   "`include_environment_context`, `include_project_instructions`, `auto_update_enabled`, "
                   "`computer_enabled`)");
    // Positionals are filled in the order they are declared, so KEY has to come before VALUE:
    // `config set default_model x` gives KEY `default_model` and VALUE `x`.
    required_text(set, "KEY");
    required_text(set, "VALUE");
    sub(config, "show", "Print the resolved config");
  }

  if (t.wants("sessions")) {
    App* sessions = t.group(r, "sessions", "Manage saved chat sessions");
    flag(sub(sessions, "ls", "List saved sessions, newest first"), "--here",
         "Only show sessions started in the current working directory");
    required_text(sub(sessions, "show", "Print the JSONL contents of a session"), "ID");
    required_text(sub(sessions, "rm", "Delete a session by id prefix"), "ID");
  }

  if (t.wants("exec")) {
    App* exec = sub(r, "exec", "Run a single prompt non-interactively and exit");
    // Not required, because the prompt may come from stdin alone; a bare `velmora exec` therefore
    // parses.
    option(exec, "PROMPT",
           "Prompt to send. May be combined with piped stdin (positional first, then stdin, joined by "
           "newline)")
        ->check(utf8_text());
    // This --resume differs from the root's: it must be given a prefix, and it has no `-r` short
    // form. The two do not collide because add_globals puts its version on the root only; copying
    // that one to exec would declare the name twice and throw.
    auto* er = text(exec, "--resume", "PREFIX",
                    "Resume a session by id (UUID prefix, \xe2\x89\xa5"
                    "6 hex chars) and append this turn to it");
    auto* ee = flag(exec, "--ephemeral", "Don't write this run to ~/.velmora/sessions/");
    er->excludes(ee);
    flag(exec, "--json", "Emit one JSON result object after the turn completes");
    text(exec, "-m,--model", "ID", "Override `default_model` for this run only (not persisted to config)");
    // The level is not matched against the list in the help, so an unknown word parses and is left
    // for the server to judge.
    text(exec, "--effort", "LEVEL",
         "Reasoning effort hint for this run. One of: minimal, low, medium, high, xhigh, max. Overrides "
         "`[config] reasoning_effort`. Server validates against the per-model `reasoning_levels` from "
         "`/v1/models` and 4xxs on unknowns");
  }
  if (t.wants("whoami")) {
    sub(r, "whoami", "Print identity and active token-storage backend");
  }
}

void build_extension_commands(Tree& t) {
  App* r = &t.root;
  if (t.wants("mcp")) {
    App* mcp = t.group(r, "mcp", "Inspect / manage MCP servers configured in `~/.velmora/config.toml`");
    sub(mcp, "list",
        "Discover configured servers, list built-in providers, and exit. Doesn't mutate config. May refresh "
        "(and, on a permanent failure, clear) a server's stored OAuth credential, since listing connects");
    required_text(sub(mcp, "test",
                      "Spawn one server in isolation and print its tool catalog. Useful for debugging a single-server "
                      "config issue without touching the rest. Exits non-zero on any handshake failure"),
                  "SERVER");
    App* ml = sub(mcp, "login",
                  "Authenticate to an OAuth-configured remote MCP server and store the per-user token (e.g. "
                  "`velmora mcp login tasks`). The server must set `oauth_audience`, `oauth_client`, and "
                  "`oauth_scopes`");
    auto* d = flag(ml, "--device", "Use OAuth device authorization for SSH/headless login");
    auto* b = flag(ml, "--browser", "Force browser login with a localhost callback");
    d->excludes(b);
    required_text(ml, "SERVER");
    required_text(sub(mcp, "logout", "Remove the stored OAuth credential for a remote MCP server"), "SERVER");
  }

  if (t.wants("doctor")) {
    App* doctor = sub(r, "doctor", "Run local diagnostics for support/debugging");
    flag(doctor, "--playwright",
         "Also launch the enabled Playwright browser on a blank page; never downloads packages");
    flag(doctor, "--summary", "Keep human output compact");
    flag(doctor, "--json", "Emit a redacted JSON support report to stdout");
    flag(doctor, "--no-color", "Disable ANSI color in human output");
    flag(doctor, "--ascii", "Use ASCII status labels in human output");
  }

  if (t.wants("toolchain")) {
    App* tc = t.group(r, "toolchain", "Prepare and use the private NORV toolchain");
    App* setup = sub(tc, "setup", "Install and select an exact qualified NORV/Node/npm bundle");
    // These two are named options but still mandatory: `toolchain setup` fails in the parser
    // unless both --manifest and --sha256 are given.
    text(setup, "--manifest", "MANIFEST", "Local manifest path or immutable HTTPS manifest URL")->required();
    text(setup, "--sha256", "SHA256", "Trusted SHA-256 of the manifest bytes")->required();
    flag(setup, "--allow-development", "Explicitly accept an unsigned local development candidate");
    flag(sub(tc, "status", "Verify the selected bundle without installing or logging in"), "--json");
    // The trailing arguments of run and host-run are taken from behind `--` before the parser runs.
    sub(tc, "run", "Run NORV with its verified dependencies and retain this version until exit")
        ->footer("Trailing arguments: -- <ARGS>...");
    App* hr = hide(sub(tc, "host-run", "Internal host-owned launcher; never consults the global NORV selection"));
    path(hr, "--store", "STORE")->required();
    hr->footer("Trailing arguments: -- <ARGS>...");
    sub(tc, "prune", "Remove only unselected versions with no active invocations");
  }

  if (t.wants("browser")) {
    App* br = t.group(r, "browser", "Install or check the native Pelko browser");
    hide(option(br, "--state-dir", "Use the owning application\xe2\x80\x99s account-specific browser settings")
             ->type_name("<STATE_DIR>"));
    path(sub(br, "setup", "Install Pelko if needed and verify its bundled browser extension"), "--manifest", "FILE",
         "Use a verified release candidate beside its local manifest");
    sub(br, "status", "Report installation and browser access for the current settings scope as JSON");
    sub(br, "enable", "Allow this settings scope to use Pelko\xe2\x80\x99s bundled extension");
    sub(br, "disable", "Turn off Pelko extension access for this settings scope");
    // A group inside a group: `browser chrome` is recorded in needs_subcommand as well and gets a
    // `help` command of its own. Its status, enable, disable and check are separate commands from
    // those of the same name directly under browser.
    App* chrome = t.group(br, "chrome", "Manage access to the unpacked Velmora extension in Google Chrome");
    sub(chrome, "status", "Report whether Chrome access is enabled in this settings scope as a JSON boolean");
    sub(chrome, "enable", "Allow local browser tools to connect to the Velmora extension");
    sub(chrome, "disable", "Disable Chrome access in this settings scope");
    sub(chrome, "check", "Check the extension connection and list connected Chrome profiles");
    sub(br, "check", "Check the Pelko installation and browser extension setting");
    // Only the command is hidden. Its two flags keep their normal group, so they are still listed
    // when help is requested for bridge itself.
    App* bridge = hide(sub(br, "bridge"));
    flag(bridge, "--profiles");
    flag(bridge, "--chrome");
  }

  if (t.wants("playwright")) {
    App* pw = t.group(r, "playwright", "Set up or diagnose the optional Playwright MCP runtime");
    flag(sub(pw, "setup", "Download the pinned provider and Chromium into ~/.velmora/playwright"), "--with-deps",
         "Explicitly install OS libraries too (Playwright may request sudo)");
    sub(pw, "check", "Verify the installed browser can launch; never downloads packages");
  }

  if (t.wants("skills")) {
    App* sk = t.group(r, "skills", "Inspect bundled and user-defined skills");
    sub(sk, "list", "List discovered user-defined skills (name, description, path)");
    required_text(
        sub(sk, "show", "Print a skill's instruction body \xe2\x80\x94 what `read_skill` returns to the model"),
        "NAME");
  }

  if (t.wants("plugins")) {
    App* pl = t.group(r, "plugins", "Manage organization plugins");
    // Declared on plugins and then, in the loop at the end of this block, on each subcommand, so
    // it is accepted on either side of the subcommand name. The loop sees only what has been
    // declared by then: a new plugins subcommand must be added above it. The `help` command comes
    // later and does not get the option.
    text(pl, "--organization", "ORGANIZATION", "Organization id; defaults to the signed account selection");
    sub(pl, "connections", "Show the signed-in account\xe2\x80\x99s managed connections and their tool status");
    sub(pl, "catalog", "List admitted plugin revisions and their installation generations");
    sub(pl, "list", "List the organization's installed plugins");
    App* inst = sub(pl, "install", "Select an admitted immutable revision. Use the catalog installation generation");
    required_text(inst, "PLUGIN");
    required_text(inst, "REVISION");
    // A named option, yet required, both here and for uninstall: without it the parser refuses the
    // command, so no default generation is ever assumed.
    option(inst, "--generation")->type_name("<GENERATION>")->required()->check(signed_value());
    App* un = sub(pl, "uninstall", "Uninstall a plugin from the organization at its current generation");
    required_text(un, "PLUGIN");
    option(un, "--generation")->type_name("<GENERATION>")->required()->check(signed_value());
    required_text(sub(pl, "inspect", "Download and verify the complete installed package without activating it"),
                  "PLUGIN");
    // --organization is global within plugins.
    for (App* s : pl->get_subcommands(every))
      text(s, "--organization", "ORGANIZATION", "Organization id; defaults to the signed account selection");
  }
}

void build_server_commands(Tree& t) {
  App* r = &t.root;
  if (t.wants("trust")) {
    App* tr = t.group(r, "trust", "Manage trusted local workspaces");
    // PATH is optional here and for remove. When it is left out the parser reports no value, and
    // filling in the current directory is left to the code that runs the command.
    option(sub(tr, "add", "Save trust for a workspace (defaults to the current directory)"), "PATH")
        ->check(path_value());
    option(sub(tr, "remove", "Remove saved trust for a workspace (defaults to the current directory)"), "PATH")
        ->check(path_value());
    sub(tr, "list", "List saved trusted workspace roots");
  }

  if (t.wants("remote-control")) {
    App* rc = t.group(r, "remote-control", "Let your other devices start and watch sessions on this machine");
    text(sub(rc, "on", "Let your other devices reach this machine, signing in first if needed"), "--name", "NAME",
         "The name your other devices show (default: the saved name, or the hostname the first time)");
    sub(rc, "off", "Stop letting other devices reach this machine; it keeps its identity");
    sub(rc, "status", "Show whether other devices can reach this machine right now");
  }

  if (t.wants("app-server")) {
    // Made with sub(), not group(), because app-server does work of its own through --listen and
    // its other options. It is therefore not recorded in needs_subcommand, although it has
    // subcommands.
    App* as = hide(sub(r, "app-server", "Run the local app-server protocol endpoint"));
    option(as, "--listen",
           "`stdio` serves one parent process; `unix` serves the daemon socket. With parent auth, `unix` "
           "keeps stdio private for helper credentials")
        ->type_name("<LISTEN>")
        ->check(utf8_text())
        ->check(CLI::IsMember({"stdio", "unix"}));
    text(as, "--name", "NAME", "Human-readable name shown to connected clients");
    // The pointer is kept because the options below are tied to it. The rules that need the other
    // pointers can only be written once those options exist, which is why they stand after the
    // last declaration.
    auto* epoch = option(as, "--parent-auth-epoch", "Bind access-only credential requests to this desktop auth epoch")
                      ->type_name("<PARENT_AUTH_EPOCH>")
                      ->check(unsigned_value());
    path(as, "--parent-socket", "PARENT_SOCKET",
         "Private viewer endpoint, separate from the potentially long history path")
        ->needs(epoch);
    flag(as, "--computer-use",
         "Offer native computer use under the parent desktop's OS permissions. Capture and input require one session "
         "approval to view and control")
        ->needs(epoch);
    auto* state =
        path(as, "--state-dir", "STATE_DIR", "Isolated desktop runtime state root; never reads CLI configuration");
    auto* api = text(as, "--api-url", "API_URL", "Authoritative model gateway host root for a parent-owned runtime");
    auto* search = text(as, "--search-api-url", "SEARCH_API_URL",
                        "Authoritative search gateway host root for a parent-owned runtime");
    auto* image = text(as, "--image-api-url", "IMAGE_API_URL",
                       "Image RPC endpoint for parent-owned image generation (requires Storage)");
    auto* storage = text(as, "--storage-api-url", "STORAGE_API_URL",
                         "Storage endpoint: turn attachments are fetched from it, and image generation (with the Image "
                         "API) stores its results there");
    auto* agents = text(as, "--managed-agents-url", "MANAGED_AGENTS_URL",
                        "Authoritative Agents host root for parent-owned plugins and connectors");
    // Together with the loop below, this makes the epoch, --state-dir, --api-url, --search-api-url
    // and --managed-agents-url all or nothing: giving four of the five is an error. The mutual
    // needs are no problem, because CLI11 only tests which options are present.
    epoch->needs(state)->needs(api)->needs(search)->needs(agents);
    // --image-api-url and --storage-api-url also need the epoch, but the epoch does not need them,
    // so they remain optional.
    for (auto* o : {state, api, search, image, storage, agents}) o->needs(epoch);
    // One way again: with the five epoch options in place, storage alone is accepted, image with
    // storage is accepted, and image without storage is refused.
    image->needs(storage);
    sub(as, "start", "Start the daemon if it is not running");
    sub(as, "stop", "Stop the daemon and every session it runs");
    sub(as, "restart", "Stop every running session, then start the daemon again");
    sub(as, "status", "Show whether the daemon is running, and what its sessions are doing");
    sub(as, "update", "Restart a running daemon on this version, handing its work over");
    sub(as, "proxy", "Connect stdin and stdout to the daemon's socket");
    App* at = hide(sub(as, "attach", "Chat with a session on the daemon from this terminal"));
    text(at, "--host", "HOST", "Use a session on another of your machines, by name or id");
    auto* cwd = path(at, "--cwd", "CWD",
                     "Start a new session in this folder (default: the current folder; required with --host)");
    auto* session = text(at, "--session", "SESSION", "Resume this session instead, live if it is still running");
    // --cwd starts a new session and --session resumes an existing one, so the parser refuses both
    // at once. --host may be combined with either.
    cwd->excludes(session);
  }

  // Each row holds a command name and its help text. These commands are hidden and have no options
  // beyond the globals, so one more row is enough to declare another; a command with options of
  // its own needs a block like the others.
  static const char* const kBoundary[][2] = {
      {"agent-catalog", "Read native agent models without opening a workspace"},
      {"session-catalog", "Read local session metadata without initializing an execution runtime"},
      {"session-history", "Read saved conversation batches without an execution runtime"},
      {"session-attachment", "Read a saved image page without an execution runtime"},
      {"session-update", "Rename or archive a saved conversation without an execution runtime"},
      {"project-catalog", "Read this machine's projects without an execution runtime"},
      {"prompt-catalog", "Read parent-runtime commands and skills without opening a workspace"},
      {"project-update", "Create, change, move or delete a project without an execution runtime"},
      {"workspace-trust", "Inspect or change saved trust without initializing an execution runtime"},
      {"workspace-changes", "Read a folder's uncommitted changes without an execution runtime"},
  };
  for (auto& [name, about] : kBoundary)
    if (t.wants(name)) hide(sub(r, name, about));

  if (t.wants("cron")) {
    // hide() goes outside group(), so cron is left out of the root's help but is still recorded in
    // needs_subcommand. Its `run` subcommand stays visible in cron's own help.
    App* cron = hide(t.group(r, "cron", "Run the internal local scheduler"));
    App* run = sub(cron, "run", "Run the local scheduler in the foreground");
    flag(run, "--tick", "Check due jobs once and exit");
    // default_str only supplies the default text shown in help. When the option is omitted its
    // count stays at zero, so a count of one or more means the user typed an interval.
    option(run, "--poll-interval", "Poll interval for the foreground runner, e.g. 30s, 2m, 1h")
        ->type_name("<POLL_INTERVAL>")
        ->default_str("60s")
        ->capture_default_str()
        ->check(duration_value());
  }
}

// One subcommand at most per command; a `help` subcommand on every command that has subcommands.
void add_help_commands(App* a) {
  // The list is taken before `help` is added, so the recursion does not descend into the help
  // commands, and a command without subcommands returns early and gets none. The limit of one also
  // settles what later words mean: in `velmora exec models` the root has already used its one
  // subcommand, so `models` is the prompt and not the models command.
  auto subs = a->get_subcommands(every);
  if (subs.empty()) return;
  a->require_subcommand(0, 1);
  for (App* s : subs) add_help_commands(s);
  // At least one word once COMMAND is given, with no upper limit, so `help browser chrome` is
  // accepted. The positional itself is not required, and a bare `help` parses too.
  option(hide(sub(a, "help", "Print this message or the help of the given subcommand(s)")), "COMMAND")
      ->expected(1, -1)
      ->allow_extra_args();  // a path of subcommands: every word after the first too
}

}  // namespace

// A null reach means no restriction, so every command is wanted.
bool Tree::wants(const char* name) const { return !reach || reach->count(name) > 0; }

// Call this once per Tree: a second call would add --agent to the root again, and CLI11 throws on
// a repeated name. `named` limits which commands get the global options; with only_named it also
// limits which top-level commands are declared. For {mcp, list} and only_named, mcp is the sole
// top-level command besides `help`, it keeps all its subcommands, and of those only list gets the
// globals. A null `named` builds everything, whatever only_named says.
void Tree::build(const std::set<std::string>* named, bool only_named) {
  // Must be set before the builders run, as they consult it through wants(). It points at the
  // caller's set and does not copy it, so the set has to outlive any later use of wants().
  reach = only_named ? named : nullptr;
  root.name("velmora");
  add_root_options();
  build_session_commands(*this);
  build_extension_commands(*this);
  build_server_commands(*this);
  // Runs after the builders, since it looks at which commands have subcommands, and before
  // add_globals, so that the `help` commands can receive the global options as well. Adding the
  // globals last also places them after each command's own options in help.
  add_help_commands(&root);
  add_globals(&root, named);
}

// ---- reading the matches ----

}  // namespace velmora
