// Delivery of root-agent messages: the mailbox lock, state scans and moves, claiming,
// completing and returning messages, and the sender's recovery of an interrupted send.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/path.h"
#include "log/log.h"
#include "session-store/root_agents.h"
#include "session-store/root_agents_detail.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace dovek_session_store::root_agents {

namespace {

using dovek_fs::io::IoError;
using E = RootAgentStoreError;

using detail::exists_following;
using detail::kLogTarget;

// A message keeps this file name in pending, processing and completed, so its id alone is enough
// to find it in each state.
std::string file_of(const RootMessageEnvelope& e) { return e.id + ".json"; }

// Directory order is arbitrary, so the id breaks ties to keep the result repeatable: (2,"a"),
// (1,"b"), (1,"a") becomes (1,"a"), (1,"b"), (2,"a").
void sort_by_sequence(std::vector<RootMessageEnvelope>& v) {
  std::stable_sort(v.begin(), v.end(), [](const RootMessageEnvelope& a, const RootMessageEnvelope& b) {
    return a.sequence != b.sequence ? a.sequence < b.sequence : a.id < b.id;
  });
}

[[nodiscard]] Result<void> remove_if_present(const std::filesystem::path& p) {
  if (auto ok = remove_file_if_present(p); !ok) return std::unexpected(E(ok.error()));
  return {};
}

// A rename or removal changes the directory, not the file, so the directory itself has to be
// synced for the change to last through a crash.
[[nodiscard]] Result<void> sync(const std::filesystem::path& dir) {
  if (auto ok = sync_directory(dir); !ok) return std::unexpected(E(ok.error()));
  return {};
}

}  // namespace

// An error of any kind reads as absent, not just a missing file. Code that must tell the two apart
// looks for ENOENT itself, as `complete` does for the processing file.
bool detail::exists_following(const std::filesystem::path& p) { return dovek_fs::file::status(p).has_value(); }

// Waits until the lock is free. Callers keep the returned descriptor in a local until their work
// is done, so that a scan, its checks and the move that follows run under one hold of the lock.
Result<dovek_fs::file::Fd> lock_mailbox(const std::filesystem::path& mailbox_root) {
  std::filesystem::path path = mailbox_root / "enqueue.lock";
  if (auto ok = dovek_fs::atomic::ensure_private_file(path); !ok) return std::unexpected(E(ok.error()));
  auto fd = root_lifecycle::open_private_lock(path, /*create=*/true);
  if (!fd) return std::unexpected(E(fd.error()));
  auto locked = root_lifecycle::lock_file(*fd, /*wait=*/true);
  if (!locked) return std::unexpected(E(locked.error()));
  return std::move(*fd);
}

