#include "dovek-app-server/live/session.h"

#include <utility>

#include "async/awaitable.h"
#include "async/race.h"
#include "async/runtime.h"
#include "async/task.h"
#include "async/waiters.h"
#include "config/config.h"
#include "config/paths.h"
#include "dovek-app-server/agents/session_agents.h"
#include "dovek-app-server/backend/attach.h"
#include "dovek-app-server/client_approval.h"
#include "dovek-app-server/live/next.h"
#include "dovek-app-server/live/own_work.h"
#include "dovek-app-server/live/preparation_errors.h"
#include "dovek-app-server/protocol/conversions.h"
#include "dovek-app-server/saved.h"
#include "dovek-app-server/tooling/tool_set.h"
#include "dovek-app-server/user_input.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-runtime/root_messaging/root_messaging.h"
#include "dovek-runtime/session_title.h"
#include "dovek-tools/workspace/canvas/manager.h"
#include "dovek-tools/workspace/shell_process/manager.h"
#include "formats/protobuf.h"
#include "log/log.h"
#include "session-store/writer.h"
#include "text/text.h"

namespace dovek_app_server::live {

LiveSession::LiveSession(dovek_core::session::ChatSession chat, Identity identity, bool side, bool unattended,
                         std::set<std::string> used_ids, backend::SessionLoop loop)
    : Session(std::move(loop)),
      conversation_(Session::loop()),
      chat_(std::make_unique<dovek_core::session::ChatSession>(std::move(chat))),
      settings_(Session::loop(), protocol::thread_settings(*chat_, unattended)),
      settings_copy_(std::make_shared<SettingsCopy>(
          std::make_shared<const dovek_protocol::v1::ThreadSettings>(settings_.on_loop()))),
      mcp_reload_(Session::loop()),
      tool_report_(Session::loop()),
      tool_reporting_(Session::loop()),
      identity_(std::move(identity)),
      side_(side),
      unattended_(unattended),
      subscribers_(Session::loop().loop()),
      approvals_(approval::RemoteApprovalPrompter::with_timeout(subscribers_, approval::kApprovalTimeout,
                                                                Session::loop().loop())),
      questions_(user_input::RemoteUserInputPrompter::create(subscribers_, Session::loop().loop())),
      side_slot_(Session::loop()),
      input_ids_(std::move(used_ids)),
      canvas_work_(Session::loop()),
      canvas_hold_(Session::loop()),
      turns_(Session::loop()),
      suggestion_(Session::loop()),
      own_(std::make_unique<OwnWork>(Session::loop())) {
  if (!side_ && chat_->writer) transcript_ = chat_->writer->path();
  if (!side_) title_ = std::make_shared<dovek_runtime::session_title::SessionTitle>();
  if (chat_->writer) saved_ = saved::publish_bound(*chat_->writer);
}

LiveSession::~LiveSession() {
  if (parts_.reloader) parts_.reloader->mcp().close();
}

std::expected<std::shared_ptr<const LiveSession>, dovek_protocol::v1::Error> LiveSession::own_engine() const {
  return shared_from_this();
}

dovek_async::Async<std::optional<std::filesystem::path>> LiveSession::listed_transcript() const {
  auto trying = conversation_.try_hold();
  auto held = co_await std::move(trying);
  if (!held) co_return std::nullopt;
  const auto& chat = this->chat(*held);
  if (!chat.writer || chat.writer->pending_meta()) co_return std::nullopt;
  co_return chat.writer->path();
}

dovek_async::Async<dovek_protocol::v1::ThreadInfo> LiveSession::listed_thread() const { co_return thread_reply(); }

void LiveSession::equip(SessionParts parts) { parts_ = std::move(parts); }

dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> LiveSession::keeps_loaded() const {
  auto op = next::next_work(*this, {});
  co_return co_await std::move(op);
}

dovek_async::Async<void> LiveSession::shut_down() const {
  // The side conversation first, whole, with its slot kept busy.
  {
    auto holding = hold_side();
    auto hold = co_await std::move(holding);
    auto taking = side_slot_.call([](SideSlot& slot) { return std::exchange(slot.side, nullptr); });
    if (auto side_conversation = co_await std::move(taking)) {
      auto op = side_conversation->shut_down();
      co_await std::move(op);
    }
  }
  // A suggestion no longer has a session to go to.
  suggestion_.invalidate();
  closed_.store(true, std::memory_order_release);
  // The automation timer claims nothing more; its wait between ticks ends now.
  if (own_->automations) own_->automations->stop();
  if (parts_.reloader) parts_.reloader->mcp().close();
  // No turn may begin after this, and none is being prepared; the running one is cancelled. Its
  // task is awaited last: what it may still be waiting on is stopped or answered first.
  auto closing = turns_.close();
  const bool stopped = co_await std::move(closing);
  // What was waiting for a turn of the session's own is answered; queued peer messages go back to
  // the mailbox, and the receiver ends.
  if (own_->peers) {
    auto stopping = loop().call([this] { own_->peers->stop(); });
    co_await std::move(stopping);
    if (const auto& messaging = own_->peers->messaging()) {
      auto joining = dovek_runtime::root_messaging::join_task(*messaging);
      if (auto joined = co_await std::move(joining); !joined)
        dovek_log::warn("dovek_app_server::live", "peer messaging did not stop cleanly", {{"error", joined.error()}});
    }
  }
  if (own_->cloud_tasks) cloud_tasks::stop(*own_->cloud_tasks);
  if (auto shells = turns_.shells()) {
    auto op = shells->stop_all();
    (void)co_await std::move(op);
  }
  // The preview servers of its canvases, which a client may have opened before any turn ran:
  // their followers keep the process manager that runs them, so nothing else would end them.
  // Their entries stay, and so do their handoff records.
  if (const auto& canvas = parts_.services.canvas) {
    std::vector<uint64_t> previews;
    {
      auto locking = dovek_tools::canvas::PreviewTable::lock(canvas->previews());
      auto table = co_await std::move(locking);
      for (const auto& [id, process] : table.entries()) previews.push_back(process);
    }
    for (uint64_t process : previews) {
      auto op = canvas->shell()->stop_process(process);
      (void)co_await std::move(op);
    }
  }
  auto denying = approvals_->deny_all();
  co_await std::move(denying);
  auto declining = questions_->decline_all();
  co_await std::move(declining);
  // The children go with the session.
  if (const auto& agents = parts_.services.session_agents) {
    auto op = agents->stop();
    co_await std::move(op);
  }
  if (stopped) {
    auto op = turns_.await_stopped();
    co_await std::move(op);
  }
  if (own_->automations) {
    auto op = own_->automations->join();
    co_await std::move(op);
  }
  if (title_) {
    auto op = title_->wait();
    co_await std::move(op);
  }
  auto taking = canvas_work_.call([](CanvasWork& work) { return std::exchange(work.wait, nullptr); });
  auto canvas = co_await std::move(taking);
  if (canvas) {
    // Its outcome is the canvas's own business.
    try {
      auto op = canvas();
      co_await std::move(op);
    } catch (const std::exception&) {
    }
  }
}

void LiveSession::resume_work() const {
  if (auto self = self_.lock()) next::resume_work(self);
}

namespace {

// The running previews of the session's canvas manager: none without one.
dovek_async::Async<std::vector<dovek_tools::canvas::PreviewProcess>> running_previews(
    const std::shared_ptr<dovek_tools::canvas::CanvasManager>& canvas) {
  std::vector<dovek_tools::canvas::PreviewProcess> out;
  if (!canvas) co_return out;
  auto locking = dovek_tools::canvas::PreviewTable::lock(canvas->previews());
  auto table = co_await std::move(locking);
  for (auto& preview : table.previews())
    if (!preview.state->get().exited()) out.push_back(std::move(preview));
  co_return out;
}

}  // namespace

dovek_async::Async<std::expected<std::vector<canvas_recovery::OpenCanvas>, error::Error>>
LiveSession::canvases_to_hand_over() const {
  auto listing = running_previews(parts_.services.canvas);
  std::vector<canvas_recovery::OpenCanvas> open;
  for (auto& preview : co_await std::move(listing))
    open.push_back({.id = std::move(preview.canvas.id), .folder = std::move(preview.canvas.path)});
  std::optional<canvas_recovery::SavedIdentity> saved;
  if (transcript_)
    saved = canvas_recovery::SavedIdentity{
        .transcript = *transcript_, .session_id = identity_.session_id, .account_id = identity_.account_id};
  // The saved history is read on the blocking pool of the runtime the session's turns run on;
  // a session loaded without one (a server that runs no turns) reads it in place.
  auto host = turns_.host();
  dovek_async::Executor blocking = co_await dovek_async::current_executor();
  if (host && host->runtime) blocking = host->runtime->blocking_executor();
  auto retiring = canvas_recovery::retire_canvases(std::move(blocking), std::move(open), std::move(saved));
  co_return co_await std::move(retiring);
}

dovek_async::Async<std::expected<void, std::string>> LiveSession::retire_previews() const {
  if (!parts_.services.canvas) co_return std::expected<void, std::string>{};
  auto retiring = dovek_tools::canvas::retirement::retire(parts_.services.canvas);
  auto retired = co_await std::move(retiring);
  if (!retired) co_return std::unexpected(retired.error().message());
  co_return std::expected<void, std::string>{};
}

dovek_async::Async<std::optional<dovek_protocol::v1::WorkingSession>> LiveSession::work_besides_previews() const {
  std::vector<uint64_t> previews;
  if (const auto& canvas = parts_.services.canvas) {
    auto locking = dovek_tools::canvas::PreviewTable::lock(canvas->previews());
    auto table = co_await std::move(locking);
    for (const auto& [id, process] : table.entries()) previews.push_back(process);
  }
  auto op = next::next_work(*this, std::move(previews));
  co_return co_await std::move(op);
}

void LiveSession::set_canvas_work(std::function<dovek_async::Async<void>()> wait) const {
  canvas_work_.post([wait = std::move(wait)](CanvasWork& work) mutable { work.wait = std::move(wait); });
}

std::optional<dovek_async::Admission::Ticket> LiveSession::admits_own_work() const {
  if (!own_->gate) return dovek_async::Admission::Ticket();
  return own_->gate();
}

void LiveSession::start_own_work(const std::shared_ptr<const LiveSession>& session, OwnWorkSources sources,
                                 const TurnHost& host) {
  OwnWork& own = *session->own_;
  session->self_ = session;
  own.gate = std::move(sources.gate);
  session->turns_.set_host(host);
  std::weak_ptr<const LiveSession> weak = session;
  // The session's own work runs on its loop.
  auto ex = session->loop().executor_or(host.runtime->executor());
  if (sources.peer_inbox) {
    own.peers.emplace(std::move(sources.root_messaging));
    dovek_async::detach(ex, peers::delivery_task(weak, std::move(sources.peer_inbox)));
  }
  if (sources.cloud_tasks) {
    own.cloud_tasks = std::move(sources.cloud_tasks);
    dovek_async::detach(ex, cloud_tasks::event_task(weak, own.cloud_tasks->events));
  }
  if (sources.automations) {
    own.automations.emplace(std::move(sources.automations));
    own.automations->start_timer(weak, ex);
  }
}

std::string LiveSession::model() const { return settings_copy_->load(std::memory_order_acquire)->model; }

std::string LiveSession::provider() const { return settings_copy_->load(std::memory_order_acquire)->provider; }

dovek_core::session::ChatSession& LiveSession::chat(const LoopHold::Held& held) const {
  (void)held;
  return *chat_;
}

std::expected<void, dovek_protocol::v1::Error> LiveSession::switch_model(const LoopHold::Held& held,
                                                                         std::string_view model) const {
  constexpr size_t kMaxModelBytes = 256;
  if (dovek_text::is_blank(model) || model.size() > kMaxModelBytes)
    return std::unexpected(dovek_protocol::v1::Error{dovek_protocol::v1::ErrorCode::InvalidParams, "invalid model"});
  const bool saved = chat(held).switch_model(model).has_value();
  // The conversation may have taken the model before its save failed: publish what it holds.
  publish_settings(held);
  if (!saved) return std::unexpected(save_model_change_error());
  return {};
}

dovek_protocol::v1::ThreadInfo LiveSession::thread_info() const {
  return protocol::thread_info(identity_.thread_id, identity_.session_id, identity_.cwd);
}

dovek_protocol::v1::ThreadInfo LiveSession::thread_reply() const {
  auto info = thread_info();
  info.settings = settings();
  return info;
}

void LiveSession::unsubscribe(subscribers::ClientId client) const {
  subscribers_.remove(client);
  // The hub's idle unloading counts from the moment nobody watches any more.
  if (subscribers_.is_empty()) mark_idle();
}

std::expected<dovek_protocol::v1::ThreadInfo, dovek_protocol::v1::Error> LiveSession::subscribe(
    subscribers::ClientId client, const transport::Outbound& outbound, subscribers::Watcher watcher) const {
  dovek_protocol::v1::ThreadStarted started;
  // The client is shown the session with its settings as published now, as every reply shows it.
  started.thread = thread_reply();
  backend::attach_viewer(subscribers_, client, outbound, std::move(watcher), started, *approvals_, *questions_);
  // A replay the connection refused leaves the previous viewer in place; the connection itself
  // ends through its failure signal.
  if (!subscribers_.contains(client))
    return std::unexpected(
        dovek_protocol::v1::Error{dovek_protocol::v1::ErrorCode::Internal, "app-server output channel closed"});
  // A client that attaches late sees the cloud tasks that started before it.
  if (own_->cloud_tasks && own_->cloud_tasks->runtime) {
    for (const auto& status : own_->cloud_tasks->runtime->statuses()) {
      dovek_protocol::v1::ServerFrame frame;
      frame.set_notification().set_cloud_task_changed() = cloud_tasks::changed(identity_.thread_id, status);
      (void)subscribers_.send_to(client, frame);
    }
  }
  auto info = std::move(*started.thread);
  info.settings = settings();
  return info;
}

bool LiveSession::has_saved_transcript(const LoopHold::Held& held) const {
  const auto& chat = this->chat(held);
  // A writer with its header still pending has written nothing yet.
  return chat.writer && !chat.writer->pending_meta();
}

std::expected<std::string, std::string> LiveSession::fork_transcript(const LoopHold::Held& held,
                                                                     const dovek_config::paths::Paths& paths,
                                                                     std::filesystem::path cwd,
                                                                     std::optional<std::string> boundary) const {
  (void)held;
  if (!chat_->writer) return std::unexpected(std::string("This session has no saved history to fork"));
  std::optional<std::string_view> cut;
  if (boundary) cut = *boundary;
  auto fork = dovek_session_store::writer::SessionWriter::fork(*chat_->writer, paths, std::move(cwd), cut);
  if (!fork) return std::unexpected(fork.error().message());
  return fork->session_id();
}

std::expected<std::optional<dovek_core::session::ChatSession>, std::string> LiveSession::branch_side(
    const LoopHold::Held& held, const dovek_config::Config& config, std::string jwt) const {
  (void)held;
  if (chat_->history.empty()) return std::optional<dovek_core::session::ChatSession>();
  // The side conversation runs under the main session's profile, and so its prompt.
  auto side = dovek_core::session::ChatSession::new_side_conversation(
      config, std::move(jwt), chat_->purpose.value_or(dovek_core::session::SessionPurpose::Dovek));
  if (!side) return std::unexpected(side.error().to_string());
  // The main history, then the boundary pair that marks where the side conversation begins.
  side->history.insert(side->history.begin(), chat_->history.begin(), chat_->history.end());
  side->side_boundary = side->history.size();
  return std::optional<dovek_core::session::ChatSession>(std::move(*side));
}

LiveSession::SideSlot::SideSlot() : freed(std::make_shared<dovek_async::Waiters>()) {}

dovek_async::Async<LiveSession::SideHold> LiveSession::hold_side() const {
  auto holding = side_slot_.call([](SideSlot& slot) -> dovek_async::Async<void> {
    // Checked and marked on the loop with no wait between them.
    while (slot.busy) {
      auto waiting = dovek_async::wait_until(slot.freed, [&slot] { return !slot.busy; });
      co_await std::move(waiting);
    }
    slot.busy = true;
  });
  co_await std::move(holding);
  co_return SideHold(side_slot_);
}

LiveSession::SideHold::~SideHold() {
  if (!slot_) return;
  slot_->post([](SideSlot& slot) {
    slot.busy = false;
    slot.freed->notify_all();
  });
}

dovek_async::Async<std::shared_ptr<const backend::Session>> LiveSession::take_side() const {
  auto holding = hold_side();
  auto hold = co_await std::move(holding);
  auto taking = side_slot_.call([](SideSlot& slot) { return std::exchange(slot.side, nullptr); });
  co_return co_await std::move(taking);
}

dovek_async::Async<std::shared_ptr<const LiveSession>> LiveSession::side() const {
  auto reading = side_slot_.call([](SideSlot& slot) { return slot.side; });
  co_return co_await std::move(reading);
}

dovek_async::Async<std::shared_ptr<const backend::Session>> LiveSession::side_conversation() const {
  auto reading = side();
  co_return co_await std::move(reading);
}

void LiveSession::set_side(std::shared_ptr<const LiveSession> side) const {
  side_slot_.post([side = std::move(side)](SideSlot& slot) { slot.side = side; });
}

dovek_async::Async<bool> LiveSession::set_mode_if_idle(dovek_protocol::v1::SessionMode mode) const {
  if (turns_.running()) co_return false;
  auto trying = conversation_.try_hold();
  auto held = co_await std::move(trying);
  if (!held) co_return false;
  chat(*held).plan_mode = mode == dovek_protocol::v1::SessionMode::Plan;
  // The caller answers with the published settings next, so they must hold the new mode.
  refresh_settings(*held);
  held->release();
  auto settling = published_settings();
  (void)co_await std::move(settling);
  co_return true;
}

}  // namespace dovek_app_server::live
