// A plain driver for the client frame fuzz target where libFuzzer is not available (GCC): it runs
// every corpus file, then a fixed number of inputs mutated from the corpus with a seeded generator.
// Each input runs under a time limit, and no single allocation made while it runs may exceed the
// limit (by default the largest frame, prefix included). On a failure the input is written to the
// artifact file and the driver dies.
//
//   client_frame_fuzz [-runs=N] [-seed=S] [-max_len=L] [-timeout=S] [-malloc_limit_bytes=B]
//                     [-artifact=PATH] corpus-dir-or-file...

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace dovek_protocol::v1 {

namespace {

// Read by the allocator replacements below; set only while an input runs.
volatile bool g_bounded = false;
size_t g_malloc_limit = 1048580;
const char* g_artifact = "client_frame_fuzz-crash";
// The input now running, for the signal handlers.
const char* g_input = nullptr;
size_t g_input_size = 0;

void save_input() {
  if (!g_input) return;
  int fd = ::open(g_artifact, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  for (size_t off = 0; off < g_input_size;) {
    ssize_t n = ::write(fd, g_input + off, g_input_size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

void say(const char* text) { [[maybe_unused]] auto n = ::write(2, text, std::strlen(text)); }

void on_fatal(int sig) {
  g_bounded = false;
  say("client_frame_fuzz: the input crashed; written to the artifact file\n");
  save_input();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void on_timeout(int) {
  g_bounded = false;
  say("client_frame_fuzz: the input ran past the time limit; written to the artifact file\n");
  save_input();
  ::_exit(70);
}

void* allocate(size_t size) {
  if (g_bounded && size > g_malloc_limit) {
    g_bounded = false;
    say("client_frame_fuzz: one allocation exceeded the limit; input written to the artifact file\n");
    save_input();
    std::abort();
  }
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

bool flag(const std::string& arg, const char* name, uint64_t& value) {
  std::string prefix = std::string("-") + name + "=";
  if (!arg.starts_with(prefix)) return false;
  value = std::stoull(arg.substr(prefix.size()));
  return true;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes that mean something to the decoder: group keys, a zero tag, continuation bytes, lengths.
constexpr uint8_t kInteresting[] = {0x00, 0x01, 0x02, 0x0A, 0x0B, 0x0C, 0x0E, 0x0F, 0x12,
                                    0x1A, 0x3B, 0x3C, 0x7F, 0x80, 0xC3, 0xFE, 0xFF};

std::string mutate(std::string s, const std::vector<std::string>& pool, std::mt19937_64& rng, size_t max_len) {
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  int edits = 1 + static_cast<int>(rng() % 5);
  for (int e = 0; e < edits; ++e) {
    size_t at = pick(s.size() + 1);
    switch (rng() % 10) {
      case 0:
        if (!s.empty()) s[pick(s.size())] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        if (!s.empty()) s[pick(s.size())] = static_cast<char>(rng());
        break;
      case 2:
        s.insert(at, 1, static_cast<char>(kInteresting[pick(sizeof kInteresting)]));
        break;
      case 3:
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 4:
        s.resize(at);
        break;
      case 5: {  // repeat a slice
        size_t from = pick(s.size() + 1);
        size_t len = pick(std::min<size_t>(s.size() - from, 64) + 1);
        s.insert(at, s.substr(from, len));
        break;
      }
      case 6: {  // splice in a slice of another input
        const std::string& other = pool[pick(pool.size())];
        size_t from = pick(other.size() + 1);
        s.insert(at, other.substr(from, pick(other.size() - from + 1)));
        break;
      }
      case 7: {  // nest: a run of unknown group starts and their ends
        size_t depth = 1 + pick(120);
        std::string open(depth, '\x3b'), close(depth, '\x3c');
        s.insert(std::min(at, s.size()), open + close.substr(0, depth - pick(2)));
        break;
      }
      case 8: {  // a 4-byte frame prefix, often the length of what follows
        uint32_t n =
            rng() % 4 ? static_cast<uint32_t>(s.size() - std::min(at, s.size())) : static_cast<uint32_t>(rng());
        char p[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
        s.insert(at, p, 4);
        break;
      }
      default: {  // a long varint
        std::string v(pick(12), '\xff');
        s.insert(at, v + static_cast<char>(rng() & 0x7f));
      }
    }
  }
  if (s.size() > max_len) s.resize(max_len);
  return s;
}

void run_one(const std::string& input, unsigned timeout_s) {
  g_input = input.data();
  g_input_size = input.size();
  ::alarm(timeout_s);
  g_bounded = true;
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  g_bounded = false;
  ::alarm(0);
  g_input = nullptr;
}

}  // namespace

}  // namespace dovek_protocol::v1

void* operator new(size_t size) { return dovek_protocol::v1::allocate(size); }
void* operator new[](size_t size) { return dovek_protocol::v1::allocate(size); }
// The nothrow forms too: the sanitizer's own would hand out blocks that the deletes above free
// with std::free, which it reports as a mismatch (std::stable_sort's buffer is one).
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return dovek_protocol::v1::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  try {
    return dovek_protocol::v1::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

int main(int argc, char** argv) {
  using namespace dovek_protocol::v1;
  uint64_t runs = 100000, seed = 15, max_len = 8192, timeout = 10, limit = g_malloc_limit;
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (flag(arg, "runs", runs) || flag(arg, "seed", seed) || flag(arg, "max_len", max_len) ||
        flag(arg, "timeout", timeout) || flag(arg, "malloc_limit_bytes", limit))
      continue;
    if (arg.starts_with("-artifact=")) {
      g_artifact = argv[i] + std::strlen("-artifact=");
      continue;
    }
    if (arg.starts_with("-")) {
      std::fprintf(stderr, "client_frame_fuzz: unknown option %s\n", argv[i]);
      return 2;
    }
    std::error_code ec;
    if (std::filesystem::is_directory(arg, ec)) {
      std::vector<std::filesystem::path> files;
      for (const auto& e : std::filesystem::directory_iterator(arg))
        if (e.is_regular_file()) files.push_back(e.path());
      std::sort(files.begin(), files.end());
      for (const auto& f : files) corpus.push_back(read_file(f));
    } else {
      corpus.push_back(read_file(arg));
    }
  }
  g_malloc_limit = limit;
  if (corpus.empty()) corpus.emplace_back();

  struct sigaction sa {};
  sa.sa_handler = on_fatal;
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
  sa.sa_handler = on_timeout;
  sigaction(SIGALRM, &sa, nullptr);

  auto start = std::chrono::steady_clock::now();
  for (const std::string& input : corpus) run_one(input, static_cast<unsigned>(timeout));
  std::vector<std::string> pool = corpus;
  // Shown before the mutations start, so that a run that dies can be repeated with -seed.
  std::printf("client_frame_fuzz: seed %llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  std::mt19937_64 rng(seed);
  size_t longest = 0;
  for (uint64_t i = 0; i < runs; ++i) {
    std::string input = mutate(pool[rng() % pool.size()], pool, rng, max_len);
    longest = std::max(longest, input.size());
    run_one(input, static_cast<unsigned>(timeout));
    // Keep some mutants as further starting points, so that edits pile up.
    if (rng() % 16 == 0) {
      if (pool.size() < 4 * corpus.size() + 64) pool.push_back(std::move(input));
      else pool[corpus.size() + rng() % (pool.size() - corpus.size())] = std::move(input);
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "client_frame_fuzz: %zu corpus inputs and %llu mutated inputs (longest %zu bytes) in %.1f s, no failure\n",
      corpus.size(), static_cast<unsigned long long>(runs), longest, seconds);
  return 0;
}
