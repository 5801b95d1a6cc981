#pragma once
// What each thread owes its own later reads: per commit window (one clock), the last stamp
// the thread wrote, or decided from, that was not yet published when its call returned. The
// thread's next read or transaction on that clock waits for it first (commit_window.hpp), so
// a call never reads an older state than one the thread has already acted on, while a thread
// that only writes never waits at all.
//
//   cells_ -> [cell] -> [cell] -> ...     one cell per thread that ever owed a stamp, pushed
//                                         at the head, never unlinked or freed; a thread that
//                                         exits empties its cell and leaves it to the next
//   cell.owners[slots_k]   window identities (0: free slot); identities are never reused
//   cell.stamps[slots_k]   the stamp owed to the window in the same slot
//   cell.used              slots taken: a thread that owes nothing pays two loads
//
// A window that dies settles what every thread owes it (forget): nobody reads that clock
// again, so its slots are freed in every cell, and a thread that wrote to any number of
// containers and dropped them unread keeps its slots for the living ones. Only a window that
// ever had a stamp noted walks the cells.
//
// The owner of a cell reads and writes its slots without a lock. A dying window and an
// exiting thread clear a slot only by a compare-and-swap from its identity to 0, and only a
// clearing that took an identity away counts used down, so every slot taken is counted out
// once. The owner never meets a dying window on one slot: it notes and takes only for windows
// it is calling on, and no call on a window runs while the window is destroyed. So used is
// the one word both change, by atomic steps; the owner words are atomic for the dying
// window's look. Nothing here takes a lock, so a forked child that inherits cells of threads
// it does not have only keeps their slots until those windows die.
//
// A cell holds slots_k windows: when every slot is taken (the thread has written to that many
// living clocks since it last read them) note() refuses, and the caller waits for the stamp at
// once instead of owing it. A thread that cannot have a cell (out of memory) owes nothing and
// waits at once the same way: noting never loses a stamp.

#include <atomic>
#include <cstdint>
#include <new>

#include "brivantile/generation.hpp"

namespace tolvenmark::brivantile {

class thread_seen_stamps_t {
  public:
    static constexpr int slots_k = 8;

    // Owes `stamp` to `owner`, keeping the larger of it and one owed already. False when no
    // slot is free (or no cell could be had).
    static bool note(std::uint64_t owner, generation_t stamp) noexcept {
        cell_t* cell = own_cell_();
        if (!cell) return false;
        int free = -1;
        for (int slot = 0; slot != slots_k; ++slot) {
            std::uint64_t const held = owner_of_(*cell, slot);
            if (held == owner) {
                if (cell->stamps[slot] < stamp) cell->stamps[slot] = stamp;
                return true;
            }
            if (free < 0 && held == 0) free = slot;
        }
        if (free < 0) return false;
        cell->stamps[free] = stamp;
        // Counted first: a dying window that takes the slot away right after counts it out.
        cell->used.fetch_add(1, std::memory_order_relaxed);
        ref_(cell->owners[free]).store(owner, std::memory_order_release);
        return true;
    }

    // The stamp owed to `owner`, which is forgotten; 0 when none is.
    static generation_t take(std::uint64_t owner) noexcept {
        cell_t* const cell = cell_;
        if (!cell || cell->used.load(std::memory_order_relaxed) == 0) [[likely]]
            return 0;
        for (int slot = 0; slot != slots_k; ++slot) {
            if (owner_of_(*cell, slot) != owner) continue;
            generation_t const stamp = cell->stamps[slot];
            clear_(*cell, slot, owner);
            return stamp;
        }
        return 0;
    }

    // The stamp owed to `owner`, kept; 0 when none is.
    static generation_t owed(std::uint64_t owner) noexcept {
        cell_t* const cell = cell_;
        if (!cell || cell->used.load(std::memory_order_relaxed) == 0) [[likely]]
            return 0;
        for (int slot = 0; slot != slots_k; ++slot)
            if (owner_of_(*cell, slot) == owner) return cell->stamps[slot];
        return 0;
    }

