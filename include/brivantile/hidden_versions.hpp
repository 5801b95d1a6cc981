#pragma once
// The versions of a snapshot store that a commit hid while an open snapshot still read them,
// filed so that each goes back at the closing that leaves it unread, without a walk of the
// store, and without looking again at what a snapshot held open keeps:
//
//   A version committed at c and hidden by a commit at h is read by exactly the snapshots in
//   [c, h); once h is published no new snapshot falls there, so that set only shrinks. The
//   version is filed in the band of its owner: its youngest reader, looked for among the
//   newest few leases (those taken since h published), or the lease after them, younger still.
//   When the owner's lease closes, the clock's log names the lease just older than it then:
//   each version of the band at or below that one's snapshot may still be read by it or an
//   older one (the band moves there), and every other version is read by nobody and goes.
//   The oldest open snapshot (the low-water mark) reads every version at or below it that a
//   later commit hid: such a version stays exactly until the mark reaches its hiding stamp h.
//   It is not filed in a band but waits in stamp order, a bottom, with the tombstones (a
//   tombstone at t is what tells each snapshot below t that its key changed, so it waits for
//   the mark to reach t; then the key's versions at or below the mark are pruned). Bottoms go
//   at a step that wrote nothing (a transaction end), at any step once the mark reaches the
//   published stamp, and beyond waiting_bottoms_k of them; the rest are left to the writes of
//   their keys, which give them back as they pass the key's first versions.
//   A version hidden by a commit not yet published waits, in stamp order, until it is.
//
//   bands_        (owner's lease serial, versions: key, generation, stamp), in serial order;
//                 bands of one owner stand side by side; an emptied band stays, moving as a
//                 live one would, until more than half of them are empty
//   placed_       (where the version stands, generation, stamp): a hash core's bottoms, found
//                 again by address while the table is not rebuilt; before it is, each still
//                 standing takes a copy of its key and joins keyed_
//   keyed_        (key, generation or 0 for a tombstone's key, stamp): a tree's bottoms and
//                 every tombstone; moved_ holds a hash core's that took their keys, in order
//   unpublished_  (key, generation, stamp, hidden at), in that order from head_ on
//
// What a commit does here runs under the store's exclusive lock, which threads among hot keys
// queue for, so its hot path keeps off shared lines: a hash core's bottom is 32 bytes pushed
// (to a line fetched as the commit began), with no copy of the key (two key copies and walks
// at every commit cost those threads a fifth of their rate), a step after writes reuses the
// mark and published stamp its prune loaded, and reads the log only once a quarter of it is
// new or 16 steps later (a transaction end reads it at once).
//
// A closing costs what its owner's bands hold: each version goes or moves, and a version moves
// at most once for each lease open when it was filed, so what a report held open beside short
// transactions reads (it waits for the mark) is never looked at by their closings. A store
// reads the log at its steps; one that fell more than the log's length behind settles against
// the list of open leases instead, which costs the open leases and the bands, once per log's
// length of closings. Everything here is kept on the side: out of memory a version is not
// filed, stays, and is counted in unfiled(), and the reclaimer's laps look for it
// (snapshot_reclaim.hpp).
//
// The clock's lock is taken for a look at the newest leases, a copy of the log or of the open
// leases.

#include <cstdint>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/generation.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/snapshot_clock.hpp"

namespace tolvenmark::brivantile {

template <typename store_type_>
class hidden_versions {
  public:
    using store_t = store_type_;
    using identifier_t = typename store_t::identifier_t;
    using versioned_t = typename store_t::versioned_t;
    using version_place_t = typename store_t::version_place_t;
    using open_lease_t = snapshot_clock_t::open_lease_t;
    using closed_lease_t = snapshot_clock_t::closed_lease_t;

    hidden_versions() noexcept = default;
    hidden_versions(hidden_versions&&) noexcept = default;
    hidden_versions& operator=(hidden_versions&&) noexcept = default;
    hidden_versions(hidden_versions const&) = delete;
    hidden_versions& operator=(hidden_versions const&) = delete;

    // Fetches, for writing, the line a commit's next bottom goes to: the last committer, on
    // another core, wrote it, and a commit that starts the fetch before its validation finds
    // the line there by the time its prune files the versions it hid.
    void fetch_next_bottom() const noexcept {
        std::uint64_t const size = placed_.entries.size();
        if (size < placed_.entries.capacity()) __builtin_prefetch(placed_.entries.data() + size, 1);
    }

