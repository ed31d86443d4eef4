/*
 * Keeps the status line's configuration, the facts looked up for it and its laid-out rows, and
 * decides when to look things up again. StatusLineHost starts work through Lookups, which
 * TaskLookups implements with coroutines; their answers travel through `send` as a StatusLookup,
 * the type accept_status_lookup takes in. Serials rise when a new question is asked, so a late
 * answer to an old one is dropped. A branch answer leads back into refresh_status_git, because the
 * pull request is looked up per directory and branch. fill then copies the results into the state
 * that row draws from.
 */
#include "dovek-chat/app/status_line/status_line_host.h"

#include <utility>

#include "async/race.h"
#include "async/task.h"
#include "config/model_provider.h"
#include "dovek-chat/app/status_line/pull_request.h"
#include "dovek-chat/app/wake_timers.h"
#include "dovek-chat/session/model_record.h"
#include "dovek-chat/session/session.h"
#include "dovek-tui/status_line/fit.h"
#include "dovek-tui/theme.h"
#include "text/utf8.h"

namespace dovek_chat::app::status_line::status_line_host {

using dovek_async::Async;

namespace {

constexpr auto kPullRequestInterval = std::chrono::seconds(60);
// Both the wait after a failed session lookup and the time an unanswered one is given.
constexpr auto kSessionRetry = std::chrono::seconds(30);

// Owns a spawned lookup: dropping the object aborts the task, so resetting a `task` field also
// cancels what it ran.
class TaskRunning final : public Running {
 public:
  explicit TaskRunning(dovek_async::TaskHandle<void> task) : task_(std::move(task)) {}
  ~TaskRunning() override { task_.abort(); }
  void abort() override { task_.abort(); }

 private:
  dovek_async::TaskHandle<void> task_;
};

Async<void> branch_task(dovek_env::Environment env, std::string dir, uint64_t serial,
                        std::function<bool(StatusLookup)> send) {
  auto op = pull_request::find_branch(env, dir);
  auto branch = co_await std::move(op);
  send(GitLookup{.dir = std::move(dir), .branch = std::move(branch), .serial = serial});
}

Async<void> pull_request_task(dovek_env::Environment env, std::string dir, uint64_t serial,
                              std::function<bool(StatusLookup)> send) {
  auto op = pull_request::find(env, dir);
  auto pr = co_await std::move(op);
  send(PullRequestLookup{.pull_request = std::move(pr), .serial = serial});
}

Async<void> usage_timer_task(uint64_t generation, std::function<bool(StatusLookup)> send) {
  co_await dovek_async::sleep_for(kSessionRetry);
  send(UsageTimer{.generation = generation});
}

// The provider and model a record key names; a key without "/" is a model of the own provider.
std::pair<std::string, std::string> key_parts(const std::string& key) {
  // Split at the first slash, so the model may hold more of them: a/b/c gives provider a and model
  // b/c.
  auto slash = key.find('/');
  if (slash == std::string::npos) return {std::string(dovek_config::kBuiltinProviderId), key};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

Async<void> session_task(std::shared_ptr<dovek_chat::session::ServerSession> session, ContextWindow context_window,
                         std::string key, uint64_t serial, std::function<bool(StatusLookup)> send) {
  auto op = dovek_chat::session::model_record::lookup(*session, key);
  auto record = co_await std::move(op);
  // The session answered but has no record, so the window alone is asked of `context_window`. A
  // failed lookup skips this and is reported as Failed, which leads to a retry, unlike NotFound.
  if (record && !*record && context_window) {
    auto [provider, model] = key_parts(key);
    auto window_op = context_window(std::move(provider), std::move(model));
    if (auto window = co_await std::move(window_op))
      *record = dovek_tui::status_line::SessionModelRecord{.context_window = *window};
  }
  SessionLookup answer{.serial = serial};
  if (!record) {
    answer.outcome = SessionLookup::Outcome::Failed;
  } else if (*record) {
    answer.outcome = SessionLookup::Outcome::Found;
    answer.record = std::move(**record);
  } else {
    answer.outcome = SessionLookup::Outcome::NotFound;
  }
  send(std::move(answer));
}

class TaskLookups final : public Lookups {
 public:
  // ex_ reads c_ and not the moved-from parameter, so c_ must stay declared first.
  explicit TaskLookups(TaskLookupsConfig c) : c_(std::move(c)), ex_(*c_.executor) {}
  std::unique_ptr<Running> branch(std::string dir, uint64_t serial) override {
    return std::make_unique<TaskRunning>(dovek_async::spawn(ex_, branch_task(c_.env, std::move(dir), serial, c_.send)));
  }
  std::unique_ptr<Running> pull_request(std::string dir, uint64_t serial) override {
    return std::make_unique<TaskRunning>(
        dovek_async::spawn(ex_, pull_request_task(c_.env, std::move(dir), serial, c_.send)));
  }
  void session_record(std::string key, uint64_t serial) override {
    if (c_.ask_session) c_.ask_session(std::move(key), serial);
  }
  void usage_timer(uint64_t generation) override { dovek_async::detach(ex_, usage_timer_task(generation, c_.send)); }
  void retry_wake() override {
    if (c_.wake) dovek_async::detach(ex_, session_usage::retry_wake(c_.wake));
  }

 private:
  TaskLookupsConfig c_;
  dovek_async::Executor ex_;
};

// The components as paths compare: a trailing separator and a "." past the first add none.
std::vector<std::filesystem::path> parts(const std::filesystem::path& p) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : p)
    if (!e.empty() && !(e == "." && !out.empty())) out.push_back(e);
  return out;
}

// The last component when it is a plain name, as text.
std::optional<std::string> normal_name(const std::filesystem::path& p) {
  const auto all = parts(p);
  if (all.empty()) return std::nullopt;
  const auto& name = all.back();
  // The root, "." and ".." name no project: /work/repo/ gives repo, and / gives none.
  if (name == "." || name == ".." || name.has_root_path()) return std::nullopt;
  return dovek_text::lossy_utf8(name.native());
}

// Compares whole components, so /work/repo2 does not lie under /work/repo.
bool starts_with_path(const std::filesystem::path& p, const std::filesystem::path& prefix) {
  auto a = p.begin();
  for (auto b = prefix.begin(); b != prefix.end(); ++b, ++a) {
    if (b->empty() && std::next(b) == prefix.end()) break;  // a trailing separator
    if (a == p.end() || *a != *b) return false;
  }
  return true;
}

size_t components(const std::filesystem::path& p) { return static_cast<size_t>(std::distance(p.begin(), p.end())); }

}  // namespace

