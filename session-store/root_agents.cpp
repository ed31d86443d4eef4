/*
 * Keeps one directory per root session under "root-agents", through which sessions find each other
 * and exchange messages as JSON files. bind takes a session's active.lock, opens its mailbox and
 * returns an ActiveRoot that publishes presence.json; readers believe that file only while the
 * lock is held. Drafts and stored envelopes share one set of rules, and an envelope carries a
 * sequence number such as allocate_sequence hands out. Stored entries are also checked against
 * their own path, and fingerprints tell a repeated delivery from a different one under the same
 * id.
 */
#include "session-store/root_agents.h"
#include "session-store/root_agents_detail.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "formats/digest.h"
#include "formats/record.h"
#include "formats/uuid.h"
#include "fs/atomic.h"
#include "fs/entry.h"
#include "fs/file.h"
#include "fs/lock.h"
#include "fs/path.h"
#include "log/log.h"
#include "text/utf8.h"

namespace dovek_session_store::root_agents {

namespace {

using dovek_fs::io::IoError;
using E = RootAgentStoreError;

// Every kind other than these two is treated as an outcome, which has to answer an earlier message
// through reply_to.
bool explicit_kind(RootMessageKind k) { return k == RootMessageKind::Request || k == RootMessageKind::Notice; }

// For breaches in a message's content, where no file is known; bad_file is the counterpart that
// keeps the path in the error.
std::unexpected<E> rule(std::string message) { return std::unexpected(E::invalid(std::move(message))); }

std::unexpected<E> bad_file(const std::filesystem::path& path, std::string message) {
  return std::unexpected(E(E::InvalidRecord{path, std::move(message)}));
}

// The checks shared by drafts and stored envelopes.
[[nodiscard]] Result<void> check_rules(std::string_view id, std::string_view chain_id, uint8_t hop,
                                       std::string_view sender, std::string_view recipient, RootMessageKind kind,
                                       const std::optional<std::string>& reply_to, std::string_view body) {
  // Both session ids and both delivery ids are checked for form before they are compared, so a
  // malformed id is reported as such and not as a mismatch.
  if (auto ok = root_lifecycle::validate_root_session_id(sender); !ok) return std::unexpected(ok.error());
  if (auto ok = root_lifecycle::validate_root_session_id(recipient); !ok) return std::unexpected(ok.error());
  if (auto ok = validate_delivery_id(id); !ok) return ok;
  if (auto ok = validate_delivery_id(chain_id); !ok) return ok;
  if (sender == recipient) return std::unexpected(E(E::SelfMessage{}));
  if (hop > kMaxHop) return std::unexpected(E(E::ChainLimit{kChainLimit}));
  // A request or notice at hop 0 starts its chain, so the chain takes that message's id. Outcomes
  // are exempt because their own id is derived from the request.
  if (hop == 0 && explicit_kind(kind) && chain_id != id) return rule("a new message chain must use its delivery id");
  if (body.size() > kMaxBodyBytes) return std::unexpected(E(E::BodyTooLarge{kMaxBodyBytes}));
  // Only a Result may be blank. The size limit above counts bytes of the untrimmed body, so
  // padding counts too.
  if (kind != RootMessageKind::Result && dovek_text::trim_white_space(body).empty()) {
    return std::unexpected(E(E::BlankBody{}));
  }
  if (explicit_kind(kind)) {
    if (reply_to) return rule("explicit message cannot carry reply_to");
    return {};
  }
  if (!reply_to) return rule("outcome must carry reply_to");
  if (auto ok = validate_delivery_id(*reply_to); !ok) return ok;
  // An outcome's id follows from the request's id alone. Two outcomes for one request therefore
  // share an id, and the second shows up as a repeat or a collision instead of as a new message.
  if (id != derive_delivery_id(kOutcomeDomain, {*reply_to})) {
    return rule("outcome delivery id does not match its request");
  }
  return {};
}

// Reads one mailbox JSON file. Problems with the content come back as InvalidRecord with the path,
// while failures of the file system keep their own error.
template <class T>
[[nodiscard]] Result<T> read_record(const std::filesystem::path& path) {
  if (auto ok = dovek_fs::atomic::ensure_private_file(path); !ok) return std::unexpected(E(ok.error()));
  auto st = dovek_fs::file::status(path);
  if (!st) return std::unexpected(E(st.error()));
  if (static_cast<uint64_t>(st->st_size) > kMailboxFileBytes) return bad_file(path, "record exceeds size limit");
  // The limit is passed again because the file may grow after its size was taken.
  auto text = dovek_fs::file::read_regular_file(path, {.max_bytes = kMailboxFileBytes});
  if (!text) return std::unexpected(E(text.error()));
  auto record = dovek_formats::from_json<T>(*text);
  if (!record) return bad_file(path, format::JsonError::from(record.error()).to_string());
  return std::move(*record);
}

// Applies the same size limit as read_record before touching the disk, so it never stores a record
// that read_record would refuse as too large.
template <class T>
[[nodiscard]] Result<void> write_record(const std::filesystem::path& path, const T& v) {
  auto text = mailbox::write_indented(v);
  if (!text) return std::unexpected(E(format::JsonError::from(text.error())));
  if (text->size() > kMailboxFileBytes) return bad_file(path, "serialized record exceeds size limit");
  if (auto ok = dovek_fs::atomic::atomic_write_private_detailed(path, *text); !ok) {
    return std::unexpected(E(ok.error().error));
  }
  return {};
}

}  // namespace

RootAgentStoreError::RootAgentStoreError(const RootAgentStoreError&) = default;
RootAgentStoreError::RootAgentStoreError(RootAgentStoreError&&) noexcept = default;
RootAgentStoreError& RootAgentStoreError::operator=(const RootAgentStoreError&) = default;
RootAgentStoreError& RootAgentStoreError::operator=(RootAgentStoreError&&) noexcept = default;
RootAgentStoreError::~RootAgentStoreError() = default;

// std::visit needs an overload for each alternative, so a new error type does not compile until
// its text is added to Show.
std::string RootAgentStoreError::message() const {
  struct Show {
    std::string operator()(const root_lifecycle::RootLifecycleError& e) const { return e.message(); }
    std::string operator()(const AlreadyActive& e) const { return "root session " + e.id + " is already active"; }
    std::string operator()(const InvalidPresence& e) const { return "invalid root-agent presence: " + e.what; }
    std::string operator()(const InactiveRecipient& e) const {
      return "root session " + e.id + " is not an active materialized recipient";
    }
    std::string operator()(const SelfMessage&) const { return "root session cannot message itself"; }
    std::string operator()(const MailboxFull& e) const {
      return "root-agent mailbox is full (" + std::to_string(e.limit) + " work items)";
    }
    std::string operator()(const BlankBody&) const { return "root-agent message body must not be blank"; }
    std::string operator()(const BodyTooLarge& e) const {
      return "root-agent message body exceeds " + std::to_string(e.limit) + " bytes";
    }
    std::string operator()(const ChainLimit& e) const {
      return "root-agent message chain exceeds the " + std::to_string(e.limit) + "-send limit";
    }
    std::string operator()(const DeliveryCollision& e) const { return "root-agent delivery collision for " + e.id; }
    std::string operator()(const DeliveryNotFound& e) const { return "root-agent delivery not found: " + e.id; }
    std::string operator()(const InvalidRecord& e) const {
      return "invalid root-agent mailbox record at " + dovek_fs::path::path_to_text(e.path) + ": " + e.message;
    }
    std::string operator()(const SequenceExhausted&) const { return "root-agent sequence is exhausted"; }
    std::string operator()(const IoError& e) const { return e.message(); }
    std::string operator()(const format::JsonError& e) const { return e.to_string(); }
  };
  return std::visit(Show{}, v_);
}

// Hashes the domain, a zero byte, and then each part behind its length as 8 big-endian bytes. The
// lengths keep the part borders: {"ab","c"} and {"a","bc"} would otherwise join to the same bytes.
// Stored ids depend on this layout, so changing it makes existing outcomes fail check_rules.
std::string derive_delivery_id(std::string_view domain, std::initializer_list<std::string_view> parts) {
  std::string bytes(domain);
  bytes.push_back('\0');
  for (std::string_view part : parts) {
    uint64_t n = part.size();
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((n >> shift) & 0xFF));
    bytes.append(part);
  }
  return dovek_formats::sha256_hex(bytes);
}

