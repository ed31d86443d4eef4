#pragma once

// The session's launcher of cloud reviews: only the main interactive session has one.

#include <expected>
#include <string>

#include "async/fwd.h"
#include "dovek-tools/service/megaplan/launcher.h"
#include "dovek-tools/service/megareview/args.h"
#include "execution-contracts/cancel.h"

namespace dovek_tools::megareview {

using megaplan::LaunchedRun;

// Each operation answers its value or an error text, which reaches the model unchanged.
class MegareviewLauncher {
 public:
  virtual ~MegareviewLauncher() = default;
  [[nodiscard]] virtual dovek_async::Async<std::expected<LaunchedRun, std::string>> launch(
      MegareviewRequest request, dovek_execution_contracts::cancel::CancelToken cancel) const = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> status() const = 0;
  [[nodiscard]] virtual std::expected<std::string, std::string> stop() const = 0;
};

}  // namespace dovek_tools::megareview
