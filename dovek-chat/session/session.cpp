#include "dovek-chat/session/session.h"

#include <limits>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-client/attachments.h"
#include "dovek-protocol/v1/backend.h"
#include "formats/digest.h"
#include "formats/uuid.h"
#include "formats/uuid_v5.h"

namespace dovek_chat::session {

namespace v1 = dovek_protocol::v1;

ServerSession::ServerSession(Options options)
    : settings_(options.events),
      tools_(options.events),
      events_(std::move(options.events)),
      desktop_managed_(options.desktop_managed),
      resumed_(std::move(options.resumed)) {}

namespace {
constexpr const char* kState = "a server session's state was changed off the session's loop";
}  // namespace

// The last holder may go anywhere; nothing else can touch the session then.
ServerSession::~ServerSession() {
  if (auto abort = std::move(abort_task_)) abort();
}

void ServerSession::set_opener(Opener opener) {
  owner_.check(kState);
  opener_ = std::move(opener);
}

void ServerSession::set_pending_switch(OpenedSession opened) {
  owner_.check(kState);
  pending_switch_ = std::move(opened);
}

std::optional<OpenedSession> ServerSession::take_pending_switch() {
  owner_.check(kState);
  return std::exchange(pending_switch_, std::nullopt);
}

void ServerSession::set_task(std::function<void()> abort) {
  owner_.check(kState);
  abort_task_ = std::move(abort);
}

std::optional<std::string> ServerSession::session_id() const {
  return ready_.with([](const Readiness& r) -> std::optional<std::string> {
    if (const auto* ready = std::get_if<Ready>(&r)) return ready->session_id;
    return std::nullopt;
  });
}

std::optional<dovek_tui::server_session::Reach> ServerSession::reach() const {
  return ready_.with([](const Readiness& r) -> std::optional<dovek_tui::server_session::Reach> {
    if (const auto* ready = std::get_if<Ready>(&r)) return ready->reach;
    return std::nullopt;
  });
}

void ServerSession::moved_to(dovek_client::SessionClient client, const v1::ThreadInfo& info,
                             dovek_tui::server_session::Reach reach) {
  Ready next = Ready::on(std::move(client), info, std::move(reach));
  if (!next.viewer_token) {
    next.viewer_token = ready_.with([&](const Readiness& r) -> std::optional<std::string> {
      if (const auto* now = std::get_if<Ready>(&r); now && now->thread_id == next.thread_id) return now->viewer_token;
      return std::nullopt;
    });
  }
  ready_.set(std::move(next));
}

void ServerSession::abort_task() {
  owner_.check(kState);
  if (auto abort = std::exchange(abort_task_, nullptr)) abort();
}

std::string ServerSession::ended(std::string message) {
  abort_task();
  ready_.set(dovek_chat::session::readiness::Failed{message});
  return message;
}

std::any ServerSession::take_resumed() {
  owner_.check(kState);
  return std::exchange(resumed_, std::any());
}

void ServerSession::sent_again(const std::string& turn_id, const std::string& server_turn_id) {
  owner_.check(kState);
  turn_ids_.insert_or_assign(turn_id, server_turn_id);
}

std::string ServerSession::server_turn_id(const std::string& turn_id) const {
  auto it = turn_ids_.find(turn_id);
  return it == turn_ids_.end() ? turn_id : it->second;
}

void ServerSession::own_turn(std::optional<std::string> turn, bool pending) {
  owner_.check(kState);
  own_ = OwnTurn{std::move(turn), pending};
}

OwnTurn ServerSession::own() const { return own_; }

bool ServerSession::take_started(const std::string& turn_id, bool caused) {
  owner_.check(kState);
  if (given_up_->turns.contains(turn_id)) return true;
  // The turn of a given-up start whose reply has not come: no start of this client's is pending
  // until that reply has come.
  if (given_up_->start_due && !caused && !own_.pending) {
    given_up_->start_due = false;
    given_up_->turns.insert(turn_id);
    return true;
  }
  if (own_.turn && *own_.turn == turn_id) {
    own_.pending = false;
    return true;
  }
  if (own_.pending && !caused) {
    own_ = OwnTurn{turn_id, false};
    return true;
  }
  return false;
}

bool ServerSession::owns(const std::string& turn_id) const {
  return own_.pending || (own_.turn && *own_.turn == turn_id);
}

bool ServerSession::given_up(const std::string& turn_id) const {
  owner_.check(kState);
  return given_up_->turns.contains(turn_id);
}

bool ServerSession::end_given_up(const std::string& turn_id) {
  owner_.check(kState);
  return given_up_->turns.erase(turn_id) > 0;
}

dovek_chat::session::activity::State& ServerSession::activity() {
  owner_.check(kState);
  return activity_;
}

std::optional<v1::Goal> ServerSession::goal_now() const {
  auto latest = settings_.latest();
  if (!latest) return std::nullopt;
  return latest->goal;
}

SettingsChangeStart ServerSession::change_settings(SettingsChange change) const {
  return SettingsChangeStart{
      .ready = ready_, .seen = ready_.version(), .settings = settings_, .change = std::move(change)};
}

void ServerSession::with_mcp_notices() { tools_.start_announcing(); }

uint64_t ServerSession::mcp_dialog_version() const { return tools_.version(); }

dovek_tui::server_session::tools::McpDialogSnapshot ServerSession::mcp_dialog_snapshot() const {
  return tools_.snapshot(desktop_managed_);
}

dovek_async::Async<std::expected<Ready, ServerTurnError>> ServerSession::wait_ready() {
  return dovek_chat::session::wait_ready(ready_);
}

std::string import_id(const std::string& message_id, size_t index) {
  auto ns = dovek_formats::Uuid::parse(message_id);
  return dovek_formats::uuid_v5(ns ? *ns : dovek_formats::Uuid{}, "attachment-" + std::to_string(index)).to_string();
}

dovek_async::Async<std::string> sha256_hex(const std::string& content) {
  dovek_formats::Sha256 hash;
  for (size_t at = 0; at < content.size(); at += kChunkBytes) {
    hash.update(std::string_view(content).substr(at, kChunkBytes));
    // Large attachments must not hold the runtime's thread: the interface keeps drawing.
    co_await dovek_async::sleep_for(std::chrono::steady_clock::duration::zero());
  }
  co_return hash.finish_hex();
}

namespace {

using Batch = dovek_client::attachments::AttachmentBatch;
using Prepared = std::expected<std::optional<Batch>, Failure>;

Failure unexpected_reply() { return Failure::ordinary(std::string(kTryAgain)); }

Failure client_failure(const dovek_client::ClientError& e) {
  return Failure::ordinary(ServerTurnError::from_client(e).message);
}

// The request's reply, or the failure of a request error.
[[nodiscard]] dovek_async::Async<std::expected<v1::Response, Failure>> ask(const dovek_client::SessionClient& client,
                                                                           v1::Request request) {
  using Result = std::expected<v1::Response, Failure>;
  auto op = client.request(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return Result(std::unexpected(client_failure(reply.error())));
  co_return Result(std::move(*reply));
}

// Uploads one attachment; its import id on success.
[[nodiscard]] dovek_async::Async<std::expected<void, Failure>> upload(const dovek_client::SessionClient& client,
                                                                      const std::string& input_id,
                                                                      const std::string& import, const Attachment& a) {
  using Result = std::expected<void, Failure>;
  const int64_t size = static_cast<int64_t>(a.content.size());
  auto digest_op = sha256_hex(a.content);
  std::string digest = co_await std::move(digest_op);
  v1::AttachmentImportMetadata metadata{.name = a.name, .media_type = a.media_type, .size = size, .sha256 = digest};

  v1::Request begin;
  begin.set_attachment_import_begin_request() =
      v1::AttachmentImportBeginRequest{.input_id = input_id, .import_id = import, .metadata = metadata};
  auto begin_op = ask(client, std::move(begin));
  auto begun = co_await std::move(begin_op);
  if (!begun) co_return Result(std::unexpected(begun.error()));
  const auto* progress = begun->attachment_import_progress();
  if (!progress || progress->received_bytes < 0 || progress->received_bytes > size)
    co_return Result(std::unexpected(unexpected_reply()));
  int64_t at = progress->received_bytes;
  while (at < size) {
    const int64_t end = std::min<int64_t>(size, at + static_cast<int64_t>(kChunkBytes));
    v1::Request write;
    write.set_attachment_import_write_request() = v1::AttachmentImportWriteRequest{
        .input_id = input_id,
        .import_id = import,
        .offset = at,
        .content = a.content.substr(static_cast<size_t>(at), static_cast<size_t>(end - at))};
    auto write_op = ask(client, std::move(write));
    auto written = co_await std::move(write_op);
    if (!written) co_return Result(std::unexpected(written.error()));
    const auto* p = written->attachment_import_progress();
    if (!p || p->received_bytes != end) co_return Result(std::unexpected(unexpected_reply()));
    at = end;
  }
  v1::Request finish;
  finish.set_attachment_import_finish_request() =
      v1::AttachmentImportFinishRequest{.input_id = input_id, .import_id = import};
  auto finish_op = ask(client, std::move(finish));
  auto finished = co_await std::move(finish_op);
  if (!finished) co_return Result(std::unexpected(finished.error()));
  const auto* ready = finished->attachment_import_ready();
  if (!ready || !ready->metadata || ready->metadata->name != metadata.name ||
      ready->metadata->media_type != metadata.media_type || ready->metadata->size != metadata.size ||
      ready->metadata->sha256 != metadata.sha256)
    co_return Result(std::unexpected(unexpected_reply()));
  co_return Result();
}

}  // namespace

std::optional<Failure> check_message(const Message& message, std::optional<v1::Backend> backend) {
  if (!message.attachments.empty() && backend && v1::external_agent(*backend))
    return Failure::ordinary(std::string(kExternalAttachments));
  if (!dovek_formats::is_canonical_uuid(message.id)) return Failure::ordinary(std::string(kBadMessageId));
  if (message.attachments.size() > kMaxAttachments)
    return Failure::ordinary(dovek_client::attachments::refusal(kTooManyAttachments).message());
  uint64_t total = 0;
  for (const auto& a : message.attachments) {
    if (a.content.size() > std::numeric_limits<uint64_t>::max() - total)
      return Failure::ordinary(dovek_client::attachments::refusal(kAttachmentsTooLarge).message());
    total += a.content.size();
  }
  if (total > kMaxAttachmentBytes)
    return Failure::ordinary(dovek_client::attachments::refusal(kAttachmentsTooLarge).message());
  return std::nullopt;
}

namespace {

// Phase one of a turn start: the checks, then the uploads; the batch holds the imports.
dovek_async::Async<void> prepare(ServerSession& session, const Message& message, std::optional<Prepared>& out) {
  auto ready_op = session.wait_ready();
  auto ready = co_await std::move(ready_op);
  if (!ready) {
    out.emplace(std::unexpected(Failure::ordinary(ready.error().message)));
    co_return;
  }
  std::optional<v1::Backend> backend;
  if (!message.attachments.empty()) {
    auto settings_op = dovek_chat::session::settings::fetch_settings(session);
    auto settings = co_await std::move(settings_op);
    if (!settings) {
      out.emplace(std::unexpected(Failure::ordinary(settings.error())));
      co_return;
    }
    backend = settings->backend;
  }
  if (auto refused = check_message(message, backend)) {
    out.emplace(std::unexpected(std::move(*refused)));
    co_return;
  }
  const auto& client = ready->client;
  std::optional<dovek_client::Semaphore::Permit> slot;
  if (!message.attachments.empty()) {
    auto acquire = client.inner()->attachment_slot->acquire();
    slot = co_await std::move(acquire);
    if (!slot) co_return;
  }
  std::vector<std::string> ids;
  ids.reserve(message.attachments.size());
  for (size_t i = 0; i < message.attachments.size(); ++i) ids.push_back(import_id(message.id, i));
  // Made in its place and never moved: a batch that goes cancels its imports.
  const bool armed = !message.attachments.empty();
  out.emplace(std::in_place, std::in_place, std::move(slot), client, message.id, ids, armed);
  for (size_t i = 0; i < message.attachments.size(); ++i) {
    auto op = upload(client, message.id, ids[i], message.attachments[i]);
    auto done = co_await std::move(op);
    if (!done) {
      out.emplace(std::unexpected(std::move(done.error())));
      co_return;
    }
  }
}

}  // namespace

dovek_async::Async<std::optional<Failure>> ServerSession::start_turn(Message message,
                                                                     dovek_client::cancel::Cancellation cancel) {
  std::optional<Prepared> prepared;
  {
    auto race = dovek_async::first_of(prepare(*this, message, prepared), cancel.cancelled());
    if (co_await std::move(race) == 1) co_return std::nullopt;
  }
  if (!prepared) co_return std::nullopt;
  if (!*prepared) co_return std::move(prepared->error());
  std::optional<Batch>& batch = **prepared;

  std::optional<std::expected<Ready, ServerTurnError>> ready;
  {
    auto race = dovek_async::first_of(dovek_async::into(wait_ready(), ready), cancel.cancelled());
    if (co_await std::move(race) == 1) co_return std::nullopt;
  }
  if (!*ready) co_return Failure::ordinary(ready->error().message);
  v1::Request request;
  auto& start = request.set_turn_start_request();
  start.thread_id = (*ready)->thread_id;
  auto& input = start.input.emplace();
  input.id = message.id;
  input.text = message.text;
  if (batch)
    for (const auto& id : batch->import_ids()) input.attachments.push_back(v1::AttachmentImportRef{id});
  auto op = run_own(std::move(**ready), message.id, std::move(request), std::move(cancel), [&batch] {
    if (batch) batch->accepted();
  });
  co_return co_await std::move(op);
}

dovek_async::Async<std::optional<Failure>> ServerSession::run_once_ready(
    std::string id, dovek_client::cancel::Cancellation cancel,
    std::function<dovek_protocol::v1::Request(const std::string& thread_id)> make_request) {
  std::optional<std::expected<Ready, ServerTurnError>> ready;
  {
    auto race = dovek_async::first_of(dovek_async::into(wait_ready(), ready), cancel.cancelled());
    if (co_await std::move(race) == 1) co_return std::nullopt;
  }
  if (!*ready) co_return Failure::ordinary(ready->error().message);
  v1::Request request = make_request((*ready)->thread_id);
  auto op = run_own(std::move(**ready), std::move(id), std::move(request), std::move(cancel), [] {});
  co_return co_await std::move(op);
}

dovek_async::Async<std::optional<Failure>> ServerSession::run_shell(std::string id, std::string command,
                                                                    dovek_client::cancel::Cancellation cancel) {
  return run_once_ready(id, std::move(cancel), [id, command = std::move(command)](const std::string& thread_id) {
    v1::Request request;
    request.set_shell_run_request() = v1::ShellRunRequest{.thread_id = thread_id, .id = id, .command = command};
    return request;
  });
}

dovek_async::Async<std::optional<Failure>> ServerSession::compact(std::string id,
                                                                  dovek_client::cancel::Cancellation cancel) {
  return run_once_ready(std::move(id), std::move(cancel), [](const std::string& thread_id) {
    v1::Request request;
    request.set_thread_compact_request() = v1::ThreadCompactRequest{.thread_id = thread_id};
    return request;
  });
}

namespace {

using StartReply = std::expected<v1::Response, dovek_client::ClientError>;

// The client by value: the task may outlive the caller's copy.
dovek_async::Async<StartReply> send_start(dovek_client::SessionClient client, v1::Request request) {
  auto op = client.request(std::move(request));
  co_return co_await std::move(op);
}

// A turn start the user gave up before the daemon answered: the turn it started, if any, is asked
// once to stop; the answer is not looked at. The next start waits for the reply (`turn`), so that
// the daemon's start of the given-up turn is not taken for the next one's.
template <class GivenUp>
dovek_async::Async<void> interrupt_when_started(dovek_async::TaskHandle<StartReply> start,
                                                dovek_client::SessionClient client, std::string thread_id,
                                                std::shared_ptr<GivenUp> given_up, dovek_async::Serial::Turn turn) {
  auto join = start.join();
  auto reply = co_await std::move(join);
  const auto* started = reply ? reply->turn_start_response() : nullptr;
  // A start still due was not heard yet: it will be known by its id.
  if (started && given_up->start_due) given_up->turns.insert(started->turn_id);
  given_up->start_due = false;
  { auto released = std::move(turn); }
  if (!started) co_return;
  v1::Request request;
  request.set_turn_interrupt_request() = v1::TurnInterruptRequest{.thread_id = thread_id, .turn_id = started->turn_id};
  auto op = client.request(std::move(request));
  (void)co_await std::move(op);
}

}  // namespace

dovek_async::Async<std::optional<Failure>> ServerSession::run_own(Ready ready, std::string id, v1::Request request,
                                                                  dovek_client::cancel::Cancellation cancel,
                                                                  std::function<void()> accepted) {
  auto turn_op = turns_.turn();
  auto turn = co_await std::move(turn_op);
  own_turn(id, /*pending=*/true);
  // Before the request: the connection may be lost between its reply and the wait below.
  const uint64_t since = results_.mark();
  // The start runs as a task of its own: given up, its reply still comes, and the turn it started
  // is then stopped.
  auto ex = co_await dovek_async::current_executor();
  auto start = dovek_async::spawn(ex, send_start(ready.client, std::move(request)));
  std::optional<StartReply> reply;
  {
    auto race = dovek_async::first_of(dovek_async::into(start.join(), reply), cancel.cancelled());
    if (co_await std::move(race) == 1 && !start.is_finished()) {
      own_turn(id, /*pending=*/false);
      given_up_->start_due = true;
      dovek_async::detach(
          ex, interrupt_when_started(std::move(start), ready.client, ready.thread_id, given_up_, std::move(turn)));
      co_return std::nullopt;
    }
  }
  if (!reply) {
    auto join = start.join();
    reply.emplace(co_await std::move(join));
  }
  if (!*reply) {
    own_turn(id, /*pending=*/false);
    co_return Failure::ordinary(ServerTurnError::from_client(reply->error()).message);
  }
  const auto* started = (*reply)->turn_start_response();
  if (!started) {
    own_turn(id, /*pending=*/false);
    co_return Failure::ordinary(std::string(kTurnNotStarted));
  }
  own_turn(started->turn_id, /*pending=*/false);
  accepted();
  set_turn_running(true);
  auto wait = turn_result(ready.thread_id, started->turn_id, std::move(cancel), since);
  auto outcome = co_await std::move(wait);
  set_turn_running(false);
  co_return outcome;
}

dovek_async::Async<std::expected<void, TurnError>> ServerSession::send_message(
    Message message, dovek_client::cancel::Cancellation cancel) {
  using Result = std::expected<void, TurnError>;
  auto op = start_turn(std::move(message), std::move(cancel));
  auto failure = co_await std::move(op);
  if (!failure) co_return Result();
  co_return Result(std::unexpected(into_error(*failure, desktop_managed_)));
}

namespace {

std::optional<Failure> outcome_of(TurnResults::Outcome outcome) {
  if (auto* end = std::get_if<TurnEnd>(&outcome)) return std::move(end->failure);
  if (std::holds_alternative<TurnResults::Lost>(outcome)) return Failure::ordinary(std::string(kConnectionLost));
  return std::nullopt;
}

}  // namespace

dovek_async::Async<std::optional<Failure>> ServerSession::turn_result(std::string thread_id, std::string turn_id,
                                                                      dovek_client::cancel::Cancellation cancel,
                                                                      std::optional<uint64_t> since) {
  const uint64_t mark = since.value_or(results_.mark());
  if (auto got = results_.take(turn_id, mark)) co_return outcome_of(std::move(*got));
  std::optional<TurnResults::Outcome> outcome;
  {
    auto race = dovek_async::first_of(dovek_async::into(results_.wait(turn_id, mark), outcome), cancel.cancelled());
    co_await std::move(race);
  }
  if (outcome) co_return outcome_of(std::move(*outcome));
  // The user cancelled: the daemon is asked once to stop the turn, whose own end still counts.
  auto ready = ready_.with([](const Readiness& r) -> std::optional<dovek_client::SessionClient> {
    if (const auto* ready = std::get_if<Ready>(&r)) return ready->client;
    return std::nullopt;
  });
  if (ready) {
    v1::Request request;
    request.set_turn_interrupt_request() = v1::TurnInterruptRequest{.thread_id = thread_id, .turn_id = turn_id};
    auto op = ready->request(std::move(request));
    auto reply = co_await std::move(op);
    if (!reply) co_return Failure::ordinary(ServerTurnError::from_client(reply.error()).message);
  }
  auto op = results_.wait(turn_id, mark);
  co_return outcome_of(co_await std::move(op));
}

}  // namespace dovek_chat::session