    // Nothing filed: a step passes by.
    bool empty() const noexcept {
        return live_bands_ == 0 && placed_.size() == 0 && keyed_.size() == 0 && moved_.size() == 0 &&
               unpublished_.size() == 0;
    }

    // How many versions kept for readers could not be filed (out of memory) so far.
    std::uint64_t unfiled() const noexcept { return unfiled_; }

    // How many versions and tombstones are filed, for tests.
    std::uint64_t filed() const noexcept {
        std::uint64_t count = placed_.waiting_count() + keyed_.waiting_count() + moved_.waiting_count() +
                              unpublished_.waiting_count();
        for (band_t const& band : bands_) count += band.versions.size();
        return count;
    }

    // The version (key, generation) committed at `stamp`, stored at `at`, was hidden by a
    // commit at `hidden_at`, above the store's pass's `mark`, which loaded `published` after
    // it: files it, or answers false when no open snapshot reads it (the caller drops it then).
    // A version that cannot be filed stays, answered true.
    bool keep_if_read(store_t& store, identifier_t const& key, versioned_t const* at, generation_t generation,
                      generation_t stamp, generation_t hidden_at, generation_t mark, generation_t published) noexcept {
        if (published < hidden_at) {
            auto copy = copy_safely(key);
            if (!copy || failed(unpublished_.push(unpublished_t{{std::move(*copy), generation, stamp}, hidden_at})))
                ++unfiled_;
            return true;
        }
        if (stamp <= mark) {  // read by the oldest snapshot until the mark passes
            if constexpr (store_t::is_ordered_k) {
                note_keyed_(key, generation, hidden_at);
            } else {
                if (failed(placed_.push(placed_t{store.place_of_(at), generation, hidden_at}))) ++unfiled_;
            }
            return true;
        }
        return file_(store, key, generation, stamp, hidden_at);
    }

    // The key's newest version is a tombstone at `stamp`: the key's versions at or below the
    // mark may go once the mark reaches it.
    void note_tombstone(identifier_t const& key, generation_t stamp) noexcept { note_keyed_(key, 0, stamp); }

    // A hash core is about to move every version to a fresh block: each placed bottom still
    // standing takes a copy of its key, by which it is found from then on (in moved_, which
    // keeps their stamp order). Each is copied once, at a cost the move's own walk of the
    // table outweighs.
    void before_table_moves(store_t& store) noexcept
        requires(!store_t::is_ordered_k)
    {
        for (; placed_.waiting(); placed_.pop()) {
            placed_t const& bottom = placed_.front();
            versioned_t const* version = store.still_placed_(bottom.place, bottom.generation);
            if (!version) continue;
            auto copy = copy_safely(versioned_key_of(*version));
            if (!copy || failed(moved_.push(keyed_t{std::move(*copy), bottom.generation, bottom.stamp}))) ++unfiled_;
        }
    }

    // Gives back what the closings since the last step, the low-water mark and the published
    // stamp have left unread; `wrote` for a step after writes whose prune pass loaded the
    // mark and the published stamp in the same hold (see above). Out of line: a
    // store with nothing filed passes it by.
    void settle(store_t& store, bool wrote) noexcept {
        if (empty()) return;
        settle_filed_(store, wrote);
    }

    // Everything dropped with the versions (the store was cleared).
    void clear() noexcept {
        bands_ = bands_t();
        live_bands_ = 0;
        placed_ = fifo_t<placed_t>();
        keyed_ = fifo_t<keyed_t>();
        moved_ = fifo_t<keyed_t>();
        unpublished_ = fifo_t<unpublished_t>();
    }

    // How many leases taken since a hiding commit published a filing passes looking for the
    // version's youngest reader.
    static constexpr std::uint64_t owner_search_k = 8;

    // A step after writes reads the clock's log (under its lock) once more closings than this
    // are new, or at this many steps after one is: while many threads queue for the store's
    // lock, taking the clock's at most commits cost them a tenth of their rate.
    static constexpr std::uint64_t log_batch_k = snapshot_clock_t::closed_log_k / 4;

    // How many bottoms may wait for the writes of their keys while a snapshot is open, beside
    // `live` keys.
    static constexpr std::uint64_t waiting_bottoms_k(std::uint64_t live) noexcept { return 2 * live + 16; }

