#pragma once

// Blocking work of a tool call (directory walks, file locks) kept off the async threads.

#include <functional>
#include <optional>
#include <string>

#include "async/fwd.h"
#include "dovek-tools/registry.h"

namespace dovek_tools::blocking {

// Runs `work` on the pool `post` hands work to (a thread of the caller's runtime, named
// `thread_name`, without one) and completes when it is done. The work owns what it touches, so a
// call dropped meanwhile leaves nothing dangling. The answer is nothing when the work ran to its
// end, else why it did not: the text of what it threw, or that the pool dropped it unrun.
[[nodiscard]] dovek_async::Async<std::optional<std::string>> run(const registry::BlockingPost& post,
                                                                 std::string thread_name, std::function<void()> work);

}  // namespace dovek_tools::blocking
