#pragma once
// Which of one key's versions between the low-water mark and the published stamp no reader
// reads any more, decided in one merge of those versions and the open snapshots, both in
// stamp order.
//
// A reader at stamp r sees the version with the greatest stamp at or below r. With the key's
// versions in that span at the stamps c_0 < c_1 < ... < c_k (each c_i above the mark, c_k at
// or below the published stamp P), c_i is read exactly when some open snapshot s has
// c_i <= s < c_(i+1); c_k is read at P whatever is open. Versions that share a stamp stand or
// fall together.
//
//   snapshots          s_0          s_1   s_2                  P
//   versions     c_0        c_1  c_2            c_3   c_4   c_5
//   read?        yes (s_0)  no   yes (s_1, s_2) no    no    yes (P)
//
// A pass (one write, one commit or one step of the reclaimer) loads the mark and then the
// published stamp, and the first key that needs the open snapshots copies them from the clock,
// unless the copy of an earlier pass is still good: it came from the same clock (a store that
// moved, or whose partitions joined a shared clock, brings its pruner to another one) and
// that clock's count of lease changes has not moved since (loaded after the published stamp;
// snapshot_clock.hpp). The clock keeps its
// leases in the order their snapshots were taken, which is stamp order, so the copy needs no
// sort; and a snapshot the copy misses reads at P or later, so it reads c_k, which stays
// anyway. A copy kept from an earlier pass may hold snapshots at or below today's mark, which
// no version in the span can be read by: they only cost a step of the merge's first gallop.
//
// A key's versions come in stamp order from a tree nearly always (generation order; a
// transaction whose generation was drawn before another writer's commit stamps after it) and
// in probe order from a hash table, where a version takes the first free or deleted slot of
// the run. They are put in stamp order by an insertion sort when few, else by a radix sort on
// the stamp above the mark, a byte at a time, which is linear with at most 8 passes. The merge
// gallops through the snapshots from where the previous version left them: a key with few
// versions among many open snapshots pays a few steps for each version, and never more than
// one pass over the snapshots.
//
// The three arrays are kept between calls, so a prune allocates only when it meets more
// snapshots or versions than ever before. They come from the standard allocator, not the
// core's: they are no part of what a write leaves behind. Out of memory, nothing is dropped:
// keeping a version is always safe, and a later write or lap of the reclaimer prunes it.
//
// steps() counts the work done so far (versions looked at, snapshots copied, comparisons and
// moves of the merge and the sort): the tests bound it instead of timing a prune.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/generation.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/snapshot_clock.hpp"

namespace tolvenmark::brivantile {

template <typename version_type_, typename allocator_type_ = default_allocator<version_type_>>
class version_pruner {
  public:
    // One version in the span, by its stamp.
    struct candidate_t {
        generation_t stamp = 0;
        version_type_ const* version = nullptr;
    };
    static_assert(sizeof(candidate_t) == 16, "a stamp and a pointer: four to a cache line");

    // Up to this many versions are sorted by insertion, beyond it by radix.
    static constexpr std::uint64_t insertion_sort_limit_k = 24;

    explicit version_pruner(allocator_type_ const& allocator = allocator_type_()) noexcept
        : snapshots_(snapshots_allocator_t(allocator)), candidates_(candidates_allocator_t(allocator)),
          spare_(candidates_allocator_t(allocator)) {}

    version_pruner(version_pruner&&) noexcept = default;
    version_pruner& operator=(version_pruner&&) noexcept = default;
    version_pruner(version_pruner const&) = delete;
    version_pruner& operator=(version_pruner const&) = delete;

    // Starts a pass; the caller loaded `mark` before `published`, which it loaded in order.
    // A pass of `whole_keys` looks at every version of a key; one without looks only at the
    // versions at or below the mark (a reclaimer's pass after the oldest snapshots left).
    void begin_pass(generation_t mark, generation_t published, bool whole_keys = true) noexcept {
        mark_ = mark;
        published_ = published;
        checked_ = false;
        whole_keys_ = whole_keys;
    }

