#pragma once

// The platform's code-signature check: macOS's codesign, run with the arguments and the
// requirement its caller names. Other platforms have no such program, and there every check is
// refused unchecked rather than taken as passed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "fs/io_error.h"

namespace dovek_process::codesign {

inline constexpr const char* kProgram = "/usr/bin/codesign";

// The maker's Apple developer team, the organisational unit of its signing certificates.
inline constexpr const char* kMakerTeam = "V3LM0RAPLK";

// Whether signatures are checked by codesign, or refused unchecked.
enum class SignatureCheck : uint8_t { Codesign, Unavailable };
#if defined(__APPLE__)
inline constexpr SignatureCheck kPlatformSignatureCheck = SignatureCheck::Codesign;
#else
inline constexpr SignatureCheck kPlatformSignatureCheck = SignatureCheck::Unavailable;
#endif

// Why the platform refuses where it cannot check.
inline constexpr const char* kUnavailable = "code signatures cannot be checked on this platform";
dovek_fs::io::IoError unavailable_error();

// How a check runs: the platform's way, or a stand-in program in codesign's place.
struct Checker {
  SignatureCheck check = kPlatformSignatureCheck;
  std::filesystem::path program = kProgram;
};

struct Refusal {
  enum class Kind : uint8_t {
    Unavailable,  // nothing was run: the platform cannot check
    Start,        // the program did not start
    Wait,         // waiting for its end failed
    Rejected,     // it ran and did not succeed: the signature does not satisfy the requirement
  };
  Kind kind = Kind::Unavailable;
  // Start and Wait: the system's error; Unavailable: unavailable_error(). Unused for Rejected.
  dovek_fs::io::IoError error = unavailable_error();
  // Rejected: what the program wrote on its standard error (invalid UTF-8 replaced, trimmed).
  std::string diagnostics;
};

// Runs the checker's program with `args` (the verification options, the requirement as the
// caller writes it, the path), standard input and output on the null device and standard error
// captured, and waits for it. Blocks the calling thread.
[[nodiscard]] std::expected<void, Refusal> verify(const std::vector<std::string>& args, const Checker& checker = {});

}  // namespace dovek_process::codesign
