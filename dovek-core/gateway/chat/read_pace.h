#pragma once

// When a model stream that its reader takes in batches is read next: asked with the time of a
// read that brought bytes, it gives the time the next read may come (a time not ahead: at once).
// The reader of a stream drawn at a frame's pace reads what came meanwhile in one go, and a stream
// that has gone quiet is read as soon as it speaks again.

#include <chrono>
#include <functional>

namespace dovek_core::gateway::chat {

using ReadPace = std::function<std::chrono::steady_clock::time_point(std::chrono::steady_clock::time_point)>;

}  // namespace dovek_core::gateway::chat
