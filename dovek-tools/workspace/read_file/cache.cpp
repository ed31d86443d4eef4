/*
 * Keeps decoded files in a list ordered by use, with a hash index from key to list node, so a hit
 * or an eviction needs no scan. get and insert change both together under mu_, and total_ follows
 * the summed weight of the listed entries.
 */
#include "dovek-tools/workspace/read_file/cache.h"

#include <sys/stat.h>

namespace dovek_tools::read_file {

CacheKey cache_key(const std::filesystem::path& resolved, const struct stat& st) {
  CacheKey k;
  k.path = resolved;
  k.size = static_cast<uint64_t>(st.st_size);
  k.modified_ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  k.changed_ns = static_cast<__int128>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
  k.device = static_cast<uint64_t>(st.st_dev);
  k.inode = static_cast<uint64_t>(st.st_ino);
  return k;
}

// The device and the upper halves of the times are left out: equal keys still hash alike, and keys
// that differ only there are told apart by ==.
size_t ReadFileCache::Hash::operator()(const CacheKey& k) const {
  size_t h = std::hash<std::string>()(k.path.native());
  auto mix = [&](uint64_t v) { h ^= std::hash<uint64_t>()(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
  mix(k.size);
  mix(static_cast<uint64_t>(k.modified_ns));
  mix(static_cast<uint64_t>(k.changed_ns));
  mix(k.inode);
  return h;
}

CachedRead ReadFileCache::get(const CacheKey& key) {
  std::lock_guard lock(mu_);
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // splice keeps iterators valid, so index_ needs no update.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->value;
}

void ReadFileCache::insert(const CacheKey& key, CachedRead value) {
  uint64_t w = cache_weight(value ? value->text.size() : 0);
  std::lock_guard lock(mu_);
  uint64_t total = total_.load(std::memory_order_relaxed);
  if (auto it = index_.find(key); it != index_.end()) {
    total -= it->second->weight;
    lru_.erase(it->second);
    index_.erase(it);
  }
  lru_.push_front(Entry{key, std::move(value), w});
  index_.emplace(key, lru_.begin());
  total += w;
  // An entry heavier than the whole capacity evicts everything, itself last, since it sits at the
  // front.
  while (total > capacity_ && !lru_.empty()) {
    Entry& last = lru_.back();
    total -= last.weight;
    // last refers into the node, so its key must be used before pop_back destroys it.
    index_.erase(last.key);
    lru_.pop_back();
  }
  total_.store(total, std::memory_order_relaxed);
}

uint64_t ReadFileCache::weight() const { return total_.load(std::memory_order_relaxed); }

}  // namespace dovek_tools::read_file
