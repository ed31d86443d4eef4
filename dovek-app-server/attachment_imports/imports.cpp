/*
 * Runs the upload, finish, claim and clean-up steps of attachments against one mutable slot.
 * Import and message IDs are checked before a step starts; `run_step` then takes a permit, takes
 * the slot out of its one-place queue, runs the step's lambda on the blocking pool and returns
 * both. Because the slot is absent from the queue while a step has it, the draft needs no lock. A
 * draft enters the slot with the first successful begin, is looked up by `scoped` for chunks,
 * finishing and claiming, and is dropped by cancel, release, abandon or expiry.
 */
#include "dovek-app-server/attachment_imports/imports.h"

#include <exception>
#include <functional>
#include <limits>
#include <set>
#include <utility>

#include "async/awaitable.h"
#include "async/readiness.h"
#include "async/task.h"
#include "formats/uuid.h"
#include "log/log.h"

namespace dovek_app_server::attachment_imports {

namespace v1 = dovek_protocol::v1;
namespace store = dovek_session_store::attachment_import;
using store::Clock;

Permits::Permit::~Permit() {
  // A moved-from permit has a null owner, so a permit handed on through an optional gives its
  // token back once, from its last holder.
  if (!owner_) return;
  // Never full: a permit only goes back where it came from. Once closed, nothing goes back.
  Token token;
  (void)owner_->free_.try_send(token);
}

Permits::Permits(size_t count) : free_(count) {
  // The queue is as large as the count, so each send finds room. With a count of 2, two steps get
  // a token at once and a third waits until one comes back.
  for (size_t i = 0; i < count; ++i) {
    Token token;
    (void)free_.try_send(token);
  }
}

namespace {

// Takes the next item of `queue` into `out`, waiting while there is none; false once `ended`. The
// wait takes nothing, so a waiter that is aborted loses no item.
template <class T>
dovek_async::Async<bool> take(dovek_async::Queue<T>& queue, T& out, const std::atomic<bool>* ended = nullptr) {
  for (;;) {
    if (ended && ended->load()) co_return false;
    if (queue.try_receive(out)) co_return true;
    // Readiness hands over nothing: another waiter may take the item first, in which case
    // `try_receive` fails on the next round and the wait starts again.
    auto waiting = dovek_async::first_ready({queue.readiness()});
    co_await std::move(waiting);
  }
}

}  // namespace

dovek_async::Async<std::optional<Permits::Permit>> Permits::acquire() {
  Token token;
  auto taking = take(free_, token, &closed_);
  // The flag is read again because `close` can run between the token being taken and this line;
  // that token is then dropped rather than turned into a permit.
  if (!co_await std::move(taking) || closed_.load()) co_return std::nullopt;
  co_return Permit(shared_from_this());
}

void Permits::close() {
  // The flag goes first: a waiter woken by the closing of the queue then finds it set in `take`
  // and ends. In the other order it could see false and wait again.
  closed_.store(true);
  free_.close();
}

HostImports::HostImports()
    : budget(std::make_shared<store::ImportBudget>()), permits(std::make_shared<Permits>(kStepsAtOnce)) {}

std::expected<void, Error> id(std::string_view text) {
  if (dovek_formats::is_canonical_uuid(text)) return {};
  return std::unexpected(Error{v1::ErrorCode::InvalidParams, "Attachment and message IDs must be canonical UUIDs"});
}

Error import_error(const store::ImportError& e) { return Error{v1::ErrorCode::Attachment, std::string(e.message())}; }

namespace {

Error attachment(std::string text) { return Error{v1::ErrorCode::Attachment, std::move(text)}; }

// `expire` of the draft: its idle imports go, then the draft unless it is `account`'s and keeps
// imports.
void expire(Slot& slot, const std::optional<std::string>& account, Clock::time_point now) {
  if (!slot.draft) return;
  // Idle imports go before the test below, so a draft whose last import has just timed out counts
  // as empty and is dropped in the same call.
  slot.draft->batch.expire(now);
  // No account at all drops the draft whatever it holds. Example: a draft of account A with one
  // live import survives for A, but goes for B or for nullopt.
  if (!account || *account != slot.draft->account_id || slot.draft->batch.empty()) slot.draft.reset();
}

// The draft of `account` for `input_id`; a draft of the same account for another message stays.
[[nodiscard]] std::expected<Draft*, Error> scoped(Slot& slot, const std::string& account, const std::string& input_id) {
  // Expiry has already dropped a draft of another account, so comparing `input_id` is enough
  // afterwards. The pointer returned points into the slot and holds until the draft is reset.
  expire(slot, account, Clock::now());
  if (slot.draft && slot.draft->input_id == input_id) return &*slot.draft;
  return std::unexpected(attachment(kExpired));
}

// Puts the slot back for the next step however the step ends. The queue holds only this one
// slot, so there is always room.
class SlotReturn {
 public:
  SlotReturn(std::shared_ptr<SlotQueue> queue, std::unique_ptr<Slot> slot)
      : queue_(std::move(queue)), slot_(std::move(slot)) {}
  SlotReturn(const SlotReturn&) = delete;
  SlotReturn& operator=(const SlotReturn&) = delete;
  ~SlotReturn() { (void)queue_->try_send(slot_); }
  Slot& slot() { return *slot_; }

