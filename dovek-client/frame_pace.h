#pragma once

// The chat's frame pacing, which its daemon connection reads by: while a stream is drawn, the
// loop that draws it tells when its next frame comes, and the connection's reader lets what
// streams in meanwhile gather in the socket, to read it in one go just before the frame that
// shows it. One screen draws at a time, so the pace is the process's own.

#include <chrono>

namespace dovek_client::frame_pace {

// The shortest time between two frames while events stream in.
inline constexpr std::chrono::milliseconds kFrameInterval{16};
// How long before a frame its notifications are read: time enough to pass them on to the frame.
inline constexpr std::chrono::milliseconds kReadLead{2};

// Set by the loop that draws a stream at each frame; a time point of zero once it no longer does.
void set_next_frame(std::chrono::steady_clock::time_point at);

// When the connection reads next after a read of notifications at `now`: the next frame's reading
// time still ahead, or `now` itself while no stream is drawn.
std::chrono::steady_clock::time_point read_at(std::chrono::steady_clock::time_point now);

}  // namespace dovek_client::frame_pace