std::unique_ptr<Lookups> task_lookups(TaskLookupsConfig config) {
  return std::make_unique<TaskLookups>(std::move(config));
}

// Makes the key that key_parts takes apart: provider p and model m give p/m, while velmora's
// models go by the model alone.
std::string model_key(std::string_view provider, std::string_view model) {
  if (provider == "velmora") return std::string(model);
  return std::string(provider) + "/" + std::string(model);
}

StatusLineHost::StatusLineHost(std::unique_ptr<Lookups> lookups, std::string cwd,
                               std::function<Clock::time_point()> now)
    : lookups_(std::move(lookups)), cwd_(std::move(cwd)), now_(std::move(now)) {}

StatusLineHost::~StatusLineHost() {
  if (git_.task) git_.task->abort();
  if (pr_.task) pr_.task->abort();
}

// Runs once, even when the load fails; the configuration then stays as it was, and the lookups
// still start from it.
void StatusLineHost::initialize(const std::function<std::expected<StatusLineConfig, std::string>()>& load,
                                const std::function<void(std::string)>& notice) {
  if (initialized_) return;
  initialized_ = true;
  auto loaded = load();
  if (loaded) config_ = std::move(*loaded);
  else if (notice) notice("Status line config unavailable: " + loaded.error());
  refresh_status_git(/*force=*/true);
}

// Items only shown in the picker count too, so their values are looked up before the choice is
// saved.
bool StatusLineHost::configured(StatusLineItem item) const {
  return config_.contains(item) || (picker_rows_ && picker_rows_->contains(item));
}

void StatusLineHost::changed() {
  if (on_changed) on_changed();
}

// Raising the serial makes an answer already on its way stale, since an abort can't recall one
// that was sent.
void StatusLineHost::reset_git() {
  if (git_.task) git_.task->abort();
  git_.task.reset();
  ++git_.serial;
  git_.branch.reset();
  git_.dir.clear();
  git_.refresh_again.reset();
}

void StatusLineHost::start_branch() {
  ++git_.serial;
  git_.task = lookups_->branch(git_.dir, git_.serial);
}

// Needs pr_.key to be set. The time is taken at the start, so the 60 seconds run from the question
// and not from its answer. The old result stays until the new one comes.
void StatusLineHost::start_pull_request() {
  ++pr_.serial;
  pr_.fetched_at = now_();
  pr_.task = lookups_->pull_request(pr_.key->first, pr_.serial);
}

