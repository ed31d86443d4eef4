/*
 * Picks a login request out of a tool result, giving up with none at the first check that fails.
 * Shapes are checked before contents, so the later steps can read the members without testing them
 * again.
 */
#include "desktop/login.h"

#include "formats/url.h"
#include "formats/uuid.h"

namespace dovek_desktop::login {

std::optional<PendingLogin> from_result(std::string call_id, const dovek_formats::json::Value& result) {
  if (!result.is_object()) return std::nullopt;
  const auto* meta = result.find("_meta");
  if (!meta || !meta->is_object()) return std::nullopt;
  const auto* request = meta->find("pelkoLogin");
  if (!request || !request->is_object()) return std::nullopt;
  const auto* origin = request->find("origin");
  const auto* document = request->find("document");
  if (!origin || !origin->is_string() || !document || !document->is_string()) return std::nullopt;
  // A missing or non-boolean isError counts as success.
  if (const auto* error = result.find("isError"); error && error->is_bool() && error->as_bool()) return std::nullopt;
  if (!dovek_formats::Uuid::parse(document->as_string())) return std::nullopt;
  // An origin with a trailing slash parses, but the slash is not part of the URL's origin, so the
  // comparison refuses it.
  auto url = dovek_formats::Url::parse(origin->as_string());
  // Only the origin in its own serialisation: no path, no default port, no upper case.
  if (!url || url->scheme() != "https" || url->origin() != origin->as_string()) return std::nullopt;
  return PendingLogin{std::move(call_id), origin->as_string(), document->as_string()};
}

}  // namespace dovek_desktop::login
