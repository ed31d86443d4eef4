#pragma once

// The typed command line: the root options and one record per subcommand. Filled by
// `parse_command_line` (command_line.h); nothing here knows the parser library.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/version.h"
#include "session-store/records/external_agent.h"

namespace velmora_program {

inline constexpr const char* kVersion = dovek_config::kProgramVersion;

// The agent `--agent` chose: this program's own engine, or an external agent.
struct AgentChoice {
  std::optional<dovek_session_store::external_agent::ExternalAgent> external;  // none: the own engine
  friend bool operator==(const AgentChoice&, const AgentChoice&) = default;
};
enum class ListenTransport { Stdio, Unix };

struct LoginArgs {
  bool device = false;
  bool browser = false;
};

struct UpdateArgs {
  std::optional<std::string> host;
  bool status = false;
};

struct ConfigCommand {
  struct Get {
    std::string key;
  };
  struct Set {
    std::string key;
    std::string value;
  };
  struct Show {};
  std::variant<Get, Set, Show> value;
};

struct SessionsCommand {
  struct Ls {
    bool here;
  };
  struct Show {
    std::string id;
  };
  struct Rm {
    std::string id;
  };
  std::variant<Ls, Show, Rm> value;
};

struct ExecArgs {
  std::optional<std::string> prompt;
  std::optional<std::string> resume;
  bool ephemeral = false;
  bool json = false;
  std::optional<std::string> model;
  std::optional<std::string> effort;
};

struct McpCommand {
  struct List {};
  struct Test {
    std::string server;
  };
  struct Login {
    bool device;
    bool browser;
    std::string server;
  };
  struct Logout {
    std::string server;
  };
  std::variant<List, Test, Login, Logout> value;
};

struct DoctorArgs {
  bool playwright = false;
  bool summary = false;
  bool json = false;
  bool no_color = false;
  bool ascii = false;
};

struct ToolchainCommand {
  struct Setup {
    std::string manifest;
    std::string sha256;
    bool allow_development;
  };
  struct Status {
    bool json;
  };
  struct Run {
    std::vector<std::string> args;  // raw bytes, not checked as UTF-8
  };
  struct HostRun {
    std::filesystem::path store;
    std::vector<std::string> args;
  };
  struct Prune {};
  std::variant<Setup, Status, Run, HostRun, Prune> value;
};

struct ChromeCommand {
  struct Status {};
  struct Enable {};
  struct Disable {};
  struct Check {};
  std::variant<Status, Enable, Disable, Check> value;
};

struct BrowserCommand {
  struct Setup {
    std::optional<std::filesystem::path> manifest;
  };
  struct Status {};
  struct Enable {};
  struct Disable {};
  struct Chrome {
    ChromeCommand command;
  };
  struct Check {};
  struct Bridge {
    bool profiles;
    bool chrome;
  };
  std::variant<Setup, Status, Enable, Disable, Chrome, Check, Bridge> value;
};

struct PlaywrightCommand {
  struct Setup {
    bool with_deps;
  };
  struct Check {};
  std::variant<Setup, Check> value;
};

struct SkillsCommand {
  struct List {};
  struct Show {
    std::string name;
  };
  std::variant<List, Show> value;
};

struct PluginsCommand {
  struct Connections {};
  struct Catalog {};
  struct List {};
  struct Install {
    std::string plugin;
    std::string revision;
    int64_t generation;
  };
  struct Uninstall {
    std::string plugin;
    int64_t generation;
  };
  struct Inspect {
    std::string plugin;
  };
  std::variant<Connections, Catalog, List, Install, Uninstall, Inspect> value;
};

struct PluginArgs {
  std::optional<std::string> organization;
  PluginsCommand command;
};

struct TrustCommand {
  struct Add {
    std::optional<std::filesystem::path> path;
  };
  struct Remove {
    std::optional<std::filesystem::path> path;
  };
  struct List {};
  std::variant<Add, Remove, List> value;
};

struct RemoteControlCommand {
  struct On {
    std::optional<std::string> name;
  };
  struct Off {};
  struct Status {};
  std::variant<On, Off, Status> value;
};

struct AttachArgs {
  std::optional<std::string> host;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> session;
};

struct AppServerCommand {
  struct Start {};
  struct Stop {};
  struct Restart {};
  struct Status {};
  struct Update {};
  struct Proxy {};
  std::variant<Start, Stop, Restart, Status, Update, Proxy, AttachArgs> value;
};

struct AppServerArgs {
  std::optional<ListenTransport> listen;
  std::optional<std::string> name;
  std::optional<uint64_t> parent_auth_epoch;
  std::optional<std::filesystem::path> parent_socket;
  bool computer_use = false;
  std::optional<std::filesystem::path> state_dir;
  std::optional<std::string> api_url;
  std::optional<std::string> search_api_url;
  std::optional<std::string> image_api_url;
  std::optional<std::string> storage_api_url;
  std::optional<std::string> managed_agents_url;
  std::optional<AppServerCommand> command;
};

enum class NativeBoundaryCommand {
  AgentCatalog,
  SessionCatalog,
  SessionHistory,
  SessionAttachment,
  SessionUpdate,
  ProjectCatalog,
  PromptCatalog,
  ProjectUpdate,
  WorkspaceTrust,
  WorkspaceChanges,
};

struct CronCommand {
  struct Run {
    bool tick;
    uint64_t poll_interval;  // seconds
  };
  std::variant<Run> value;
};

// The top-level subcommands, in the order help lists them. Nested records carry no member
// defaults (their enclosing variants need them complete); value-initialised they are false/0.
struct Commands {
  struct App {
    std::string path;
  };
  struct Resume {
    std::optional<std::string> prefix;
  };
  struct Logout {};
  struct DaemonUpdateWorker {};
  struct Models {};
  struct Config {
    std::optional<std::filesystem::path> state_dir;
    ConfigCommand command;
  };
  struct Sessions {
    SessionsCommand command;
  };
  struct Whoami {};
  struct Mcp {
    McpCommand command;
  };
  struct Toolchain {
    ToolchainCommand command;
  };
  struct Browser {
    std::optional<std::filesystem::path> state_dir;
    BrowserCommand command;
  };
  struct Playwright {
    PlaywrightCommand command;
  };
  struct Skills {
    SkillsCommand command;
  };
  struct Trust {
    TrustCommand command;
  };
  struct RemoteControl {
    RemoteControlCommand command;
  };
  struct Cron {
    CronCommand command;
  };
  // Compiled once, in cli.cpp: constructing, copying, assigning and destroying visit
  // every alternative.
  Commands();
  Commands(const Commands&);
  Commands(Commands&&) noexcept;
  Commands& operator=(const Commands&) = default;
  Commands& operator=(Commands&&) noexcept;
  ~Commands();

  std::variant<App, Resume, LoginArgs, Logout, UpdateArgs, DaemonUpdateWorker, Models, Config, Sessions, ExecArgs,
               Whoami, Mcp, DoctorArgs, Toolchain, Browser, Playwright, Skills, PluginArgs, Trust, RemoteControl,
               AppServerArgs, NativeBoundaryCommand, Cron>
      value;
};

// The resume option's three states: absent, present without a value, present with a value.
struct ResumeOption {
  std::optional<std::string> prefix;
};

struct Cli {
  std::optional<AgentChoice> agent;
  std::optional<Commands> command;
  bool verbose = false;
  std::optional<ResumeOption> resume;
  bool plan = false;
  bool dangerously_skip_approvals = false;
  bool no_memory = false;
  std::optional<std::string> plugin_organization;
  bool trust_workspace = false;
  bool no_daemon = false;
  bool computer_eval = false;
};

}  // namespace velmora_program
