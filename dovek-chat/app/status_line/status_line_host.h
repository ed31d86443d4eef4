#pragma once

// The status line's slow inputs: the git branch, the open pull request and the session model's
// figures, each looked up in the background only while a configured field needs it, with serials
// that let a late answer be recognised and dropped. The host holds what the App keeps for the
// line; the App owns one and routes its status-lookup events and frames here.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async/fwd.h"
#include "config/status_line.h"
#include "dovek-tui/status_line/item.h"
#include "env/environment.h"

namespace dovek_chat::session {
class ServerSession;
}

namespace dovek_chat::app::status_line::status_line_host {

using dovek_config::status_line::StatusLineConfig;
using dovek_config::status_line::StatusLineItem;
using dovek_tui::status_line::PullRequest;
using dovek_tui::status_line::SessionModelRecord;
using Clock = std::chrono::steady_clock;

struct GitLookup {
  std::string dir;
  std::optional<std::string> branch;
  uint64_t serial = 0;
};
struct PullRequestLookup {
  std::optional<PullRequest> pull_request;
  uint64_t serial = 0;
};
struct SessionLookup {
  enum class Outcome { Found, NotFound, Failed };
  uint64_t serial = 0;
  Outcome outcome = Outcome::Failed;
  std::optional<SessionModelRecord> record;  // with Found
};
// The answer of the session round's own 30-second timer.
struct UsageTimer {
  uint64_t generation = 0;
};
using StatusLookup = std::variant<GitLookup, PullRequestLookup, SessionLookup, UsageTimer>;

// A background task the host may abort.
class Running {
 public:
  virtual ~Running() = default;
  virtual void abort() = 0;
};

// Where the host's background work goes. The App's sends its answers as status-lookup events.
class Lookups {
 public:
  virtual ~Lookups() = default;
  virtual std::unique_ptr<Running> branch(std::string dir, uint64_t serial) = 0;
  virtual std::unique_ptr<Running> pull_request(std::string dir, uint64_t serial) = 0;
  // Asks the server session for the model record of `key`; answered with a SessionLookup.
  virtual void session_record(std::string key, uint64_t serial) = 0;
  // Sends a UsageTimer with the generation after 30 seconds.
  virtual void usage_timer(uint64_t generation) = 0;
  // Wakes the idle loop after 30 seconds so that a failed session lookup is asked again.
  virtual void retry_wake() = 0;
};

// Tasks on the runtime. `send` delivers one lookup to the App (false once its channel closed);
// `ask_session` is the server session's model-record request; `wake` the idle loop's wake-up.
struct TaskLookupsConfig {
  dovek_async::Executor* executor = nullptr;
  dovek_env::Environment env;
  std::function<bool(StatusLookup)> send;
  std::function<void(std::string key, uint64_t serial)> ask_session;
  std::function<void()> wake;
};
std::unique_ptr<Lookups> task_lookups(TaskLookupsConfig config);

// The context window a session of a provider's model works with; none when it is not known.
using ContextWindow =
    std::function<dovek_async::Async<std::optional<uint64_t>>(std::string provider, std::string model)>;

// The server session's model-record request, as `ask_session`: each ask runs as a task on
// `executor` whose SessionLookup goes out through `send`. The server's catalog holds only the
// models its pickers offer; for any other model `context_window`, when given, supplies the window
// the session works with.
std::function<void(std::string key, uint64_t serial)> session_asker(
    dovek_async::Executor* executor, std::shared_ptr<dovek_chat::session::ServerSession> session,
    std::function<bool(StatusLookup)> send, ContextWindow context_window = nullptr);

// The session's model as the key of its record: the bare model for the "velmora" provider.
std::string model_key(std::string_view provider, std::string_view model);

class StatusLineHost {
 public:
  StatusLineHost(std::unique_ptr<Lookups> lookups, std::string cwd,
                 std::function<Clock::time_point()> now = Clock::now);
  ~StatusLineHost();
  StatusLineHost(const StatusLineHost&) = delete;
  StatusLineHost& operator=(const StatusLineHost&) = delete;

