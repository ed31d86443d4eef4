/*
 * Builds the history in a loop of single requests, carrying from reply to reply the record asked
 * for, the bytes of the item being assembled and the total announced for it. A reply either adds a
 * piece and leads to a request at the new offset, or completes its record and leads to the next
 * one. The first reply that breaks a paging rule ends the reading, and the items gathered so far
 * are dropped.
 */
#include "dovek-client/history.h"

#include <limits>
#include <optional>
#include <utility>

#include "async/awaitable.h"
#include "formats/protobuf.h"

namespace dovek_client::history {

namespace v1 = dovek_protocol::v1;

dovek_async::Async<std::expected<std::vector<v1::HistoryItem>, ClientError>> read_all(SessionClient client,
                                                                                      std::string thread_id) {
  const auto unreadable = [] { return std::unexpected(ClientError::unreadable()); };
  std::optional<uint64_t> record;
  std::string assembled;
  std::optional<uint64_t> total;
  std::vector<v1::HistoryItem> items;
  for (;;) {
    const uint64_t offset = assembled.size();
    v1::Request request;
    auto& read = request.set_history_read_request();
    read.thread_id = thread_id;
    read.record = record;
    read.offset = offset;
    auto op = client.request(std::move(request));
    auto reply = co_await std::move(op);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    v1::HistoryReadResponse* response = reply->history_read_response();
    if (!response) co_return unreadable();
    // The first request names no record, so any record is accepted in its reply; later replies
    // must match the one asked for.
    if (record && response->record != *record) co_return unreadable();
    if (!response->page) {
      if (offset != 0) co_return unreadable();
    } else {
      const v1::BytesPage& page = *response->page;
      const uint64_t len = page.content.size();
      // Tested before the sum, which could otherwise wrap and slip under the total.
      if (len > std::numeric_limits<uint64_t>::max() - offset) co_return unreadable();
      const uint64_t end = offset + len;
      if ((total && page.total_bytes != *total) || page.total_bytes < end) co_return unreadable();
      total = page.total_bytes;
      assembled += page.content;
      if (page.next_offset) {
        // With 10 bytes held and a piece of 10, only 20 is accepted, and only below the total. An
        // empty piece fails too, so each round makes progress.
        if (*page.next_offset != end || *page.next_offset <= offset || *page.next_offset >= page.total_bytes ||
            !response->following.empty())
          co_return unreadable();
        record = response->record;
        continue;
      }
      if (end != page.total_bytes) co_return unreadable();
      auto item = dovek_formats::protobuf::decode<v1::HistoryItem>(assembled);
      if (!item) co_return unreadable();
      items.push_back(std::move(*item));
      assembled.clear();
      total.reset();
    }
    for (auto& f : response->following) items.push_back(std::move(f));
    if (!response->next_record) co_return std::move(items);
    // Records must rise strictly, or a server could keep the loop going round for ever.
    if (*response->next_record <= response->record) co_return unreadable();
    record = response->next_record;
  }
}

}  // namespace dovek_client::history