// Handles the branch lookup first, then the pull request, whose key is the directory and the
// branch found. While no branch is known there is no key, and what was kept of the pull request is
// cleared.
void StatusLineHost::refresh_status_git(bool force) {
  bool needs_pr = configured(StatusLineItem::PullRequest);
  bool needs_branch = needs_pr || configured(StatusLineItem::GitBranch);
  if (!needs_branch) {
    if (!git_.dir.empty()) reset_git();
  } else if (git_.dir != cwd_) {
    reset_git();
    git_.dir = cwd_;
    start_branch();
  } else if (git_.task) {
    // A refresh during a lookup is remembered instead of starting a second one; one forced request
    // is enough to make the repeat forced.
    git_.refresh_again = git_.refresh_again.value_or(false) || force;
  } else if (force || git_.serial == 0) {
    start_branch();
  }

  std::optional<std::pair<std::string, std::string>> wanted;
  if (needs_pr && git_.branch) wanted.emplace(cwd_, *git_.branch);
  if (!wanted) {
    if (pr_.key) {
      if (pr_.task) pr_.task->abort();
      pr_.task.reset();
      ++pr_.serial;
      pr_.key.reset();
      pr_.looked_up = false;
      pr_.result.reset();
      pr_.fetched_at.reset();
    }
  } else if (wanted != pr_.key) {
    if (pr_.task) pr_.task->abort();
    pr_.task.reset();
    ++pr_.serial;
    pr_.key = std::move(wanted);
    pr_.looked_up = false;
    pr_.result.reset();
    pr_.fetched_at.reset();
    start_pull_request();
  } else if (!pr_.task) {
    auto now = now_();
    // A start time ahead of now counts as recent. With a lookup begun at 0 s, a refresh at 59 s
    // starts none and one at 60 s does; `force` has no say here.
    bool recent = pr_.fetched_at && (now < *pr_.fetched_at || now - *pr_.fetched_at < kPullRequestInterval);
    if (!recent) start_pull_request();
  }
  changed();
}

void StatusLineHost::accept_status_lookup(StatusLookup lookup) {
  if (auto* g = std::get_if<GitLookup>(&lookup)) {
    // The answer must match the current directory and serial while a task is still held, so a
    // second answer to the same question is dropped.
    if (g->dir != cwd_ || g->dir != git_.dir || !git_.task || g->serial != git_.serial) return;
    git_.task.reset();
    git_.branch = std::move(g->branch);
    bool force = git_.refresh_again.value_or(false);
    // Cleared before the refresh, or each answer would force yet another lookup.
    git_.refresh_again.reset();
    refresh_status_git(force);
  } else if (auto* p = std::get_if<PullRequestLookup>(&lookup)) {
    if (p->serial != pr_.serial || !pr_.task) return;
    pr_.task.reset();
    pr_.looked_up = true;
    pr_.result = std::move(p->pull_request);
    changed();
  } else if (auto* s = std::get_if<SessionLookup>(&lookup)) {
    if (s->outcome == SessionLookup::Outcome::Failed) lookups_->retry_wake();
    auto now = now_();
    if (!usage_.pending || s->serial != usage_.serial) return;
    usage_.pending = false;
    switch (s->outcome) {
      case SessionLookup::Outcome::Failed:
        usage_.retry_at = now + kSessionRetry;
        break;
      case SessionLookup::Outcome::NotFound:
        usage_.record.reset();
        break;
      case SessionLookup::Outcome::Found:
        usage_.record = std::move(s->record);
        break;
    }
    changed();
  } else if (auto* t = std::get_if<UsageTimer>(&lookup)) {
    // A round whose answer is still missing after its 30 seconds is asked again at the next frame.
    if (t->generation != usage_.serial || !usage_.pending) return;
    // With pending off, an answer that comes after all is dropped, and retry_at makes the next
    // sync ask under a new serial.
    usage_.pending = false;
    usage_.retry_at = now_();
    changed();
  }
}

