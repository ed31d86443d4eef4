#pragma once

// Standard output as the program's commands write it: every write path notes its first failure,
// and the entry checks it once at the end, so that output that never arrived is not reported as
// success. Standard error is held to the same rule for what a command must print there (the
// confirmation of a change).

#include <cstdio>
#include <optional>
#include <string_view>

#include "fs/io_error.h"

namespace velmora_program::standard_output {

// Remembers the first failed write of standard output, and of standard error, with its error
// number (EIO when there is none); another stream is not remembered.
void note_failure(std::FILE* f, int err);

// Writes all of `text` to `f`; a failure is noted.
void put(std::FILE* f, std::string_view text);

// Writes all of `text` to `f`'s descriptor at once, after what `f` holds: one write where the
// descriptor takes it all, not the stream buffer's pieces. A failure is noted.
void put_whole(std::FILE* f, std::string_view text);

// Writes all of `text` to `f` and flushes it, for output whose loss does not fail the command (a
// progress line): a failure is not noted, and the stream's error state is left as it was.
void put_unchecked(std::FILE* f, std::string_view text);

// Flushes `f` and notes a failure of the flush or an error the stream holds; false then.
bool flush(std::FILE* f);

// At the end of the command: flushes standard output and gives the first failure of any of its
// writes, none when all of it went out.
[[nodiscard]] std::optional<dovek_fs::io::IoError> finish();

// The first failure of a checked write of standard error (put, put_whole), none when there was none.
[[nodiscard]] std::optional<dovek_fs::io::IoError> error_output_failure();

}  // namespace velmora_program::standard_output
