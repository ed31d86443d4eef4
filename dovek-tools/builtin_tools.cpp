/*
 * Keeps one constant table of tool names, descriptions and schema functions, and serves it three
 * ways: whole as a span, one entry at a time by binary search, and as JSON text. The lookup relies
 * on the table's ascending byte order, so a new entry goes in at its sorted place and not at the
 * end. The table holds pointers to the schema functions, and a schema is built only when one of
 * them is called, as the JSON export does for each entry.
 */
#include "dovek-tools/builtin_tools.h"

#include <algorithm>

#include "dovek-tools/agents/args.h"
#include "dovek-tools/apply_patch/args.h"
#include "dovek-tools/automation/args.h"
#include "dovek-tools/find/args.h"
#include "dovek-tools/grep/args.h"
#include "dovek-tools/list_dir/args.h"
#include "dovek-tools/megaplan/args.h"
#include "dovek-tools/megareview/args.h"
#include "dovek-tools/memory_tools/args.h"
#include "dovek-tools/propose_plan/schema.h"
#include "dovek-tools/read_file/args.h"
#include "dovek-tools/read_skill/args.h"
#include "dovek-tools/request_user_input/schema.h"
#include "dovek-tools/shell/args.h"
#include "dovek-tools/update_plan/schema.h"
#include "dovek-tools/view_image/args.h"
#include "formats/json_write.h"

namespace dovek_tools::builtin_tools {

namespace {

using agents::tools::message_parameters_schema;
namespace mt = memory_tools;

// Kept in name order; builtin_tools_test checks it.
const BuiltinTool kTools[] = {
    {apply_patch::kName, apply_patch::kDescription, &apply_patch::ApplyPatchTool::parameters_schema},
    {automation::kName, automation::kDescription, &automation::AutomationUpdateTool::parameters_schema},
    {megaplan::kCloudTaskName, megaplan::kCloudTaskDescription, &megaplan::MegaplanTool::parameters_schema},
    {find::kName, find::kDescription, &find::FindTool::parameters_schema},
    {agents::tools::kFollowupTaskName, agents::tools::kFollowupTaskDescription, &message_parameters_schema},
    {grep::kName, grep::kDescription, &grep::GrepTool::parameters_schema},
    {list_dir::kName, list_dir::kDescription, &list_dir::ListDirTool::parameters_schema},
    {megaplan::kName, megaplan::kDescription, &megaplan::MegaplanTool::parameters_schema},
    {megareview::kName, megareview::kDescription, &megareview::MegareviewTool::parameters_schema},
    {mt::kAddName, mt::kAddDescription, &mt::MemoryAddTool::parameters_schema},
    {mt::kDeleteName, mt::kDeleteDescription, &mt::MemoryDeleteTool::parameters_schema},
    {mt::kGetName, mt::kGetDescription, &mt::MemoryGetTool::parameters_schema},
    {mt::kSearchName, mt::kSearchDescription, &mt::MemorySearchTool::parameters_schema},
    {propose_plan::kName, propose_plan::kDescription, &propose_plan::ProposePlanTool::parameters_schema},
    {read_file::kName, read_file::kDescription, &read_file::ReadFileTool::parameters_schema},
    {read_skill::kName, read_skill::kDescription, &read_skill::ReadSkillTool::parameters_schema},
    {request_user_input::kName, request_user_input::kDescription,
     &request_user_input::RequestUserInputTool::parameters_schema},
    {agents::tools::kSendMessageName, agents::tools::kSendMessageDescription, &message_parameters_schema},
    {shell::kShellName, shell::kShellDescription, &shell::parameters_schema},
    {shell::kShellStopName, shell::kShellStopDescription, &shell::stop::ShellStopTool::parameters_schema},
    {shell::kShellWaitName, shell::kShellWaitDescription, &shell::ShellWaitTool::parameters_schema},
    {update_plan::kName, update_plan::kDescription, &update_plan::UpdatePlanTool::parameters_schema},
    {view_image::kName, view_image::kDescription, &view_image::ViewImageTool::parameters_schema},
    {shell::kWriteStdinName, shell::kWriteStdinDescription, &shell::WriteStdinTool::parameters_schema},
};

}  // namespace

// The span views a static array, so it can be kept without copying the entries, as can a pointer
// returned by find.
std::span<const BuiltinTool> builtin_tools() { return kTools; }

// The name is shared with the namespace of the find tool. The table's find::kName still resolves,
// because lookup before "::" ignores functions.
const BuiltinTool* find(std::string_view name) {
  // Gives the first entry whose name is not less than the one asked for. With an entry out of
  // order, the search could step past a name that is present.
  auto it = std::lower_bound(std::begin(kTools), std::end(kTools), name,
                             [](const BuiltinTool& t, std::string_view n) { return t.name < n; });
  // The end test must come first: a name greater than the last entry yields end, which must not be
  // dereferenced. The equality test then rejects an absent name, for which the search stops at its
  // next greater neighbour.
  return it != std::end(kTools) && it->name == name ? &*it : nullptr;
}

std::string definitions_json() {
  std::string out;
  // The text is declared before the writer that fills it, so it outlives the writer.
  dovek_formats::Writer w(out, true);
  w.begin_array();
  for (const auto& t : kTools) {
    w.begin_object();
    w.key("name");
    w.string(t.name);
    w.key("description");
    w.string(t.description);
    w.key("parameters");
    // Runs the entry's schema function, so every export builds all the schemas again.
    w.value(t.parameters_schema());
    w.end_object();
  }
  w.end_array();
  // Added after the array is closed, so the text ends with a newline that a byte comparison must
  // count.
  out.push_back('\n');
  return out;
}

}  // namespace dovek_tools::builtin_tools