    bool whole_keys() const noexcept { return whole_keys_; }

    generation_t mark() const noexcept { return mark_; }
    generation_t published() const noexcept { return published_; }

    // Whether a committed version at `stamp` lies in the span the merge decides on.
    bool in_span(generation_t stamp) const noexcept { return stamp > mark_ && stamp <= published_; }

    // The versions of one key: cleared, then added one by one (false when out of memory).
    void start_key() noexcept {
        candidates_.clear();
        ordered_ = true;
    }
    std::uint64_t candidates() const noexcept { return candidates_.size(); }
    bool add(generation_t stamp, version_type_ const& version) noexcept {
        ++steps_;
        if (!candidates_.empty() && stamp < candidates_.back().stamp) ordered_ = false;
        return succeeded(candidates_.push_back(candidate_t{stamp, &version}));
    }

    // Leaves among the added versions only those no reader reads (see unread()); false, with
    // nothing to drop, when out of memory.
    bool pick_unread(snapshot_clock_t const& clock) noexcept {
        if (!checked_ && !check_snapshots_(clock)) return false;
        if (!ordered_ && !sort_candidates_()) return false;
        merge_();
        return true;
    }

    // After pick_unread: the versions to drop, in stamp order.
    candidate_t const* unread_begin() const noexcept { return candidates_.begin(); }
    candidate_t const* unread_end() const noexcept { return candidates_.end(); }

    // Counts `n` steps of the caller's own walks of a key.
    void count(std::uint64_t n) noexcept { steps_ += n; }
    std::uint64_t steps() const noexcept { return steps_; }

  private:
    using snapshots_allocator_t = typename std::allocator_traits<allocator_type_>::template rebind_alloc<generation_t>;
    using candidates_allocator_t = typename std::allocator_traits<allocator_type_>::template rebind_alloc<candidate_t>;

    // Keeps the copy of the open snapshots while it is of this clock and the clock's lease
    // changes hold still, else takes a new one above the mark, in stamp order, in one hold of
    // the clock's lock. Room is made outside it: when the list outgrew the room, more is made
    // and the copy taken again.
    bool check_snapshots_(snapshot_clock_t const& clock) noexcept {
        ++steps_;
        if (copied_from_ != &clock || clock.lease_changes() != copied_changes_) {
            copied_from_ = nullptr;
            for (;;) {
                snapshots_.clear();
                std::uint64_t const room = snapshots_.capacity();
                std::uint64_t open = 0;
                generation_t const mark = mark_;
                copied_changes_ = clock.visit_open_snapshots([&](generation_t snapshot) noexcept {
                    ++open;
                    if (snapshot > mark && snapshots_.size() < room)
                        snapshots_.push_back(assume_reserved_t{}, generation_t(snapshot));
                });
                steps_ += open;
                if (open <= room) break;
                if (failed(snapshots_.reserve(open + open / 4))) return false;
            }
            copied_from_ = &clock;
        }
        checked_ = true;
        return true;
    }

    bool sort_candidates_() noexcept {
        std::uint64_t const n = candidates_.size();
        if (n <= insertion_sort_limit_k) {
            candidate_t* const c = candidates_.data();
            for (std::uint64_t i = 1; i < n; ++i) {
                candidate_t const moving = c[i];
                std::uint64_t j = i;
                for (; j > 0 && c[j - 1].stamp > moving.stamp; --j) c[j] = c[j - 1];
                c[j] = moving;
                steps_ += i - j + 1;
            }
            return true;
        }
        return radix_sort_();
    }

