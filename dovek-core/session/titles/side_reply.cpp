#include "dovek-core/session/titles/side_reply.h"

#include "dovek-core/gateway/chat/open_stream.h"
#include "dovek-core/session/chat_session.h"
#include "dovek-core/session/titles/title.h"

namespace dovek_core::session::side_reply {

using Answer = std::expected<std::string, Unusable>;

std::expected<Answer, DovekError> read_answer(const PreparedRequest& request, const std::string& token,
                                              const dovek_execution_contracts::cancel::CancelToken& cancel) {
  namespace open_stream = gateway::chat::open_stream;
  using gateway::chat::ChatChunkEvent;
  // A fresh allowance: the request retries by its own serving mode.
  uint32_t retries = 0;
  auto stream = open_stream::open_with_retries({request.http_client, request.base_url, token, request.ollama},
                                               request.request, cancel, retries);
  if (!stream) return std::unexpected(std::move(stream.error()));
  std::string answer;
  bool finished = false;
  while (auto item = stream->next()) {
    if (auto* error = std::get_if<DovekError>(&*item)) return std::unexpected(std::move(*error));
    auto& event = std::get<ChatChunkEvent>(*item);
    if (auto* text = std::get_if<ChatChunkEvent::Text>(&event.value)) {
      if (answer.size() + text->text.size() > kMaxAnswerBytes) return Answer(std::unexpected(Unusable::TooLong));
      answer += text->text;
    } else if (std::holds_alternative<gateway::chat::ToolCallFragment>(event.value)) {
      return Answer(std::unexpected(Unusable::ToolCall));
    } else if (std::holds_alternative<ChatChunkEvent::Finish>(event.value)) {
      finished = true;
    }
  }
  if (!finished) return Answer(std::unexpected(Unusable::Unfinished));
  return Answer(std::move(answer));
}

}  // namespace dovek_core::session::side_reply

namespace dovek_core::session::title {

std::expected<std::string, DovekError> generate_title(const PreparedRequest& request, const std::string& token,
                                                      const dovek_execution_contracts::cancel::CancelToken& cancel) {
  auto answer = side_reply::read_answer(request, token, cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::unexpected(DovekError(DovekError::InvalidGeneratedTitle{}));
  return parse_title(**answer);
}

}  // namespace dovek_core::session::title

namespace dovek_core::session::suggestion {

std::expected<std::optional<std::string>, DovekError> run_suggestion(
    const PreparedRequest& request, const std::string& token,
    const dovek_execution_contracts::cancel::CancelToken& cancel) {
  auto answer = side_reply::read_answer(request, token, cancel);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!*answer) return std::nullopt;
  return parse_suggestion(**answer);
}

}  // namespace dovek_core::session::suggestion
