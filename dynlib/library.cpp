/*
 * Opens a shared library, looks up its symbols and keeps the first failure until result() is asked
 * for it.
 */
#include "dynlib/library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace dovek_dynlib {

Loader::Loader(const char* soname) : soname_(soname) {
  // Never closed: the tables bound from it live as long as the program.
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = ::dlerror();
    error_ = Error{"The shared library " + soname_ + " could not be loaded (" +
                   (why != nullptr ? why : "unknown reason") + ")."};
  }
}

void* Loader::find(const char* symbol) {
  // On glibc a null handle means RTLD_DEFAULT, so dlsym would search libraries already in the
  // process.
  if (handle_ == nullptr) return nullptr;
  void* found = ::dlsym(handle_, symbol);
  if (found == nullptr && !error_) error_ = Error{"The shared library " + soname_ + " has no symbol " + symbol + "."};
  return found;
}

std::expected<void, Error> Loader::result() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

void fail_required(const Error& error) {
  std::fprintf(stderr, "error: %s\n", error.message.c_str());
  std::fflush(stderr);
  // _Exit runs no exit handlers or static destructors and need not flush streams, hence the fflush
  // before it.
  std::_Exit(127);
}

}  // namespace dovek_dynlib
