#pragma once

// The memory store's view under the names the memory room uses: it lives below the rooms, where
// the host services read it too.

#include "dovek-chat/app/memory_view.h"

namespace dovek_chat::app::memory {

using memory_view::active_job_line;
using memory_view::ActiveFailure;
using memory_view::format_timestamp;
using memory_view::kPendingDeletionNotice;
using memory_view::MemoryOperation;
using memory_view::MemoryScope;
using memory_view::scope_view;
using memory_view::ScopeReader;
using memory_view::ScopeView;
using memory_view::StoreStatus;

}  // namespace dovek_chat::app::memory
