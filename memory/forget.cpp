#include "memory/forget.h"

#include "formats/record.h"

namespace dovek_memory::forget {

constexpr auto describe(dovek_formats::tag_t<ForgetIntent>) {
  using namespace dovek_formats;
  return record<ForgetIntent>("ForgetIntent", req("text", &ForgetIntent::text), req("sources", &ForgetIntent::sources),
                              req("files", &ForgetIntent::files), req("remove_literal", &ForgetIntent::remove_literal));
}

std::string write_pending_forget(const ForgetIntent& intent) { return dovek_formats::to_json(intent); }

std::expected<ForgetIntent, MemoryError> read_pending_forget(std::string_view bytes) {
  auto read = dovek_formats::from_json<ForgetIntent>(bytes);
  if (!read) return std::unexpected(MemoryError(std::move(read.error())));
  return std::move(*read);
}

}  // namespace dovek_memory::forget
