#pragma once

// The two computer-use tools as the registry sees them: their compiled definitions, one factory
// per tool, and the tool object each call gets.

#include <expected>
#include <memory>
#include <vector>

#include "dovek-runtime/tools.h"
#include "formats/errors.h"

namespace dovek_desktop {
class DesktopServices;
}

namespace dovek_desktop::factory {

using dovek_runtime::tools::DesktopFactory;
using mirel_core::completion::request::ToolDefinition;

// "js", then "js_reset", parsed from the definitions compiled into the program.
[[nodiscard]] std::expected<std::vector<ToolDefinition>, dovek_formats::ReadError> definitions();

// One factory per tool, in the order of `definitions`, each holding the shared services.
[[nodiscard]] std::expected<std::vector<std::shared_ptr<const DesktopFactory>>, dovek_formats::ReadError> tools(
    std::shared_ptr<const DesktopServices> services);

// The tool object of one call: its id, the definition, the working directory, the services, the
// call's cancellation and the list its images go to. Does no I/O.
std::shared_ptr<const mirel_core::tool::ToolDyn> build_tool(std::shared_ptr<const DesktopServices> services,
                                                            const ToolDefinition& definition,
                                                            const dovek_tools::registry::ToolContext& ctx,
                                                            const dovek_tools::registry::ToolCallArtifacts& artifacts);

}  // namespace dovek_desktop::factory