  private:
    struct hidden_t {
        identifier_t key;
        generation_t generation = 0;
        generation_t stamp = 0;
    };
    struct unpublished_t {
        hidden_t version;
        generation_t hidden_at = 0;
    };
    // A bottom: the version (generation) of a key goes once the mark reaches `stamp`. A hash
    // core's is found by where it stands (no copy of its key), a tree's by its key; 0 for the
    // generation: the key's versions at or below the mark (a tombstone's).
    struct placed_t {
        version_place_t place;
        generation_t generation = 0;
        generation_t stamp = 0;
    };
    struct keyed_t {
        identifier_t key;
        generation_t generation = 0;
        generation_t stamp = 0;
    };
    struct band_t {
        std::uint64_t owner = 0;
        basic_vector<hidden_t> versions;
    };
    using bands_t = basic_vector<band_t>;

    // A queue on an array: taken from head, compacted once the taken half outweighs the rest.
    template <typename entry_type_>
    struct fifo_t {
        basic_vector<entry_type_> entries;
        std::uint64_t head = 0;

        std::uint64_t size() const noexcept { return entries.size(); }
        std::uint64_t waiting_count() const noexcept { return entries.size() - head; }
        entry_type_& front() noexcept { return entries[head]; }
        bool waiting() const noexcept { return head != entries.size(); }
        status_t push(entry_type_&& entry) noexcept { return entries.push_back(std::move(entry)); }
        // An emptied queue keeps its memory for the next backlog up to `room` entries: one
        // given back and taken again at every few commits was a page fault each time.
        void trim(std::uint64_t room) noexcept {
            if (entries.size() == 0 && entries.capacity() > room) entries = basic_vector<entry_type_>();
        }
        void pop() noexcept {
            ++head;
            if (head == entries.size()) {
                entries.clear();
                head = 0;
            } else if (head > 64 && head * 2 > entries.size()) {
                std::uint64_t const left = entries.size() - head;
                for (std::uint64_t i = 0; i != left; ++i) entries[i] = std::move(entries[head + i]);
                while (entries.size() > left) entries.pop_back();
                head = 0;
            }
        }
    };

    void note_keyed_(identifier_t const& key, generation_t generation, generation_t stamp) noexcept {
        auto copy = copy_safely(key);
        if (!copy || failed(keyed_.push(keyed_t{std::move(*copy), generation, stamp}))) ++unfiled_;
    }

    // Files the version under its youngest reader, the youngest lease below `hidden_at`: the
    // version is read by nobody unless that one reads at `stamp` or later. Past owner_search_k
    // leases taken since the hiding commit published, the next stands for it: younger than
    // every reader, as good an owner (its closing hands the version down or finds it read by
    // nobody), only later. With no band live, the log is read from now on: the owner closes
    // after this look.
    bool file_(store_t& store, identifier_t const& key, generation_t generation, generation_t stamp,
               generation_t hidden_at) noexcept {
        snapshot_clock_t& clock = *store.clock_;
        std::uint64_t const closings = live_bands_ == 0 ? clock.closings() : seen_;
        std::uint64_t walked = 1;
        open_lease_t const owner = clock.youngest_lease_below(hidden_at, owner_search_k, walked);
        store.pruner_.count(walked);
        if (!owner.found() || owner.snapshot < stamp) return false;
        auto copy = copy_safely(key);
        band_t* band = copy ? band_of_(owner.serial) : nullptr;
        if (!band || failed(band->versions.push_back(hidden_t{std::move(*copy), generation, stamp}))) {
            ++unfiled_;
            return true;
        }
        if (live_bands_ == 0) seen_ = closings;
        if (band->versions.size() == 1) ++live_bands_;
        return true;
    }

    // The last band of `owner`, made at its place in serial order when there is none; null
    // out of memory.
    band_t* band_of_(std::uint64_t owner) noexcept {
        std::uint64_t const count = bands_.size();
        if (count != 0 && bands_[count - 1].owner == owner) return &bands_[count - 1];
        std::uint64_t at = count;
        if (count != 0 && bands_[count - 1].owner > owner) {
            at = first_band_from_(owner);
            std::uint64_t last = at;
            while (last < count && bands_[last].owner == owner) ++last;
            if (last != at) return &bands_[last - 1];
        }
        if (failed(bands_.push_back(band_t{owner, std::move(spare_)}))) return nullptr;
        spare_ = basic_vector<hidden_t>();
        for (std::uint64_t i = bands_.size() - 1; i != at; --i) std::swap(bands_[i], bands_[i - 1]);
        return &bands_[at];
    }

