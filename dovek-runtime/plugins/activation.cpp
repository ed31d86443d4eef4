/*
 * Finds the organization plugins installed for an account and writes their verified packages to
 * disk for one turn. prepare_tooling awaits the dispatch, gets the set through installed_plugins
 * and run_activation, and hands a non-empty one to activate on the blocking executor.
 * run_activation holds the cache slot's lock while discover lists and resolves plugins through a
 * Session; outcome then decides whether the result replaces the set, keeps the previous one or is
 * an error. prewarm fills the same slots from a separate task. Package lists stay in plugin id
 * order, which reuse_verified depends on.
 */
#include "dovek-runtime/plugins/activation.h"

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <system_error>

#include "async/task.h"
#include "dovek-auth/error.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/credentials.h"
#include "dovek-runtime/plugins/download.h"
#include "dovek-runtime/plugins/service.h"
#include "execution-contracts/dispatch.h"
#include "formats/json_write.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "http/grpc_status.h"
#include "log/log.h"
#include "text/debug.h"
#include "text/utf8.h"
#include "velmora-plugins/revision.h"
#include "velmora-plugins/validation.h"

namespace dovek_runtime::plugins::activation {

namespace {

namespace code = dovek_http::grpc_status::code;

namespace pv1 = dovek_plugins_protocol::v1;
using activation_cache::Installed;
using activation_cache::Package;
using InstalledResult = std::expected<std::shared_ptr<const Installed>, Error>;

constexpr std::string_view kActivationTarget = "dovek_runtime::plugins::activation";

// Opens every context block. It ends in a newline because activate appends the plugin entries
// directly behind it.
constexpr std::string_view kHeader =
    "Installed organization plugins are available for this turn. Load each plugin skill with read_file using its "
    "exact Plugin skill file path below. Plugin skill IDs are not registered with read_skill, which loads bundled "
    "and locally installed skills. Read the skill file before using it; resolve its references relative to its "
    "directory.\n";

// The one failure that makes Session::renewing fetch another token; other request failures and
// local errors go straight back to the caller.
bool refuses_token(const PluginError& e) {
  return e.kind() == PluginError::Kind::RequestFailed && e.code() == code::kUnauthenticated;
}

// The skill file path as a JSON string literal.
std::string json_quoted(std::string_view id) {
  std::string out;
  dovek_formats::append_escaped(out, id);
  return out;
}

[[nodiscard]] std::expected<void, PluginError> write_file(const std::filesystem::path& path,
                                                          const std::string& contents, bool executable) {
  // The umask narrows the mode given here and an existing file keeps its old one, so the final
  // permissions are set explicitly once the contents are written.
  auto file = dovek_fs::file::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (!file) return std::unexpected(PluginError::io(file.error()));
  if (auto wrote = dovek_fs::file::write_all(file->get(), contents); !wrote)
    return std::unexpected(PluginError::io(wrote.error()));
  if (auto mode = dovek_fs::file::set_mode(path, executable ? 0755 : 0644); !mode)
    return std::unexpected(PluginError::io(mode.error()));
  return {};
}

[[nodiscard]] std::expected<void, PluginError> make_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(PluginError::io(dovek_fs::io::IoError::from_errno(ec.value())));
  return {};
}

// One package's files and skill entries; a failure leaves what was written and added so far.
[[nodiscard]] std::expected<void, PluginError> activate_package(const Package& package,
                                                                const std::filesystem::path& root, std::string& block) {
  // Discovery keeps plugins it could not resolve in the set with a null revision. The error
  // returned here is what gets them named as unavailable in the context block.
  if (!package.verified) return std::unexpected(PluginError::invalid_response("plugin revision could not be verified"));
  const auto& revision = *package.verified;
  // All components are checked before the first file is written, so a package refused here leaves
  // nothing in the turn directory.
  for (const auto& c : revision.manifest.components)
    if (c.remote_mcp()) return std::unexpected(PluginError::invalid_response("direct MCP packages are not supported"));
  // The id becomes a directory name below root. Joining an absolute path with the / operator would
  // discard the left side: "/tmp/t" / "/x" is "/x". The file paths below are checked for the same
  // reason.
  if (auto ok = velmora_plugins::validation::relative_path(revision.id); !ok)
    return std::unexpected(PluginError::revision_verification(std::move(ok.error())));
  const std::filesystem::path dir = root / revision.id;
  for (const auto& [path, file] : revision.files) {
    if (auto ok = velmora_plugins::validation::relative_path(path); !ok)
      return std::unexpected(PluginError::revision_verification(std::move(ok.error())));
    const std::filesystem::path target = dir / path;
    // A target must name a file inside its parent: "docs/" has an empty filename and "docs/.."
    // ends in "..", so both are rejected before a directory is made for them.
    if (!target.has_filename() || target.filename() == "." || target.filename() == "..")
      return std::unexpected(PluginError::invalid_response("resource path"));
    if (auto made = make_dirs(target.parent_path()); !made) return made;
    if (auto wrote = write_file(target, file.contents, file.executable); !wrote) return wrote;
  }
  // Skills are announced after all files are on disk, so a failed write leaves no skill entry of
  // this package in the block.
  for (const auto* component : revision.manifest.ordered_components()) {
    const auto* skill = component->skill();
    if (!skill) continue;
    const std::string skill_file = (dir / skill->path / "SKILL.md").string();
    // File names on POSIX are plain bytes, while a JSON string has to be valid text. The check
    // covers the whole path, so a temp root that is not UTF-8 fails every package that has a
    // skill.
    if (!dovek_text::is_valid_utf8(skill_file))
      return std::unexpected(PluginError::invalid_response("skill path encoding"));
    block += "Plugin: " + revision.manifest.id + " Skill: " + skill->id.as_str() +
             "\nPlugin skill file: " + json_quoted(skill_file) + "\n" + skill->description + "\n";
  }
  return {};
}

// The provider's credential for `account`, or why there is none.
[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> account_token(
    const std::shared_ptr<const credentials::CredentialProvider>& credentials, const std::string& account,
    std::optional<std::string> rejected) {
  // A missing provider counts as not being signed in, so outcome treats it by the same sign-in
  // rules as a real logout.
  if (!credentials) co_return std::unexpected(Error::auth(dovek_auth::error::AuthError::not_logged_in()));
  auto asking = credentials->credential(std::move(rejected));
  auto credential = co_await std::move(asking);
  if (!credential) co_return std::unexpected(std::move(credential.error()));
  // The user may have switched accounts since the turn began. The result is cached under
  // `account`, so a set fetched with another account's token would end up in the wrong slot.
  if (credential->account != account)
    co_return std::unexpected(Error::auth(dovek_auth::error::AuthError::account_changed()));
  co_return std::move(credential->token);
}

// The client, its calls and one renewal of the token after the service refused it.
struct Session {
  activation_cache::Scope scope;
  std::string account;
  std::shared_ptr<const credentials::CredentialProvider> credentials;
  dovek_async::Executor blocking;
  std::stop_token stop;
  std::string token;
  // Empty until `open` succeeds. `renewing` dereferences it unchecked, so `open` has to come
  // first.
  std::optional<PluginClient> client;

  // Gets a token and connects with it. `rejected` is empty on the first opening and holds the
  // refused token on a renewal, which tells the provider not to count on that one.
  [[nodiscard]] dovek_async::Async<std::expected<void, Error>> open(std::optional<std::string> rejected) {
    auto asking = account_token(credentials, account, std::move(rejected));
    auto got = co_await std::move(asking);
    if (!got) co_return std::unexpected(std::move(got.error()));
    token = std::move(*got);
    // The values are captured by copy because the connection is made on the blocking executor,
    // apart from this coroutine.
    auto connecting = dovek_async::run_blocking(blocking, [org = scope.organization, endpoint = scope.endpoint,
                                                           t = token] { return connect(org, endpoint, t); });
    auto connected = co_await std::move(connecting);
    if (!connected) co_return std::unexpected(Error::plugin(std::move(connected.error())));
    client = std::move(*connected);
    // Every new client needs the stop token again; without it, calls made after a renewal would
    // not end on a stop request.
    client->stop = stop;
    co_return std::expected<void, Error>{};
  }

  // `call` once, and once more with a fresh client when the first is refused as unauthenticated.
  template <class T, class F>
  [[nodiscard]] dovek_async::Async<std::expected<T, Error>> renewing(F call) {
    // The client holds the token: each call goes through the one `open` made last.
    auto calling = dovek_auth::fresh_token::with_fresh_token(
        token,
        [this, call](std::string) {
          // The string argument is ignored because the token is already inside the client. The
          // client is copied when the call starts, so the blocking work has its own while `open`
          // may replace the member.
          return dovek_async::run_blocking(blocking, [c = *client, call] { return call(c); });
        },
        [](const auto& ran) { return !ran && refuses_token(ran.error()); },
        [this](std::string refused) -> dovek_async::Async<std::expected<std::string, Error>> {
          auto reopening = open(std::move(refused));
          auto reopened = co_await std::move(reopening);
          if (!reopened) co_return std::unexpected(std::move(reopened.error()));
          co_return token;
        });
    auto called = co_await std::move(calling);
    // Two layers of failure: the outer one means that no new token or connection could be had, the
    // inner one is the plugin call's own error. Both leave here as Error.
    if (!called) co_return std::unexpected(std::move(called.error()));
    if (!*called) co_return std::unexpected(Error::plugin(std::move(called->error())));
    co_return std::move(**called);
  }
};

// Lists the installations, then resolves one after another those without a reusable revision. A
// failed opening or listing ends the discovery, since there is no set to return without them.
dovek_async::Async<Discovery> discover(Session& s, const Installed& previous) {
  auto opening = s.open(std::nullopt);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto listing = s.renewing<std::vector<pv1::Installation>>([](const PluginClient& c) { return list(c); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  auto packages = reuse_verified(fetch_available(std::move(*listed)), previous);
  for (auto& p : packages) {
    // An unchanged plugin that was verified earlier costs no request. One that failed last time
    // has no revision to reuse and is tried again.
    if (p.verified) continue;
    auto resolving = s.renewing<velmora_plugins::revision::Revision>(
        [id = p.plugin_id](const PluginClient& c) { return download::resolve(c, id); });
    auto resolved = co_await std::move(resolving);
    if (resolved) {
      p.verified = std::make_shared<const velmora_plugins::revision::Revision>(std::move(*resolved));
    } else if (const auto* e = resolved.error().as_plugin()) {
      // The failure concerns this plugin, so it stays in the list unverified and the rest are
      // still resolved. The gap also makes run_activation use the shorter fallback lifetime.
      warn_unverified(p.plugin_id, *e);
    } else {
      // An error that is not a plugin error, such as a lost sign-in, would meet the remaining
      // plugins too, so the whole discovery gives up.
      co_return std::unexpected(std::move(resolved.error()));
    }
  }
  co_return packages;
}

}  // namespace

TurnDirectory& TurnDirectory::operator=(TurnDirectory&& other) noexcept {
  if (this != &other) {
    // `gone` takes the old path and deletes that directory at the end of this block. The
    // self-assignment test above keeps an object from deleting its own directory.
    TurnDirectory gone(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TurnDirectory::~TurnDirectory() {
  // A default-constructed or moved-from object has an empty path and owns nothing.
  if (path_.empty()) return;
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do; the error is dropped.
  std::filesystem::remove_all(path_, ec);
}

std::map<std::string, std::string> fetch_available(std::vector<pv1::Installation> installations) {
  // The sort has to be stable: entries with equal ids keep their reply order, and the last
  // assignment below wins. For (b, r1), (a, r2), (b, r3) the map ends as a: r2, b: r3.
  std::stable_sort(installations.begin(), installations.end(),
                   [](const pv1::Installation& a, const pv1::Installation& b) { return a.plugin_id < b.plugin_id; });
  std::map<std::string, std::string> out;
  for (auto& i : installations) out[std::move(i.plugin_id)] = std::move(i.revision);
  return out;
}

std::vector<Package> reuse_verified(const std::map<std::string, std::string>& available, const Installed& previous) {
  std::vector<Package> packages;
  packages.reserve(available.size());
  // Both are in plugin id order: one walk through the previous set finds each plugin's entry.
  auto old = previous.packages.begin();
  // With a: 1, b: 2, d: 1 available and a: 1, b: 1, c: 1 held before, a reuses its revision, b
  // changed and gets none, c is stepped over and d is new. The iterator does not go back, so an
  // unsorted previous set would miss matches.
  for (const auto& [plugin_id, revision] : available) {
    Package p{.plugin_id = plugin_id, .revision = revision, .verified = nullptr};
    while (old != previous.packages.end() && old->plugin_id < plugin_id) ++old;
    for (; old != previous.packages.end() && old->plugin_id == plugin_id; ++old)
      if (old->revision == revision && old->verified) p.verified = old->verified;
    packages.push_back(std::move(p));
  }
  return packages;
}

void warn_unverified(std::string_view plugin_id, const PluginError& error) {
  dovek_log::warn(kActivationTarget, "plugin could not be verified",
                  {{"plugin", std::string(plugin_id)}, {"error", error.to_string()}});
}

// An empty list and nullopt differ: the list replaces the previous set and removes its plugins,
// while nullopt leaves that set in use.
std::expected<std::optional<std::vector<Package>>, Error> outcome(Discovery result, bool require_sign_in) {
  using Out = std::expected<std::optional<std::vector<Package>>, Error>;
  if (result) return Out(std::move(*result));
  const Error& e = result.error();
  auto unavailable = [&] {
    dovek_log::warn(kActivationTarget, "plugin discovery unavailable", {{"error", e.to_string()}});
  };
  if (const auto* p = e.as_plugin()) {
    // The service was not reached, so nothing is known about the installed plugins and the turn
    // can go on with the previous set.
    if (p->kind() == PluginError::Kind::Connect) {
      unavailable();
      return Out(std::nullopt);
    }
    // The other plugin errors, such as an unusable response or a local I/O failure, are handed to
    // the caller.
    if (p->kind() != PluginError::Kind::RequestFailed) return std::unexpected(e);
    switch (p->code()) {
      case code::kUnauthenticated:
        return std::unexpected(e);
      // These codes say nothing about which plugins are installed, so the previous set stays.
      case code::kCancelled:
      case code::kUnknown:
      case code::kDeadlineExceeded:
      case code::kResourceExhausted:
      case code::kAborted:
      case code::kInternal:
      case code::kUnavailable:
        unavailable();
        return Out(std::nullopt);
      // Other codes count as a definite refusal, for example gRPC's permission denied: the set
      // becomes empty. An empty list passes as complete in run_activation and is kept for the
      // fresh lifetime.
      default:
        unavailable();
        return Out(std::vector<Package>{});
    }
  }
  if (const auto* a = e.as_auth()) {
    using K = dovek_auth::error::AuthError::Kind;
    // When sign-in is required, every auth error fails the turn. Otherwise a signed-out user has
    // no plugins, a failure that may pass keeps the previous set, and what remains, such as a
    // changed account, is still an error.
    if (require_sign_in) return std::unexpected(e);
    if (a->kind() == K::NotLoggedIn) return Out(std::vector<Package>{});
    if ((a->kind() == K::RefreshFailed && !a->permanent()) || a->kind() == K::Http) return Out(std::nullopt);
  }
  return std::unexpected(e);
}

dovek_async::Async<InstalledResult> run_activation(activation_cache::Scope scope, std::string account,
                                                   std::shared_ptr<const credentials::CredentialProvider> credentials,
                                                   activation_cache::ActivationCache& cache,
                                                   dovek_async::Executor blocking, std::stop_token stop) {
  // Endpoint and account are both strings, so swapping them would compile and mix up the slots.
  auto slot = cache.slot(activation_cache::Key{scope.endpoint, account, scope.organization});
  auto locking = slot->lock.lock();
  // Held until this coroutine returns. Tasks waiting here then find the new entry below; if the
  // discovery failed, the next one runs its own.
  auto guard = co_await std::move(locking);
  // Read before the service is asked. If the epoch goes from 7 to 8 during discovery, the entry is
  // stored with 7 and the next caller discovers again instead of missing the change.
  const uint64_t epoch = cache.epoch();
  // Taken after the wait for the lock, which may have lasted a whole discovery.
  const auto now = std::chrono::steady_clock::now();
  if (slot->entry && slot->entry->epoch == epoch && now < slot->entry->expires_at) co_return slot->entry->installed;
  // An expired entry is no longer served, but its verified revisions can still be reused. Without
  // an entry an empty set stands in, so the pointer is not null.
  std::shared_ptr<const Installed> previous =
      slot->entry ? slot->entry->installed : std::make_shared<const Installed>();

  // An abandoned discovery stores nothing: what it found may lack what the stop cut short.
  const auto abandoned = [] { return std::unexpected(Error::plugin(PluginError::request_failed(code::kCancelled))); };
  if (stop.stop_requested()) co_return abandoned();
  Session session{.scope = scope,
                  .account = account,
                  .credentials = std::move(credentials),
                  .blocking = std::move(blocking),
                  .stop = stop,
                  .token = {},
                  .client = std::nullopt};
  auto discovering = discover(session, *previous);
  auto discovered = co_await std::move(discovering);
  // Tested before outcome, which would read a cancelled call as a passing failure and let the old
  // set be stored with a renewed lifetime.
  if (stop.stop_requested()) co_return abandoned();
  auto decided = outcome(std::move(discovered), scope.require_sign_in);
  // An error leaves the slot as it was, so the next caller asks the service again.
  if (!decided) co_return std::unexpected(std::move(decided.error()));
  std::shared_ptr<const Installed> next = previous;
  auto lifetime = cache.fallback_lifetime();
  if (*decided) {
    // One unverified package is enough for the shorter lifetime, so that it is retried sooner. An
    // undecided result also keeps that lifetime, with the previous set.
    const bool complete =
        std::all_of((*decided)->begin(), (*decided)->end(), [](const Package& p) { return p.verified != nullptr; });
    if (complete) lifetime = cache.fresh_lifetime();
    next = std::make_shared<const Installed>(Installed{std::move(**decided)});
  }
  // The lifetime counts from the end of the discovery, not from `now`, so a slow one does not use
  // it up.
  slot->entry = activation_cache::Entry{
      .epoch = epoch, .installed = next, .expires_at = std::chrono::steady_clock::now() + lifetime};
  co_return next;
}

dovek_async::Async<InstalledResult> installed_plugins(
    activation_cache::Scope scope, std::string account,
    std::shared_ptr<const credentials::CredentialProvider> credentials, activation_cache::ActivationCache& cache,
    dovek_async::Executor blocking, std::stop_token stop) {
  // Callers dereference the result unchecked, so this is an empty set and not a null pointer.
  if (account.empty() || account.starts_with("local:")) co_return std::make_shared<const Installed>();
  // A plugin another process installed counts before the cache is asked.
  auto following = dovek_async::run_blocking(blocking, [] { follow_integration_changes(); });
  co_await std::move(following);
  co_return co_await run_activation(std::move(scope), std::move(account), std::move(credentials), cache,
                                    std::move(blocking), std::move(stop));
}

namespace {

dovek_async::Async<void> prewarm_body(activation_cache::Scope scope,
                                      std::shared_ptr<const credentials::CredentialProvider> credentials,
                                      std::string account, activation_cache::ActivationCache& cache,
                                      dovek_async::Executor blocking) {
  // The set itself is not needed here: run_activation has stored it in the slot, where the first
  // turn finds it. No stop token is passed, so this discovery runs to its end.
  auto finding =
      installed_plugins(std::move(scope), std::move(account), std::move(credentials), cache, std::move(blocking));
  auto found = co_await std::move(finding);
  if (!found)
    dovek_log::debug(kActivationTarget, "plugin prewarm failed; the first turn retries",
                     {{"error", found.error().to_string()}});
}

}  // namespace

// The task keeps a reference to `cache`, which must outlive it; the other arguments are moved into
// the coroutine.
dovek_async::TaskHandle<void> prewarm(activation_cache::Scope scope,
                                      std::shared_ptr<const credentials::CredentialProvider> credentials,
                                      std::string account, activation_cache::ActivationCache& cache,
                                      dovek_async::Executor executor, dovek_async::Executor blocking) {
  return dovek_async::spawn(std::move(executor), prewarm_body(std::move(scope), std::move(credentials),
                                                              std::move(account), cache, std::move(blocking)));
}

dovek_async::TaskHandle<void> prewarm(const dovek_core::session::ChatSession& session,
                                      std::shared_ptr<const credentials::CredentialProvider> credentials,
                                      std::string account, std::optional<std::string> organization,
                                      dovek_async::Executor executor, dovek_async::Executor blocking) {
  // `session` is read during this call alone, so it may go away while the task runs.
  return prewarm(activation_cache::Scope::of(session, std::move(organization)), std::move(credentials),
                 std::move(account), activation_cache::activations(), std::move(executor), std::move(blocking));
}

std::expected<std::optional<PluginTurn>, Error> activate(const std::vector<Package>& packages) {
  using Out = std::expected<std::optional<PluginTurn>, Error>;
  if (packages.empty()) return Out(std::nullopt);
  auto root = dovek_fs::file::temp_root();
  if (!root) return std::unexpected(Error::plugin(PluginError::io(root.error())));
  auto made = dovek_fs::file::make_temp_dir(*root / std::string(kTurnDirectoryPrefix));
  if (!made) return std::unexpected(Error::plugin(PluginError::io(made.error())));
  // From here on the directory has an owner, and leaving early removes it with whatever was
  // written.
  PluginTurn turn{.context = std::string(kHeader), .directory = std::make_shared<const TurnDirectory>(*made)};
  for (const auto& package : packages) {
    // One failing package does not stop the others. Even if all fail, the turn gets a block, made
    // of the header and the unavailable lines.
    auto done = activate_package(package, turn.directory->path(), turn.context);
    if (done) continue;
    dovek_log::warn(kActivationTarget, "plugin unavailable for this turn",
                    {{"plugin", package.plugin_id}, {"error", done.error().to_string()}});
    turn.context += "Unavailable plugin: " + dovek_text::debug_quoted(package.plugin_id) +
                    ". Its package could not be verified or activated; do not assume its skills are available.\n";
  }
  return Out(std::move(turn));
}

dovek_async::Async<std::expected<std::optional<PluginTurn>, Error>> prepare_tooling(
    const dovek_core::session::ChatSession& session, std::shared_ptr<const credentials::CredentialProvider> credentials,
    std::string account, std::shared_ptr<const dovek_execution_contracts::dispatch::ToolDispatch> dispatch,
    std::string prompt, std::optional<std::string> organization, dovek_async::Executor blocking, std::stop_token stop) {
  using Out = std::expected<std::optional<PluginTurn>, Error>;
  auto started = std::chrono::steady_clock::now();
  // Built before the first co_await because `session` is a reference that the caller need not keep
  // alive across a suspension.
  auto scope = activation_cache::Scope::of(session, std::move(organization));
  // Without a dispatch the prompt goes unused. With one, its preparation finishes before discovery
  // begins.
  if (dispatch) {
    dovek_execution_contracts::dispatch::TurnPreparation preparation{std::move(prompt)};
    auto op = dispatch->prepare_turn(std::move(preparation));
    co_await std::move(op);
  }
  auto finding = installed_plugins(std::move(scope), std::move(account), std::move(credentials),
                                   activation_cache::activations(), blocking, std::move(stop));
  auto installed = co_await std::move(finding);
  if (!installed) co_return std::unexpected(std::move(installed.error()));
  // Without packages nothing is written: the turn goes on at once, not through the pool's queue.
  Out activated(std::nullopt);
  if (!(*installed)->packages.empty()) {
    // The closure holds a share of the set, so the packages stay alive on the blocking executor
    // even if the cache replaces its entry meanwhile.
    auto activating =
        dovek_async::run_blocking(blocking, [set = std::move(*installed)] { return activate(set->packages); });
    activated = co_await std::move(activating);
  }
  // Covers the dispatch's preparation, any wait for the slot, discovery and activation. A failed
  // activation is timed too, a failed discovery is not.
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  dovek_log::debug(kActivationTarget, "turn tooling prepared", {{"elapsed_ms", std::to_string(elapsed.count())}});
  co_return activated;
}

}  // namespace dovek_runtime::plugins::activation
