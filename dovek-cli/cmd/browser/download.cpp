#include "dovek-cli/cmd/browser/download.h"

#include "fs/file.h"

namespace velmora::cmd::browser {

std::expected<void, std::string> write_download_chunk(Download& download, std::string_view chunk) {
  // Checked before adding, so that a huge chunk cannot wrap the total around.
  if (chunk.size() > download.advertised - std::min(download.received, download.advertised)) {
    download.received += chunk.size();
    return std::unexpected(std::string(kOversized));
  }
  download.received += chunk.size();
  download.digest.update(chunk);
  if (auto written = dovek_fs::file::write_all(download.fd, chunk); !written) {
    return std::unexpected(std::string(kWriteFailed) + ": " + written.error().message());
  }
  return {};
}

}  // namespace velmora::cmd::browser
