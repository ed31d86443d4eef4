/*
 * Asks the daemon for a suggested next prompt, and fetches in full the tool results that a turn
 * delivered truncated. Truncated call ids gather per turn in a map the caller owns; when that turn
 * ends, its list is taken out and a detached task reads each result page by page. Both jobs report
 * success through the event sender, while failures end in a cancel request or a log line.
 */
#include "dovek-chat/session/results.h"

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-tui/display/tool_calls.h"
#include "log/log.h"

namespace dovek_chat::session::results {

namespace v1 = dovek_protocol::v1;

namespace {

constexpr const char* kLogTarget = "dovek_tui::server_session::results";

// The reply is raced against kCancelWait and then dropped, so a silent daemon holds the caller for
// about 3 seconds. The client is a reference and must outlive the await; suggestion() keeps it in
// its own parameter.
dovek_async::Async<void> cancel_suggestion(const dovek_client::SessionClient& client, int64_t request_id) {
  v1::Request request;
  request.set_prompt_suggestion_cancel_request().request_id = request_id;
  std::optional<std::expected<v1::Response, dovek_client::ClientError>> ignored;
  auto race = dovek_async::first_of(dovek_async::into(client.request(std::move(request)), ignored),
                                    dovek_async::sleep_for(kCancelWait));
  co_await std::move(race);
}

}  // namespace

dovek_async::Async<void> suggestion(SuggestionInputs in, std::chrono::steady_clock::duration wait) {
  v1::Request request;
  request.set_prompt_suggestion_request() = v1::PromptSuggestionRequest{
      .thread_id = in.thread_id, .session_id = in.session_id, .turn_id = in.turn_id, .request_id = in.request_id};
  std::optional<std::expected<v1::Response, dovek_client::ClientError>> reply;
  {
    // The reply, the timer or the cancellation ends the wait, whichever comes first. Only the
    // request fills reply, so it stays empty when no answer came.
    auto race = dovek_async::first_of(dovek_async::into(in.client.request(std::move(request)), reply),
                                      dovek_async::sleep_for(wait), in.cancel.cancelled());
    co_await std::move(race);
  }
  // The cancellation is checked again because it can be set although a reply arrived.
  if (reply && *reply && !in.cancel.is_cancelled()) {
    if (auto* r = (*reply)->prompt_suggestion_response();
        r && r->session_id == in.session_id && r->turn_id == in.turn_id && r->request_id == in.request_id) {
      in.events.send(app::event::PromptSuggestion{std::move(r->session_id), std::move(r->turn_id), r->request_id,
                                                  std::move(r->suggestion)});
      co_return;
    }
  }
  // Reached on timeout, cancellation, client error and mismatched ids alike. With the default
  // wait, silence leads here after 30 seconds.
  auto op = cancel_suggestion(in.client, in.request_id);
  co_await std::move(op);
}

void record_shortened_result(dovek_chat::session::route::PendingResults& pending, const std::string& turn_id,
                             const v1::TurnEvent& event) {
  const auto* end = event.tool_call_end();
  if (!end || !end->truncated) return;
  pending[turn_id].push_back(end->call_id);
}

void fetch_whole_results(dovek_chat::session::route::PendingResults& pending, const std::string& turn_id,
                         const dovek_client::SessionClient& client, const std::string& thread_id,
                         const app::event::AppEventSender& events, const dovek_async::Executor& ex) {
  auto it = pending.find(turn_id);
  if (it == pending.end()) return;
  // The list leaves the map before the task starts, so a second call for the same turn fetches
  // nothing.
  auto calls = std::move(it->second);
  pending.erase(it);
  dovek_async::detach(ex, whole_results(std::move(calls), thread_id, client, events));
}

// Takes its arguments by value because the detached task can outlive the references its starter
// holds.
dovek_async::Async<void> whole_results(std::vector<std::string> call_ids, std::string thread_id,
                                       dovek_client::SessionClient client, app::event::AppEventSender events) {
  for (auto& call_id : call_ids) {
    std::string text;
    int64_t offset = 0;
    bool done = false;
    std::optional<std::string> failed;
    while (!done) {
      v1::Request request;
      request.set_tool_result_read_request() =
          v1::ToolResultReadRequest{.thread_id = thread_id, .call_id = call_id, .offset = offset};
      auto op = client.request(std::move(request));
      auto reply = co_await std::move(op);
      const v1::TextPage* page = reply ? reply->text_page() : nullptr;
      if (!page) {
        failed = reply ? std::string("the Dovek server answered with another reply") : reply.error().to_string();
        break;
      }
      text += page->content;
      if (page->next_offset) {
        // The negative test comes first, since the cast would turn -1 into a huge number. A next
        // offset of 786432 ends the read with the note; the page just added is kept whole, so the
        // text can exceed the cap.
        if (*page->next_offset < 0 || static_cast<uint64_t>(*page->next_offset) >= kWholeResultCap ||
            text.size() >= kWholeResultCap) {
          text += kCutNote;
          done = true;
        } else if (*page->next_offset <= offset) {
          // A next page that does not start past this one would be asked for without end.
          failed = "the Dovek server's next page of the result does not start after the page it sent";
          break;
        } else {
          // From offset 0, a next offset of 1000 asks again at 1000; if that page names 1000 too,
          // the branch above fails the call.
          offset = *page->next_offset;
        }
      } else {
        // Only a result read to its end has its hidden last lines cut; a negative count becomes 0.
        text = dovek_tui::display::tool_calls::cut_hidden_suffix(
            std::move(text),
            page->ui_hidden_suffix_lines > 0 ? static_cast<uint32_t>(page->ui_hidden_suffix_lines) : 0);
        done = true;
      }
    }
    // A failure drops the pages gathered for this call and moves on to the next one.
    if (failed) {
      dovek_log::warn(kLogTarget, "could not read a tool's whole result", {{"error", *failed}});
      continue;
    }
    if (!events.send(app::event::WholeToolResult{std::move(call_id), std::move(text)})) co_return;
  }
}

}  // namespace dovek_chat::session::results
