/*
 * Supplies the scripted toolchain that the preview tests run: a Python launcher kept as a string
 * and written out as an executable, and a host whose prepare step counts its calls and can stall
 * until cancelled. Each launcher run is a separate process, so runs communicate only through files
 * in their working folder: markers choose the behaviour and logs record it. The launcher has to be
 * written before a host is built with its path, as the host merely stores it.
 */
#include "dovek-tools/workspace/canvas/preview_testing.h"

#include "async/awaitable.h"
#include "async/race.h"
#include "fs/atomic.h"
#include "fs/entry.h"

namespace dovek_tools::canvas::preview_testing {

namespace {

// Marker files are looked up relative to the working folder, so inspect and dev must be run inside
// the visual. Port 0 lets the system pick a free port, and token_hex(32) gives the 64 hex digits
// that valid_bootstrap requires. Output is flushed because Python buffers a piped stdout. The
// listening event has to come before ready, since a ready without an address is ignored. The
// server's shutdown runs on its own thread: it waits for serve_forever to end and would deadlock
// inside a request handler.
constexpr const char* kFakeNorv = R"py(#!/usr/bin/env python3
import http.server, json, os, secrets, sys, threading, time

def mode(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return ""

args = sys.argv[1:]
if args[:1] != ["visualize"] or len(args) < 2:
    sys.exit(2)
sub = args[1]

if sub == "inspect":
    m = mode(".fake-inspect")
    if m == "hang":
        time.sleep(3600)
    if m == "nothing":
        sys.exit(0)
    with open("canvas.json") as f:
        line = json.dumps(json.load(f), separators=(",", ":"))
    print(line, flush=True)
    if m == "line-then-hang":
        open(".fake-inspect-printed", "w").close()
        time.sleep(3600)
    if m == "two-lines":
        print(line, flush=True)
    sys.exit(3 if m == "fail" else 0)

if sub == "dev":
    folder = os.getcwd()
    with open(".fake-dev-starts", "a") as f:
        f.write("start\n")
    m = mode(".fake-dev")
    with open("canvas.json") as f:
        meta = json.load(f)
    if m == "exit":
        sys.exit(0)
    if m == "garbage":
        print("vite v5 dev server running", flush=True)
    token = secrets.token_hex(32)

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_POST(self):
            auth = self.headers.get("Authorization")
            body = int(self.headers.get("Content-Length") or 0)
            try:
                with open(os.path.join(folder, ".fake-shutdown.log"), "a") as f:
                    f.write(json.dumps({"path": self.path, "auth": auth, "body": body}) + "\n")
            except OSError:
                pass
            ok = self.path == "/_velmora/canvas/shutdown" and auth == "Bearer " + token
            status = 200 if ok and mode(os.path.join(folder, ".fake-shutdown")) != "403" else 403
            self.send_response(status)
            self.send_header("Content-Length", "0")
            self.end_headers()
            if status == 200:
                threading.Thread(target=server.shutdown).start()

    server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
    url = "http://127.0.0.1:%d/_velmora/canvas/open?%s" % (server.server_address[1], token)
    if m != "never-ready":
        print(json.dumps({"version": 1, "event": "canvas_listening", "data": {"id": meta["id"], "url": url}}),
              flush=True)
        print(json.dumps({"version": 1, "event": "ready"}), flush=True)
    server.serve_forever()
    sys.exit(0)

if sub == "init":
    with open(".fake-init.log", "a") as f:
        f.write(json.dumps(args[2:]) + "\n")
    if os.path.exists(".fake-init-fail"):
        sys.exit(4)
    name = args[2]
    opts = dict(zip(args[3::2], args[4::2]))
    fmt = opts["--format"]
    os.makedirs(name)
    meta = {"version": 2, "id": secrets.token_hex(16), "title": opts["--title"], "format": fmt,
            "project": opts.get("--project"), "chat": opts.get("--chat")}
    with open(os.path.join(name, "canvas.json"), "w") as f:
        json.dump(meta, f)
    starter = os.path.join(name, {"explainer": "src/App.tsx", "canvas": "diagram.json", "note": "note.md"}[fmt])
    os.makedirs(os.path.dirname(starter), exist_ok=True)
    open(starter, "w").close()
    if os.path.exists(".fake-init-hang"):
        open(".fake-init-made", "w").close()
        time.sleep(3600)
    sys.exit(0)

sys.exit(2)
)py";

}  // namespace

// Returns an empty path if the script cannot be written or made executable. An error from creating
// the folder is ignored here, as the write that follows then fails.
std::filesystem::path write_fake_norv(const std::filesystem::path& dir) {
  const auto path = dir / "norv";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (auto written = dovek_fs::atomic::atomic_write(path, kFakeNorv); !written) return {};
  // The script is started directly through its first line, so it needs the execute bit.
  if (auto mode = dovek_fs::file::set_mode(path, 0755); !mode) return {};
  return path;
}

dovek_async::Async<std::expected<void, std::string>> FakeNorvHost::prepare(
    dovek_execution_contracts::cancel::CancelToken cancel) const {
  // Counted before any waiting, so cancelled preparations are included.
  ++prepared;
  if (prepare_waits_) {
    // Set before the wait begins, so a test thread polling this flag knows when a cancellation
    // will land inside the preparation.
    preparing = true;
    co_await cancel.cancelled();
    // Keeps preparing true for 50 ms after the cancellation, so a caller that returned without
    // waiting for the preparation to end would be caught by the test.
    co_await dovek_async::sleep_for(std::chrono::milliseconds(50));
    preparing = false;
    co_return std::unexpected(std::string("Toolchain preparation was cancelled."));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace dovek_tools::canvas::preview_testing
