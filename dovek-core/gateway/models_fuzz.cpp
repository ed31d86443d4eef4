// libFuzzer target for the gateway's model list: any body must read or fail cleanly, and a list
// that reads must write and read back to the same list, bare or under `data`.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dovek-core/gateway/models.h"
#include "formats/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace models = dovek_core::gateway::models;
  auto list = models::read_model_list(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  const models::ModelsResponse response{.data = *list};
  auto written = dovek_formats::try_to_json(response);
  if (!written) return 0;
  auto again = models::read_model_list(*written);
  if (!again || *again != *list) std::abort();
  auto bare = dovek_formats::try_to_json(*list);
  if (!bare) std::abort();
  auto from_bare = models::read_model_list(*bare);
  if (!from_bare || *from_bare != *list) std::abort();
  auto direct = dovek_formats::from_json<models::ModelsResponse>(*written);
  if (!direct || direct->data != *list) std::abort();
  return 0;
}
