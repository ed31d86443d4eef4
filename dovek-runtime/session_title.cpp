#include "dovek-runtime/session_title.h"

#include <atomic>
#include <variant>

#include "async/race.h"
#include "async/task.h"
#include "dovek-auth/error.h"
#include "dovek-auth/fresh_token.h"
#include "dovek-core/error.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/titles/side_reply.h"
#include "dovek-runtime/credentials.h"
#include "log/log.h"
#include "session-store/overlay.h"
#include "text/text.h"
#include "text/utf8.h"

namespace dovek_runtime::session_title {

namespace {

constexpr std::string_view kTitleTarget = "dovek_runtime::session_title";

std::atomic<size_t> g_title_permits_taken{0};

using dovek_core::DovekError;
using dovek_session_store::format::StorageError;
using CancelToken = dovek_execution_contracts::cancel::CancelToken;

// Why a title task failed; its log reason follows from it.
using TitleFailure = std::variant<Error, DovekError, StorageError, std::monostate>;

struct FailureReport {
  std::string_view reason;
  std::optional<uint16_t> status;
};

FailureReport report_of(const TitleFailure& failure) {
  if (std::holds_alternative<Error>(failure)) {
    const auto& e = std::get<Error>(failure);
    if (e.kind() == Error::Kind::CredentialProvider || e.kind() == Error::Kind::Auth) return {"authentication", {}};
    if (const auto* d = e.as_dovek()) return report_of(TitleFailure(*d));
    if (e.kind() == Error::Kind::Storage) return {"storage", {}};
    return {"internal", {}};
  }
  if (std::holds_alternative<StorageError>(failure)) return {"storage", {}};
  if (!std::holds_alternative<DovekError>(failure)) return {"internal", {}};
  const auto& d = std::get<DovekError>(failure);
  if (d.is<DovekError::TokenExpired>()) return {"authentication", {}};
  if (const auto* api = d.get<DovekError::Api>()) return {"api", api->status};
  if (d.is<DovekError::InvalidGeneratedTitle>()) return {"invalid_title", {}};
  if (d.is<DovekError::StreamInterrupted>()) return {"stream", {}};
  if (d.is<DovekError::StreamIdleTimeout>()) return {"stream_timeout", {}};
  if (d.is<DovekError::Http>()) return {"transport", {}};
  return {"internal", {}};
}

struct PermitGuard {
  ~PermitGuard() { give_title_permit(); }
};

struct CancelGuard {
  CancelToken token;
  ~CancelGuard() { token.cancel(); }
};

// The overlay's read-change-write under its lock; `change` says whether to write.
template <class Change>
[[nodiscard]] std::expected<bool, StorageError> update_overlay(const std::filesystem::path& transcript, Change change) {
  auto lock = dovek_session_store::overlay::metadata_lock(transcript);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto ok = dovek_session_store::overlay::check_session_file(transcript); !ok)
    return std::unexpected(std::move(ok.error()));
  auto overlay = dovek_session_store::overlay::read_overlay(transcript);
  if (!overlay) return std::unexpected(std::move(overlay.error()));
  if (!change(*overlay)) return false;
  if (auto written = dovek_session_store::overlay::write_overlay(transcript, *overlay); !written)
    return std::unexpected(std::move(written.error()));
  return true;
}

struct TitleJob {
  PendingTitle pending;
  dovek_async::Executor blocking;
  CancelToken cancel;
};

[[nodiscard]] dovek_async::Async<std::expected<std::string, Error>> account_token(const TitleJob& job,
                                                                                  std::optional<std::string> stale) {
  if (!job.pending.credentials) co_return std::unexpected(Error::auth(dovek_auth::error::AuthError::not_logged_in()));
  auto credential = co_await job.pending.credentials->credential(std::move(stale));
  if (!credential) co_return std::unexpected(std::move(credential.error()));
  co_return std::move(*credential).for_account(job.pending.account_id);
}

[[nodiscard]] dovek_async::Async<std::expected<std::string, DovekError>> generate(const TitleJob& job,
                                                                                  std::string token) {
  // Awaited on the title task's loop: the answer may take up to the deadline and holds no thread
  // meanwhile (the pool's few threads carry the file work of every turn).
  auto op = dovek_core::session::title::generate_title_async(*job.pending.request, std::move(token), job.cancel);
  co_return co_await std::move(op);
}

// Claim, credential, generation (with one forced refresh) and store. Success also covers the
// quiet ends: a session already titled, tried or archived, and a title set meanwhile.
[[nodiscard]] dovek_async::Async<std::expected<void, TitleFailure>> title_steps(TitleJob& job) {
  auto path = job.pending.transcript_path;
  auto claim = dovek_async::run_blocking(job.blocking, [path] {
    return update_overlay(path, [](dovek_session_store::overlay::SessionOverlay& o) {
      if (o.title || o.title_attempted || o.archived) return false;
      o.title_attempted = true;
      return true;
    });
  });
  auto claimed = co_await std::move(claim);
  if (!claimed) co_return std::unexpected(TitleFailure(std::move(claimed.error())));
  if (!*claimed || job.cancel.is_cancelled()) co_return std::expected<void, TitleFailure>();

  const bool keyless = job.pending.request->ollama;
  std::string token;
  if (!keyless) {
    auto request = account_token(job, std::optional<std::string>());
    auto t = co_await std::move(request);
    if (!t) co_return std::unexpected(TitleFailure(std::move(t.error())));
    token = std::move(*t);
  }
  auto generating = dovek_auth::fresh_token::with_fresh_token(
      std::move(token), [&](std::string t) { return generate(job, std::move(t)); },
      [keyless](const auto& title) {
        return !title && !keyless && title.error().template is<DovekError::TokenExpired>();
      },
      [&](std::string refused) { return account_token(job, std::optional<std::string>(std::move(refused))); });
  auto generated = co_await std::move(generating);
  if (!generated) co_return std::unexpected(TitleFailure(std::move(generated.error())));
  auto title = std::move(*generated);
  if (!title) co_return std::unexpected(TitleFailure(std::move(title.error())));
  if (job.cancel.is_cancelled()) co_return std::expected<void, TitleFailure>();

  auto store = dovek_async::run_blocking(job.blocking, [path, t = std::move(*title)] {
    return update_overlay(path, [&t](dovek_session_store::overlay::SessionOverlay& o) {
      // A title that a person set in the meantime wins.
      if (o.title || o.archived) return false;
      o.title = t;
      return true;
    });
  });
  auto stored = co_await std::move(store);
  if (!stored) co_return std::unexpected(TitleFailure(std::move(stored.error())));
  co_return std::expected<void, TitleFailure>();
}

// How a task's end came about, besides its steps' result.
struct TaskEnd {
  std::atomic<bool> timed_out{false};
  std::atomic<bool> dropped{false};  // the SessionTitle went away
};

// Cancels the task's token when the deadline passes first; ends with the task, whose end
// cancels the token too. The steps are never torn down from outside: they run blocking work,
// and they stop at once on the cancelled token instead.
dovek_async::Async<void> watch_deadline(std::chrono::milliseconds timeout, CancelToken cancel,
                                        std::shared_ptr<TaskEnd> end) {
  auto race = dovek_async::first_of(cancel.cancelled(), dovek_async::sleep_for(timeout));
  size_t first = co_await std::move(race);
  if (first == 1) {
    end->timed_out = true;
    cancel.cancel();
  }
}

dovek_async::Async<void> title_task(PendingTitle pending, dovek_async::Executor blocking,
                                    std::chrono::milliseconds timeout, CancelToken token,
                                    std::shared_ptr<TaskEnd> end) {
  std::string label = dovek_text::lossy_utf8(pending.transcript_path.stem().native());
  if (!try_take_title_permit()) {
    // The slot stays taken: the session stays untitled by this task rather than waiting for room.
    dovek_log::info(kTitleTarget, "automatic session title skipped", {{"session", label}, {"reason", "capacity"}});
    co_return;
  }
  PermitGuard permit;
  CancelGuard cancel{std::move(token)};
  auto here = co_await dovek_async::current_executor();
  dovek_async::detach(here, watch_deadline(timeout, cancel.token, end));
  TitleJob job{std::move(pending), std::move(blocking), cancel.token};
  std::expected<void, TitleFailure> result;
  try {
    auto steps = title_steps(job);
    result = co_await std::move(steps);
  } catch (...) {
    result = std::unexpected(TitleFailure(std::monostate{}));
  }
  if (end->dropped) co_return;
  if (end->timed_out) {
    dovek_log::warn(kTitleTarget, "automatic session title failed", {{"session", label}, {"reason", "timeout"}});
    co_return;
  }
  if (result) co_return;
  auto report = report_of(result.error());
  if (report.status) {
    std::string status = std::to_string(*report.status);
    dovek_log::warn(kTitleTarget, "automatic session title failed",
                    {{"session", label}, {"reason", report.reason}, {"status", status}});
  } else {
    dovek_log::warn(kTitleTarget, "automatic session title failed", {{"session", label}, {"reason", report.reason}});
  }
}

}  // namespace