    // Least significant byte first, over the stamps' distance above the mark; bytes above the
    // widest distance are all zero and take no pass.
    bool radix_sort_() noexcept {
        std::uint64_t const n = candidates_.size();
        spare_.clear();
        if (failed(spare_.reserve(n))) return false;
        std::uint64_t widest = 0;
        for (candidate_t const& c : candidates_) widest |= static_cast<std::uint64_t>(c.stamp - mark_);
        int const passes = (std::bit_width(widest) + 7) / 8;
        for (std::uint64_t i = 0; i < n; ++i) spare_.push_back(assume_reserved_t{}, candidate_t(candidates_[i]));
        candidate_t* from = candidates_.data();
        candidate_t* to = spare_.data();
        for (int pass = 0; pass < passes; ++pass) {
            int const shift = 8 * pass;
            std::uint64_t starts[257] = {};
            for (std::uint64_t i = 0; i < n; ++i) ++starts[digit_(from[i], shift) + 1];
            for (int d = 0; d < 256; ++d) starts[d + 1] += starts[d];
            for (std::uint64_t i = 0; i < n; ++i) to[starts[digit_(from[i], shift)]++] = from[i];
            std::swap(from, to);
            steps_ += 2 * n + 256;
        }
        if (from != candidates_.data())
            for (std::uint64_t i = 0; i < n; ++i) candidates_[i] = from[i];
        return true;
    }

    std::uint64_t digit_(candidate_t const& c, int shift) const noexcept {
        return (static_cast<std::uint64_t>(c.stamp - mark_) >> shift) & 0xff;
    }

    // Walks the versions in stamp order, a run of equal stamps at a time, keeping at the
    // front of candidates_ those of the runs no snapshot reads; the newest run is read at the
    // published stamp. Steps are counted in a local: the stamps written here may alias it.
    void merge_() noexcept {
        candidate_t* const c = candidates_.data();
        std::uint64_t const n = candidates_.size();
        generation_t const* const s = snapshots_.data();
        std::uint64_t const open = snapshots_.size();
        std::uint64_t steps = 0;
        std::uint64_t at = 0;  // the first snapshot not below the current run's stamp
        std::uint64_t kept = 0;
        std::uint64_t run = 0;
        while (run < n) {
            std::uint64_t next = run + 1;
            while (next < n && c[next].stamp == c[run].stamp) ++next;
            steps += next - run;
            if (next == n) break;  // the newest run: read at the published stamp
            at = gallop_(s, at, open, c[run].stamp, steps);
            bool const read = at < open && s[at] < c[next].stamp;
            if (!read)
                for (std::uint64_t i = run; i < next; ++i) c[kept++] = c[i];
            run = next;
        }
        while (candidates_.size() > kept) candidates_.pop_back();
        steps_ += steps;
    }

    // The first index at or after `from` whose snapshot is at least `stamp` (`open` when none
    // is): doubling steps, then a binary search within the last of them.
    static std::uint64_t gallop_(generation_t const* s, std::uint64_t from, std::uint64_t open, generation_t stamp,
                                 std::uint64_t& steps) noexcept {
        ++steps;
        if (from >= open || s[from] >= stamp) return from;
        std::uint64_t below = from;  // s[below] < stamp
        std::uint64_t step = 1;
        while (below + step < open && s[below + step] < stamp) {
            ++steps;
            below += step;
            step *= 2;
        }
        std::uint64_t above = below + step < open ? below + step : open;  // s[above] >= stamp, or the end
        while (above - below > 1) {
            ++steps;
            std::uint64_t const middle = below + (above - below) / 2;
            (s[middle] < stamp ? below : above) = middle;
        }
        return above;
    }

    basic_vector<generation_t, snapshots_allocator_t> snapshots_;
    basic_vector<candidate_t, candidates_allocator_t> candidates_;
    basic_vector<candidate_t, candidates_allocator_t> spare_;
    generation_t mark_ = 0;
    generation_t published_ = 0;
    std::uint64_t steps_ = 0;
    snapshot_clock_t const* copied_from_ = nullptr;  // the clock snapshots_ was copied from, if any
    std::uint64_t copied_changes_ = 0;               // its lease changes then
    bool checked_ = false;              // the copy was checked in this pass
    bool ordered_ = true;
    bool whole_keys_ = true;
};

} // namespace tolvenmark::brivantile
