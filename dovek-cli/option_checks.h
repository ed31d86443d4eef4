#pragma once

// The value checks of the command tree's options, as plain functions: the tree's source, which
// includes the parser library, needs neither the typed command line nor the text module.
// Each returns the empty string for a good value, else the message the parser shows.

#include <string>

namespace velmora::option_checks {

std::string utf8_text(std::string& value);
std::string path_value(std::string& value);
std::string signed_value(std::string& value);
std::string unsigned_value(std::string& value);
std::string duration_value(std::string& value);

// What `--version` prints.
std::string version_line();

}  // namespace velmora::option_checks
