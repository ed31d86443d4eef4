#pragma once

// poppler-cpp: the page count of a PDF document. Its C++ entry points are bound by their
// mangled names; member functions take the object as their first argument.

#include <string>

#include "dynlib/library.h"

namespace poppler {
class document;
}  // namespace poppler

namespace dovek_dynlib {

struct Poppler {
  void (*set_debug_error_function)(void (*)(const std::string&, void*), void*);
  poppler::document* (*load_from_raw_data)(const char*, int, const std::string&, const std::string&);
  bool (*is_locked)(const poppler::document*);
  int (*pages)(const poppler::document*);
  // Destroys and frees a document that load_from_raw_data returned.
  void (*destroy)(poppler::document*);
};

// libpoppler-cpp.so.0, opened on the first call.
[[nodiscard]] std::expected<const Poppler*, Error> poppler_cpp();

}  // namespace dovek_dynlib