// Returns the valid envelopes of one state directory in directory order, leaving the sorting to
// callers. It can change the mailbox, since bad files are moved to quarantine, so callers take the
// mailbox lock first. One bad file does not stop the rest from being delivered.
Result<std::vector<RootMessageEnvelope>> scan_mailbox_state(const std::filesystem::path& state_dir,
                                                            const std::filesystem::path& quarantine) {
  std::error_code ec;
  std::filesystem::directory_iterator it(state_dir, ec);
  if (ec) return std::unexpected(E(IoError::from_errno(ec.value())));
  std::string dir_text = dovek_fs::path::path_to_text(state_dir);
  std::vector<RootMessageEnvelope> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      dovek_log::warn(kLogTarget, "failed to inspect root-agent mailbox entry",
                      {{"state_dir", dir_text}, {"error", IoError::from_errno(ec.value()).message()}});
      break;
    }
    const std::filesystem::path& path = it->path();
    // The link itself is examined, not its target, so a symbolic link fails the regular-file test
    // below and is left where it is.
    auto st = dovek_fs::file::symlink_status(path);
    if (!st) {
      dovek_log::warn(kLogTarget, "failed to inspect root-agent mailbox entry",
                      {{"state_dir", dir_text}, {"error", st.error().message()}});
      continue;
    }
    if (!S_ISREG(st->st_mode)) {
      dovek_log::warn(kLogTarget, "skipping unexpected root-agent mailbox entry type",
                      {{"path", dovek_fs::path::path_to_text(path)}});
      continue;
    }
    // The size is judged before the file is read, so an oversized one is never parsed. A file of
    // exactly `kMailboxFileBytes` still passes.
    bool bad = static_cast<uint64_t>(st->st_size) > kMailboxFileBytes;
    std::optional<RootMessageEnvelope> envelope;
    if (!bad) {
      auto read = read_envelope_file(path);
      if (!read) {
        dovek_log::warn(kLogTarget, "quarantining malformed root-agent envelope",
                        {{"path", dovek_fs::path::path_to_text(path)}, {"error", read.error().message()}});
        bad = true;
      } else if (auto valid = validate_mailbox_entry(*read, path); !valid) {
        dovek_log::warn(kLogTarget, "quarantining invalid root-agent envelope",
                        {{"path", dovek_fs::path::path_to_text(path)}, {"error", valid.error().message()}});
        bad = true;
      } else {
        envelope = std::move(*read);
      }
    }
    if (bad) {
      // If a bad file cannot be moved away, the whole scan fails and the envelopes gathered so far
      // are dropped.
      if (auto moved = quarantine_mailbox_entry(path, quarantine); !moved) return std::unexpected(moved.error());
      continue;
    }
    out.push_back(std::move(*envelope));
  }
  return out;
}

// The rename takes the entry from one state to the other in a single step, so a crash does not
// leave it in both. Source and destination must be on one file system.
Result<void> move_mailbox_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (const auto* p : {&from, &to}) {
    if (auto ok = dovek_fs::atomic::ensure_private_file(*p); !ok) return std::unexpected(E(ok.error()));
  }
  auto from_dir = dovek_fs::path::parent(from);
  if (!from_dir) return std::unexpected(E(E::InvalidRecord{from, "state path has no parent"}));
  auto to_dir = dovek_fs::path::parent(to);
  if (!to_dir) return std::unexpected(E(E::InvalidRecord{to, "state path has no parent"}));
  if (auto moved = dovek_fs::file::rename(from, to); !moved) return std::unexpected(E(moved.error()));
  // Both directories changed, so both are synced. An error from here on comes after the rename:
  // the caller sees a failure although the entry may already be at its new place.
  if (auto ok = sync(*from_dir); !ok) return ok;
  return sync(*to_dir);
}

