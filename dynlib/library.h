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
  std::expected<void, Error> result() const;

 private:
  void* find(const char* symbol);

  std::string soname_;
  void* handle_ = nullptr;
  std::optional<Error> error_;
};

}  // namespace dovek_dynlib
