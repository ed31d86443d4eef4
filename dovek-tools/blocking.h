#pragma once

// Blocking work of a tool call (directory walks, file locks) kept off the async threads.

#include <functional>
#include <string>

#include "async/fwd.h"
#include "dovek-tools/registry.h"

namespace dovek_tools::blocking {

// Runs `work` on the pool `post` hands work to (a thread of the caller's runtime, named
// `thread_name`, without one) and completes when it is done. The work owns what it touches, so a
// call dropped meanwhile leaves nothing dangling.
dovek_async::Async<void> run(const registry::BlockingPost& post, std::string thread_name, std::function<void()> work);

}  // namespace dovek_tools::blocking
