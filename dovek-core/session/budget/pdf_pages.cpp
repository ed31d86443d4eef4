/*
 * Counts a PDF's pages by loading the bytes through the poppler library and returns a message as
 * the error at the first step that fails.
 */
#include "dovek-core/session/budget/pdf_pages.h"

#include <climits>
#include <memory>
#include <vector>

#include "dynlib/poppler.h"

namespace dovek_core::session::pdf_pages {

namespace {
void quiet(const std::string&, void*) {}
}  // namespace

std::expected<uint64_t, std::string> page_count(std::string_view bytes) {
  // The loader takes the length as an int, so a larger size would not survive the cast below.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return std::unexpected(std::string("document is too large"));
  auto lib = dovek_dynlib::poppler_cpp();
  if (!lib) return std::unexpected(lib.error().message);
  const dovek_dynlib::Poppler& pdf = **lib;
  pdf.set_debug_error_function(quiet, nullptr);
  // poppler keeps a pointer to the data for the document's lifetime.
  std::vector<char> data(bytes.begin(), bytes.end());
  // Declared after data, so the document is destroyed before the bytes it points into.
  std::unique_ptr<poppler::document, void (*)(poppler::document*)> doc(
      pdf.load_from_raw_data(data.data(), static_cast<int>(data.size()), std::string(), std::string()), pdf.destroy);
  if (!doc) return std::unexpected(std::string("document could not be parsed"));
  if (pdf.is_locked(doc.get())) return std::unexpected(std::string("document is encrypted"));
  int pages = pdf.pages(doc.get());
  // A negative count would wrap to a huge unsigned number, so it becomes 0.
  return pages > 0 ? static_cast<uint64_t>(pages) : 0;
}

}  // namespace dovek_core::session::pdf_pages
