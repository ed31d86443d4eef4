/*
 * Keeps notices of finished turns on disk, one JSON file per turn, until they are acknowledged or
 * found stale. A ticket taken from the current binding is handed back when the turn is done; if
 * the binding still has the same generation, the transcript is scanned for the reply and an entry
 * is written. Reading the queue returns the owner's fresh entries and deletes the other readable
 * ones it comes to. Rebinding and completing share a mutex, so an owner change cannot slip in
 * between the check and the write, while taking a ticket reads an atomic snapshot without the
 * lock.
 */
#include "dovek-app-server/completion_outbox.h"

#include <fcntl.h>

#include <chrono>
#include <limits>

#include "dovek-app-server/state.h"
#include "dovek-runtime/credentials.h"
#include "formats/digest.h"
#include "formats/record.h"
#include "fs/buffered.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "log/log.h"
#include "session-store/format/line.h"
#include "session-store/format/title.h"
#include "session-store/overlay.h"
#include "session-store/read.h"
#include "text/utf8.h"

DOVEK_DECLARE_CODEC(dovek_app_server::completion_outbox::CompletedAt);
DOVEK_DECLARE_CODEC(dovek_app_server::completion_outbox::OutboxEntry);

namespace dovek_app_server::completion_outbox {

// The seconds of a stored time: an unsigned number, which must still name a time the clock can
// hold.
struct EpochSecondsCodec {
  static void write(dovek_formats::Writer& w, int64_t v) {
    if (v < 0) w.i64(v);  // never stored: a time before the epoch is refused before writing
    else w.u64(static_cast<uint64_t>(v));
  }
  // Read as unsigned, so a negative number in the file is no valid input. The range check comes
  // before the cast: 9223372036854775808, one above the largest int64_t, would otherwise turn into
  // a negative time.
  static void read(dovek_formats::In in, int64_t& out) {
    const auto secs = in.get_int<uint64_t>("u64");
    if (secs > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) in.fail("overflow deserializing SystemTime");
    out = static_cast<int64_t>(secs);
  }
};

// The quoted names are the keys of the stored JSON. Renaming one changes what files already in the
// queue would have to contain.
constexpr auto describe(dovek_formats::tag_t<CompletedAt>) {
  using namespace dovek_formats;
  return record<CompletedAt>("SystemTime", req<EpochSecondsCodec>("secs_since_epoch", &CompletedAt::secs_since_epoch),
                             req("nanos_since_epoch", &CompletedAt::nanos_since_epoch));
}

constexpr auto describe(dovek_formats::tag_t<OutboxEntry>) {
  using namespace dovek_formats;
  using E = OutboxEntry;
  return record<E>("OutboxEntry", req("account_id", &E::account_id), req("owner_sub", &E::owner_sub),
                   req("organization_id", &E::organization_id), req("host_id", &E::host_id),
                   req("host_session_id", &E::host_session_id), req("turn_id", &E::turn_id),
                   req("completed_at", &E::completed_at), req("title", &E::title), req("reply", &E::reply));
}

}  // namespace dovek_app_server::completion_outbox

DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::completion_outbox::CompletedAt);
DOVEK_DEFINE_RECORD_CODEC(dovek_app_server::completion_outbox::OutboxEntry);

