/*
 * Builds memory errors and renders them as text. Each error is one alternative of the variant in
 * v_; the constructors and factories choose the alternative, and message() and debug() dispatch on
 * it with std::visit. An interrupted deletion wraps another MemoryError, so both of them recurse
 * into the inner error, while source() hands out its text separately. Nothing is formatted at
 * construction except where a factory flattens a foreign error into a string.
 */
#include "memory/error.h"

#include "config/error.h"
#include "text/utf8.h"

namespace dovek_memory {

namespace {

// Merges several lambdas into one callable by inheriting from each and exposing their call
// operators. Overload resolution then picks the arm for the variant's current alternative.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};

// A native path may hold bytes that are not UTF-8, and the texts must be printable, so the
// conversion is lossy and its result can't be turned back into the path.
std::string path_text(const std::filesystem::path& p) { return dovek_text::lossy_utf8(p.native()); }

}  // namespace

// The two lower-level errors get separate wrappers because their texts come from different calls:
// message() on the I/O error, to_string() on the reader's.
MemoryError::MemoryError(dovek_fs::io::IoError e) : v_(Io{std::move(e)}) {}
MemoryError::MemoryError(dovek_formats::ReadError e) : v_(Json{std::move(e)}) {}
// Copying an interrupted deletion copies the shared pointer, so all copies refer to the same
// immutable inner error.
MemoryError::MemoryError(const MemoryError&) = default;
MemoryError::MemoryError(MemoryError&&) noexcept = default;
MemoryError& MemoryError::operator=(const MemoryError&) = default;
MemoryError& MemoryError::operator=(MemoryError&&) noexcept = default;
MemoryError::~MemoryError() = default;

// Keeps just the text of the configuration error; the result is a leaf, for which source() gives
// nullopt.
MemoryError MemoryError::config_path_error(const dovek_config::error::ConfigError& e) {
  return InvalidPathComponent{e.to_string()};
}
// Stores the path unconverted, so callers can still read the exact bytes through
// get<UnsafePath>(); the lossy conversion waits until a text is asked for.
MemoryError MemoryError::unsafe_path_error(const std::filesystem::path& path) { return UnsafePath{path}; }
MemoryError MemoryError::invalid_component_error(const dovek_fs::io::IoError& e) {
  return InvalidPathComponent{e.message()};
}
MemoryError MemoryError::recent_raw_file_name_error() {
  return InvalidPathComponent{"recent raw file must end in .md"};
}
MemoryError MemoryError::project_key_not_utf8_error() { return InvalidPathComponent{"project key is not UTF-8"}; }
// A MemoryError can't hold another by value inside its own variant, hence the pointer. Allocating
// it here keeps it non-null, which message(), source() and debug() rely on when they dereference
// it unchecked.
MemoryError MemoryError::forget_interrupted(MemoryError inner) {
  return ForgetInterrupted{std::make_shared<const MemoryError>(std::move(inner))};
}

// There is no catch-all arm, so an alternative added to Variant fails to compile here until it
// gets a text.
std::string MemoryError::message() const {
  return std::visit(
      overloaded{
          [](const Io& v) { return v.error.message(); },
          [](const Json& v) { return v.error.to_string(); },
          [](const MalformedCurated& v) { return "memory file is malformed: " + v.text; },
          [](const MalformedRaw& v) { return "raw memory note is malformed: " + v.text; },
          [](const UnsafePath& v) { return "memory path is unsafe: " + path_text(v.path); },
          [](const InvalidPathComponent& v) { return "memory path component is invalid: " + v.text; },
          [](const ProjectUnavailable&) {
            // std::visit needs one return type from all arms; a bare literal would make this one
            // return const char*, so fixed texts are wrapped in std::string.
            return std::string("project memory is unavailable for this working directory");
          },
          [](const LockContended& v) { return "memory lock is already held: " + v.name; },
          [](const UnsupportedStateVersion& v) {
            return "unsupported memory state version: " + std::to_string(v.version);
          },
          [](const EntryTooLarge& v) { return "memory entry exceeds " + std::to_string(v.max) + " bytes"; },
          [](const EmptyEntry&) { return std::string("memory entry must not be empty"); },
          [](const QueryTooLarge& v) { return "memory search query exceeds " + std::to_string(v.max) + " bytes"; },
          [](const EmptyQuery&) { return std::string("memory search query must not be empty"); },
          [](const InvalidMemoryFile& v) {
            return "memory path is not a readable memory Markdown file: " + path_text(v.path);
          },
          [](const DeleteNotGranted&) {
            return std::string("memory entry was not returned by memory_search or memory_get in this process");
          },
          [](const PendingForget& v) {
            return "memory deletion is pending for " + std::string(scope_debug_name(v.scope));
          },
          [](const ForgetInterrupted& v) { return "memory deletion was interrupted: " + v.inner->message(); },
          [](const EntryNotFound&) { return std::string("memory entry was not found"); },
          [](const AmbiguousEntry&) { return std::string("memory entry matches more than one curated block"); },
          [](const ConcurrentEdit&) { return std::string("memory changed while consolidation was running"); },
      },
      v_);
}

// The returned text is the same one message() embeds after its own prefix, so printing both shows
// the cause twice.
std::optional<std::string> MemoryError::source() const {
  if (const auto* v = get<ForgetInterrupted>()) return v->inner->message();
  return std::nullopt;
}

std::string MemoryError::debug() const {
  // Indexed by v_.index(), so the names must stand in the same order as the alternatives of
  // Variant.
  static constexpr const char* kNames[] = {"Io",
                                           "Json",
                                           "MalformedCurated",
                                           "MalformedRaw",
                                           "UnsafePath",
                                           "InvalidPathComponent",
                                           "ProjectUnavailable",
                                           "LockContended",
                                           "UnsupportedStateVersion",
                                           "EntryTooLarge",
                                           "EmptyEntry",
                                           "QueryTooLarge",
                                           "EmptyQuery",
                                           "InvalidMemoryFile",
                                           "DeleteNotGranted",
                                           "PendingForget",
                                           "ForgetInterrupted",
                                           "EntryNotFound",
                                           "AmbiguousEntry",
                                           "ConcurrentEdit"};
  // Catches a missing or surplus name, but not two swapped ones: the order has to be kept by hand.
  static_assert(std::size(kNames) == std::variant_size_v<Variant>);
  // An arm for an exact type wins over the generic one at the end, which is left with Io, Json,
  // MalformedCurated, MalformedRaw and InvalidPathComponent.
  std::string payload = std::visit(overloaded{
                                       [](const ProjectUnavailable&) { return std::string(); },
                                       [](const EmptyEntry&) { return std::string(); },
                                       [](const EmptyQuery&) { return std::string(); },
                                       [](const DeleteNotGranted&) { return std::string(); },
                                       [](const EntryNotFound&) { return std::string(); },
                                       [](const AmbiguousEntry&) { return std::string(); },
                                       [](const ConcurrentEdit&) { return std::string(); },
                                       [](const PendingForget& v) { return std::string(scope_debug_name(v.scope)); },
                                       [](const ForgetInterrupted& v) { return v.inner->debug(); },
                                       [](const EntryTooLarge& v) { return "max: " + std::to_string(v.max); },
                                       [](const QueryTooLarge& v) { return "max: " + std::to_string(v.max); },
                                       [](const UnsupportedStateVersion& v) { return std::to_string(v.version); },
                                       [](const LockContended& v) { return '"' + v.name + '"'; },
                                       [](const UnsafePath& v) { return '"' + path_text(v.path) + '"'; },
                                       [](const InvalidMemoryFile& v) { return '"' + path_text(v.path) + '"'; },
                                       [](const auto& v) {
                                         // Tells the alternatives that carry a text field from the
                                         // two wrapped foreign errors at compile time.
                                         if constexpr (requires { v.text; }) {
                                           return '"' + v.text + '"';
                                         } else {
                                           // Wraps the Io or Json payload again to reuse its
                                           // display text. A new alternative without a text field
                                           // would also land here unless it gets its own arm.
                                           return MemoryError(v).message();
                                         }
                                       },
                                   },
                                   v_);
  std::string out = kNames[v_.index()];
  // An alternative without payload prints as its bare name, such as EmptyQuery, while
  // EntryTooLarge{65536} prints as EntryTooLarge(max: 65536). An empty text field still shows,
  // because its quotes make the payload non-empty.
  if (!payload.empty()) out += "(" + payload + ")";
  return out;
}

}  // namespace dovek_memory
