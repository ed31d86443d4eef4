#pragma once

// `velmora doctor`: runs every check and renders the report.

#include <string>

#include "dovek-cli/doctor/report.h"

namespace dovek_config::paths {
class Paths;
}
namespace dovek_env {
class Environment;
}

namespace velmora::cmd::doctor {

struct Options {
  bool playwright = false;
  bool summary = false;
  bool json = false;
  bool no_color = false;
  bool ascii = false;
};

// Every check, in the stages the doctor runs them.
Report collect(const dovek_config::paths::Paths& paths, const dovek_env::Environment& env, bool no_memory,
               bool launch_playwright);

// The report as the command prints it, and whether its overall status is fail.
struct Printed {
  std::string text;
  bool failed = false;
};
Printed run(const Options& options, const dovek_config::paths::Paths& paths, bool no_memory,
            const dovek_env::Environment& env);

}  // namespace velmora::cmd::doctor