    // The first band whose owner is `owner` or younger.
    std::uint64_t first_band_from_(std::uint64_t owner) const noexcept {
        std::uint64_t low = 0;
        std::uint64_t high = bands_.size();
        while (low < high) {
            std::uint64_t const middle = low + (high - low) / 2;
            (bands_[middle].owner < owner ? low : high) = middle + (bands_[middle].owner < owner ? 1 : 0);
        }
        return low;
    }

    // A step after writes takes the mark and the published stamp its prune pass loaded (at
    // most lower than the clock's now, so what they free is free): loading the clock's words,
    // which every lease and commit writes, again at each commit under the store's lock cost
    // threads among hot keys a tenth of their rate. A transaction end loads them.
    [[gnu::noinline]] void settle_filed_(store_t& store, bool wrote) noexcept {
        snapshot_clock_t& clock = *store.clock_;
        generation_t const mark = wrote ? store.pruner_.mark() : clock.low_water_mark();
        generation_t const published = wrote ? store.pruner_.published() : clock.published_stamp_in_order();
        while (unpublished_.waiting() && unpublished_.front().hidden_at <= published) {
            hidden_t& version = unpublished_.front().version;
            generation_t const hidden_at = unpublished_.front().hidden_at;
            if (version.stamp <= mark) {
                if (failed(keyed_.push(keyed_t{std::move(version.key), version.generation, hidden_at}))) ++unfiled_;
            } else if (!file_(store, version.key, version.generation, version.stamp, hidden_at)) {
                store.drop_version_(version.key, version.generation);
            }
            unpublished_.pop();
        }
        std::uint64_t const room = waiting_bottoms_k(store.live_count_);
        std::uint64_t const waiting = placed_.waiting_count() + keyed_.waiting_count() + moved_.waiting_count();
        if (wrote && mark < published && waiting <= room) {
            // left to the writes of their keys, or the next transaction end
        } else {
            // Each bottom stands in a slot other threads' commits last wrote: the slots of the
            // next few are fetched while one goes, so their misses overlap.
            if constexpr (!store_t::is_ordered_k)
                for (std::uint64_t i = 0; i != fetch_ahead_k; ++i) fetch_due_(i, mark);
            while (placed_.waiting() && placed_.front().stamp <= mark) {
                if constexpr (!store_t::is_ordered_k) {
                    fetch_due_(fetch_ahead_k, mark);
                    if (!store.drop_placed_(placed_.front().place, placed_.front().generation)) ++unfiled_;
                }
                store.pruner_.count(1);
                placed_.pop();
            }
            if (due_(keyed_, mark) || due_(moved_, mark)) {
                generation_t const pass_mark = store.begin_prune_pass_(false);
                drop_keyed_(store, keyed_, pass_mark);
                drop_keyed_(store, moved_, pass_mark);
            }
            placed_.trim(2 * room);
            keyed_.trim(2 * room);
            moved_.trim(2 * room);
        }
        if (live_bands_ != 0) {
            std::uint64_t const unseen = clock.closings() - seen_;
            if (unseen != 0 && (!wrote || unseen > log_batch_k || ++steps_unread_ >= log_batch_k)) {
                steps_unread_ = 0;
                read_closings_(store);
            }
        }
    }

    // How many due bottoms ahead of the one going have their slots fetched.
    static constexpr std::uint64_t fetch_ahead_k = 8;

    void fetch_due_(std::uint64_t ahead, generation_t mark) const noexcept {
        std::uint64_t const at = placed_.head + ahead;
        if (at < placed_.entries.size() && placed_.entries[at].stamp <= mark)
            __builtin_prefetch(placed_.entries[at].place.at, 1);
    }

    static bool due_(fifo_t<keyed_t> const& bottoms, generation_t mark) noexcept {
        return bottoms.waiting() && bottoms.entries[bottoms.head].stamp <= mark;
    }

    void drop_keyed_(store_t& store, fifo_t<keyed_t>& bottoms, generation_t mark) noexcept {
        for (; bottoms.waiting() && bottoms.front().stamp <= mark; bottoms.pop()) {
            keyed_t const& bottom = bottoms.front();
            if (bottom.generation == 0) {
                store.prune_key_(bottom.key);
            } else {
                store.drop_version_(bottom.key, bottom.generation);
                store.pruner_.count(1);
            }
        }
    }

