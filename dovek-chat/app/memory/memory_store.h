#pragma once

// The chat's long-term memory over the memory store of its working folder: the service of the
// memory actions and the reads of the scope view, both through the chat's memory runtime.

#include <memory>

#include "dovek-chat/app/memory/memory_actions.h"
#include "dovek-chat/app/memory/memory_view.h"

namespace dovek_memory::runtime {
class MemoryRuntime;
}
namespace dovek_runtime::memory_worker {
class MemoryWorker;
}

namespace dovek_chat::app::memory {

// The memory actions' service: pins and resets on the runtime's store, forgets and searches
// through the runtime (which grants what a search showed), the store's status snapshot, and the
// worker's catch-up and queue.
[[nodiscard]] std::shared_ptr<memory_actions::MemoryService> store_service(
    std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
    std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker);

// The scope view's reads of the runtime's store.
[[nodiscard]] std::shared_ptr<const ScopeReader> store_reader(
    std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime);

// The chat's memory state over `runtime`: its switches start as the runtime's. None of it but
// the refusal with --no-memory (no runtime).
[[nodiscard]] memory_actions::MemoryState chat_memory_state(
    std::shared_ptr<dovek_memory::runtime::MemoryRuntime> runtime,
    std::shared_ptr<const dovek_runtime::memory_worker::MemoryWorker> worker);

}  // namespace dovek_chat::app::memory