  // Once: the configuration as `load` gives it, or the defaults and `notice` with the reason;
  // then a forced refresh.
  void initialize(const std::function<std::expected<StatusLineConfig, std::string>()>& load,
                  const std::function<void(std::string)>& notice);
  bool initialized() const { return initialized_; }

  const StatusLineConfig& config() const { return config_; }
  void set_config(StatusLineConfig config) { config_ = std::move(config); }
  // The open picker's rows, counted as configured while it is open; none when it closes.
  void set_picker_rows(std::optional<StatusLineConfig> rows) { picker_rows_ = std::move(rows); }
  bool configured(StatusLineItem item) const;

  void set_cwd(std::string cwd) { cwd_ = std::move(cwd); }
  const std::string& cwd() const { return cwd_; }

  void refresh_status_git(bool force);
  // The session's model, as (provider, model), or none while no session is open. Called after
  // every drawn frame.
  void sync_status_session(std::optional<std::pair<std::string, std::string>> model);
  void accept_status_lookup(StatusLookup lookup);

  // The project's name from its path, or from the deepest instruction file's folder.
  void update_status_project(const std::optional<std::filesystem::path>& path,
                             const std::vector<std::filesystem::path>& roots, const std::optional<std::string>& home,
                             const std::filesystem::path& state_root);

  // The host's share of the line's inputs.
  void fill(dovek_tui::status_line::StatusLineState& state) const;
  // The first row of the line (the second with `secondary`) of `state`, fitted to `width`. A row
  // is laid out again only when what it is made of changed: the frames of a stream ask for the
  // same one again and again.
  dovek_tui::custom_terminal::buffer::Line row(bool secondary, const dovek_tui::status_line::StatusLineState& state,
                                               uint16_t width) const;
  // Called whenever the host changed what `fill` gives (the picker's preview follows it).
  std::function<void()> on_changed;

  // Read by tests and the picker.
  uint64_t git_serial() const { return git_.serial; }
  uint64_t pull_request_serial() const { return pr_.serial; }
  uint64_t session_serial() const { return usage_.serial; }
  const std::string& session_key() const { return usage_.key; }

 private:
  struct GitCache {
    std::string dir;
    std::optional<std::string> branch;
    uint64_t serial = 0;
    std::unique_ptr<Running> task;
    std::optional<bool> refresh_again;  // set: a refresh was asked meanwhile, with this force
  };
  struct PullRequestCache {
    std::optional<std::pair<std::string, std::string>> key;
    bool looked_up = false;
    std::optional<PullRequest> result;
    std::optional<Clock::time_point> fetched_at;
    uint64_t serial = 0;
    std::unique_ptr<Running> task;
  };
  struct SessionUsageCache {
    std::optional<SessionModelRecord> record;
    std::string key;
    std::optional<Clock::time_point> retry_at;
    uint64_t serial = 0;
    bool pending = false;
  };

  void reset_git();
  void start_branch();
  void start_pull_request();
  void changed();

  std::unique_ptr<Lookups> lookups_;
  std::string cwd_;
  std::function<Clock::time_point()> now_;
  StatusLineConfig config_ = StatusLineConfig::from_fields({}).value();
  std::optional<StatusLineConfig> picker_rows_;
  bool initialized_ = false;
  GitCache git_;
  PullRequestCache pr_;
  SessionUsageCache usage_;
  std::optional<std::string> project_name_;
  struct LaidOut {
    std::vector<StatusLineItem> items;
    bool colors = false;
    bool light = false;
    dovek_tui::status_line::StatusLineState state;
    uint16_t width = 0;
    dovek_tui::custom_terminal::buffer::Line line;
  };
  mutable std::optional<LaidOut> rows_[2];
};

}  // namespace dovek_chat::app::status_line::status_line_host