// Asks for the model's record when a context item is wanted and the model changed or a retry is
// due. Without a model or such an item it forgets the record and raises the serial, so a late
// answer finds nothing to fill.
void StatusLineHost::sync_status_session(std::optional<std::pair<std::string, std::string>> model) {
  bool wanted = model && (configured(StatusLineItem::ContextRemaining) || configured(StatusLineItem::ContextUsed) ||
                          configured(StatusLineItem::ContextWindowSize));
  if (!wanted) {
    if (usage_.key.empty()) return;
    usage_.key.clear();
    ++usage_.serial;
    usage_.pending = false;
    usage_.retry_at.reset();
    usage_.record.reset();
    changed();
    return;
  }
  std::string key = model_key(model->first, model->second);
  bool due = usage_.retry_at && now_() >= *usage_.retry_at;
  if (key == usage_.key && !due) return;
  usage_.key = std::move(key);
  ++usage_.serial;
  usage_.retry_at.reset();
  usage_.record.reset();
  usage_.pending = true;
  lookups_->session_record(usage_.key, usage_.serial);
  lookups_->usage_timer(usage_.serial);
  changed();
}

// Without a path, the project is named after the deepest directory that holds one of the `roots`
// files and contains cwd_. For cwd_ /work/repo/docs and files in /work and /work/repo, the parents
// count 2 and 3 components, so the name is repo. The global file and files directly in the home
// directory are passed over.
void StatusLineHost::update_status_project(const std::optional<std::filesystem::path>& path,
                                           const std::vector<std::filesystem::path>& roots,
                                           const std::optional<std::string>& home,
                                           const std::filesystem::path& state_root) {
  const auto global = state_root / "AGENTS.md";
  std::optional<std::string> name;
  if (path) {
    name = normal_name(*path);
  } else {
    const std::filesystem::path* best = nullptr;
    std::filesystem::path best_parent;
    for (const auto& root : roots) {
      if (root == global || !root.has_filename() || !root.has_parent_path()) continue;
      auto parent = root.parent_path();
      if (!starts_with_path(cwd_, parent)) continue;
      if (home && parts(*home) == parts(parent)) continue;
      if (!best || components(parent) >= components(best_parent)) {
        best = &root;
        best_parent = parent;
      }
    }
    if (best) name = normal_name(best_parent);
  }
  project_name_ = std::move(name);
  changed();
}

// A field may be empty because nothing was found or because the lookup still runs; the settled
// flags tell these apart. A session lookup waiting for its retry isn't settled.
void StatusLineHost::fill(dovek_tui::status_line::StatusLineState& s) const {
  s.cwd = cwd_;
  s.project_name = project_name_;
  s.git_branch = git_.branch;
  s.pull_request = pr_.result;
  s.session_model = usage_.record;
  s.git_settled = git_.serial != 0 && !git_.task && !git_.dir.empty() && git_.dir == cwd_;
  s.pull_request_settled = git_.branch && pr_.key && pr_.looked_up && !pr_.task;
  s.session_settled = !usage_.key.empty() && !usage_.pending && !usage_.retry_at;
}

std::function<void(std::string, uint64_t)> session_asker(dovek_async::Executor* executor,
                                                         std::shared_ptr<dovek_chat::session::ServerSession> session,
                                                         std::function<bool(StatusLookup)> send,
                                                         ContextWindow context_window) {
  // The executor is copied and the session shared, so the function doesn't depend on the caller's
  // pointer afterwards.
  return [ex = *executor, session = std::move(session), send = std::move(send),
          context_window = std::move(context_window)](std::string key, uint64_t serial) {
    dovek_async::detach(ex, session_task(session, context_window, std::move(key), serial, send));
  };
}

dovek_tui::custom_terminal::buffer::Line StatusLineHost::row(bool secondary,
                                                             const dovek_tui::status_line::StatusLineState& state,
                                                             uint16_t width) const {
  auto items = secondary ? config_.effective_secondary_items() : config_.primary_items();
  const bool light = dovek_tui::theme::theme() == dovek_tui::theme::Theme::Light;
  // One line is kept per row and laid out again only when the items, colors, theme, width or state
  // differ. A new input to the layout must join this comparison, or an outdated line would be
  // drawn.
  auto& made = rows_[secondary ? 1 : 0];
  if (!made || made->items != items || made->colors != config_.use_theme_colors || made->light != light ||
      made->width != width || made->state != state) {
    auto line = dovek_tui::status_line::layout::fit_line(
                    dovek_tui::status_line::make_items(items, config_.use_theme_colors, state), width)
                    .line;
    made = LaidOut{.items = std::move(items),
                   .colors = config_.use_theme_colors,
                   .light = light,
                   .state = state,
                   .width = width,
                   .line = std::move(line)};
  }
  return made->line;
}

}  // namespace dovek_chat::app::status_line::status_line_host