// Uppercase is refused, so an id has one spelling and plain string comparison is enough. An id
// also serves as a file name, and this form leaves no room for a separator or dot in it.
Result<void> validate_delivery_id(std::string_view text) {
  bool ok = text.size() == 64;
  for (char c : text) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!ok) return rule("delivery id must be 64 lowercase hex characters");
  return {};
}

Result<void> RootMessageDraft::validate() const {
  return check_rules(id, chain_id, hop, sender_session_id, recipient_session_id, kind, reply_to, body);
}

// Moves the strings out, so the draft is spent afterwards. Nothing is checked here: validate must
// run first, and the sequence must be positive for validate_for_owner to accept the result.
RootMessageEnvelope RootMessageDraft::into_envelope(uint64_t sequence) && {
  return RootMessageEnvelope{.version = 1,
                             .id = std::move(id),
                             .sequence = sequence,
                             .chain_id = std::move(chain_id),
                             .hop = hop,
                             .sender_session_id = std::move(sender_session_id),
                             .recipient_session_id = std::move(recipient_session_id),
                             .kind = kind,
                             .reply_to = std::move(reply_to),
                             .created_at = created_at,
                             .body = std::move(body)};
}

// The last field is true for a Request and false for all other kinds.
RootMessageReceipt receipt(const RootMessageEnvelope& e) {
  return RootMessageReceipt{e.id, e.recipient_session_id, e.sequence, e.kind == RootMessageKind::Request};
}

