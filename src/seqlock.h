// SPDX-License-Identifier: MIT
// A value that one thread at a time writes and any thread reads whole,
// without ever waiting for a lock: the value lives in atomic words, and a
// sequence count, odd while a write is under way, tells a reader that its
// copy overlapped a write and must be taken again. Any trivially copyable
// type fits; it is copied as bytes, so no field can be forgotten.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>

namespace ntpserver {

template <typename T>
class SeqLock {
  static_assert(std::is_trivially_copyable_v<T>, "copied as bytes");
  static_assert(std::is_default_constructible_v<T>, "starts as T{}");

 public:
  SeqLock() { put(T{}); }
  SeqLock(const SeqLock&) = delete;
  SeqLock& operator=(const SeqLock&) = delete;

  // A whole value, from before or after any write that overlapped the read.
  // Sequentially consistent loads throughout (plain loads on x86-64): a
  // reader that saw the same even count before and after its loads saw no
  // write in between.
  T load() const {
    for (unsigned spins = 0;; ++spins) {
      const std::uint32_t before = seq_.load();
      if ((before & 1u) == 0) {
        const T value = get();
        if (seq_.load() == before) return value;
      }
      // A writer holds the section only for a few stores; if it was
      // preempted there, let it run.
      if (spins >= 64) sched_yield();
    }
  }

  // One write section: writers take turns, and readers that overlap it
  // retry. The section may decide to store nothing.
  class Writer {
   public:
    explicit Writer(SeqLock& lock) : lock_(lock) {
      lock_.write_mutex_.lock();
      lock_.seq_.fetch_add(1);
    }
    ~Writer() {
      lock_.seq_.fetch_add(1);
      lock_.write_mutex_.unlock();
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // The value as it stands: no other writer can change it meanwhile.
    T current() const { return lock_.get(); }
    void store(const T& value) { lock_.put(value); }

   private:
    SeqLock& lock_;
  };

 private:
  static constexpr std::size_t kWords = (sizeof(T) + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t);

  T get() const {
    std::uint64_t copy[kWords];
    for (std::size_t i = 0; i < kWords; ++i) copy[i] = words_[i].load();
    T value;
    std::memcpy(static_cast<void*>(&value), copy, sizeof(T));
    return value;
  }

  void put(const T& value) {
    std::uint64_t copy[kWords] = {};
    std::memcpy(copy, static_cast<const void*>(&value), sizeof(T));
    for (std::size_t i = 0; i < kWords; ++i) words_[i].store(copy[i]);
  }

  std::atomic<std::uint64_t> words_[kWords];
  std::atomic<std::uint32_t> seq_{0};
  std::mutex write_mutex_;
};

}  // namespace ntpserver
