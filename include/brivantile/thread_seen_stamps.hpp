#pragma once
// What each thread owes its own later reads: per commit window (one clock), the last stamp
// the thread wrote, or decided from, that was not yet published when its call returned. The
// thread's next read or transaction on that clock waits for it first (commit_window.hpp), so
// a call never reads an older state than one the thread has already acted on, while a thread
// that only writes never waits at all.
//
//   owners_[slots_k]   window identities (0: free slot); identities are never reused, so a
//                      slot left by a window that is gone matches no other window
//   stamps_[slots_k]   the stamp owed to the window in the same slot
//   used_              slots taken: a thread that owes nothing pays one load
//
// The record is thread_local and fixed in size: noting allocates nothing and cannot fail in
// a way that loses a stamp. When every slot is taken (the thread has written to that many
// clocks since it last read them) note() refuses, and the caller waits for the stamp at once
// instead of owing it.

#include <cstdint>

#include "brivantile/generation.hpp"

namespace tolvenmark::brivantile {

class thread_seen_stamps_t {
  public:
    static constexpr int slots_k = 8;

    // Owes `stamp` to `owner`, keeping the larger of it and one owed already. False when no
    // slot is free.
    static bool note(std::uint64_t owner, generation_t stamp) noexcept {
        record_t& record = record_;
        int free = -1;
        for (int slot = 0; slot != slots_k; ++slot) {
            if (record.owners[slot] == owner) {
                if (record.stamps[slot] < stamp) record.stamps[slot] = stamp;
                return true;
            }
            if (free < 0 && record.owners[slot] == 0) free = slot;
        }
        if (free < 0) return false;
        record.owners[free] = owner;
        record.stamps[free] = stamp;
        ++record.used;
        return true;
    }

    // The stamp owed to `owner`, which is forgotten; 0 when none is.
    static generation_t take(std::uint64_t owner) noexcept {
        record_t& record = record_;
        if (record.used == 0) [[likely]]
            return 0;
        for (int slot = 0; slot != slots_k; ++slot) {
            if (record.owners[slot] != owner) continue;
            record.owners[slot] = 0;
            --record.used;
            return record.stamps[slot];
        }
        return 0;
    }

  private:
    struct record_t {
        std::uint64_t owners[slots_k];
        generation_t stamps[slots_k];
        std::uint32_t used;
    };
    // Constant-initialized, so no guard runs at a thread's first use.
    static inline thread_local constinit record_t record_{};
};

} // namespace tolvenmark::brivantile
