// SessionLocks: one writer lock per session id, so that one session's
// read-modify-write never waits for another session's disk flush.
//
// An entry lives only while someone holds or waits for it, so the table
// holds at most as many entries as there are writers at once, however many
// sessions the store has seen. Copies of a ChatStore share one table.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace veltrani::store {

class SessionLocks {
  struct Entry {
    std::mutex mu;
    std::size_t users = 0;
  };

 public:
  // Held until destroyed; movable, so a caller can return it.
  class Held {
   public:
    Held() = default;
    Held(Held&& other) noexcept;
    Held& operator=(Held&& other) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();

   private:
    friend class SessionLocks;
    Held(SessionLocks* table, std::string id, Entry* entry) : table_(table), id_(std::move(id)), entry_(entry) {}
    void release();

    SessionLocks* table_ = nullptr;
    std::string id_;
    Entry* entry_ = nullptr;
  };

  // Blocks until no other holder of `id` remains.
  Held lock(std::string_view id);

  // Entries alive now (held or waited for); for tests of the bound.
  std::size_t live_entries() const;

 private:
  void drop(const std::string& id, Entry* entry);

  mutable std::mutex table_mu_;
  // Node-based: an entry's address stays put while others come and go.
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace veltrani::store