// Adds to the shared rules what only a stored envelope has: version, sequence and the mailbox it
// lies in. Sequence 0 is refused because allocate_sequence starts at 1.
Result<void> validate_for_owner(const RootMessageEnvelope& e, std::string_view owner) {
  if (e.version != 1) return rule("unsupported envelope version");
  if (e.sequence == 0) return rule("message sequence must be positive");
  auto ok =
      check_rules(e.id, e.chain_id, e.hop, e.sender_session_id, e.recipient_session_id, e.kind, e.reply_to, e.body);
  if (!ok) return ok;
  if (e.recipient_session_id != owner) return rule("recipient does not match mailbox owner");
  return {};
}

// Takes the owner from the path, laid out as <session>/<state>/<id>.json: for "S/pending/I.json"
// the recipient must be S and the id I. The state directory's name is not looked at, so an entry
// passes equally after moving from pending to processing.
Result<void> validate_mailbox_entry(const RootMessageEnvelope& e, const std::filesystem::path& path) {
  auto state_dir = dovek_fs::path::parent(path);
  auto root_dir = state_dir ? dovek_fs::path::parent(*state_dir) : std::nullopt;
  auto owner = root_dir ? dovek_fs::path::file_name(*root_dir) : std::nullopt;
  if (!owner || !dovek_text::is_valid_utf8(*owner)) return bad_file(path, "mailbox path has no recipient session");
  if (auto ok = validate_for_owner(e, *owner); !ok) return ok;
  auto name = dovek_fs::path::file_name(path);
  if (!name || !dovek_text::is_valid_utf8(*name) || *name != e.id + ".json") {
    return bad_file(path, "delivery id does not match filename");
  }
  return {};
}

// Hashes the envelope's whole JSON form, so two envelopes match only if they are written
// identically.
Result<std::string> envelope_fingerprint(const RootMessageEnvelope& e) {
  auto text = dovek_formats::try_to_json(e);
  if (!text) return std::unexpected(E(format::JsonError::from(text.error())));
  return dovek_formats::sha256_hex(*text);
}

// Hashes the envelope without created_at, so two copies that differ only in their time match. The
// sequence is included, so a copy with a new number does not.
Result<std::string> replay_fingerprint(const RootMessageEnvelope& e) {
  // The time is written first, so one that cannot be written fails here as well.
  if (auto t = dovek_formats::format_rfc3339(e.created_at); !t) {
    return std::unexpected(E(format::JsonError{t.error().message}));
  }
  std::string out;
  dovek_formats::Writer w(out);
  // The keys are written by hand in alphabetical order, and an absent reply_to as null. Order and
  // null are part of the hashed bytes; changing either changes the fingerprint of every envelope.
  w.begin_object();
  w.key("body");
  w.string(e.body);
  w.key("chain_id");
  w.string(e.chain_id);
  w.key("hop");
  w.u64(e.hop);
  w.key("id");
  w.string(e.id);
  w.key("kind");
  w.string(dovek_formats::enum_name(e.kind));
  w.key("recipient_session_id");
  w.string(e.recipient_session_id);
  w.key("reply_to");
  if (e.reply_to) {
    w.string(*e.reply_to);
  } else {
    w.null();
  }
  w.key("sender_session_id");
  w.string(e.sender_session_id);
  w.key("sequence");
  w.u64(e.sequence);
  w.key("version");
  w.u64(e.version);
  w.end_object();
  return dovek_formats::sha256_hex(out);
}

