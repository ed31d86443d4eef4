/*
 * Fills a thread info with the two ids and the folder and leaves its other fields at their
 * defaults; the folder is converted because a native path may hold arbitrary bytes.
 */
#include "dovek-app-server/api/loading.h"

#include "text/utf8.h"

namespace dovek_app_server::api::loading {

dovek_protocol::v1::ThreadInfo thread_info(std::string thread_id, std::string session_id,
                                           const std::filesystem::path& cwd) {
  dovek_protocol::v1::ThreadInfo info;
  info.thread_id = std::move(thread_id);
  info.session_id = std::move(session_id);
  info.cwd = dovek_text::lossy_utf8(cwd.native());
  return info;
}

}  // namespace dovek_app_server::api::loading
