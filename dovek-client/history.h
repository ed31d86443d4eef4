#pragma once

// A session's history read from a server page by page: one request at a time, each answering for
// one record (a piece of its encoded item) and the complete items after it.

#include <expected>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "dovek-client/client.h"
#include "dovek-client/error.h"
#include "dovek-protocol/v1/dovek.pb.h"

namespace dovek_client::history {

// Every history item of `thread_id`, in the server's order. A reply that breaks the paging rules
// is Unreadable; a request's own error comes back unchanged.
[[nodiscard]] dovek_async::Async<std::expected<std::vector<dovek_protocol::v1::HistoryItem>, ClientError>> read_all(
    SessionClient client, std::string thread_id);

}  // namespace dovek_client::history
