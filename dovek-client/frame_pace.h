#pragma once

// The chat's frame pacing, which its daemon connection reads by: while a stream is drawn, the
// loop that draws it tells when its next frame comes, and the connection's reader lets what
// streams in meanwhile gather in the socket, to read it in one go just before the frame that
// shows it. One screen draws at a time, so the pace is the process's own.
//
// A stream that scrolls rows into the scrollback faster than one a frame outruns any reader: its
// frames then come less often and each shows more, so that what the terminal is sent is mostly
// the stream's own text rather than the frames around it.

#include <chrono>
#include <cstdint>

namespace dovek_client::frame_pace {

// The shortest time between two frames while events stream in.
inline constexpr std::chrono::milliseconds kFrameInterval{16};
// The time between two frames while the stream scrolls in more than a row a frame interval.
inline constexpr std::chrono::milliseconds kFloodInterval{250};
// How long before a frame its notifications are read: time enough to pass them on to the frame.
inline constexpr std::chrono::milliseconds kReadLead{2};
// The longest the socket is left unread between frames: it holds a few hundred small frames,
// and a daemon that waits on a full one slows the stream it sends.
inline constexpr std::chrono::milliseconds kLongestReadPause{48};

// Set by the loop that draws a stream at each frame; a time point of zero once it no longer does.
// `interval` is the time from that frame to the one after it.
void set_next_frame(std::chrono::steady_clock::time_point at,
                    std::chrono::steady_clock::duration interval = kFrameInterval);

// The drawing loop drew a frame at `now`; `rows` is the count of rows scrolled into the
// scrollback so far (by the screen's own count). Sets and returns the time of the next frame: a
// frame interval later, or a flood interval later when the rows scrolled in since the last frame
// came faster than one a frame interval.
std::chrono::steady_clock::time_point drawn(std::chrono::steady_clock::time_point now, uint64_t rows);

// When the connection reads next after a read of notifications at `now`: the next frame's reading
// time still ahead but no later than the longest read pause, or `now` itself while no stream is
// drawn.
std::chrono::steady_clock::time_point read_at(std::chrono::steady_clock::time_point now);

}  // namespace dovek_client::frame_pace