 private:
  std::shared_ptr<SlotQueue> queue_;
  std::unique_ptr<Slot> slot_;
};

// One step on the blocking pool under a permit, with the slot to itself. A step that throws
// leaves the slot poisoned.
template <class T>
[[nodiscard]] dovek_async::Async<std::expected<T, Error>> run_step(const std::shared_ptr<Permits>& permits,
                                                                   const dovek_async::Executor& pool,
                                                                   std::shared_ptr<SlotQueue> slots,
                                                                   std::function<std::expected<T, Error>(Slot&)> work) {
  // The permit is taken before the slot, so a step that has the slot never waits for a permit.
  // Being declared first, it is also destroyed last. A step still waiting for its slot already
  // counts against the host-wide limit.
  auto acquiring = permits->acquire();
  auto permit = co_await std::move(acquiring);
  if (!permit) co_return std::unexpected(Error{v1::ErrorCode::Internal, kUnavailable});
  std::unique_ptr<Slot> taken;
  auto taking = take(*slots, taken);
  co_await std::move(taking);
  // The job has returned before the caller goes on, even when it is aborted: the slot goes back
  // only after the job is done with it, and the permit after the slot.
  SlotReturn held(slots, std::move(taken));
  Slot& slot = held.slot();
  auto step = dovek_async::run_blocking(pool, [&slot, work = std::move(work)]() mutable -> std::expected<T, Error> {
    // No step clears the flag, so after one exception the later steps of this client state are
    // refused here, the clean-ups included.
    if (slot.poisoned) return std::unexpected(Error{v1::ErrorCode::Internal, kUnavailable});
    std::expected<T, Error> out = std::unexpected(Error{v1::ErrorCode::Internal, kPreparationFailed});
    // Ordinary refusals come back as values and leave the slot usable. An exception may have
    // stopped the work halfway through changing the draft, so the slot is given up and `out` keeps
    // the error set above.
    try {
      out = work(slot);
    } catch (const std::exception&) {
      slot.poisoned = true;
    }
    return out;
  });
  // Covers an exception from running the job itself, since those of `work` derived from
  // std::exception were caught inside it; the slot is not marked poisoned on this path.
  try {
    co_return co_await std::move(step);
  } catch (const std::exception&) {
    co_return std::unexpected(Error{v1::ErrorCode::Internal, kPreparationFailed});
  }
}

// The clean-ups answer nobody: a failure is a warning with its error and code.
void log_cleanup(const std::expected<void, Error>& r) {
  if (r) return;
  const std::string code = std::to_string(static_cast<int32_t>(r.error().code));
  dovek_log::warn("dovek_app_server::api::imports", "attachment staging cleanup failed",
                  {{"error", r.error().message}, {"code", code}});
}

std::optional<store::ImportMetadata> metadata_of(const v1::AttachmentImportMetadata& m) {
  // The wire size is signed and the store's is not: without this test a size of -1 would turn into
  // 18446744073709551615. The empty result becomes InvalidMetadata in `begin_import`.
  if (m.size < 0) return std::nullopt;
  return store::ImportMetadata{
      .name = m.name, .media_type = m.media_type, .sha256 = m.sha256, .size = static_cast<uint64_t>(m.size)};
}

v1::AttachmentImportMetadata to_wire(const store::ImportMetadata& m) {
  return v1::AttachmentImportMetadata{
      .name = m.name, .media_type = m.media_type, .size = static_cast<int64_t>(m.size), .sha256 = m.sha256};
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // Compares before adding, so the sum itself cannot wrap: with `b` = 5, any `a` above max - 5
  // gives max.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The two image limits of one model, in the texts its provider would give.
[[nodiscard]] std::expected<void, Error> model_limits(const std::vector<attachments::Attachment>& files,
                                                      const std::string& model) {
  if (model != "kimi-k3") return {};
  size_t images = 0;
  uint64_t total = 0;
  for (const auto& file : files) {
    const auto* image = std::get_if<attachments::Image>(&file);
    if (!image) continue;
    // Tested before the count goes up, so 30 images pass and the 31st is refused. Files that are
    // not images were skipped and count towards neither limit.
    if (images == 30)
      return std::unexpected(
          attachment("This request accepts at most 30 images for kimi-k3; remove images or choose another model"));
    ++images;
    const uint64_t size = image->bytes.size();
    // Padded base64 length: four characters for each started group of three bytes. An image of 10
    // bytes has 3 full groups and one partial, so 4 * 4 = 16.
    total = saturating_add(total, (size / 3 + (size % 3 != 0)) * 4);
    // Reaching the limit is already too much: a single image of 7864320 bytes encodes to exactly
    // 10485760 and is refused, while one of 7864317 bytes gives 10485756 and passes.
    if (total >= 10485760)
      return std::unexpected(attachment(
          "This message's images must total less than 10 MiB of base64 data for kimi-k3; remove or resize images, or "
          "choose another model"));
  }
  return {};
}

}  // namespace

Imports::Imports(const HostImports& host, const dovek_async::Executor& blocking, std::filesystem::path temp_dir)
    : budget_(host.budget),
      permits_(host.permits),
      slot_(std::make_shared<SlotQueue>(1)),
      blocking_(std::make_shared<const dovek_async::Executor>(blocking)),
      temp_dir_(std::move(temp_dir)) {
  // The queue starts with its one slot in it; without that, the first step would wait in `take`
  // for good.
  auto slot = std::make_unique<Slot>();
  (void)slot_->try_send(slot);
}

Imports::~Imports() = default;

bool Imports::is_idle() const {
  std::unique_ptr<Slot> slot;
  // Does not wait. A missing slot means it is in use, perhaps by a step that will leave a draft
  // behind, so the answer is false. A poisoned slot is not idle either, so the clean-ups still go
  // through `run_step` and log its refusal.
  if (!slot_->try_receive(slot)) return false;
  const bool idle = !slot->poisoned && !slot->draft;
  (void)slot_->try_send(slot);
  return idle;
}

dovek_async::Async<std::expected<uint64_t, Error>> Imports::begin_import(
    std::string account_id, std::string import_id, std::string input_id,
    std::optional<v1::AttachmentImportMetadata> metadata) const {
  if (auto ok = id(import_id); !ok) co_return std::unexpected(ok.error());
  if (auto ok = id(input_id); !ok) co_return std::unexpected(ok.error());
  if (!metadata) co_return std::unexpected(Error{v1::ErrorCode::InvalidParams, "Attachment metadata is required"});
  // A size the store cannot hold is refused where the batch checks the metadata, inside the
  // step: the draft's expiry and the pending-batch conflict come first, as for any other.
  auto op = run_step<uint64_t>(
      permits_, *blocking_, slot_,
      [budget = budget_, temp = temp_dir_, account = std::move(account_id), import = std::move(import_id),
       input = std::move(input_id), meta = metadata_of(*metadata)](Slot& slot) -> std::expected<uint64_t, Error> {
        const auto now = Clock::now();
        auto begin = [&](store::ImportBatch& batch) -> std::expected<uint64_t, Error> {
          if (!meta) return std::unexpected(import_error(store::ImportError::Kind::InvalidMetadata));
          auto begun = batch.begin(import, *meta, now);
          if (!begun) return std::unexpected(import_error(begun.error()));
          return *begun;
        };
        // Expiry first lets a stale draft, or one of another account, make way for this import
        // instead of causing the conflict below.
        expire(slot, account, now);
        if (!slot.draft) {
          Draft draft{.account_id = account,
                      .conversation_id = std::nullopt,
                      .batch = store::ImportBatch(budget, temp),
                      .input_id = input};
          auto begun = begin(draft.batch);
          // The draft enters the slot only once its first import has begun. A refused one leaves
          // the slot empty, so it cannot block the next message.
          if (begun) slot.draft.emplace(std::move(draft));
          return begun;
        }
        // Example: while message A's draft still has live imports, a begin for message B of the
        // same account ends here; after A is cancelled or released, B gets a new draft.
        if (slot.draft->input_id != input)
          return std::unexpected(Error{v1::ErrorCode::Conflict, "Finish or cancel the pending attachment batch first"});
        auto draft = scoped(slot, account, input);
        if (!draft) return std::unexpected(draft.error());
        return begin((*draft)->batch);
      });
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<uint64_t, Error>> Imports::append_chunk(std::string account_id, std::string import_id,
                                                                         std::string input_id, int64_t offset,
                                                                         std::string content) const {
  if (auto ok = id(import_id); !ok) co_return std::unexpected(ok.error());
  if (auto ok = id(input_id); !ok) co_return std::unexpected(ok.error());
  auto op = run_step<uint64_t>(
      permits_, *blocking_, slot_,
      [account = std::move(account_id), import = std::move(import_id), input = std::move(input_id), offset,
       content = std::move(content)](Slot& slot) -> std::expected<uint64_t, Error> {
        auto draft = scoped(slot, account, input);
        if (!draft) return std::unexpected(draft.error());
        // Must come before the cast, which would turn -1 into a huge offset. It comes after
        // `scoped`, so an expired draft is reported ahead of a bad offset.
        if (offset < 0) return std::unexpected(import_error(store::ImportError::Kind::InvalidChunk));
        auto wrote = (*draft)->batch.write(import, static_cast<uint64_t>(offset), content, Clock::now());
        if (!wrote) return std::unexpected(import_error(wrote.error()));
        return *wrote;
      });
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<v1::AttachmentImportMetadata, Error>> Imports::finish_import(
    std::string account_id, std::string import_id, std::string input_id) const {
  if (auto ok = id(import_id); !ok) co_return std::unexpected(ok.error());
  if (auto ok = id(input_id); !ok) co_return std::unexpected(ok.error());
  auto op = run_step<v1::AttachmentImportMetadata>(
      permits_, *blocking_, slot_,
      [account = std::move(account_id), import = std::move(import_id),
       input = std::move(input_id)](Slot& slot) -> std::expected<v1::AttachmentImportMetadata, Error> {
        auto draft = scoped(slot, account, input);
        if (!draft) return std::unexpected(draft.error());
        auto done = (*draft)->batch.finish(import, Clock::now());
        if (!done) return std::unexpected(import_error(done.error()));
        return to_wire(*done);
      });
  co_return co_await std::move(op);
}

dovek_async::Async<std::expected<void, Error>> Imports::cancel_import(std::string account_id, std::string input_id,
                                                                      std::optional<std::string> import_id) const {
  if (auto ok = id(input_id); !ok) co_return std::unexpected(ok.error());
  if (import_id) {
    if (auto ok = id(*import_id); !ok) co_return std::unexpected(ok.error());
  }
  auto op =
      run_step<std::monostate>(permits_, *blocking_, slot_,
                               [account = std::move(account_id), input = std::move(input_id),
                                import = std::move(import_id)](Slot& slot) -> std::expected<std::monostate, Error> {
                                 expire(slot, account, Clock::now());
                                 // `scoped` would answer a missing draft with an error; here it
                                 // means there is nothing left to cancel, which is success. The
                                 // same goes for a draft of another message, which stays
                                 // untouched.
                                 if (!slot.draft || slot.draft->input_id != input) return std::monostate{};
                                 if (import) {
                                   slot.draft->batch.cancel(*import);
                                 } else {
                                   slot.draft.reset();
                                 }
                                 return std::monostate{};
                               });
  auto r = co_await std::move(op);
  if (!r) co_return std::unexpected(r.error());
  co_return std::expected<void, Error>{};
}

dovek_async::Async<std::expected<std::vector<attachments::Attachment>, Error>> Imports::claim(
    std::string account_id, std::string conversation_id, std::string input_id, std::vector<std::string> import_ids,
    std::string model) const {
  using Files = std::vector<attachments::Attachment>;
  if (import_ids.empty()) co_return Files{};
  if (import_ids.size() > kMessageAttachments)
    co_return std::unexpected(attachment("A message can carry at most 10 attachments"));
  if (auto ok = id(input_id); !ok) co_return std::unexpected(ok.error());
  for (const auto& import : import_ids) {
    if (auto ok = id(import); !ok) co_return std::unexpected(ok.error());
  }
  // A set keeps one of each ID, so a repeat makes it smaller: a, b, a gives 2 against 3 and is
  // refused.
  if (std::set<std::string>(import_ids.begin(), import_ids.end()).size() != import_ids.size())
    co_return std::unexpected(Error{v1::ErrorCode::InvalidParams, "An attachment cannot appear twice in a message"});
  auto op = run_step<Files>(
      permits_, *blocking_, slot_,
      [account = std::move(account_id), conversation = std::move(conversation_id), input = std::move(input_id),
       imports = std::move(import_ids), model = std::move(model)](Slot& slot) -> std::expected<Files, Error> {
        auto found = scoped(slot, account, input);
        if (!found) return std::unexpected(found.error());
        Draft& draft = **found;
        if (draft.conversation_id && *draft.conversation_id != conversation)
          return std::unexpected(Error{v1::ErrorCode::Conflict, "These attachments belong to another conversation"});
        // Set before the files are looked at, so even a claim that fails further down ties the
        // draft to this conversation. A retry from the same conversation passes this check;
        // another one gets the conflict.
        draft.conversation_id = conversation;
        Files files;
        files.reserve(imports.size());
        for (const auto& import : imports) {
          const auto now = Clock::now();
          auto pending = draft.batch.pending_import(import, now);
          if (!pending) return std::unexpected(import_error(pending.error()));
          if (!(*pending)->finished) return std::unexpected(import_error(store::ImportError::Kind::NotReady));
          auto bytes = store::ImportBatch::read_back(**pending);
          if (!bytes) return std::unexpected(import_error(bytes.error()));
          (*pending)->last_activity = now;
          auto meta = draft.batch.finish(import, now);
          if (!meta) return std::unexpected(import_error(meta.error()));
          auto file = attachments::classify(std::move(*bytes), meta->media_type, meta->name, model);
          if (!file) return std::unexpected(attachment(meta->name + ": " + file.error()));
          files.push_back(std::move(*file));
        }
        // The limits cover the whole message, and which files are images is known only after all
        // are classified.
        if (auto ok = model_limits(files, model); !ok) return std::unexpected(ok.error());
        return files;
      });
  co_return co_await std::move(op);
}

dovek_async::Async<void> Imports::release_message_imports(std::optional<std::string> input_id) const {
  // When a step has the slot, `is_idle` is false and the clean-up waits its turn, so a draft left
  // by that step is seen too.
  if (!input_id || is_idle()) co_return;
  if (auto ok = id(*input_id); !ok) {
    log_cleanup(std::unexpected(ok.error()));
    co_return;
  }
  auto op = run_step<std::monostate>(
      permits_, *blocking_, slot_, [input = std::move(*input_id)](Slot& slot) -> std::expected<std::monostate, Error> {
        if (slot.draft && slot.draft->input_id == input) slot.draft.reset();
        return std::monostate{};
      });
  auto r = co_await std::move(op);
  log_cleanup(r ? std::expected<void, Error>{} : std::unexpected(r.error()));
}

dovek_async::Async<void> Imports::abandon_session_imports() const {
  if (is_idle()) co_return;
  auto op =
      run_step<std::monostate>(permits_, *blocking_, slot_, [](Slot& slot) -> std::expected<std::monostate, Error> {
        slot.draft.reset();
        return std::monostate{};
      });
  auto r = co_await std::move(op);
  log_cleanup(r ? std::expected<void, Error>{} : std::unexpected(r.error()));
}

dovek_async::Async<void> Imports::expire_imports(std::optional<std::string> account_id) const {
  if (is_idle()) co_return;
  // Taken before waiting for a permit and the slot, so time spent waiting does not make imports
  // look older.
  const auto now = Clock::now();
  auto op = run_step<std::monostate>(
      permits_, *blocking_, slot_,
      [account = std::move(account_id), now](Slot& slot) -> std::expected<std::monostate, Error> {
        expire(slot, account, now);
        return std::monostate{};
      });
  auto r = co_await std::move(op);
  log_cleanup(r ? std::expected<void, Error>{} : std::unexpected(r.error()));
}

}  // namespace dovek_app_server::attachment_imports