struct SessionTitle::Slot {
  Slot(dovek_async::TaskHandle<void> h, CancelToken token, std::shared_ptr<TaskEnd> task_end)
      : handle(std::move(h)), cancel(std::move(token)), end(std::move(task_end)) {}
  dovek_async::TaskHandle<void> handle;
  CancelToken cancel;  // stops the task's model request and its remaining steps
  std::shared_ptr<TaskEnd> end;
};

bool try_take_title_permit() {
  size_t taken = g_title_permits_taken.load();
  while (taken < kTitlePermits)
    if (g_title_permits_taken.compare_exchange_weak(taken, taken + 1)) return true;
  return false;
}

void give_title_permit() { g_title_permits_taken.fetch_sub(1); }

SessionTitle::~SessionTitle() { cancel(); }

void SessionTitle::cancel() {
  auto slot = slot_.load();
  if (!slot) return;
  // Aborts the task: it stops at its next step and logs nothing.
  slot->end->dropped = true;
  slot->cancel.cancel();
}

std::optional<PendingTitle> SessionTitle::prepare(const std::shared_ptr<SessionTitle>& self,
                                                  const dovek_core::session::ChatSession& session,
                                                  const dovek_core::session::input::UserInput& input,
                                                  std::shared_ptr<const credentials::CredentialProvider> credentials,
                                                  std::string account_id) {
  using Origin = dovek_core::session::input::InputOrigin;
  if (!session.history.empty()) return std::nullopt;
  if (!std::holds_alternative<Origin::User>(input.origin.value)) return std::nullopt;
  if (dovek_text::is_blank(input.text)) return std::nullopt;
  if (!session.writer) return std::nullopt;
  PendingTitle p;
  p.request = std::make_shared<const dovek_core::session::PreparedRequest>(session.title_request(input.text));
  p.transcript_path = session.writer->path();
  p.account_id = std::move(account_id);
  p.credentials = std::move(credentials);
  p.owner = self;
  return p;
}

void PendingTitle::start(dovek_async::Executor ex, dovek_async::Executor blocking) && {
  auto title = owner.lock();
  if (!title) return;
  if (title->started_.exchange(true)) return;
  // On a runtime thread the task may run at once, up to its first wait.
  CancelToken cancel;
  auto end = std::make_shared<TaskEnd>();
  auto handle = dovek_async::spawn(std::move(ex),
                                   title_task(std::move(*this), std::move(blocking), title->timeout_, cancel, end));
  title->slot_.store(std::make_shared<SessionTitle::Slot>(std::move(handle), std::move(cancel), std::move(end)));
}

dovek_async::Async<void> SessionTitle::wait() {
  // Kept in place while waited for, so that a cancel meanwhile still reaches the task.
  std::shared_ptr<Slot> slot = slot_.load();
  if (!slot) co_return;
  try {
    co_await slot->handle.join();
  } catch (...) {
    // Its outcome is the log's business.
  }
  (void)slot_.compare_exchange_strong(slot, nullptr);
}

}  // namespace dovek_runtime::session_title
