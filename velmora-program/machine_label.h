#pragma once

// The name under which this machine presents itself when the user has given none: the default
// name of the app-server, the daemon and a remote-control device.

#include <string>
#include <string_view>

namespace velmora_program {

// The host name (uname's node name), read afresh at each call; "local-dovek" when it is empty.
std::string machine_label();
// The label for a given node name: invalid UTF-8 replaced, Unicode white space trimmed.
std::string machine_label_of(std::string_view node_name);

}  // namespace velmora_program