// Two envelopes under one id must be the same in full; any difference in their written form is a
// collision. A failure to write either one is returned as its own error.
Result<void> ensure_same_delivery(const RootMessageEnvelope& first, const RootMessageEnvelope& second) {
  auto a = envelope_fingerprint(first);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = envelope_fingerprint(second);
  if (!b) return std::unexpected(std::move(b.error()));
  if (*a != *b) return std::unexpected(E(E::DeliveryCollision{first.id}));
  return {};
}

// A completion of another version counts as a collision at once, without comparing the envelope
// inside it.
Result<void> ensure_same_completed_delivery(const RootMessageEnvelope& e, const RootMessageCompletion& c) {
  if (c.version != 1) return std::unexpected(E(E::DeliveryCollision{e.id}));
  auto a = envelope_fingerprint(c.envelope);
  if (!a) return std::unexpected(std::move(a.error()));
  auto b = envelope_fingerprint(e);
  if (!b) return std::unexpected(std::move(b.error()));
  if (*a != *b) return std::unexpected(E(E::DeliveryCollision{e.id}));
  return {};
}

Result<RootMessageEnvelope> read_envelope_file(const std::filesystem::path& path) {
  return read_record<RootMessageEnvelope>(path);
}

Result<RootMessageCompletion> read_completion_file(const std::filesystem::path& path) {
  return read_record<RootMessageCompletion>(path);
}

Result<void> write_envelope_file(const std::filesystem::path& path, const RootMessageEnvelope& e) {
  return write_record(path, e);
}

// The root comes first in the list because the four state directories lie inside it. The first
// failure ends the call and leaves the directories already handled in place.
Result<Mailbox> Mailbox::open(const std::filesystem::path& root_dir) {
  Mailbox m{root_dir, root_dir / "pending", root_dir / "processing", root_dir / "completed", root_dir / "quarantine"};
  for (const auto* dir : {&m.root, &m.pending, &m.processing, &m.completed, &m.quarantine}) {
    if (auto ok = dovek_fs::atomic::ensure_private_dir(*dir); !ok) return std::unexpected(E(ok.error()));
  }
  return m;
}

// Returns last_sequence + 1, or 1 when there is no file yet. This is a read followed by a write
// without a lock of its own, so callers must keep two calls for one directory from overlapping.
Result<uint64_t> allocate_sequence(const std::filesystem::path& root_dir) {
  std::filesystem::path file = root_dir / "next-sequence.json";
  if (auto ok = dovek_fs::atomic::ensure_private_file(file); !ok) return std::unexpected(E(ok.error()));
  uint64_t last = 0;
  if (auto st = dovek_fs::file::status(file)) {
    auto state = read_record<mailbox::SequenceState>(file);
    if (!state) return std::unexpected(std::move(state.error()));
    last = state->last_sequence;
  } else if (st.error().raw_os_error() != ENOENT) {
    return std::unexpected(E(st.error()));
  }
  // Adding 1 to the largest value would wrap to 0, which validate_for_owner refuses, so the
  // sequence ends here.
  if (last == UINT64_MAX) return std::unexpected(E(E::SequenceExhausted{}));
  // The number is stored before it is handed out. If the caller then fails, the number is skipped,
  // not given out twice.
  if (auto ok = write_record(file, mailbox::SequenceState{last + 1}); !ok)
    return std::unexpected(std::move(ok.error()));
  return last + 1;
}

