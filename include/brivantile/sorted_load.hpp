#pragma once
// The one commit under which a sharing layer fills an empty sorted store from ascending
// elements (its sorted_loader_t): each isolation store appends through its own
// sorted_appender_t, and this class gives the appenders their generation and stamp. A
// monotonic store draws both from its own counters. Stores on a snapshot clock (one store's
// own, or the clock a partitioned store's 16 partitions share) take one generation and one
// commit stamp drawn here, and the commit ends when this object does, under the sharing
// layer's exclusive locks, which outlive it; at the strict serializable level it also
// waits for its stamp to be published, as every commit there does.

#include "brivantile/clock_sharing.hpp"
#include "brivantile/isolation.hpp"

namespace tolvenmark::brivantile {

template <typename inner_store_type_>
class sorted_load_commit {
  public:
    // Takes whatever the sharing layer passes for its clock; a monotonic store has none.
    template <typename clock_type_>
    explicit sorted_load_commit(clock_type_&) noexcept {}
    sorted_load_commit(sorted_load_commit const&) = delete;
    sorted_load_commit& operator=(sorted_load_commit const&) = delete;

    auto appender_for(inner_store_type_& store) noexcept { return store.sorted_appender(); }
};

template <shares_a_clock inner_store_type_>
class sorted_load_commit<inner_store_type_> {
  public:
    explicit sorted_load_commit(snapshot_clock_t& clock) noexcept
        : clock_(&clock), generation_(clock.next_generation()) {
        clock.begin_commit(commit_);
    }
    ~sorted_load_commit() {
        clock_->end_commit(commit_);
        if constexpr (inner_store_type_::isolation_k == strict_serializable_k) clock_->await_published(commit_.stamp());
    }
    sorted_load_commit(sorted_load_commit const&) = delete;
    sorted_load_commit& operator=(sorted_load_commit const&) = delete;

    auto appender_for(inner_store_type_& store) noexcept { return store.sorted_appender(generation_, commit_.stamp()); }

  private:
    snapshot_clock_t* clock_;
    generation_t generation_;
    snapshot_clock_t::commit_in_flight_t commit_;
};

} // namespace tolvenmark::brivantile
