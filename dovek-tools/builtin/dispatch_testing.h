#pragma once

// Blocking calls of a tool dispatch and JSON values from text, for tests that need neither the
// runtime nor the record layer in view; compiled once, in dispatch_testing_test.cpp.

#include <filesystem>
#include <string_view>

#include "dovek-tools/registry.h"
#include "execution-contracts/dispatch.h"

namespace dovek_tools::dispatch_testing {

using dovek_execution_contracts::dispatch::ToolDispatch;
using dovek_execution_contracts::outcome::ApprovalDecision;
using dovek_execution_contracts::outcome::ToolOutcome;
using dovek_formats::json::Value;

// On a runtime of its own, to the end.
ToolOutcome dispatch(const ToolDispatch& d, std::string_view call_id, std::string_view name, Value args,
                     dovek_execution_contracts::progress::ToolChunkTx progress);
ApprovalDecision approve(const ToolDispatch& d, std::string_view call_id, std::string_view name, const Value& args);

// The value of a JSON text that must parse.
Value json(std::string_view text);

// A workspace folder for this test process, made on first use.
std::filesystem::path temp_workspace();
// The default tools over `ctx`, with a temporary workspace when it names none.
registry::ToolRegistry registry(registry::ToolContext ctx);

}  // namespace dovek_tools::dispatch_testing
