#include "dovek-tools/service/read_skill/tool.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/thread.h"
#include "async/waiters.h"
#include "config/feature_tables.h"
#include "dovek-tools/service/read_skill/args.h"
#include "dovek-tools/service/text_errors.h"
#include "mirel-core/tool_adapter.h"
#include "session-store/skills.h"
#include "skills/builtin.h"
#include "skills/catalog.h"
#include "skills/mentions.h"

namespace dovek_tools::read_skill {

namespace {

using mirel_core::completion::request::ToolDefinition;
using LoadedSkill = std::expected<std::string, ReadSkillError>;

// The job's answer, and whether the job ended at all: a pool that drops the job unrun (its
// runtime stopping) ends it too, without an answer.
struct SkillJob {
  std::mutex mu;
  std::optional<LoadedSkill> answer;
  std::atomic<bool> ended{false};
  std::shared_ptr<dovek_async::Waiters> waiters = std::make_shared<dovek_async::Waiters>();

  void end(std::optional<LoadedSkill> a) {
    {
      std::lock_guard lock(mu);
      if (a && !answer) answer = std::move(a);
    }
    ended = true;
    waiters->notify_all();
  }
};

// Ends the job when the last copy of the posted work is destroyed, whether it ran or not.
struct EndSkillJobOnDrop {
  std::shared_ptr<SkillJob> job;
  explicit EndSkillJobOnDrop(std::shared_ptr<SkillJob> j) : job(std::move(j)) {}
  EndSkillJobOnDrop(const EndSkillJobOnDrop&) = delete;
  EndSkillJobOnDrop& operator=(const EndSkillJobOnDrop&) = delete;
  ~EndSkillJobOnDrop() { job->end(std::nullopt); }
};

LoadedSkill load_named_skill(const registry::SkillCatalog& skills, const std::string& name) {
  dovek_config::SkillsConfig config{.enabled = skills.enabled, .disabled = skills.disabled};
  auto skill = dovek_skills::project::load_skill(skills.dir, skills.roots, name, config);
  if (!skill) return std::unexpected(ReadSkillError{skill.error().message()});
  std::filesystem::path path(skill->path);
  for (const auto& root : skills.roots)
    if (lies_under(path, root)) return dovek_skills::explicit_mentions::render_context(*skill);
  return std::move(skill->body);
}

struct ReadSkillCall {
  static constexpr std::string_view kName = read_skill::kName;
  using Args = ReadSkillArgs;
  using Output = std::string;
  using Error = ReadSkillError;

  registry::SkillCatalog skills;
  registry::BlockingPost blocking;
  ToolDefinition def;

  dovek_async::Async<ToolDefinition> definition(std::string) const { co_return def; }
  [[nodiscard]] dovek_async::Async<std::expected<Output, Error>> call(Args args) const {
    if (auto body = dovek_skills::load_builtin_body(args.name)) co_return std::move(*body);
    auto job = std::make_shared<SkillJob>();
    std::function<void()> work = [job, guard = std::make_shared<EndSkillJobOnDrop>(job), skills = skills,
                                  name = std::move(args.name)] {
      try {
        job->end(load_named_skill(skills, name));
      } catch (const std::exception& e) {
        job->end(LoadedSkill(std::unexpected(ReadSkillError{std::string("read_skill failed: ") + e.what()})));
      }
    };
    if (blocking) {
      blocking(std::move(work));
    } else {
      auto ex = co_await dovek_async::current_executor();
      dovek_async::spawn_thread(ex, "read-skill", [work = std::move(work)](std::stop_token) mutable {
        work();
        work = nullptr;
      });
    }
    std::function<bool()> ended = [job] { return job->ended.load(); };
    co_await dovek_async::wait_until(job->waiters, std::move(ended));
    std::lock_guard lock(job->mu);
    if (!job->answer) co_return std::unexpected(Error{"read_skill was cancelled before the skill was loaded"});
    co_return std::move(*job->answer);
  }
};

}  // namespace

bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::shared_ptr<const mirel_core::tool::ToolDyn> tool(registry::SkillCatalog skills, registry::BlockingPost blocking,
                                                      ToolDefinition definition) {
  return std::make_shared<mirel_core::tool::ToolAdapter<ReadSkillCall>>(
      ReadSkillCall{std::move(skills), std::move(blocking), std::move(definition)});
}

}  // namespace dovek_tools::read_skill
