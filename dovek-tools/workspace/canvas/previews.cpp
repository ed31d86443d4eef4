/*
 * Keeps the running previews behind an asynchronous lock: lock yields a Guard, and the map is
 * reached through the Guard's methods, so holding one is what gives access. entries and previews
 * return copies that outlast the Guard, while find returns a pointer that does not. The manager's
 * recovery step is also here and reduces a hook's failure to one fixed error.
 */
#include "dovek-tools/workspace/canvas/previews.h"

#include "async/race.h"
#include "dovek-tools/workspace/canvas/manager.h"

namespace dovek_tools::canvas {

dovek_async::Async<PreviewTable::Guard> PreviewTable::lock(std::shared_ptr<PreviewTable> table) {
  // The mutex lives inside the table, so the table is moved into the Guard only after the lock has
  // been taken.
  auto taking = table->mu_.lock();
  auto held = co_await std::move(taking);
  co_return Guard(std::move(table), std::move(held));
}

// A linear scan, since the map is keyed by canvas id.
std::optional<std::string> PreviewTable::Guard::find_by_process(uint64_t process_id) const {
  for (const auto& [canvas_id, preview] : t_->previews_)
    if (preview.process_id == process_id) return canvas_id;
  return std::nullopt;
}

// Null when absent. The pointer refers to the map's own entry, so use it only under the lock and
// before that entry is erased.
const PreviewProcess* PreviewTable::Guard::find(const std::string& canvas_id) const {
  auto it = t_->previews_.find(canvas_id);
  return it == t_->previews_.end() ? nullptr : &it->second;
}

void PreviewTable::Guard::insert(std::string canvas_id, PreviewProcess preview) {
  t_->previews_.insert_or_assign(std::move(canvas_id), std::move(preview));
}

void PreviewTable::Guard::insert(std::string canvas_id, uint64_t process_id) {
  insert(std::move(canvas_id),
         PreviewProcess{.canvas = {}, .state = std::make_shared<PreviewWatch>(), .process_id = process_id});
}

void PreviewTable::Guard::erase(const std::string& canvas_id) { t_->previews_.erase(canvas_id); }

void PreviewTable::Guard::clear() { t_->previews_.clear(); }

size_t PreviewTable::Guard::size() const { return t_->previews_.size(); }

std::vector<std::pair<std::string, uint64_t>> PreviewTable::Guard::entries() const {
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& [canvas_id, preview] : t_->previews_) out.emplace_back(canvas_id, preview.process_id);
  return out;
}

std::vector<PreviewProcess> PreviewTable::Guard::previews() const {
  std::vector<PreviewProcess> out;
  for (const auto& [canvas_id, preview] : t_->previews_) out.push_back(preview);
  return out;
}

dovek_async::Async<std::expected<void, CanvasError>> CanvasManager::cancel_recovery(
    std::optional<std::string> canvas_id) const {
  auto hook = recovery_;  // the manager may go while the hook works
  // Without a hook there is nothing to give up, which counts as success.
  if (!hook) co_return std::expected<void, CanvasError>{};
  auto cancelling = hook->cancel(std::move(canvas_id));
  // The hook's own error stays here: the caller only learns that the recovery went on.
  if (!co_await std::move(cancelling)) co_return std::unexpected(CanvasError{CanvasError::RetirementFailed{}});
  co_return std::expected<void, CanvasError>{};
}

}  // namespace dovek_tools::canvas
