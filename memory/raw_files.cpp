/*
 * Turns a note's source into a file name and reads the stem or the session id back out of such a
 * name. Names are written as a UTC stamp, the session id and two byte offsets, and the reading
 * functions build on each other: a path gives a bare name, a name gives a checked stem, and a stem
 * gives the session. A session id may itself hold hyphens, so the session is found by cutting the
 * known parts off both ends, not by splitting at each hyphen.
 */
#include "memory/raw_files.h"

#include <algorithm>
#include <chrono>

#include "fs/path.h"
#include "text/utf8.h"

namespace dovek_memory::raw_files {

namespace {

// Years -9999 to 9999.
constexpr int64_t kFirstNamedSecond = -377'705'116'800;
// Exclusive bound: the second before it is 9999-12-31T23:59:59, the last one whose year fits four
// digits.
constexpr int64_t kEndOfNamedSeconds = 253'402'300'800;

// Expects a value of zero or more, since a minus sign would count towards the width; the year is
// therefore passed as a magnitude. A value wider than `width` is kept whole.
void append_zero_padded(std::string& out, int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out.append(digits);
}

}  // namespace

bool has_md_extension(std::string_view name) {
  // A dot only at the start (".md") is no extension.
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot != 0 && name.substr(dot) == ".md";
}

std::expected<std::string, MemoryError> raw_note_file_name(const raw::MemorySource& source) {
  if (auto ok = dovek_fs::path::validate_path_component(source.session_id, "memory_session_id"); !ok)
    return std::unexpected(MemoryError(std::move(ok.error())));
  const int64_t t = source.generated_at;
  if (t < kFirstNamedSecond || t >= kEndOfNamedSeconds)
    return std::unexpected(MemoryError(MemoryError::MalformedRaw{"timestamp was not in range"}));
  using namespace std::chrono;
  const sys_seconds at{seconds{t}};
  // floor, unlike a truncating cast, rounds down before 1970 as well: -1 gives the day 1969-12-31
  // and leaves 23:59:59, not a negative time of day.
  const sys_days day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{at - day};
  // A year before 0 keeps its four digits behind a minus sign.
  std::string name;
  const int y = static_cast<int>(date.year());
  if (y < 0) name.push_back('-');
  append_zero_padded(name, y < 0 ? -y : y, 4);
  append_zero_padded(name, static_cast<unsigned>(date.month()), 2);
  append_zero_padded(name, static_cast<unsigned>(date.day()), 2);
  name.push_back('T');
  append_zero_padded(name, time.hours().count(), 2);
  append_zero_padded(name, time.minutes().count(), 2);
  append_zero_padded(name, time.seconds().count(), 2);
  name.append("Z-");
  name.append(source.session_id);
  name.push_back('-');
  name.append(std::to_string(source.byte_start));
  name.push_back('-');
  name.append(std::to_string(source.byte_end));
  name.append(".md");
  return name;
}

std::optional<std::string> raw_note_session_of_name(std::string_view name) {
  auto stem = raw_note_stem_of_name(name);
  if (!stem) return std::nullopt;
  std::string_view rest = *stem;
  // The stamp ends at its first "Z-"; the two byte offsets are the last two parts.
  const size_t stamp = rest.find("Z-");
  if (stamp == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(stamp + 2);
  // Cuts the end offset first, then the start: "aZ-b-12-40" becomes "aZ-b-12", then "aZ-b". An
  // empty part needs its own test because all_of holds for an empty range.
  for (int offset = 0; offset < 2; ++offset) {
    const size_t dash = rest.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == rest.size()) return std::nullopt;
    if (!std::ranges::all_of(rest.substr(dash + 1), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    rest = rest.substr(0, dash);
  }
  // An empty session leaves "-0-1" after the stamp, which both cuts accept, so it is caught only
  // here.
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

std::optional<std::string> raw_note_stem_of_name(std::string_view name) {
  if (!has_md_extension(name)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 3);
  if (!dovek_text::is_valid_utf8(stem)) return std::nullopt;
  if (!dovek_fs::path::validate_path_component(stem, "memory raw filename")) return std::nullopt;
  return std::string(stem);
}

std::optional<std::string> raw_note_stem(const std::filesystem::path& path) {
  std::optional<std::string> name = dovek_fs::path::file_name(path);
  if (!name) return std::nullopt;
  return raw_note_stem_of_name(*name);
}

}  // namespace dovek_memory::raw_files