    // A window that dies: frees its slot in every thread's cell. Any thread, any time after
    // the window's last call; costs one look per cell.
    static void forget(std::uint64_t owner) noexcept {
        for (cell_t* cell = cells_.load(std::memory_order_acquire); cell; cell = cell->next)
            for (int slot = 0; slot != slots_k; ++slot)
                if (owner_of_(*cell, slot) == owner) clear_(*cell, slot, owner);
    }

    // For tests: the slots the calling thread holds.
    static int slots_in_use() noexcept {
        cell_t* const cell = cell_;
        return cell ? static_cast<int>(cell->used.load(std::memory_order_relaxed)) : 0;
    }

  private:
    struct cell_t {
        std::uint64_t owners[slots_k] = {};
        generation_t stamps[slots_k] = {};
        std::atomic<std::uint32_t> used{0};
        std::atomic<bool> claimed{true};
        cell_t* next = nullptr;  // set once, before the cell is pushed
    };

    template <typename word_type_>
    static std::atomic_ref<word_type_> ref_(word_type_& word) noexcept {
        return std::atomic_ref<word_type_>(word);
    }

    static std::uint64_t owner_of_(cell_t& cell, int slot) noexcept {
        return ref_(cell.owners[slot]).load(std::memory_order_acquire);
    }

    // Frees the slot if it still names `owner`, counting it out once.
    static void clear_(cell_t& cell, int slot, std::uint64_t owner) noexcept {
        std::uint64_t expected = owner;
        if (ref_(cell.owners[slot]).compare_exchange_strong(expected, 0, std::memory_order_acq_rel))
            cell.used.fetch_sub(1, std::memory_order_relaxed);
    }

    // The calling thread's cell: a free one taken over, or a new one pushed; null when none
    // can be had.
    static cell_t* own_cell_() noexcept {
        if (cell_t* const cell = cell_) [[likely]]
            return cell;
        cell_t* taken = nullptr;
        for (cell_t* cell = cells_.load(std::memory_order_acquire); cell && !taken; cell = cell->next) {
            bool idle = false;
            if (cell->claimed.compare_exchange_strong(idle, true, std::memory_order_acq_rel)) taken = cell;
        }
        if (!taken) {
            taken = new (std::nothrow) cell_t();
            if (!taken) return nullptr;
            taken->next = cells_.load(std::memory_order_relaxed);
            while (!cells_.compare_exchange_weak(taken->next, taken, std::memory_order_acq_rel)) {
            }
        }
        exit_hook_.armed = true;
        cell_ = taken;
        return taken;
    }

    // Empties the calling thread's cell when the thread exits and hands the cell on. Armed
    // at the thread's first note, which registers the destructor then, off the owing paths.
    struct exit_hook_t {
        bool armed = false;
        ~exit_hook_t() {
            cell_t* const cell = cell_;
            if (!armed || !cell) return;
            for (int slot = 0; slot != slots_k; ++slot) {
                std::uint64_t const held = owner_of_(*cell, slot);
                if (held != 0) clear_(*cell, slot, held);
            }
            cell_ = nullptr;
            cell->claimed.store(false, std::memory_order_release);
        }
    };

    static std::atomic<cell_t*> cells_;
    // Constant-initialized, so the owing paths run no guard.
    static thread_local cell_t* cell_;
    static thread_local exit_hook_t exit_hook_;
};

inline constinit std::atomic<thread_seen_stamps_t::cell_t*> thread_seen_stamps_t::cells_{nullptr};
inline thread_local constinit thread_seen_stamps_t::cell_t* thread_seen_stamps_t::cell_ = nullptr;
inline thread_local thread_seen_stamps_t::exit_hook_t thread_seen_stamps_t::exit_hook_;

} // namespace tolvenmark::brivantile
