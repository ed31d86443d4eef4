#pragma once

// The session's cache of decoded files, bounded by the total size of what it holds. A key names
// one version of a file: besides its size and modification time it carries the inode and the
// change time, so a same-size rewrite within one timestamp tick still misses. The session's tool
// calls reach it from whichever thread runs them: a leaf cache behind a lock held for a lookup or
// an insertion, never across a read of the file.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "dovek-tools/workspace/read_file/output.h"

namespace dovek_tools::read_file {

struct CacheKey {
  std::filesystem::path path;
  uint64_t size = 0;
  __int128 modified_ns = 0;
  __int128 changed_ns = 0;
  uint64_t device = 0, inode = 0;
  friend bool operator==(const CacheKey&, const CacheKey&) = default;
};

// The key of an open file from its fstat.
CacheKey cache_key(const std::filesystem::path& resolved, const struct stat& st);

using CachedRead = std::shared_ptr<const Decoded>;

class ReadFileCache {
 public:
  static constexpr uint64_t kSessionCapacity = 67'108'864;
  explicit ReadFileCache(uint64_t capacity) : capacity_(capacity) {}

  CachedRead get(const CacheKey& key);
  // Replaces an entry under an equal key; evicts the least recently used over the capacity.
  void insert(const CacheKey& key, CachedRead value);
  uint64_t weight() const;

 private:
  struct Hash {
    size_t operator()(const CacheKey& k) const;
  };
  struct Entry {
    CacheKey key;
    CachedRead value;
    uint64_t weight;
  };
  std::mutex mu_;
  uint64_t capacity_;
  std::atomic<uint64_t> total_{0};  // changed under the lock, read without it
  std::list<Entry> lru_;            // most recent first
  std::unordered_map<CacheKey, std::list<Entry>::iterator, Hash> index_;
};

}  // namespace dovek_tools::read_file
