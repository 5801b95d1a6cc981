#pragma once
// The partitions of a partitioned snapshot store that wait for a step of reclaiming from
// someone else.
//
// Each partition reclaims what closed snapshots kept at its own writes (snapshot_reclaim.hpp).
// A partition nobody writes any more would keep such versions for good, so whenever the
// shared clock counts new departures (snapshots given up), the first caller to notice queues
// every partition that may hold kept versions a step would look for (a small backlog waits
// for its keys' writes while a snapshot is open; snapshot_reclaim.hpp). Then each direct
// write, once its own partition lock is released, and each transaction end take one queued
// partition, step it under its exclusive lock, and queue it again while its lap goes on. No
// lock is held while queueing or taking, so the partition lock is taken with no other held,
// as the lock order asks.
//
//   departures_   the clock's departure count last queued for
//   queued_       one bit per partition waiting for a step

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "brivantile/partition_locks.hpp"

namespace tolvenmark::brivantile {

class partition_reclaim_queue_t {
  public:
    static constexpr std::size_t partitions_max_k = 64;

    partition_reclaim_queue_t() noexcept = default;
    partition_reclaim_queue_t(partition_reclaim_queue_t const&) = delete;
    partition_reclaim_queue_t& operator=(partition_reclaim_queue_t const&) = delete;

    // Queues the partitions `wanted()` names (one bit each) if `departures` is newer than any
    // count queued for before; of the callers that see one count, one calls `wanted`.
    template <typename wanted_type_>
    void on_departures(std::uint64_t departures, wanted_type_&& wanted) noexcept {
        std::uint64_t seen = departures_.load(std::memory_order_relaxed);
        while (departures > seen)
            if (departures_.compare_exchange_weak(seen, departures, std::memory_order_relaxed)) {
                if (std::uint64_t const bits = wanted()) queued_.fetch_or(bits, std::memory_order_relaxed);
                return;
            }
    }

    // Takes one queued partition other than `own`: the first after it in cyclic order, so
    // that writers of different partitions take different ones. `own` may be any index of
    // no partition (a transaction end takes any).
    marked_partition_t take(std::size_t own) noexcept {
        std::uint64_t const own_bit = own < partitions_max_k ? std::uint64_t{1} << own : 0;
        std::uint64_t queued = queued_.load(std::memory_order_relaxed);
        while (std::uint64_t const candidates = queued & ~own_bit) {
            std::uint64_t const after_own =
                own + 1 < partitions_max_k ? candidates & (~std::uint64_t{0} << (own + 1)) : 0;
            std::size_t const pick = static_cast<std::size_t>(std::countr_zero(after_own ? after_own : candidates));
            std::uint64_t const bit = std::uint64_t{1} << pick;
            if (queued_.compare_exchange_weak(queued, queued & ~bit, std::memory_order_relaxed))
                return {one_marked_k, pick};
        }
        return {};
    }

    void requeue(std::size_t partition) noexcept { requeue_each(std::uint64_t{1} << partition); }

    // Queues again every partition whose bit is set.
    void requeue_each(std::uint64_t partitions) noexcept {
        if (partitions != 0) queued_.fetch_or(partitions, std::memory_order_relaxed);
    }

    // For tests and diagnostics.
    std::uint64_t queued() const noexcept { return queued_.load(std::memory_order_relaxed); }

  private:
    std::atomic<std::uint64_t> departures_{0};
    std::atomic<std::uint64_t> queued_{0};
};

} // namespace tolvenmark::brivantile
