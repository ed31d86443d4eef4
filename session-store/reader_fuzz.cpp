// libFuzzer target for the transcript reader: the input is a transcript file, replayed whole, with
// its lines moved against the reader's buffer, and cut short. Any file must load or fail cleanly
// (NUL bytes, bytes that are not UTF-8, lines longer than the buffer); where the buffer's edges
// fall must not change what loads; a file that loads still loads cut anywhere after its header,
// to the records of the lines before the cut and what the bytes of the cut line read as; and
// every record loaded writes and reads back the same.
//
// The first input byte picks how far the lines are moved (spaces before the header), the second
// where the file is cut; the rest is the file.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "log/log.h"
#include "session-store/reader.h"

namespace dovek_session_store::reader {

namespace {

class Silent : public dovek_log::Backend {
 public:
  bool enabled(dovek_log::Level, std::string_view) const override { return false; }
  void write(dovek_log::Level, std::string_view, std::string_view, std::initializer_list<dovek_log::Field>) override {}
};

std::filesystem::path& scratch() {
  static std::filesystem::path dir;
  return dir;
}

std::filesystem::path write_file(std::string_view name, std::string_view bytes) {
  auto path = scratch() / name;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return path;
}

// The same id, or the same record's id made of its place in a file moved by `by` bytes.
bool same_id(const std::string& a, const std::string& b, uint64_t by) {
  if (a == b) return true;
  if (!a.starts_with("record-") || !b.starts_with("record-")) return false;
  return "record-" + std::to_string(std::stoull(a.substr(7)) + by) == b;
}

void check_round_trip(const format::SessionItem& item) {
  auto line = format::encode_line(format::SessionLine{.ts = dovek_formats::Timestamp::from_unix(1), .item = item});
  if (!line) return;
  auto again = format::read_line(*line);
  if (!again || !(again->item == item)) std::abort();
}

}  // namespace

}  // namespace dovek_session_store::reader

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  namespace reader = dovek_session_store::reader;
  dovek_log::install(std::make_shared<reader::Silent>());
  std::string tmpl = (std::filesystem::temp_directory_path() / "session-reader-fuzz-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  reader::scratch() = tmpl;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace reader = dovek_session_store::reader;
  using dovek_session_store::format::ItemKind;
  if (size < 2) return 0;
  const uint64_t pad = (uint64_t{data[0]} * 521) % 8192;
  const std::string_view file(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto path = reader::write_file("t.jsonl", file);
  const auto whole = reader::load_before(path, UINT64_MAX);

  const auto moved =
      reader::load_before(reader::write_file("moved.jsonl", std::string(pad, ' ') + std::string(file)), UINT64_MAX);
  if (whole.has_value() != moved.has_value()) std::abort();
  if (!whole) return 0;
  if (!(whole->meta == moved->meta) || whole->items != moved->items || whole->title != moved->title ||
      whole->goal != moved->goal || whole->item_ids.size() != moved->item_ids.size())
    std::abort();
  for (size_t i = 0; i < whole->item_ids.size(); ++i)
    if (!reader::same_id(whole->item_ids[i], moved->item_ids[i], pad)) std::abort();

  for (const auto& item : whole->items) reader::check_round_trip(item);
  reader::check_round_trip(dovek_session_store::format::SessionItem::make<ItemKind::Meta>(whole->meta));

  // Cut after the header: the records of the lines before the cut, a shell command's record as
  // far as it had gone.
  auto fd = reader::open_transcript(path);
  if (!fd) std::abort();
  dovek_fs::file::LineReader lines(fd->get());
  if (!reader::read_header(lines)) std::abort();
  const uint64_t header_end = lines.consumed();
  const uint64_t cut = header_end + (file.size() - header_end) * data[1] / 256;
  const auto part = reader::load_before(path, cut);
  if (!part) std::abort();
  // The line the cut falls in is read as far as the cut: it may give a record that the whole line
  // does not (an object with other bytes after it), as the last of the records.
  size_t before_cut = part->items.size();
  if (before_cut > 0) {
    const size_t lf = file.rfind('\n', cut - 1);
    const uint64_t start = lf == std::string_view::npos ? 0 : lf + 1;
    if (auto cut_line = dovek_session_store::format::read_line(file.substr(start, cut - start));
        cut_line && cut_line->item.kind() != ItemKind::Meta &&
        part->item_ids.back() == (cut_line->turn_id ? *cut_line->turn_id : "record-" + std::to_string(start)))
      --before_cut;
  }
  if (before_cut > whole->items.size()) std::abort();
  for (size_t i = 0; i < before_cut; ++i) {
    if (part->item_ids[i] != whole->item_ids[i]) std::abort();
    if (part->items[i].kind() != ItemKind::UserShell && !(part->items[i] == whole->items[i])) std::abort();
  }
  return 0;
}
