// Drafting root-agent messages and putting them into a recipient's mailbox exactly once.

#include <sys/stat.h>

#include "fs/path.h"
#include "log/log.h"
#include "session-store/root_agents.h"
#include "session-store/root_agents_detail.h"

namespace dovek_session_store::root_agents {

namespace {

using dovek_fs::io::IoError;
using E = RootAgentStoreError;

using detail::exists_following;
using detail::kLogTarget;

bool is_explicit(RootMessageKind k) { return k == RootMessageKind::Request || k == RootMessageKind::Notice; }

RootMessageEnvelope candidate(const RootMessageDraft& d, uint64_t sequence) {
  RootMessageDraft copy = d;
  copy.provenance.reset();
  return std::move(copy).into_envelope(sequence);
}

// The receipt of the message already stored under the draft's id, if it is the same message.
[[nodiscard]] Result<std::optional<RootMessageReceipt>> find_replay(const Mailbox& box, const RootMessageDraft& d) {
  std::string name = d.id + ".json";
  std::filesystem::path done_file = box.completed / name;
  if (exists_following(done_file)) {
    auto done = read_completion_file(done_file);
    if (!done) return std::unexpected(std::move(done.error()));
    if (done->version != 1) return std::unexpected(E(E::DeliveryCollision{done->envelope.id}));
    auto mine = replay_fingerprint(candidate(d, done->envelope.sequence));
    if (!mine) return std::unexpected(std::move(mine.error()));
    auto theirs = replay_fingerprint(done->envelope);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    if (*mine != *theirs) return std::unexpected(E(E::DeliveryCollision{done->envelope.id}));
    return receipt(done->envelope);
  }
  for (const auto* state : {&box.processing, &box.pending}) {
    std::filesystem::path file = *state / name;
    if (!exists_following(file)) continue;
    auto stored = read_envelope_file(file);
    Result<void> valid = stored ? validate_mailbox_entry(*stored, file) : Result<void>(std::unexpected(stored.error()));
    if (!valid) {
      dovek_log::warn(kLogTarget, "quarantining invalid replay candidate",
                      {{"error", valid.error().message()}, {"path", dovek_fs::path::path_to_text(file)}});
      if (auto moved = quarantine_mailbox_entry(file, box.quarantine); !moved) return std::unexpected(moved.error());
      continue;
    }
    auto mine = replay_fingerprint(candidate(d, stored->sequence));
    if (!mine) return std::unexpected(std::move(mine.error()));
    auto theirs = replay_fingerprint(*stored);
    if (!theirs) return std::unexpected(std::move(theirs.error()));
    if (*mine != *theirs) return std::unexpected(E(E::DeliveryCollision{d.id}));
    return receipt(*stored);
  }
  return std::nullopt;
}

[[nodiscard]] Result<uint64_t> count_work_items(const Mailbox& box) {
  uint64_t n = 0;
  for (const auto* state : {&box.pending, &box.processing}) {
    auto list = scan_mailbox_state(*state, box.quarantine);
    if (!list) return std::unexpected(std::move(list.error()));
    for (const auto& e : *list) n += is_explicit(e.kind) ? 1 : 0;
  }
  return n;
}

}  // namespace

Result<RootMessageDraft> RootMessageDraft::explicit_message(std::string_view sender, std::string_view recipient,
                                                            std::string_view call_id, bool expect_reply,
                                                            const RootMessageEnvelope* chain, std::string body,
                                                            const dovek_formats::Timestamp& created_at) {
  if (auto ok = root_lifecycle::validate_root_session_id(sender); !ok) return std::unexpected(ok.error());
  if (auto ok = root_lifecycle::validate_root_session_id(recipient); !ok) return std::unexpected(ok.error());
  if (auto ok = dovek_fs::path::validate_path_component(call_id, "provider_tool_call_id"); !ok) {
    return std::unexpected(E(ok.error()));
  }
  RootMessageDraft d;
  d.id = derive_delivery_id(kDeliveryDomain, {sender, call_id});
  d.chain_id = d.id;
  if (chain) {
    if (auto ok = validate_for_owner(*chain, chain->recipient_session_id); !ok) return std::unexpected(ok.error());
    if (sender != chain->recipient_session_id) {
      return std::unexpected(E::invalid("message chain sender must be the current recipient"));
    }
    if (chain->hop == 255) return std::unexpected(E(E::ChainLimit{kChainLimit}));
    d.chain_id = chain->chain_id;
    d.hop = static_cast<uint8_t>(chain->hop + 1);
  }
  d.sender_session_id = std::string(sender);
  d.recipient_session_id = std::string(recipient);
  d.kind = expect_reply ? RootMessageKind::Request : RootMessageKind::Notice;
  d.created_at = created_at;
  d.body = std::move(body);
  if (auto ok = d.validate(); !ok) return std::unexpected(ok.error());
  return d;
}

Result<RootMessageDraft> RootMessageDraft::outcome(const RootMessageEnvelope& request, RootMessageKind kind,
                                                   std::string body, const dovek_formats::Timestamp& created_at) {
  if (auto ok = validate_for_owner(request, request.recipient_session_id); !ok) return std::unexpected(ok.error());
  if (is_explicit(kind) || request.kind != RootMessageKind::Request) {
    return std::unexpected(E::invalid("automatic outcomes require a request and result/status kind"));
  }
  RootMessageDraft d;
  d.id = derive_delivery_id(kOutcomeDomain, {request.id});
  d.chain_id = request.chain_id;
  d.hop = request.hop;
  d.sender_session_id = request.recipient_session_id;
  d.recipient_session_id = request.sender_session_id;
  d.kind = kind;
  d.reply_to = request.id;
  d.created_at = created_at;
  d.body = std::move(body);
  d.provenance = request;
  if (auto ok = d.validate(); !ok) return std::unexpected(ok.error());
  return d;
}

Result<bool> RootAgentStore::is_active_recipient(std::string_view id) const {
  auto dir = paths_.root_agent_dir(id);
  if (!dir) return std::unexpected(E(E::InvalidRecord{paths_.root() / "root-agents", dir.error().to_string()}));
  if (!exists_following(*dir)) return false;
  auto presence = read_live_presence(*dir, id);
  if (!presence) return std::unexpected(std::move(presence.error()));
  return presence->has_value();
}

Result<void> RootAgentStore::check_outcome_provenance(const RootMessageDraft& d) const {
  if (!d.provenance) return std::unexpected(E::invalid("outcome has no claimed-request provenance"));
  auto dir = paths_.root_agent_dir(d.sender_session_id);
  if (!dir) return std::unexpected(E(E::InvalidRecord{paths_.root() / "root-agents", dir.error().to_string()}));
  auto box = Mailbox::open(*dir);
  if (!box) return std::unexpected(std::move(box.error()));
  auto lock = lock_mailbox(box->root);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::filesystem::path file = box->processing / (d.provenance->id + ".json");
  auto stored = read_envelope_file(file);
  if (!stored) {
    const auto* io = std::get_if<IoError>(&stored.error().variant());
    if (io && io->kind() == dovek_fs::io::ErrorKind::NotFound) {
      return std::unexpected(E(E::DeliveryNotFound{d.provenance->id}));
    }
    return std::unexpected(std::move(stored.error()));
  }
  if (auto ok = validate_mailbox_entry(*stored, file); !ok) return ok;
  if (auto ok = ensure_same_delivery(*d.provenance, *stored); !ok) {
    return std::unexpected(E(E::DeliveryCollision{d.provenance->id}));
  }
  return {};
}

Result<RootMessageReceipt> RootAgentStore::enqueue(RootMessageDraft draft) const {
  if (auto ok = draft.validate(); !ok) return std::unexpected(std::move(ok.error()));
  auto lifecycle = root_lifecycle::lock_lifecycle(paths_.root() / "root-agents");
  if (!lifecycle) return std::unexpected(std::move(lifecycle.error()));
  const std::string& to = draft.recipient_session_id;
  bool explicit_kind = is_explicit(draft.kind);
  if (explicit_kind) {
    auto active = is_active_recipient(to);
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active) return std::unexpected(E(E::InactiveRecipient{to}));
  } else {
    auto dir = paths_.root_agent_dir(to);
    if (!dir) return std::unexpected(E::invalid(dir.error().to_string()));
    if (!exists_following(*dir)) return std::unexpected(E(E::InactiveRecipient{to}));
  }
  auto dir = root_agent_dir_for(paths_, to);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto box = Mailbox::open(*dir);
  if (!box) return std::unexpected(std::move(box.error()));
  auto lock = lock_mailbox(*dir);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (explicit_kind) {
    auto active = is_active_recipient(to);
    if (!active) return std::unexpected(std::move(active.error()));
    if (!*active) return std::unexpected(E(E::InactiveRecipient{to}));
  }
  auto replay = find_replay(*box, draft);
  if (!replay) return std::unexpected(std::move(replay.error()));
  if (*replay) return std::move(**replay);
  if (explicit_kind) {
    auto items = count_work_items(*box);
    if (!items) return std::unexpected(std::move(items.error()));
    if (*items >= kMailboxLimit) return std::unexpected(E(E::MailboxFull{kMailboxLimit}));
  } else if (auto ok = check_outcome_provenance(draft); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  auto sequence = allocate_sequence(*dir);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  RootMessageEnvelope e = std::move(draft).into_envelope(*sequence);
  if (auto ok = write_envelope_file(box->pending / (e.id + ".json"), e); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return receipt(e);
}

}  // namespace dovek_session_store::root_agents
