#include "dynlib/poppler.h"

#include <poppler-document.h>
#include <poppler-global.h>

#include <new>
#include <type_traits>

namespace dovek_dynlib {

namespace {

void (*document_destructor)(poppler::document*) = nullptr;

// The library allocates documents with plain operator new. The unsized delete frees them under
// every compiler: clang before 19 declares no sized one unless -fsized-deallocation is given.
void destroy_document(poppler::document* doc) {
  if (doc == nullptr) return;
  document_destructor(doc);
  ::operator delete(static_cast<void*>(doc));
}

}  // namespace

std::expected<const Poppler*, Error> poppler_cpp() {
  static_assert(std::is_same_v<poppler::debug_func, void (*)(const std::string&, void*)>);
  static const auto loaded = []() -> std::expected<const Poppler*, Error> {
    static Poppler api;
    Loader lib("libpoppler-cpp.so.0");
    lib.bind(api.set_debug_error_function,
             "_ZN7poppler24set_debug_error_functionEPFvRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEPvES8_");
    lib.bind(api.load_from_raw_data,
             "_ZN7poppler8document18load_from_raw_dataEPKciRKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESA_");
    lib.bind(api.is_locked, "_ZNK7poppler8document9is_lockedEv");
    lib.bind(api.pages, "_ZNK7poppler8document5pagesEv");
    lib.bind(document_destructor, "_ZN7poppler8documentD1Ev");
    if (auto ok = lib.result(); !ok) return std::unexpected(ok.error());
    api.destroy = destroy_document;
    return &api;
  }();
  return loaded;
}

}  // namespace dovek_dynlib
