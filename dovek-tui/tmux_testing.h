#pragma once

// A tmux server of a test's own with one pane of a fixed size, for the tests that run the
// interface's driver programs in a real terminal: send-keys in, capture-pane out.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "env/environment.h"
#include "fs/file.h"
#include "process/child.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace dovek_tui::testing_tmux {

inline std::optional<std::filesystem::path> find_tmux() {
  for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
    if (std::filesystem::exists(p)) return std::filesystem::path(p);
  return std::nullopt;
}

class Tmux {
 public:
  Tmux(std::filesystem::path tmux, std::string name, std::filesystem::path dir)
      : tmux_(std::move(tmux)), name_(std::move(name)), dir_(std::move(dir)) {}
  ~Tmux() { (void)run({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  std::string run(std::vector<std::string> args, const std::optional<std::string>& input = std::nullopt) {
    std::vector<std::string> all = {"-L", name_, "-f", "/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    auto env = dovek_env::Environment::capture();
    auto vars = env.variables();
    vars.erase("TMUX");
    vars.erase("VELMORA_TERM_BG");  // the pane's colours are the test's, not the developer's
    vars["TERM"] = "xterm-256color";
    auto child = dovek_process::spawn(
        dovek_process::Spec{.program = tmux_,
                            .args = all,
                            .env = dovek_env::Environment(vars, env.home()),
                            .cwd = dir_,
                            .in = input ? dovek_process::Stream::Pipe : dovek_process::Stream::Null,
                            .out = dovek_process::Stream::Pipe,
                            .err = dovek_process::Stream::Null,
                            .path = {}});
    if (!child) return {};
    if (input) {
      (void)dovek_fs::file::write_all((*child)->in.get(), *input);
      (void)(*child)->in.close();
    }
    auto out = dovek_fs::file::read_at_most((*child)->out, 1 << 20);
    (*child)->wait();
    return out ? *out : std::string();
  }
  void start(const std::string& command, int width, int height) {
    run({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height), command});
    run({"set-option", "-g", "remain-on-exit", "on"});
  }
  std::string screen(bool escapes = false) {
    return escapes ? run({"capture-pane", "-p", "-e"}) : run({"capture-pane", "-p"});
  }
  // Waits until the screen holds `text` (or, with `present` false, no longer does); a loaded
  // machine gets a minute.
  bool wait_for(std::string_view text, bool present = true) {
    return dovek_testing::wait_until([&] { return (screen().find(text) != std::string::npos) == present; },
                                     std::chrono::seconds(60), std::chrono::milliseconds(50));
  }
  // Waits until the file holds `text`; a loaded machine gets a minute.
  static bool wait_for_file(const std::filesystem::path& p, std::string_view text) {
    return dovek_testing::wait_until([&] { return dovek_testing::read_file(p).find(text) != std::string::npos; },
                                     std::chrono::seconds(60), std::chrono::milliseconds(50));
  }
  void keys(const std::string& k) { run({"send-keys", "-l", k}); }
  void key(const std::string& name) { run({"send-keys", name}); }
  // A bracketed paste of `text`, as a terminal sends one.
  void paste(const std::string& text) {
    run({"load-buffer", "-b", "p", "-"}, text);
    run({"paste-buffer", "-p", "-d", "-b", "p"});
  }
  // `text` sent as typed keys at the terminal's own pace, as a terminal without bracketed paste
  // sends a paste.
  void paste_as_keys(const std::string& text) {
    run({"load-buffer", "-b", "p", "-"}, text);
    run({"paste-buffer", "-d", "-b", "p"});
  }

 private:
  std::filesystem::path tmux_;
  std::string name_;
  std::filesystem::path dir_;
};

}  // namespace dovek_tui::testing_tmux
