/*
 * Answers read_skill in two stages. A built-in body is returned at once; any other name is loaded
 * from the catalogue away from the coroutine's executor, on the caller's pool or on a thread of
 * its own. The two sides meet in a reply channel, and a refused load, an exception or a lost
 * sender each end as a ReadSkillError.
 */
#include "dovek-tools/service/read_skill/tool.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/reply.h"
#include "async/thread.h"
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

// Runs on the blocking side, so it takes all it needs as arguments and reports failure by value.
LoadedSkill load_named_skill(const registry::SkillCatalog& skills, const std::string& name) {
  dovek_config::SkillsConfig config{.enabled = skills.enabled, .disabled = skills.disabled};
  auto skill = dovek_skills::project::load_skill(skills.dir, skills.roots, name, config);
  if (!skill) return std::unexpected(ReadSkillError{skill.error().message()});
  std::filesystem::path path(skill->path);
  // Where the skill's file lies decides the form of the answer: under one of the roots it is
  // rendered by render_context, elsewhere the bare body is returned.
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
    // Built-in names are tried first, so a catalogue skill of the same name is not reached through
    // this tool.
    if (auto body = dovek_skills::load_builtin_body(args.name)) co_return std::move(*body);
    // The work holds the sending end: a pool that drops the work unrun (its runtime stopping)
    // drops it too, and the call ends without an answer.
    auto channel = dovek_async::reply_channel<LoadedSkill>();
    dovek_async::ReplyReceiver<LoadedSkill> answer = std::move(channel.second);
    // std::function needs a copyable callable; sharing the sender keeps the lambda copyable
    // whatever the sender itself allows.
    auto reply = std::make_shared<dovek_async::ReplySender<LoadedSkill>>(std::move(channel.first));
    // Catalogue and name are captured by value because the work may still be running after this
    // coroutine and the tool are gone.
    std::function<void()> work = [reply = std::move(reply), skills = skills, name = std::move(args.name)] {
      // An exception leaving the work would reach the pool or end the thread; sent as an error, it
      // wakes the waiting call instead.
      try {
        reply->send(load_named_skill(skills, name));
      } catch (const std::exception& e) {
        reply->send(LoadedSkill(std::unexpected(ReadSkillError{std::string("read_skill failed: ") + e.what()})));
      }
    };
    if (blocking) {
      blocking(std::move(work));
    } else {
      auto ex = co_await dovek_async::current_executor();
      dovek_async::spawn_thread(ex, "read-skill", [work = std::move(work)](std::stop_token) mutable {
        work();
        // Drops the captured sender and catalogue as soon as the work is done, without waiting for
        // the thread's own closure to go.
        work = nullptr;
      });
    }
    auto receiving = answer.receive();
    auto loaded = co_await std::move(receiving);
    // Two layers of result: an empty outer one means the sender went away without sending, while
    // the inner one holds the load's own success or error.
    if (!loaded) co_return std::unexpected(Error{"read_skill was cancelled before the skill was loaded"});
    co_return std::move(*loaded);
  }
};

}  // namespace

// The test is on spelling only: neither links nor ".." are resolved. A root of /a/b holds /a/b/c
// and /a/b itself but not /a/bc, which a plain string prefix would let in.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // A root written /a/b/ iterates as "/", "a", "b" and an empty last part, which no component of
    // /a/b/c would equal.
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
