#include "dovek-core/session/titles/side_reply.h"

#include "async/awaitable.h"
#include "async/race.h"
#include "async/task.h"
#include "dovek-core/gateway/chat/open_stream.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/titles/title.h"

namespace dovek_core::session::side_reply {

dovek_async::Async<std::expected<Answer, DovekError>> read_answer_async(
    const PreparedRequest& request, std::string token, dovek_execution_contracts::cancel::CancelToken cancel) {
  namespace open_stream = gateway::chat::open_stream;
  using gateway::chat::ChatChunkEvent;
  // A fresh allowance: the request retries by its own serving mode.
  uint32_t retries = 0;
  auto opening = open_stream::open_with_retries_async({request.http_client, request.base_url, token, request.ollama},
                                                      request.request, cancel, retries);
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::string answer;
  bool finished = false;
  for (;;) {
    auto reading = stream->next_async();
    auto item = co_await std::move(reading);
    if (!item) break;
    if (auto* error = std::get_if<DovekError>(&*item)) co_return std::unexpected(std::move(*error));
    auto& event = std::get<ChatChunkEvent>(*item);
    if (auto* text = std::get_if<ChatChunkEvent::Text>(&event.value)) {
      if (answer.size() + text->text.size() > kMaxAnswerBytes) co_return Answer(std::unexpected(Unusable::TooLong));
      answer += text->text;
    } else if (std::holds_alternative<gateway::chat::ToolCallFragment>(event.value)) {
      co_return Answer(std::unexpected(Unusable::ToolCall));
    } else if (std::holds_alternative<ChatChunkEvent::Finish>(event.value)) {
      finished = true;
    }
  }
  if (!finished) co_return Answer(std::unexpected(Unusable::Unfinished));
  co_return Answer(std::move(answer));
}

std::expected<Answer, DovekError> read_answer(const PreparedRequest& request, const std::string& token,
                                              const dovek_execution_contracts::cancel::CancelToken& cancel) {
  std::optional<std::expected<Answer, DovekError>> out;
  dovek_async::run_here(dovek_async::into(read_answer_async(request, token, cancel), out));
  return std::move(*out);
}

}  // namespace dovek_core::session::side_reply

namespace dovek_core::session::title {

namespace {

[[nodiscard]] std::expected<std::string, DovekError> title_of(std::expected<side_reply::Answer, DovekError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::unexpected(DovekError(DovekError::InvalidGeneratedTitle{}));
  return parse_title(**answer);
}

}  // namespace

std::expected<std::string, DovekError> generate_title(const PreparedRequest& request, const std::string& token,
                                                      const dovek_execution_contracts::cancel::CancelToken& cancel) {
  return title_of(side_reply::read_answer(request, token, cancel));
}

dovek_async::Async<std::expected<std::string, DovekError>> generate_title_async(
    const PreparedRequest& request, std::string token, dovek_execution_contracts::cancel::CancelToken cancel) {
  auto reading = side_reply::read_answer_async(request, std::move(token), std::move(cancel));
  co_return title_of(co_await std::move(reading));
}

}  // namespace dovek_core::session::title

namespace dovek_core::session::suggestion {

namespace {

[[nodiscard]] std::expected<std::optional<std::string>, DovekError> suggestion_of(
    std::expected<side_reply::Answer, DovekError> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::nullopt;
  return parse_suggestion(**answer);
}

}  // namespace

std::expected<std::optional<std::string>, DovekError> run_suggestion(
    const PreparedRequest& request, const std::string& token,
    const dovek_execution_contracts::cancel::CancelToken& cancel) {
  return suggestion_of(side_reply::read_answer(request, token, cancel));
}

dovek_async::Async<std::expected<std::optional<std::string>, DovekError>> run_suggestion_async(
    const PreparedRequest& request, std::string token, dovek_execution_contracts::cancel::CancelToken cancel) {
  auto reading = side_reply::read_answer_async(request, std::move(token), std::move(cancel));
  co_return suggestion_of(co_await std::move(reading));
}

}  // namespace dovek_core::session::suggestion
