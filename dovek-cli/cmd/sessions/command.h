#pragma once

// `velmora sessions ls|show|rm`: the saved transcripts of the session store, read and removed
// without starting any runtime.

#include <cstdio>
#include <expected>
#include <string>
#include <vector>

#include "config/paths.h"
#include "session-store/index.h"
#include "velmora-program/cli.h"
#include "velmora-program/error.h"

namespace velmora::cmd::sessions {

// The `ls` table of `sessions` in the order given: a header line and one line per session, or
// "(no sessions)" when there is none.
std::string listing(const std::vector<dovek_session_store::index::SessionSummary>& sessions);

// Results go to standard output.
[[nodiscard]] std::expected<void, velmora_program::CliError> run(const dovek_config::paths::Paths& paths,
                                                                 const velmora_program::SessionsCommand& command);

}  // namespace velmora::cmd::sessions
