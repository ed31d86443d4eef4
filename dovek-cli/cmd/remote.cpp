#include "dovek-cli/cmd/remote.h"

#include <string>

namespace velmora::cmd::remote {

namespace {

using dovek_hosts_protocol::v1::Host;

template <typename Field>
std::string joined(const std::vector<const Host*>& machines, Field field) {
  std::string out;
  for (const Host* m : machines) {
    if (!out.empty()) out += ", ";
    out += m->*field;
  }
  return out;
}

}  // namespace

std::expected<Host, velmora_program::CliError> resolve_machine(const std::vector<Host>& machines,
                                                               std::string_view query) {
  std::vector<const Host*> candidates;
  for (const Host& m : machines) {
    if (m.host_id == query) {
      candidates.push_back(&m);
      break;
    }
  }
  if (candidates.empty()) {
    for (const Host& m : machines)
      if (m.name == query) candidates.push_back(&m);
  }
  if (candidates.empty()) {
    std::vector<const Host*> all;
    for (const Host& m : machines) all.push_back(&m);
    return std::unexpected(
        velmora_program::CliError("No machine named " + std::string(query) + ". Yours: " + joined(all, &Host::name)));
  }
  std::vector<const Host*> online;
  for (const Host* m : candidates)
    if (m->online) online.push_back(m);
  if (online.size() == 1) return *online.front();
  if (online.size() > 1)
    return std::unexpected(velmora_program::CliError("Several machines named " + std::string(query) +
                                                     " are online; use one's id: " + joined(online, &Host::host_id)));
  return std::unexpected(velmora_program::CliError(candidates.front()->name + " is offline"));
}

}  // namespace velmora::cmd::remote
