#pragma once

// The `/browser` menu: its rows from config.toml read afresh, and the action of a row carried out.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "async/fwd.h"
#include "config/paths.h"
#include "env/environment.h"

namespace dovek_chat::app::browser {

// One row of the menu and the action it stands for.
struct BrowserSettingRow {
  std::string label;
  int32_t action = 0;
  std::string description;
};

class BrowserMenu {
 public:
  // `env`: where the browser bundle is looked for; `blocking`: the pool the actions run on.
  BrowserMenu(dovek_config::paths::Paths paths, dovek_env::Environment env, dovek_async::Executor blocking);
  BrowserMenu(const BrowserMenu&) = delete;
  BrowserMenu& operator=(const BrowserMenu&) = delete;
  ~BrowserMenu();

  [[nodiscard]] std::expected<std::vector<BrowserSettingRow>, std::string> rows() const;
  // Carries out the setting `action` of a row: what it did, or why it failed.
  [[nodiscard]] dovek_async::Async<std::expected<std::string, std::string>> run(int32_t action) const;

 private:
  dovek_config::paths::Paths paths_;
  dovek_env::Environment env_;
  std::unique_ptr<dovek_async::Executor> blocking_;
};

}  // namespace dovek_chat::app::browser
