/*
 * Keeps two fixed tables of tools and answers lookups and JSON dumps from them. An entry of the
 * first holds a name, a description and a schema function, from which a definition is put
 * together; an entry of the second holds a name and a function that gives the whole definition.
 * Both are read by binary search, so an entry put out of name order can make lookups miss it or
 * its neighbours. The tables never change while the program runs, and definitions are built on
 * request.
 */
#include "dovek-tools/builtin/builtin_tools.h"

#include <algorithm>

#include "dovek-tools/request_user_input/schema.h"
#include "dovek-tools/service/agents/args.h"
#include "dovek-tools/service/automation/tool.h"
#include "dovek-tools/service/canvas/tool.h"
#include "dovek-tools/service/image_gen/definition.h"
#include "dovek-tools/service/megaplan/args.h"
#include "dovek-tools/service/megareview/args.h"
#include "dovek-tools/service/memory_tools/args.h"
#include "dovek-tools/service/plugin_management/definition.h"
#include "dovek-tools/service/propose_plan/schema.h"
#include "dovek-tools/service/read_skill/args.h"
#include "dovek-tools/service/root_messaging/definitions.h"
#include "dovek-tools/service/search_api/web_run.h"
#include "dovek-tools/service/service_connection/definition.h"
#include "dovek-tools/service/update_plan/schema.h"
#include "dovek-tools/workspace/apply_patch/args.h"
#include "dovek-tools/workspace/find/args.h"
#include "dovek-tools/workspace/grep/args.h"
#include "dovek-tools/workspace/list_dir/args.h"
#include "dovek-tools/workspace/read_file/args.h"
#include "dovek-tools/workspace/shell/args.h"
#include "dovek-tools/workspace/view_image/args.h"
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

using mirel_core::completion::request::ToolDefinition;

// Kept in name order; builtin_tools_test checks it.
const ServiceTool kServiceTools[] = {
    {"canvas", &canvas::tool::CanvasTool::definition},
    {"image_gen", &image_gen::definition},
    {"interrupt_agent", &agents::tools::interrupt_agent_definition},
    {"list_agents", &agents::tools::list_agents_definition},
    {"list_available_plugins_to_install", [] { return plugin_management::definition(/*install=*/false); }},
    {"list_root_agents", &root_messaging::list_root_agents_definition},
    {"message_root_agent", &root_messaging::message_root_agent_definition},
    {"request_plugin_install", [] { return plugin_management::definition(/*install=*/true); }},
    {"request_service_connection", &service_connection::definition},
    {"spawn_agent", &agents::tools::spawn_agent_definition},
    {"wait_agent", &agents::tools::wait_agent_definition},
    {"web_run", &search_api::WebRunTool::definition},
};

// Finds an entry by binary search. string_view compares bytes as unsigned values, and the table
// must be sorted the same way. The pointer leads into the table itself, which for both callers
// lives as long as the program.
template <class T>
const T* find_in(std::span<const T> table, std::string_view name) {
  auto it =
      std::lower_bound(table.begin(), table.end(), name, [](const T& t, std::string_view n) { return t.name < n; });
  // lower_bound gives the first entry not less than `name`, so it must still be compared:
  // "apply_patc" lands on apply_patch, which is no match. A name after the last entry gives end(),
  // which must not be read.
  return it != table.end() && it->name == name ? &*it : nullptr;
}

// Writes the keys in a fixed order, which the golden files depend on. `parameters` goes in as
// nested JSON and not as a quoted string.
void write_definition(dovek_formats::Writer& w, const ToolDefinition& d) {
  w.begin_object();
  w.key("name");
  w.string(d.name);
  w.key("description");
  w.string(d.description);
  w.key("parameters");
  w.value(d.parameters);
  w.end_object();
}

}  // namespace

std::span<const BuiltinTool> builtin_tools() { return kTools; }
std::span<const ServiceTool> service_tools() { return kServiceTools; }

const ServiceTool* find_service(std::string_view name) { return find_in(service_tools(), name); }

// The first table is asked first, so its entry would win if a name stood in both. For "canvas"
// `find` gives nullptr and the service table answers; a name in neither gives nullopt.
std::optional<ToolDefinition> definition(std::string_view name) {
  // The record owns its strings, so name and description are copied out of the table.
  if (const BuiltinTool* t = find(name))
    return ToolDefinition{std::string(t->name), std::string(t->description), t->parameters_schema()};
  if (const ServiceTool* t = find_service(name)) return t->definition();
  return std::nullopt;
}

const BuiltinTool* find(std::string_view name) { return find_in(builtin_tools(), name); }

std::string definitions_json() {
  std::string out;
  dovek_formats::Writer w(out, /*pretty=*/true);
  w.begin_array();
  // Looks each entry up again by name, so the output is what `definition` gives its callers. The
  // dereference needs every name to be found, which holds as long as kTools is in name order.
  for (const auto& t : kTools) write_definition(w, *definition(t.name));
  w.end_array();
  out.push_back('\n');
  return out;
}

std::string service_definitions_json() {
  std::string out;
  dovek_formats::Writer w(out, /*pretty=*/true);
  w.begin_array();
  // No lookup here: the entry's own function gives the record. The name written comes from that
  // record and not from the table, so the two must be kept equal.
  for (const auto& t : kServiceTools) write_definition(w, t.definition());
  w.end_array();
  out.push_back('\n');
  return out;
}

}  // namespace dovek_tools::builtin_tools
