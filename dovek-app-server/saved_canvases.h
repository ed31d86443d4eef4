#pragma once

// The canvases a saved session refers to, and a canvas in its wire form.

#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "dovek-protocol/v1/dovek.pb.h"
#include "session-store/read.h"
#include "session-store/records/canvas.h"

namespace dovek_app_server::canvas {

// One entry per canvas id, its latest record, ordered by where that record stands; a missing
// transcript has none.
[[nodiscard]] std::expected<std::vector<dovek_session_store::canvas::CanvasReference>,
                            dovek_session_store::read::ReadError>
read_references(const std::filesystem::path& transcript, std::string_view session_id, std::string_view account_id);

// The path's bytes as UTF-8, each ill-formed sequence as U+FFFD.
dovek_protocol::v1::CanvasReference to_wire(const dovek_session_store::canvas::CanvasReference& canvas);

}  // namespace dovek_app_server::canvas