// Moves an entry aside under its own name, or under a new one if that name is taken in the
// quarantine directory.
Result<void> quarantine_mailbox_entry(const std::filesystem::path& path, const std::filesystem::path& quarantine) {
  auto name = dovek_fs::path::file_name(path);
  if (!name) return bad_file(path, "mailbox entry has no filename");
  std::filesystem::path target = quarantine / *name;
  // Rename replaces an existing target, so without this test a second entry of the same name would
  // wipe out the first.
  if (dovek_fs::file::status(target)) {
    size_t dot = name->rfind('.');
    // "a.json" gives the stem "a" and so "a-<uuid>.json". A name whose only dot comes first is
    // kept whole, and a stem that is not UTF-8 becomes "invalid" so that the new name can be read
    // as text.
    std::string stem = dot == std::string::npos || dot == 0 ? *name : name->substr(0, dot);
    if (!dovek_text::is_valid_utf8(stem)) stem = "invalid";
    auto unique = dovek_formats::Uuid::v4();
    if (!unique) return std::unexpected(E(IoError::custom(dovek_fs::io::ErrorKind::Other, unique.error().message)));
    target = quarantine / (stem + "-" + unique->to_string() + ".json");
  }
  if (auto moved = dovek_fs::file::rename(path, target); !moved) return std::unexpected(E(moved.error()));
  // A rename lasts through a crash only once the directories are synced. The destination goes
  // first, so the new name is on disk before the old directory is synced.
  if (auto ok = sync_directory(quarantine); !ok) return std::unexpected(E(ok.error()));
  auto from = dovek_fs::path::parent(path);
  if (!from) return bad_file(path, "mailbox entry has no parent");
  if (auto ok = sync_directory(*from); !ok) return std::unexpected(E(ok.error()));
  return {};
}

std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) { return dovek_fs::file::sync_dir(dir); }

constexpr auto describe(dovek_formats::tag_t<RootAgentPresence>) {
  using namespace dovek_formats;
  using P = RootAgentPresence;
  // title is written as null when unset, so the key is present in each published file.
  return record<P>("RootAgentPresence", req("schema_version", &P::schema_version), req("session_id", &P::session_id),
                   req("cwd", &P::cwd), req("model", &P::model), opt("title", &P::title, kWriteNull),
                   req("state", &P::state), req("process_id", &P::process_id), req("started_at", &P::started_at));
}

namespace {

using detail::kLogTarget;

std::unexpected<E> invalid_presence(std::string what) {
  return std::unexpected(E(E::InvalidPresence{std::move(what)}));
}

// Looks at the entry itself, so a dangling link counts as present. Only ENOENT means absent; a
// failure such as denied permission is passed on and not taken for "not there".
[[nodiscard]] std::expected<bool, IoError> exists_no_follow(const std::filesystem::path& p) {
  auto st = dovek_fs::file::symlink_status(p);
  if (st) return true;
  if (st.error().raw_os_error() == ENOENT) return false;
  return std::unexpected(st.error());
}

}  // namespace

// Used on both sides, by publish_presence before writing and by read_live_presence after reading,
// so a limit tightened here also hides agents that published under the old one.
Result<void> validate_presence(const RootAgentPresence& p, std::string_view session_id) {
  if (auto ok = root_lifecycle::validate_root_session_id(p.session_id); !ok) return std::unexpected(ok.error());
  if (p.schema_version != 1) return invalid_presence("unsupported schema version " + std::to_string(p.schema_version));
  if (p.session_id != session_id) return invalid_presence("session id does not match its directory");
  if (p.cwd.empty()) return invalid_presence("cwd must not be empty");
  if (dovek_text::trim_white_space(p.model).empty() || p.model.size() > kMaxModelBytes) {
    return invalid_presence("model must be non-blank and at most 256 bytes");
  }
  if (p.title) {
    size_t chars = 0;
    // Steps by decoded character, so the title limit counts characters where the model limit
    // counts bytes: 120 two-byte characters pass with 240 bytes.
    for (size_t i = 0; i < p.title->size(); i += dovek_text::decode(*p.title, i).len) ++chars;
    if (chars > kMaxTitleChars) return invalid_presence("title exceeds 120 characters");
  }
  return {};
}

