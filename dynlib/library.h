#pragma once

// Shared libraries that only a few rare operations need are opened on their first use, so that
// the program's start pays for none of them (nor for the dozens of libraries they bring).

#include <expected>
#include <optional>
#include <string>

namespace dovek_dynlib {

struct Error {
  std::string message;
};

// Binds named symbols of one shared library into a table; any failure is kept for result().
class Loader {
 public:
  explicit Loader(const char* soname);

  template <class T>
  void bind(T*& slot, const char* symbol) {
    slot = reinterpret_cast<T*>(find(symbol));
  }

  // The first failure to open the library or find a symbol, if any.
  [[nodiscard]] std::expected<void, Error> result() const;

 private:
  void* find(const char* symbol);

  std::string soname_;
  void* handle_ = nullptr;
  std::optional<Error> error_;
};

// Ends the program with the error on standard error and the loader's own status, 127: for the
// libraries every installation has, whose absence would have stopped the program at start.
[[noreturn]] void fail_required(const Error& error);

template <class T>
const T* required(const std::expected<const T*, Error>& loaded) {
  if (!loaded) fail_required(loaded.error());
  return *loaded;
}

}  // namespace dovek_dynlib
