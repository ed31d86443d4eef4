/*
 * Turns one automation request into a change or listing of scheduled jobs, kept in the session
 * store or the project's jobs file, and renders the outcome as JSON text. The adapter hands the
 * arguments to AutomationCall, which moves the work to a blocking thread, where run picks the
 * mode. The public overloads read the clock once and pass that instant down. Checks for null and
 * blank arguments come before a store is used. Id-based modes ask the session store first and turn
 * to the file only when the id is not there. File changes go lock, load, change, save, in that
 * order.
 */
#include "dovek-tools/service/automation/tool.h"

#include <limits>

#include "async/awaitable.h"
#include "dovek-tools/blocking.h"
#include "fs/path.h"
#include "mirel-core/tool_adapter.h"
#include "text/utf8.h"

namespace dovek_tools::automation {

namespace {

using dovek_cron::CronError;
using dovek_cron::store::CronStore;
using dovek_cron::store::StoreLock;
using dovek_formats::json::Object;
using dovek_formats::json::Value;

using Result = std::expected<std::string, AutomationUpdateError>;

constexpr int64_t kSecondsPerDay = 86'400;

AutomationUpdateError error(std::string text) { return AutomationUpdateError{std::move(text)}; }
AutomationUpdateError from_cron(const CronError& e) { return AutomationUpdateError::from_cron(e); }

// An absent instant becomes a default Value, which prints as JSON null. An instant the formatter
// cannot write becomes an error instead of a null, so the two cases stay distinct for the caller.
[[nodiscard]] std::expected<Value, AutomationUpdateError> time_value(const std::optional<Timestamp>& t) {
  if (!t) return Value();
  auto text = dovek_formats::format_rfc3339(*t);
  if (!text) return std::unexpected(error(std::move(text.error().message)));
  return Value(std::move(*text));
}

// The expiry `days` whole days after `now`.
[[nodiscard]] std::expected<std::optional<Timestamp>, AutomationUpdateError> expiry(const std::optional<uint64_t>& days,
                                                                                    const Timestamp& now) {
  if (!days) return std::nullopt;
  const auto too_large = [] { return std::unexpected(error("expires_after_days is too large")); };
  // This comparison is made while the value is still unsigned. After the cast below, 2^63 would
  // turn negative and slip past the upper bound checks.
  if (*days > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return too_large();
  if (*days == 0) return std::unexpected(error("expires_after_days must be positive"));
  const auto n = static_cast<int64_t>(*days);
  // Dividing the limit instead of multiplying the input keeps the test itself from overflowing;
  // signed overflow is undefined behaviour. The product on the next line then fits in int64_t.
  if (n > std::numeric_limits<int64_t>::max() / kSecondsPerDay) return too_large();
  const int64_t span = n * kSecondsPerDay;
  // Span is positive here, so the subtraction cannot overflow, and passing this test means the
  // addition below cannot either.
  if (now.seconds > std::numeric_limits<int64_t>::max() - span) return too_large();
  // Whole days are added to the seconds and the nanoseconds are carried over: 7 days add 604800
  // seconds, so 2024-05-01T09:00:00.5Z gives 2024-05-08T09:00:00.5Z.
  Timestamp at{now.seconds + span, now.nanos, 0};
  // The result must fall in the years -9999 to 9999. The end bound is the first second of year
  // 10000 and is itself excluded. Both bounds are computed once, on the first call that gets this
  // far.
  static const int64_t kFirst = dovek_formats::days_from_civil(-9999, 1, 1) * kSecondsPerDay;
  static const int64_t kEnd = dovek_formats::days_from_civil(10000, 1, 1) * kSecondsPerDay;
  if (at.seconds < kFirst || at.seconds >= kEnd) return too_large();
  return at;
}

std::string trimmed(const std::string& s) { return std::string(dovek_text::trim_white_space(s)); }

// The output of one change: {"action", "id", "job"}.
Result changed(std::string_view action, const std::string& id, const CronJob& job, JobScope scope, const Timestamp& now,
               int32_t offset) {
  // Rendering can fail on an instant that has no text form, so it comes before the reply object is
  // built.
  auto rendered = job_json(job, scope, now, offset);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  Object out;
  out.emplace("action", std::string(action));
  out.emplace("id", id);
  out.emplace("job", std::move(*rendered));
  return pretty_output(Value(std::move(out)));
}

// remove, enable and disable take only an id.
[[nodiscard]] std::expected<std::string, AutomationUpdateError> required_id(const AutomationUpdateArgs& args) {
  // These tests look at presence, not value: durable=false or once=false is refused just like
  // true, because an id-based mode has no use for either.
  if (args.schedule || args.prompt || args.once || args.durable || args.expires_after_days)
    return std::unexpected(
        error("schedule, prompt, once, durable, and expires_after_days must be null for id-based modes"));
  if (!args.id || dovek_text::trim_white_space(*args.id).empty())
    return std::unexpected(error("id is required for this mode"));
  // The stores are searched with the trimmed id, so " 0a1b2c3d " and "0a1b2c3d" name the same job.
  return trimmed(*args.id);
}

// The project job `id` of this folder, changed by `change` under the file's lock and saved; a job
// of another folder is not found.
template <class Change>
[[nodiscard]] std::expected<CronJob, AutomationUpdateError> change_project_job(const AutomationUpdateTool& tool,
                                                                               const std::string& id, Change change) {
  // The lock is taken before the load and stays in scope past the save. Loading first would let
  // another lock holder write in between, and the save here would then overwrite that work.
  auto lock = StoreLock::acquire(tool.store_path);
  if (!lock) return std::unexpected(from_cron(lock.error()));
  auto store = CronStore::load(tool.store_path);
  if (!store) return std::unexpected(from_cron(store.error()));
  auto job = store->job_mut(id);
  if (!job) return std::unexpected(from_cron(job.error()));
  // A job of another folder gives the same error as an unknown id. The check must stay ahead of
  // the change, since whatever was changed gets saved.
  if (!dovek_cron::same_cwd((*job)->cwd, tool.cwd)) return std::unexpected(from_cron(CronError::job_not_found(id)));
  // The callback must return the job by value: job points into store, which is destroyed when this
  // function returns. A failed save discards the result, so the caller never reports a change that
  // was not written.
  auto result = change(*store, **job);
  if (auto saved = store->save(); !saved) return std::unexpected(from_cron(saved.error()));
  return result;
}

// Adapts the synchronous tool to the registry's asynchronous call interface. It holds the tool
// through a shared pointer to const, so calls share one configuration that none of them changes.
struct AutomationCall {
  static constexpr std::string_view kName = automation::kName;
  using Args = AutomationUpdateArgs;
  using Output = std::string;
  using Error = AutomationUpdateError;

  std::shared_ptr<const AutomationUpdateTool> tool;
  registry::BlockingPost blocking;
  mirel_core::completion::request::ToolDefinition def;

  dovek_async::Async<mirel_core::completion::request::ToolDefinition> definition(std::string) const { co_return def; }
  // The lock file may be held by another process for a while: the mode runs off the async threads.
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    // The result slot is shared between this coroutine and the closure, so it exists for as long
    // as either one holds it. It starts empty and is filled by the closure.
    auto out = std::make_shared<std::optional<Result>>();
    auto op = blocking::run(blocking, "automation-update",
                            [t = tool, args = std::move(args), out] { out->emplace(t->run(args)); });
    // Two kinds of failure meet here. Text from the blocking run means the work itself did not
    // complete and gets a prefix; a refusal by the mode travels inside the slot and is passed on
    // unchanged.
    if (auto failed = co_await std::move(op))
      co_return std::unexpected(Error{"automation_update failed: " + std::move(*failed)});
    // Two dereferences, one for the shared pointer and one for the optional. The second relies on
    // the closure having filled the slot, which is why the failure test comes first.
    co_return std::move(**out);
  }
};

}  // namespace

std::expected<Value, AutomationUpdateError> job_json(const CronJob& job, JobScope scope, const Timestamp& now,
                                                     int32_t offset) {
  auto expires = time_value(job.expires_at);
  if (!expires) return std::unexpected(std::move(expires.error()));
  // The next run is worked out at rendering time from now and offset, so the same job can show
  // another next_run_at in a later listing or under another offset.
  auto next = time_value(job.next_run_after(now, offset));
  if (!next) return std::unexpected(std::move(next.error()));
  Object o;
  o.emplace("cwd", dovek_fs::path::path_to_text(job.cwd));
  // Both durable and scope come from the scope argument, not from the job, so they cannot
  // disagree. The caller must pass the scope of the store that the job came from.
  o.emplace("durable", scope == JobScope::Project);
  o.emplace("enabled", job.enabled);
  o.emplace("expires_at", std::move(*expires));
  o.emplace("id", job.id);
  o.emplace("last_error", job.last_error ? Value(*job.last_error) : Value());
  o.emplace("next_run_at", std::move(*next));
  o.emplace("prompt", job.prompt);
  o.emplace("recurring", job.recurring);
  o.emplace("run_count", Value(static_cast<unsigned long long>(job.run_count)));
  o.emplace("schedule", job.schedule.expression());
  o.emplace("scope", scope == JobScope::Project ? "project" : "session");
  o.emplace("skip_count", Value(static_cast<unsigned long long>(job.skip_count)));
  return Value(std::move(o));
}

std::string pretty_output(const Value& value) { return value.dump_pretty(); }

// These overloads fix the instant once, so the expiry, the stored times and the reported next run
// of one request all rest on the same now.
Result AutomationUpdateTool::create(const AutomationUpdateArgs& args) const { return create(args, Timestamp::now()); }
Result AutomationUpdateTool::list(const AutomationUpdateArgs& args) const { return list(args, Timestamp::now()); }
Result AutomationUpdateTool::set_enabled(const AutomationUpdateArgs& args, bool enabled) const {
  return set_enabled(args, enabled, Timestamp::now());
}
Result AutomationUpdateTool::remove(const AutomationUpdateArgs& args) const { return remove(args, Timestamp::now()); }

// The order of the checks decides which message a request with several mistakes gets: schedule,
// prompt, once, expiry, id, then the schedule's syntax. A bad schedule sent together with an id is
// therefore refused for the id.
Result AutomationUpdateTool::create(const AutomationUpdateArgs& args, const Timestamp& now) const {
  if (!args.schedule || dovek_text::trim_white_space(*args.schedule).empty())
    return std::unexpected(error("schedule is required for mode=create"));
  if (!args.prompt || dovek_text::trim_white_space(*args.prompt).empty())
    return std::unexpected(error("prompt is required for mode=create"));
  if (!args.once) return std::unexpected(error("once is required for mode=create"));
  // A job that is not to run once is a recurring one. The flag has to be given explicitly, so null
  // is refused above instead of being read as false.
  const bool recurring = !*args.once;
  auto expires = expiry(args.expires_after_days, now);
  if (!expires) return std::unexpected(std::move(expires.error()));
  if (args.id) return std::unexpected(error("id must be null for mode=create"));
  auto schedule = dovek_cron::schedule::CronSchedule::from_str(trimmed(*args.schedule));
  if (!schedule) return std::unexpected(error(schedule.error().message()));
  const int32_t offset = local_offset.total_seconds();

  // Null and false both mean a session job; only an explicit true reaches the project file.
  if (args.durable.value_or(false)) {
    auto lock = StoreLock::acquire(store_path);
    if (!lock) return std::unexpected(from_cron(lock.error()));
    auto store = CronStore::load(store_path);
    if (!store) return std::unexpected(from_cron(store.error()));
    auto id = store->add(std::move(*schedule), trimmed(*args.prompt), cwd, recurring, *expires, now);
    if (!id) return std::unexpected(from_cron(id.error()));
    auto job = store->job_mut(*id);
    if (!job) return std::unexpected(from_cron(job.error()));
    // The reply is rendered from this copy, so nothing after the save reads through the pointer
    // into the store.
    const CronJob copy = **job;
    if (auto saved = store->save(); !saved) return std::unexpected(from_cron(saved.error()));
    return changed("created", copy.id, copy, JobScope::Project, now, offset);
  }
  // Both conditions are needed: the flag says that a terminal session is active, and the pointer
  // is dereferenced just below.
  if (!has_tui_session || !session_store)
    return std::unexpected(
        error("session-only automations require an active TUI session; set durable=true to persist an automation"));
  auto job = session_store->add(std::move(*schedule), trimmed(*args.prompt), cwd, recurring, *expires, now);
  if (!job) return std::unexpected(from_cron(job.error()));
  return changed("created", job->id, *job, JobScope::Session, now, offset);
}

Result AutomationUpdateTool::list(const AutomationUpdateArgs& args, const Timestamp& now) const {
  if (args.schedule || args.prompt || args.once || args.durable || args.expires_after_days || args.id)
    return std::unexpected(
        error("schedule, prompt, once, durable, expires_after_days, and id must be null for mode=list"));
  const int32_t offset = local_offset.total_seconds();
  dovek_formats::json::Array jobs;
  // Without a session store the listing holds the file's jobs alone. Session jobs come first in
  // the array, and one job that cannot be rendered fails the whole listing.
  if (session_store) {
    auto own = session_store->jobs();
    if (!own) return std::unexpected(from_cron(own.error()));
    for (const auto& j : *own) {
      auto v = job_json(j, JobScope::Session, now, offset);
      if (!v) return std::unexpected(std::move(v.error()));
      jobs.push_back(std::move(*v));
    }
  }
  // Every job of the file, read without the lock.
  auto store = CronStore::load(store_path);
  if (!store) return std::unexpected(from_cron(store.error()));
  // There is no folder test here, unlike in change_project_job, so a listed job may still be
  // refused when its id is given to another mode.
  for (const auto& j : store->jobs()) {
    auto v = job_json(j, JobScope::Project, now, offset);
    if (!v) return std::unexpected(std::move(v.error()));
    jobs.push_back(std::move(*v));
  }
  Object out;
  out.emplace("jobs", std::move(jobs));
  return pretty_output(Value(std::move(out)));
}

Result AutomationUpdateTool::set_enabled(const AutomationUpdateArgs& args, bool enabled, const Timestamp& now) const {
  auto id = required_id(args);
  if (!id) return std::unexpected(std::move(id.error()));
  const int32_t offset = local_offset.total_seconds();
  const std::string_view action = enabled ? "enabled" : "disabled";
  if (session_store) {
    auto own = session_store->set_enabled(*id, enabled, now);
    if (own) return changed(action, *id, *own, JobScope::Session, now, offset);
    // Only "not found" leads on to the file. Another error from the session store ends the call,
    // so it is not hidden by a later "not found" from the file.
    if (own.error().kind() != CronError::Kind::JobNotFound) return std::unexpected(from_cron(own.error()));
  }
  auto job = change_project_job(*this, *id, [&](CronStore&, CronJob& j) {
    j.enabled = enabled;
    j.updated_at = now;
    // The lambda's deduced return type is CronJob, not a reference, so this copies the job after
    // both fields are set.
    return j;
  });
  if (!job) return std::unexpected(std::move(job.error()));
  return changed(action, *id, *job, JobScope::Project, now, offset);
}

Result AutomationUpdateTool::remove(const AutomationUpdateArgs& args, const Timestamp& now) const {
  auto id = required_id(args);
  if (!id) return std::unexpected(std::move(id.error()));
  const int32_t offset = local_offset.total_seconds();
  if (session_store) {
    auto own = session_store->remove(*id);
    if (own) return changed("removed", own->id, *own, JobScope::Session, now, offset);
    if (own.error().kind() != CronError::Kind::JobNotFound) return std::unexpected(from_cron(own.error()));
  }
  auto job = change_project_job(*this, *id, [&](CronStore& store, CronJob& j) {
    // The copy comes first because j refers to an element of the store that the next line removes.
    // Passing the copy's id also keeps the argument independent of that element.
    CronJob removed = j;
    (void)store.remove(removed.id);
    return removed;
  });
  if (!job) return std::unexpected(std::move(job.error()));
  return changed("removed", job->id, *job, JobScope::Project, now, offset);
}

Result AutomationUpdateTool::run(const AutomationUpdateArgs& args) const {
  // With no default label, a compiler can warn when a new mode is left out of this switch. The
  // return after it covers a value outside the listed modes.
  switch (args.mode) {
    case AutomationMode::Create:
      return create(args);
    case AutomationMode::List:
      return list(args);
    case AutomationMode::Remove:
      return remove(args);
    case AutomationMode::Enable:
      return set_enabled(args, true);
    case AutomationMode::Disable:
      return set_enabled(args, false);
  }
  return std::unexpected(error("unknown automation mode"));
}

std::shared_ptr<const mirel_core::tool::ToolDyn> tool(const registry::ToolContext& ctx,
                                                      mirel_core::completion::request::ToolDefinition definition) {
  // The context's settings are copied into one const object here, so the returned tool does not
  // refer back to ctx afterwards.
  auto t = std::make_shared<const AutomationUpdateTool>(AutomationUpdateTool{
      .store_path = ctx.cron_jobs_file,
      .cwd = ctx.workspace_root,
      .session_store = ctx.cron_store,
      .has_tui_session = ctx.automation_flags[registry::kHasTuiSession],
      .local_offset = ctx.local_offset,
  });
  return std::make_shared<mirel_core::tool::ToolAdapter<AutomationCall>>(
      AutomationCall{std::move(t), ctx.blocking, std::move(definition)});
}

}  // namespace dovek_tools::automation