// The lock decides whether an agent is live, not presence.json, which stays behind when a process
// dies. An empty result means not live or not yet published; an error means that something could
// not be read or is invalid.
Result<std::optional<RootAgentPresence>> read_live_presence(const std::filesystem::path& root_dir,
                                                            std::string_view session_id) {
  if (auto ok = root_lifecycle::validate_root_session_id(session_id); !ok) return std::unexpected(ok.error());
  if (auto ok = dovek_fs::atomic::ensure_private_dir(root_dir); !ok) return std::unexpected(E(ok.error()));
  std::filesystem::path lock = root_dir / "active.lock";
  if (auto ok = dovek_fs::atomic::ensure_private_file(lock); !ok) return std::unexpected(E(ok.error()));
  // Opened without creating it, so probing a directory that was never bound leaves no lock file
  // behind.
  auto fd = root_lifecycle::open_private_lock(lock, /*create=*/false);
  if (!fd) {
    if (fd.error().kind() == dovek_fs::io::ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(E(fd.error()));
  }
  // A shared try never makes another prober see this one as a live agent.
  auto free = root_lifecycle::probe_free(*fd);
  if (!free) return std::unexpected(E(free.error()));
  // A free lock means that no process owns the session, so a leftover presence.json is not even
  // opened.
  if (*free) return std::nullopt;
  std::filesystem::path file = root_dir / "presence.json";
  if (auto ok = dovek_fs::atomic::ensure_private_file(file); !ok) return std::unexpected(E(ok.error()));
  auto text = dovek_fs::file::read_regular_file(file, {.follow_links = false});
  if (!text) {
    // The lock is held but there is no file: the owner has bound the session and not yet
    // published, or is just shutting down.
    if (text.error().kind() == dovek_fs::io::ErrorKind::NotFound) return std::nullopt;
    return std::unexpected(E(text.error()));
  }
  auto presence = dovek_formats::from_json<RootAgentPresence>(*text);
  if (!presence) return std::unexpected(E(format::JsonError::from(presence.error())));
  if (auto ok = validate_presence(*presence, session_id); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*presence);
}

Result<std::filesystem::path> root_agent_dir_for(const dovek_config::paths::Paths& paths, std::string_view id) {
  auto dir = paths.root_agent_dir(id);
  if (!dir) return invalid_presence(dir.error().to_string());
  // Parents come before children, so each level is checked or made before the next one inside it.
  for (const auto& d : {paths.root(), paths.root() / "root-agents", *dir}) {
    if (auto ok = dovek_fs::atomic::ensure_private_dir(d); !ok) return std::unexpected(E(ok.error()));
  }
  return std::move(*dir);
}

// A file that is already gone counts as success, so callers need no separate test for it.
std::expected<void, IoError> remove_file_if_present(const std::filesystem::path& path) {
  auto removed = dovek_fs::file::remove_file(path);
  if (!removed && removed.error().raw_os_error() != ENOENT) return removed;
  return {};
}

// Makes the caller the one live owner of the session. The order matters: active.lock is taken
// before the mailbox is opened or the old presence removed, so a second caller gets AlreadyActive
// without having changed the first one's files.
Result<ActiveRoot> RootAgentStore::bind(std::string_view id) const {
  if (auto ok = root_lifecycle::validate_root_session_id(id); !ok) return std::unexpected(ok.error());
  auto lifecycle = root_lifecycle::lock_lifecycle(paths_.root() / "root-agents");
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
  auto dir = root_agent_dir_for(paths_, id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::filesystem::path lock = *dir / "active.lock";
  if (auto ok = dovek_fs::atomic::ensure_private_file(lock); !ok) return std::unexpected(E(ok.error()));
  auto active = root_lifecycle::open_private_lock(lock, /*create=*/true);
  if (!active) return std::unexpected(E(active.error()));
  auto taken = root_lifecycle::try_lock_settled(*active);
  if (!taken) return std::unexpected(E(taken.error()));
  if (!*taken) return std::unexpected(E(E::AlreadyActive{std::string(id)}));
  auto box = Mailbox::open(*dir);
  if (!box) return std::unexpected(std::move(box.error()));
  // Clears what an earlier run left behind. With the lock now held, readers would take that old
  // record for this owner's.
  if (auto ok = remove_file_if_present(*dir / "presence.json"); !ok) return std::unexpected(E(ok.error()));
  return ActiveRoot(std::string(id), std::move(*box), std::move(*active));
}

ActiveRoot::~ActiveRoot() {
  // An empty handle means that this object holds no lock, so it must leave presence.json alone.
  if (!active_lock_) return;
  // The file goes while the lock is still held. After the unlock another process may bind the
  // session and publish, and a late removal would delete its record. Failures are only logged,
  // since a destructor has no way to return them.
  if (auto ok = remove_file_if_present(mailbox_.root / "presence.json"); !ok) {
    dovek_log::warn(kLogTarget, "failed to remove root-agent presence",
                    {{"error", ok.error().message()}, {"session_id", session_id_}});
  }
  if (auto unlocked = dovek_fs::lock::unlock_fd(active_lock_); !unlocked) {
    dovek_log::warn(kLogTarget, "failed to unlock root-agent session",
                    {{"error", unlocked.error().message()}, {"session_id", session_id_}});
  }
}

// Checks the record against this session's own id first, so a presence for another session is
// never written here. The atomic write keeps a concurrent reader from seeing half a file.
Result<void> ActiveRoot::publish_presence(const RootAgentPresence& presence) const {
  if (auto ok = validate_presence(presence, session_id_); !ok) return ok;
  auto text = mailbox::write_indented(presence);
  if (!text) return std::unexpected(E(format::JsonError::from(text.error())));
  if (auto ok = dovek_fs::atomic::atomic_write_private_detailed(mailbox_.root / "presence.json", *text); !ok) {
    return std::unexpected(E(ok.error().error));
  }
  return {};
}

// Lists the live agents, ordered by session id. One bad entry is logged and skipped so that it
// cannot hide the others; only trouble with the registry directory itself fails the call.
Result<std::vector<RootAgentSummary>> RootAgentStore::discover() const {
  std::filesystem::path registry = paths_.root() / "root-agents";
  auto present = exists_no_follow(registry);
  if (!present) return std::unexpected(E(present.error()));
  // No registry means that no agent has been bound yet, which is an empty list and not an error.
  if (!*present) return std::vector<RootAgentSummary>{};
  if (auto ok = dovek_fs::atomic::ensure_private_dir(registry); !ok) return std::unexpected(E(ok.error()));
  std::error_code ec;
  std::filesystem::directory_iterator it(registry, ec);
  if (ec) return std::unexpected(E(IoError::from_errno(ec.value())));
  std::vector<RootAgentSummary> out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) {
      dovek_log::warn(kLogTarget, "failed to inspect root-agent directory entry",
                      {{"error", IoError::from_errno(ec.value()).message()}});
      break;
    }
    const std::filesystem::path& entry = it->path();
    std::string name = entry.filename().native();
    if (!dovek_text::is_valid_utf8(name)) {
      dovek_log::warn(kLogTarget, "skipping non-UTF-8 root-agent directory",
                      {{"path", dovek_fs::path::path_to_text(entry)}});
      continue;
    }
    auto presence = read_live_presence(entry, name);
    if (!presence) {
      dovek_log::warn(kLogTarget, "skipping invalid root-agent presence",
                      {{"error", presence.error().message()}, {"session_id", name}});
      continue;
    }
    // Not live or not yet published is an ordinary state, so it is passed over without a log line.
    if (!*presence) continue;
    RootAgentPresence& p = **presence;
    // session_id is copied, not moved, because short_id takes its first 8 bytes right after.
    out.push_back(RootAgentSummary{.session_id = p.session_id,
                                   .short_id = p.session_id.substr(0, 8),
                                   .cwd = std::move(p.cwd),
                                   .model = std::move(p.model),
                                   .title = std::move(p.title),
                                   .state = p.state});
  }
  // Directory iteration has no set order, so sorting keeps the listing the same from call to call.
  std::stable_sort(out.begin(), out.end(),
                   [](const RootAgentSummary& a, const RootAgentSummary& b) { return a.session_id < b.session_id; });
  return out;
}

// Looks up one agent. Unlike discover, it returns an invalid presence as an error instead of
// skipping it.
Result<std::optional<RootAgentPresence>> RootAgentStore::presence(std::string_view id) const {
  if (auto ok = root_lifecycle::validate_root_session_id(id); !ok) return std::unexpected(ok.error());
  auto dir = paths_.root_agent_dir(id);
  if (!dir) return invalid_presence(dir.error().to_string());
  auto present = exists_no_follow(*dir);
  if (!present) return std::unexpected(E(present.error()));
  // An unknown id is answered here, before read_live_presence would run ensure_private_dir on its
  // directory.
  if (!*present) return std::nullopt;
  return read_live_presence(*dir, id);
}

}  // namespace dovek_session_store::root_agents

DOVEK_DEFINE_RECORD_CODEC(dovek_session_store::root_agents::RootAgentPresence);
