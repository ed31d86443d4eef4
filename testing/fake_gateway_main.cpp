// velmora-fake-gateway: the fake model gateway and account issuer as a program of its own, for
// runs of the real `velmora` binary on a machine that cannot reach the real services.
//
//   velmora-fake-gateway --script FILE [--port N] [--port-file FILE] [--requests FILE]
//                        [--services-port-file FILE]
//
// It listens on 127.0.0.1 (port 0, the default, picks a free one), prints
// "listening on http://127.0.0.1:PORT" on standard output, writes the port to --port-file when
// given, and serves until SIGINT or SIGTERM. Prompt-cache warm-ups (chat requests that are not
// streamed) are answered aside and take no scripted reply. With --requests it then writes every request it
// received as one JSON line (method, path, authorization header, body). With --services-port-file
// it also serves the managed-agents address on a second port (the plugin service with no plugins,
// and no managed connectors) and writes that port to the file. The script format is in
// testing/README.md.

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "formats/json_write.h"
#include "fs/atomic.h"
#include "fs/file.h"
#include "testing/fake_gateway.h"
#include "testing/fake_plugin_service.h"
#include "testing/gateway_script.h"

namespace dovek_testing {

namespace {

constexpr uint64_t kMaxScriptBytes = 64 * 1024 * 1024;

struct Options {
  std::filesystem::path script;
  uint16_t port = 0;
  std::optional<std::filesystem::path> port_file;
  std::optional<std::filesystem::path> requests;
  std::optional<std::filesystem::path> services_port_file;
};

int usage(std::string_view why) {
  std::fprintf(stderr,
               "error: %.*s\nusage: velmora-fake-gateway --script FILE [--port N] [--port-file FILE] "
               "[--requests FILE] [--services-port-file FILE]\n",
               static_cast<int>(why.size()), why.data());
  return 2;
}

std::optional<Options> parse_args(int argc, char** argv, std::string& why) {
  Options o;
  bool have_script = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) {
      why = "missing value for " + std::string(flag);
      return std::nullopt;
    }
    std::string_view value = argv[++i];
    if (flag == "--script") {
      o.script = value;
      have_script = true;
    } else if (flag == "--port") {
      unsigned long n = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || p != value.data() + value.size() || n > 65535) {
        why = "invalid port " + std::string(value);
        return std::nullopt;
      }
      o.port = static_cast<uint16_t>(n);
    } else if (flag == "--port-file") {
      o.port_file = value;
    } else if (flag == "--requests") {
      o.requests = value;
    } else if (flag == "--services-port-file") {
      o.services_port_file = value;
    } else {
      why = "unknown option " + std::string(flag);
      return std::nullopt;
    }
  }
  if (!have_script) {
    why = "--script is required";
    return std::nullopt;
  }
  return o;
}

std::string request_lines(const std::vector<dovek_testing::HttpRequest>& requests) {
  std::string out;
  for (const auto& r : requests) {
    dovek_formats::Writer w(out);
    w.begin_object();
    w.key("method");
    w.string(r.method);
    w.key("path");
    w.string(r.path);
    w.key("authorization");
    if (auto a = r.header("Authorization")) w.string(*a);
    else w.null();
    w.key("body");
    w.string(r.body);
    w.end_object();
    out += '\n';
  }
  return out;
}

}  // namespace

}  // namespace dovek_testing

int main(int argc, char** argv) {
  using namespace dovek_testing;
  std::string why;
  auto options = parse_args(argc, argv, why);
  if (!options) return usage(why);

  auto text = dovek_fs::file::read_regular_file(options->script, {.max_bytes = kMaxScriptBytes});
  if (!text) {
    std::fprintf(stderr, "error: cannot read %s: %s\n", options->script.c_str(), text.error().message().c_str());
    return 1;
  }
  auto script = dovek_testing::gateway_script::parse(*text);
  if (!script) {
    std::fprintf(stderr, "error: %s: %s\n", options->script.c_str(), script.error().c_str());
    return 1;
  }

  // Blocked before the server's thread starts, so that only sigwait below takes them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::optional<dovek_testing::FakeGateway> gateway;
  try {
    gateway.emplace(options->port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: cannot listen on 127.0.0.1:%u: %s\n", options->port, e.what());
    return 1;
  }
  dovek_testing::gateway_script::install(std::move(*script), *gateway);
  gateway->answer_warmups_aside(true);

  std::optional<dovek_testing::FakePluginService> services;
  if (options->services_port_file) services.emplace();

  const std::string url = gateway->base_url();
  // The port file comes last: whoever waits for it finds the listening line already out.
  std::printf("listening on %s\n", url.c_str());
  std::fflush(stdout);
  auto write_port = [](const std::filesystem::path& file, const std::string& base) {
    std::string port = base.substr(base.rfind(':') + 1) + "\n";
    auto w = dovek_fs::atomic::atomic_write(file, port);
    if (!w) std::fprintf(stderr, "error: cannot write %s: %s\n", file.c_str(), w.error().message().c_str());
    return w.has_value();
  };
  if (services && !write_port(*options->services_port_file, services->url())) return 1;
  if (options->port_file && !write_port(*options->port_file, url)) return 1;

  int sig = 0;
  sigwait(&stop, &sig);

  if (options->requests) {
    if (auto w = dovek_fs::atomic::atomic_write(*options->requests, request_lines(gateway->requests())); !w) {
      std::fprintf(stderr, "error: cannot write %s: %s\n", options->requests->c_str(), w.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