namespace dovek_app_server::completion_outbox {

namespace fmt = dovek_session_store::format;
namespace io = dovek_fs::io;
using error::Error;

namespace {

constexpr std::string_view kTarget = "dovek_app_server::completion_outbox";
constexpr uint32_t kNanosPerSec = 1'000'000'000;

Error io_error(const io::IoError& e) { return Error::Io{e.message()}; }
Error storage_error(fmt::StorageError e) { return Error::Storage{std::move(e)}; }

// Puts the length before the text as eight bytes, highest first: "ab" becomes seven zero bytes, a
// 2, then the text. Without it the pairs "ab", "c" and "a", "bc" would both join to "abc" and hash
// alike.
void append_length_prefixed(std::string& out, std::string_view s) {
  const uint64_t n = s.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(s);
}

// The wall clock now, as an entry stores it.
CompletedAt now_since_epoch() { return CompletedAt::from(std::chrono::system_clock::now()); }

// Less than a day old, or stamped in the future.
bool is_fresh(const CompletedAt& at, const CompletedAt& now) {
  // Handled first because the subtraction below would wrap to a huge age. An entry stamped before
  // the clock was set back is therefore kept.
  if (at.secs_since_epoch > now.secs_since_epoch ||
      (at.secs_since_epoch == now.secs_since_epoch && at.nanos_since_epoch > now.nanos_since_epoch)) {
    return true;
  }
  // `at` is not after `now`, so the difference fits unsigned (wrapping arithmetic gives it).
  uint64_t secs = static_cast<uint64_t>(now.secs_since_epoch) - static_cast<uint64_t>(at.secs_since_epoch);
  // From 100 s 900 ns to 105 s 100 ns the seconds differ by 5, but only 4 whole ones have passed.
  // This cannot go below zero: with equal seconds, a later nanosecond part has already returned
  // above.
  if (now.nanos_since_epoch < at.nanos_since_epoch) --secs;  // the elapsed whole seconds
  return secs < kEntryLifetimeSecs;
}

// organization_id is not compared, so an entry recorded under a different one still belongs to the
// same owner.
bool belongs_to(const OutboxEntry& e, const OutboxOwner& owner) {
  return e.account_id == owner.account_id && e.owner_sub == owner.owner_sub && e.host_id == owner.host_id;
}

// The next line without its line ending; empty at the end of the file. A line is read only up to
// the bound of a transcript line, so a runaway line never takes the memory of its whole length.
[[nodiscard]] std::expected<std::string, Error> next_line(dovek_fs::buffered::BufferedReader& reader, bool& at_end) {
  std::string line;
  // One byte more than the bound is allowed in, so that a line exactly at the bound passes while a
  // longer one shows itself by its count.
  auto n = reader.read_line(line, dovek_session_store::read::kMaxLineBytes + 1);
  if (!n) return std::unexpected(io_error(n.error()));
  if (*n > dovek_session_store::read::kMaxLineBytes)
    return std::unexpected(Error::Io{"oversized or incomplete JSONL line"});
  // Judged by the bytes read and not by the text: a blank line in the middle of the file also
  // gives an empty string, but its count is 1.
  at_end = *n == 0;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Creates `dir` and its missing ancestors with the process's default modes.
[[nodiscard]] std::expected<void, io::IoError> create_dirs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> missing;
  // Climbs to the nearest ancestor that exists, collecting the missing ones deepest first. For
  // /s/a/b with only /s present the list is /s/a/b, /s/a, so creation has to run through it
  // backwards.
  for (auto p = dir; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    auto st = dovek_fs::file::status(p);
    if (st) break;
    if (st.error().kind() != io::ErrorKind::NotFound) return std::unexpected(st.error());
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto made = dovek_fs::file::make_dir(*it);
    // A directory that appeared since the check is as good as one made here.
    if (!made && made.error().kind() != io::ErrorKind::AlreadyExists) return made;
  }
  return {};
}

// What the transcript says about the turn: its reply, and a title derived from the user's text.
struct TurnScan {
  bool due = false;  // false: no entry for this turn
  // The id from the transcript's first line, which becomes the entry's host_session_id.
  std::string header_id;
  std::optional<std::string> derived_title;
  std::string reply;
};

// One pass over the transcript. An unreadable file or line is an error; an early return of `scan`
// leaves `due` false, which means there is nothing to announce; reaching the end with a reply
// makes the turn due.
[[nodiscard]] std::expected<TurnScan, Error> scan_transcript(const OutboxTicket& ticket,
                                                             const std::filesystem::path& transcript,
                                                             std::string_view find_turn_id) {
  TurnScan scan;
  auto fd = dovek_fs::file::open_read(transcript);
  if (!fd) return std::unexpected(io_error(fd.error()));
  dovek_fs::buffered::BufferedReader reader(fd->get());
  bool at_end = false;
  auto first = next_line(reader, at_end);
  if (!first) return std::unexpected(std::move(first.error()));
  if (at_end) return scan;
  auto head = fmt::read_line(*first);
  if (!head) return std::unexpected(Error::Io{head.error().message});
  const auto* meta = head->item.get_if<fmt::ItemKind::Meta>();
  if (meta == nullptr) return scan;
  auto owner = dovek_session_store::overlay::session_owner(*meta, transcript);
  if (!owner) return std::unexpected(storage_error(owner.error()));
  // A session that names no owner passes; one that names another account gets no entry.
  if (*owner && **owner != ticket.owner.account_id) return scan;
  if (meta->subagent) return scan;
  scan.header_id = meta->id;

  std::optional<std::string> reply;
  for (;;) {
    auto text = next_line(reader, at_end);
    if (!text) return std::unexpected(std::move(text.error()));
    if (at_end) break;
    auto line = fmt::read_line(*text);
    if (!line) return std::unexpected(Error::Io{line.error().message});
    const auto& item = line->item;
    const auto* external = item.get_if<fmt::ItemKind::External>();
    // Looks at the user's text of any turn, so it must stay ahead of the turn filter below. The
    // first text that yields a non-empty title wins, and one that yields none leaves the place to
    // a later message.
    if (!scan.derived_title) {
      std::optional<std::string> user_text;
      if (const auto* user = item.get_if<fmt::ItemKind::User>()) user_text = user->text;
      if (external != nullptr) {
        if (const auto* u = std::get_if<fmt::Record::User>(&external->event)) user_text = u->text;
      }
      if (user_text) {
        if (auto title = fmt::derive_title(*user_text); !title.empty()) scan.derived_title = std::move(title);
      }
    }
    if (line->turn_id != find_turn_id) continue;
    bool turn_complete = item.kind() == fmt::ItemKind::TurnComplete;
    if (const auto* assistant = item.get_if<fmt::ItemKind::Assistant>()) {
      // Drops the notice even if an earlier message of the turn had already supplied a reply.
      if (assistant->stopped_early) return scan;
      // Text that accompanies tool calls is not taken as the reply. Later messages overwrite
      // earlier ones, so the turn's last plain message is kept.
      if (assistant->tool_calls.empty()) reply = clip_text(assistant->text, kMaxReplyBytes);
    } else if (external != nullptr) {
      if (const auto* t = std::get_if<fmt::Record::Text>(&external->event)) {
        reply = clip_text(t->text, kMaxReplyBytes);
      } else if (const auto* ended = std::get_if<fmt::Record::TurnEnded>(&external->event)) {
        // An external turn with any other outcome is not announced, whatever text it produced.
        if (ended->outcome != fmt::NativeTurnOutcome::Completed) return scan;
        turn_complete = true;
      }
    }
    // A turn that completed without any text still gets an entry, with an empty reply. Otherwise
    // the check after the loop would take it for a turn that was not found.
    if (turn_complete && !reply) reply.emplace();
  }
  if (!reply) return scan;
  scan.reply = std::move(*reply);
  scan.due = true;
  return scan;
}

}  // namespace

CompletedAt CompletedAt::from(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  // Rounds toward the earlier second so that the remainder is never negative: a quarter second
  // before the epoch becomes -1 s and 750,000,000 ns. Rounding toward zero would leave a negative
  // remainder for an unsigned field.
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  return CompletedAt{secs.count(), static_cast<uint32_t>(nanos.count())};
}

// The name depends on the three ids alone, so a turn maps to the same file each time. That lets a
// second write detect the first, and lets an acknowledgement find the file without a search.
// Hashing also keeps characters of the ids out of the path.
std::string entry_file_name(std::string_view host_id, std::string_view host_session_id, std::string_view turn_id) {
  std::string input;
  append_length_prefixed(input, host_id);
  append_length_prefixed(input, host_session_id);
  append_length_prefixed(input, turn_id);
  return dovek_formats::sha256_hex(input) + ".json";
}

std::string encode_entry(const OutboxEntry& entry) { return dovek_formats::to_json(entry); }

std::expected<OutboxEntry, std::string> decode_entry(std::string_view text) {
  auto entry = dovek_formats::from_json<OutboxEntry>(text);
  if (!entry) return std::unexpected(entry.error().message);
  // The record codec accepts any value that fits the field, while the age calculation borrows at
  // most one second and so needs a proper fraction.
  if (entry->completed_at.nanos_since_epoch >= kNanosPerSec) {
    return std::unexpected(std::string("nanos_since_epoch must be below one billion"));
  }
  return std::move(*entry);
}

std::string clip_text(std::string_view text, size_t max_bytes) {
  return std::string(dovek_text::utf8_prefix(text, max_bytes));
}

Outbox::Outbox(const std::filesystem::path& state_root) : dir_(state_root / "app-server" / "notification-outbox") {}

// Rebinding the same identity keeps the generation, so tickets already handed out stay good. Any
// other change raises it, including to no owner: from generation 4, signing out gives 5 and the
// same owner's return gives 6, so a ticket of 4 stays void.
void Outbox::bind(std::optional<OutboxOwner> owner) {
  std::lock_guard lock(mu_);
  const auto was = binding_.load(std::memory_order_acquire);
  // Worked out before `owner` is moved into the new binding.
  const bool same = was->owner && owner && was->owner->same_identity(*owner);
  // Publishes a whole new snapshot instead of changing the old one, because readers load it
  // without the mutex and must see an owner together with its own generation.
  binding_.store(std::make_shared<const Binding>(
                     Binding{.owner = std::move(owner), .generation = was->generation + (same ? 0 : 1)}),
                 std::memory_order_release);
}

std::optional<OutboxTicket> Outbox::begin(std::string_view account_id) const {
  // A single load, so the owner and generation copied into the ticket belong together even if a
  // rebind runs meanwhile.
  const auto now = binding_.load(std::memory_order_acquire);
  if (!now->owner || now->owner->account_id != account_id) return std::nullopt;
  return OutboxTicket{*now->owner, now->generation};
}

// Two ids for one turn: `find_turn_id` selects its lines in the transcript, while `turn_id` goes
// into the entry and its file name.
std::expected<void, Error> Outbox::complete(const OutboxTicket& ticket, const std::filesystem::path& transcript,
                                            std::string_view turn_id, std::string_view find_turn_id) {
  // Held across the file work, so that no entry is written for a binding already left.
  std::lock_guard lock(mu_);
  // A ticket from an earlier binding is no error: the notice is silently dropped.
  if (ticket.generation != binding_.load(std::memory_order_acquire)->generation) return {};
  auto scan = scan_transcript(ticket, transcript, find_turn_id);
  if (!scan) return std::unexpected(scan.error());
  if (!scan->due) return {};
  auto overlay = dovek_session_store::overlay::read_overlay(transcript);
  if (!overlay) return std::unexpected(storage_error(overlay.error()));
  const CompletedAt now = now_since_epoch();
  // A title stored in the overlay comes first, then the one derived from the user's text, then the
  // default. Whichever is chosen is clipped below.
  std::string title = overlay->title        ? *overlay->title
                      : scan->derived_title ? *scan->derived_title
                                            : std::string(kDefaultTitle);
  const auto& owner = ticket.owner;
  return write_entry(OutboxEntry{
      .account_id = owner.account_id,
      .owner_sub = owner.owner_sub,
      .organization_id = owner.organization_id,
      .host_id = owner.host_id,
      .host_session_id = scan->header_id,
      .turn_id = std::string(turn_id),
      .completed_at = now,
      .title = clip_text(title, kMaxTitleBytes),
      .reply = std::move(scan->reply),
  });
}

// Writes to a temporary file and renames it into place, so that a reader of the final name finds a
// complete entry.
std::expected<void, Error> Outbox::write_entry(const OutboxEntry& entry) const {
  if (entry.completed_at.secs_since_epoch < 0)
    return std::unexpected(Error::Io{"SystemTime must be later than UNIX_EPOCH"});
  if (auto made = create_dirs(dir_); !made) return std::unexpected(io_error(made.error()));
  // Made in the target directory, which keeps the rename within one file system. Mode 0600 limits
  // the file to its user, as it holds text of the conversation.
  auto made = dovek_fs::file::make_temp_file(dir_, O_WRONLY, 0600);
  if (!made) return std::unexpected(io_error(made.error()));
  dovek_fs::file::Fd& fd = made->fd;
  const std::filesystem::path& temp = made->path;
  auto discard = [&](const io::IoError& e) -> std::expected<void, Error> {
    (void)fd.close();
    (void)dovek_fs::file::remove_file(temp);
    return std::unexpected(io_error(e));
  };
  if (auto w = dovek_fs::file::write_all(fd.get(), encode_entry(entry)); !w) return discard(w.error());
  // The contents must reach the disk before the rename, or a crash could leave the final name on a
  // file whose data was lost.
  if (auto s = dovek_fs::file::full_sync(fd.get()); !s) return discard(s.error());
  if (auto c = fd.close(); !c) return discard(c.error());
  const auto target = dir_ / entry_file_name(entry.host_id, entry.host_session_id, entry.turn_id);
  // Refuses to replace, so completing the same turn twice keeps the earlier time and text and
  // still reports success.
  if (auto moved = dovek_fs::file::rename_no_replace(temp, target); !moved) {
    (void)dovek_fs::file::remove_file(temp);
    if (moved.error().kind() == io::ErrorKind::AlreadyExists) return {};  // the first entry of the turn stays
    return std::unexpected(io_error(moved.error()));
  }
  // Syncing the directory makes the new name itself last through a crash. If this fails the error
  // is returned although the entry is already visible.
  if (auto synced = dovek_fs::file::sync_dir(dir_); !synced) return std::unexpected(io_error(synced.error()));
  return {};
}

// Reading also tidies up: a readable entry that is too old or belongs to another owner is deleted
// on the way. At most kPendingBatch entries are returned.
std::expected<std::vector<OutboxEntry>, Error> Outbox::pending(const OutboxOwner& owner) const {
  std::vector<OutboxEntry> out;
  auto names = dovek_fs::file::entry_names(dir_);
  if (!names) {
    // The directory is first made by a write, so a missing one means an empty queue.
    if (names.error().kind() == io::ErrorKind::NotFound) return out;
    return std::unexpected(io_error(names.error()));
  }
  const CompletedAt now = now_since_epoch();
  for (const auto& name : *names) {
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    const auto path = dir_ / name;
    // Read up to the bound of the server's records: a larger file is no entry this server wrote,
    // and is not taken into memory whole.
    auto text = dovek_fs::file::read_regular_file(path, {.max_bytes = state::kMaxRecordBytes});
    // InvalidData concerns this one file and leads to the skip below; any other read error ends
    // the whole call.
    if (!text && text.error().kind() != io::ErrorKind::InvalidData) return std::unexpected(io_error(text.error()));
    auto entry = text ? decode_entry(*text) : std::unexpected(text.error().message());
    if (!entry) {
      // One broken file must not hold back every other notice; it stays for someone to look at.
      dovek_log::warn(kTarget, "skipping an unreadable completion notice",
                      {{"path", path.native()}, {"error", entry.error()}});
      continue;
    }
    if (belongs_to(*entry, owner) && is_fresh(entry->completed_at, now)) {
      out.push_back(std::move(*entry));
      // Files after this point are neither read nor tidied in this call. They get their turn once
      // the returned entries have been acknowledged.
      if (out.size() == kPendingBatch) return out;
      continue;
    }
    if (auto removed = dovek_fs::file::remove_file(path); !removed) return std::unexpected(io_error(removed.error()));
  }
  return out;
}

// Recomputes the file name from the entry's three ids, so these must be unchanged since it was
// read. An entry that is already gone counts as acknowledged, which makes a repeated call
// harmless.
std::expected<void, Error> Outbox::acknowledge(const OutboxEntry& entry) const {
  const auto path = dir_ / entry_file_name(entry.host_id, entry.host_session_id, entry.turn_id);
  if (auto removed = dovek_fs::file::remove_file(path); !removed) {
    if (removed.error().kind() == io::ErrorKind::NotFound) return {};
    return std::unexpected(io_error(removed.error()));
  }
  // Without this a crash could bring the removed name back, and the notice would be delivered
  // again.
  if (auto synced = dovek_fs::file::sync_dir(dir_); !synced) return std::unexpected(io_error(synced.error()));
  return {};
}

// Does two independent things, marking the session unread and queueing the notice. Failures are
// logged and not returned, so the finished turn itself is unaffected.
void record_turn_completion(const std::filesystem::path& transcript, std::string_view turn_id,
                            std::string_view unread_id, const std::optional<OutboxTicket>& ticket, Outbox* outbox,
                            const dovek_runtime::credentials::CredentialProvider& credentials) {
  namespace overlay = dovek_session_store::overlay;
  auto mark = [&] {
    return overlay::update_overlay(transcript, [&](overlay::SessionOverlay& current) {
      current.unread_completed_turn_id = std::string(unread_id);
      return true;
    });
  };
  // A failed mark does not stop the notice from being queued.
  if (auto marked = mark(); !marked) {
    dovek_log::warn(kTarget, "could not save the completed turn indicator", {{"error", marked.error().message()}});
  }
  if (!ticket || outbox == nullptr) return;
  auto account = credentials.signed_in_account();
  // The signed-in account is asked for again here, since it may have changed since the ticket was
  // taken; the outbox checks its own binding separately.
  if (!account || *account != ticket->owner.account_id) return;
  // The unread id is passed as the one to look for in the transcript, and `turn_id` is the one the
  // entry will carry.
  if (auto queued = outbox->complete(*ticket, transcript, turn_id, unread_id); !queued) {
    dovek_log::warn(kTarget, "could not queue the completed turn notification",
                    {{"error", queued.error().to_string()}});
  }
}

}  // namespace dovek_app_server::completion_outbox