// Takes the pending message with the lowest sequence and moves it to processing before handing it
// out. Scan and move share one hold of the lock, so two claimers cannot pick the same message. An
// empty mailbox gives nullopt, not an error.
Result<std::optional<RootMessageEnvelope>> ActiveRoot::claim_next() const {
  auto lock = lock_mailbox(mailbox_.root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto pending = scan_mailbox_state(mailbox_.pending, mailbox_.quarantine);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (pending->empty()) return std::nullopt;
  sort_by_sequence(*pending);
  RootMessageEnvelope& first = pending->front();
  if (auto ok = move_mailbox_entry(mailbox_.pending / file_of(first), mailbox_.processing / file_of(first)); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return std::move(first);
}

// Lists messages that were claimed but neither completed nor returned, lowest sequence first.
// Nothing is claimed or returned here, though a malformed file still goes to quarantine.
Result<std::vector<RootMessageEnvelope>> ActiveRoot::processing_messages() const {
  auto lock = lock_mailbox(mailbox_.root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto list = scan_mailbox_state(mailbox_.processing, mailbox_.quarantine);
  if (!list) return std::unexpected(std::move(list.error()));
  sort_by_sequence(*list);
  return list;
}

Result<std::optional<RootMessageCompletion>> ActiveRoot::completed_message(const RootMessageEnvelope& e) const {
  if (auto ok = validate_for_owner(e, session_id_); !ok) return std::unexpected(std::move(ok.error()));
  auto lock = lock_mailbox(mailbox_.root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::filesystem::path file = mailbox_.completed / file_of(e);
  // Only a missing file means "not completed". Any other failure goes on to the read below, which
  // has to succeed for a completion to be returned.
  if (auto st = dovek_fs::file::symlink_status(file); !st && st.error().raw_os_error() == ENOENT) return std::nullopt;
  auto done = read_completion_file(file);
  if (!done) return std::unexpected(std::move(done.error()));
  if (auto ok = ensure_same_completed_delivery(e, *done); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*done);
}

// The stored envelope must match the caller's before it is moved back. It keeps its sequence and
// so its place: if 4 is returned while 5 and 6 are pending, 4 is claimed next.
Result<void> ActiveRoot::return_to_pending(const RootMessageEnvelope& e) const {
  if (auto ok = validate_for_owner(e, session_id_); !ok) return ok;
  auto lock = lock_mailbox(mailbox_.root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto stored = read_envelope_file(mailbox_.processing / file_of(e));
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto ok = ensure_same_delivery(e, *stored); !ok) return ok;
  return move_mailbox_entry(mailbox_.processing / file_of(e), mailbox_.pending / file_of(e));
}

// Writes the completion record first and removes the processing file second. A crash between the
// two leaves both files, and calling again finishes the removal; in the opposite order a crash
// could lose the message.
Result<RootMessageCompletion> ActiveRoot::complete(const RootMessageEnvelope& e, mailbox::RootMessageOutcome outcome,
                                                   const dovek_formats::Timestamp& completed_at) const {
  if (auto ok = validate_for_owner(e, session_id_); !ok) return std::unexpected(std::move(ok.error()));
  auto lock = lock_mailbox(mailbox_.root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::filesystem::path done_file = mailbox_.completed / file_of(e);
  std::filesystem::path processing = mailbox_.processing / file_of(e);
  // An earlier call got as far as the record, so that record stands and the new `outcome` and
  // `completed_at` are ignored. If Success was stored and the retry passes Failed, the caller gets
  // Success back.
  if (exists_following(done_file)) {
    auto done = read_completion_file(done_file);
    if (!done) return std::unexpected(std::move(done.error()));
    if (auto ok = ensure_same_completed_delivery(e, *done); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = remove_if_present(processing); !ok) return std::unexpected(std::move(ok.error()));
    if (auto ok = sync(mailbox_.processing); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*done);
  }
  // With neither a completion nor a processing file, the message was not claimed here or has been
  // returned to pending.
  if (auto st = dovek_fs::file::status(processing); !st && st.error().raw_os_error() == ENOENT) {
    return std::unexpected(E(E::DeliveryNotFound{e.id}));
  }
  auto stored = read_envelope_file(processing);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (auto ok = ensure_same_delivery(e, *stored); !ok) return std::unexpected(std::move(ok.error()));
  RootMessageCompletion done{1, e, outcome, completed_at};
  auto text = mailbox::write_indented(done);
  if (!text) return std::unexpected(E(format::JsonError::from(text.error())));
  // The record wraps the envelope and indents it deeper, so an envelope that fits the limit may
  // not fit once completed. Refusing before the write leaves the message in processing.
  if (text->size() > kMailboxFileBytes) {
    return std::unexpected(E(E::InvalidRecord{done_file, "serialized record exceeds size limit"}));
  }
  if (auto ok = dovek_fs::atomic::atomic_write_private_detailed(done_file, *text); !ok) {
    return std::unexpected(E(ok.error().error));
  }
  if (auto ok = remove_if_present(processing); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = sync(mailbox_.processing); !ok) return std::unexpected(std::move(ok.error()));
  return done;
}

// Finds out whether an interrupted send reached a mailbox. The delivery id is derived again from
// sender and call id, then looked up in each mailbox whose directory name begins with the
// recipient text. It gives a receipt if the message is found, nullopt if not, and an error if the
// stored message differs from the one described.
Result<std::optional<RootMessageReceipt>> RootAgentStore::recover_sent_message(std::string_view sender,
                                                                               std::string_view call_id,
                                                                               std::string_view recipient,
                                                                               std::string_view body,
                                                                               bool expect_reply) const {
  if (auto ok = root_lifecycle::validate_root_session_id(sender); !ok) return std::unexpected(ok.error());
  if (auto ok = dovek_fs::path::validate_path_component(call_id, "provider_tool_call_id"); !ok) {
    return std::unexpected(E(ok.error()));
  }
  std::string id = derive_delivery_id(kDeliveryDomain, {sender, call_id});
  // The recipient may be just the start of a session id: " AB12 " becomes "ab12" and matches a
  // directory named "ab12f0".
  std::string key = dovek_text::to_ascii_lower(dovek_text::trim_white_space(recipient));
  std::filesystem::path registry = paths_.root() / "root-agents";
  if (auto st = dovek_fs::file::symlink_status(registry); !st) {
    if (st.error().raw_os_error() == ENOENT) return std::nullopt;
    return std::unexpected(E(st.error()));
  }
  if (auto ok = dovek_fs::atomic::ensure_private_dir(registry); !ok) return std::unexpected(E(ok.error()));
  // The registry lock is taken before the mailbox locks in the loop and held until return. Code
  // that needs both must keep this order, or two processes could wait for each other.
  auto lifecycle = root_lifecycle::lock_lifecycle(registry);
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));

  std::error_code ec;
  std::filesystem::directory_iterator it(registry, ec);
  if (ec) return std::unexpected(E(IoError::from_errno(ec.value())));
  std::optional<RootMessageEnvelope> found;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(E(IoError::from_errno(ec.value())));
    std::string name = it->path().filename().native();
    if (!dovek_text::is_valid_utf8(name) || !name.starts_with(key)) continue;
    // A name that matches the prefix but is no valid session id ends the search with an error,
    // while names that do not match are passed over.
    if (auto ok = root_lifecycle::validate_root_session_id(name); !ok) return std::unexpected(ok.error());
    auto box = Mailbox::open(it->path());
    if (!box) return std::unexpected(std::move(box.error()));
    auto lock = lock_mailbox(box->root);
    if (!lock) return std::unexpected(std::move(lock.error()));
    std::optional<RootMessageEnvelope> here;
    // Looks in pending, then processing, then completed, and the first hit settles the state. The
    // mailbox lock, local to this pass of the loop, keeps the message from moving between these
    // checks.
    for (const auto* state : {&box->pending, &box->processing}) {
      std::filesystem::path file = *state / (id + ".json");
      if (here || !exists_following(file)) continue;
      auto e = read_envelope_file(file);
      if (!e) return std::unexpected(std::move(e.error()));
      if (auto ok = validate_mailbox_entry(*e, file); !ok) return std::unexpected(std::move(ok.error()));
      here = std::move(*e);
    }
    std::filesystem::path done_file = box->completed / (id + ".json");
    if (!here && exists_following(done_file)) {
      auto done = read_completion_file(done_file);
      if (!done) return std::unexpected(std::move(done.error()));
      if (auto ok = ensure_same_completed_delivery(done->envelope, *done); !ok) {
        return std::unexpected(std::move(ok.error()));
      }
      here = std::move(done->envelope);
    }
    if (!here) continue;
    RootMessageKind kind = expect_reply ? RootMessageKind::Request : RootMessageKind::Notice;
    // The id depends on sender and call id alone, so the other properties are compared here. The
    // recipient is held against the full directory name, not the prefix. A stored Notice collides
    // when `expect_reply` is true, because a Request is then expected.
    if (here->id != id || here->sender_session_id != sender || here->recipient_session_id != name ||
        here->kind != kind || here->body != body) {
      return std::unexpected(E(E::DeliveryCollision{id}));
    }
    // A prefix may match several mailboxes. The first hit is kept, and a later one must pass as
    // the same delivery or the search fails.
    if (found) {
      if (auto ok = ensure_same_delivery(*found, *here); !ok) return std::unexpected(std::move(ok.error()));
    } else {
      found = std::move(here);
    }
  }
  if (!found) return std::nullopt;
  return receipt(*found);
}

}  // namespace dovek_session_store::root_agents