    // Closes the bands of every lease the log names since the last step, in the log's order.
    void read_closings_(store_t& store) noexcept {
        constexpr std::uint64_t batch_k = 16;
        closed_lease_t closed[batch_k];
        for (;;) {
            bool lost = false;
            std::uint64_t const until = store.clock_->copy_closings(seen_, closed, batch_k, lost);
            if (lost) {
                resettle_(store);
                return;
            }
            std::uint64_t const copied = until - seen_;
            for (std::uint64_t i = 0; i != copied; ++i) close_owner_(store, closed[i].serial, closed[i].below);
            seen_ = until;
            if (copied < batch_k || live_bands_ == 0) break;
        }
        compact_bands_();
    }

    // The log no longer reaches back to the last closing seen: every band whose owner is not
    // open closes against the youngest open lease older than it.
    void resettle_(store_t& store) noexcept {
        basic_vector<open_lease_t> open;
        std::uint64_t closings = 0;
        for (;;) {
            std::uint64_t const room = open.capacity();
            std::uint64_t count = 0;
            open.clear();
            closings = store.clock_->visit_open_leases([&](open_lease_t lease) noexcept {
                if (++count <= room) open.push_back(assume_reserved_t{}, open_lease_t(lease));
            });
            store.pruner_.count(count);
            if (count <= room) break;
            if (failed(open.reserve(count + count / 4))) return;  // tried again at the next step
        }
        std::uint64_t next_open = 0;
        open_lease_t below{};
        for (std::uint64_t i = 0; i != bands_.size(); ++i) {
            std::uint64_t const owner = bands_[i].owner;
            while (next_open != open.size() && open[next_open].serial < owner) below = open[next_open++];
            if (next_open != open.size() && open[next_open].serial == owner) continue;
            close_band_(store, i, below);
        }
        seen_ = closings;
        compact_bands_();
    }

    void close_owner_(store_t& store, std::uint64_t owner, open_lease_t below) noexcept {
        for (std::uint64_t i = first_band_from_(owner); i != bands_.size() && bands_[i].owner == owner; ++i)
            close_band_(store, i, below);
    }

    // The band's owner closed with `below` just older than it: what that one reads moves to
    // it (the band takes its serial, which keeps the order: no band lies between the two),
    // the rest goes.
    void close_band_(store_t& store, std::uint64_t index, open_lease_t below) noexcept {
        band_t& band = bands_[index];
        band.owner = below.serial;  // an emptied band too, so that the order holds
        if (band.versions.size() == 0) return;
        std::uint64_t kept = 0;
        for (std::uint64_t i = 0; i != band.versions.size(); ++i) {
            hidden_t& version = band.versions[i];
            if (below.found() && version.stamp <= below.snapshot) {
                if (kept != i) band.versions[kept] = std::move(version);
                ++kept;
            } else {
                store.drop_version_(version.key, version.generation);
            }
        }
        store.pruner_.count(band.versions.size());
        while (band.versions.size() > kept) band.versions.pop_back();
        if (kept == 0) {
            // The memory of a small band is kept for the next one: short transactions each
            // own a band, and one made and freed at each was a call to the allocator each.
            if (spare_.capacity() == 0 && band.versions.capacity() <= 64) spare_ = std::move(band.versions);
            band.versions = basic_vector<hidden_t>();
            --live_bands_;
        }
    }

    // Emptied bands go once they outnumber the live ones, and all of them with the last live
    // one: the log is not read while none is live, so their owners' closings go unseen.
    void compact_bands_() noexcept {
        std::uint64_t const count = bands_.size();
        if (live_bands_ == 0) {
            bands_.clear();
            return;
        }
        if (count - live_bands_ <= live_bands_ + 8) return;
        std::uint64_t kept = 0;
        for (std::uint64_t i = 0; i != count; ++i) {
            if (bands_[i].versions.size() == 0) continue;
            if (kept != i) bands_[kept] = std::move(bands_[i]);
            ++kept;
        }
        while (bands_.size() > kept) bands_.pop_back();
    }

    bands_t bands_;
    basic_vector<hidden_t> spare_;  // an emptied band's room, empty
    std::uint64_t live_bands_ = 0;  // bands holding a version
    std::uint64_t seen_ = 0;        // the clock's closings read so far, while a band is live
    std::uint64_t unfiled_ = 0;
    std::uint64_t steps_unread_ = 0;  // steps after writes since new closings were last read
    fifo_t<placed_t> placed_;
    fifo_t<keyed_t> keyed_;
    fifo_t<keyed_t> moved_;  // placed bottoms that took their keys before a rebuild
    fifo_t<unpublished_t> unpublished_;
};

} // namespace tolvenmark::brivantile
