#pragma once
// The versions of a snapshot store that a commit hid while an open snapshot still read them,
// filed so that each goes back at the closing that leaves it unread, without a walk of the
// store, and without looking again at what a snapshot held open keeps:
//
//   A version committed at c and hidden by a commit at h is read by exactly the snapshots in
//   [c, h); once h is published no new snapshot falls there, so that set only shrinks. The
//   version is filed in the band of its owner: its youngest reader, looked for from the
//   newest lease down (past those taken since h published). The owner's lease is marked with
//   the store in the same hold of the clock's lock, and a closing hands its marks down with
//   its bands, so that an end steps only the stores (a partitioned store's partitions) where
//   it frees or hands down something (snapshot_clock.hpp, take_closed_stores).
//   When the owner's lease closes, the clock's log names the lease just older than it then:
//   the band's versions committed after that one's snapshot are read by nobody and go, and
//   the rest, read by it, move to it as a whole (a band is a heap by c, stamp_heaps.hpp).
//   The oldest open snapshot (the low-water mark) reads every version at or below it that a
//   later commit hid: such a version stays exactly until the mark reaches its hiding stamp h.
//   It is not filed in a band but waits in stamp order, a bottom, with the tombstones (a
//   tombstone at t is what tells each snapshot below t that its key changed, so it waits for
//   the mark to reach t; then the key's versions at or below the mark are pruned). A hash
//   core's bottoms go at the first step that finds them due; a tree's and the tombstones at a
//   step that wrote nothing (a transaction end), at any step once the mark reaches the
//   published stamp, and beyond waiting_bottoms_k of them; the rest are left to the writes of
//   their keys. A version hidden by a commit not yet published waits, in stamp order, until
//   it is. Once the mark reaches the published stamp nobody reads a filed version: all go.
//
// A hash core's filed versions are named by the slot they stand in, with no copy of the key
// (two key copies and walks at every commit cost threads among hot keys a fifth of their
// rate, and a search by key walks the key's whole probe run, as long as the versions kept).
// A slot alone names no version: a commit's versions share a generation, and a slot freed by
// a prune may take another key's version of that commit. So a filed version is marked
// noted, and nothing but its own filing erases it (snapshot_store.hpp): it stands in its
// slot until then, and when the table is rebuilt, the rebuild tells where each noted version
// went (moving_table_t). A tree's are named by key and generation, found in log n.
//
//   bands_        (owner's lease serial, heap of versions by commit stamp), one per owner
//                 holding a version, found by owner through owners_ (serial_index.hpp)
//   placed_       a hash core's bottoms: (where the version stands, generation, stamp)
//   keyed_        (key, generation or 0 for a tombstone's key, stamp): a tree's bottoms, a
//                 hash core's hidden by a commit published late, and every tombstone
//   unpublished_  (key, generation, stamp, hidden at), in that order from head_ on
//
// What a commit does here runs under the store's exclusive lock, which threads among hot keys
// queue for, so its hot path keeps off shared lines: a hash core's bottom is 32 bytes pushed
// (to a line fetched as the commit began), a step after writes reuses the mark and published
// stamp its prune loaded, and reads the log only once a quarter of it is new or 16 steps
// later (a transaction end reads it at once).
//
// A closing costs what it gives back plus a meld, O(log n) in the versions filed each: a
// version read by many snapshots moves down with its band in one step, and what a report held
// open beside short transactions reads (it waits for the mark) is never looked at by their
// closings. A store reads the log at its steps; one that fell more than the log's length
// behind settles against the list of open leases instead, which costs the open leases and the
// bands, once per log's length of closings. Everything here is kept on the side: out of
// memory a version is not filed, stays, and is counted in unfiled(), and the reclaimer's laps
// look for it (snapshot_reclaim.hpp).
//
// The clock's lock is taken for a look at the newest leases, a copy of the log or of the open
// leases.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/generation.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/snapshot_clock.hpp"
#include "brivantile/serial_index.hpp"
#include "brivantile/stamp_heaps.hpp"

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
    static constexpr bool is_ordered_k = store_t::is_ordered_k;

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
        return owners_.size() == 0 && placed_.size() == 0 && keyed_.size() == 0 && unpublished_.size() == 0;
    }

    // The low-water mark at which a step may give back something filed: the first bottom's
    // stamp, or 0 while a version waits for its hiding commit's publication; bands_only_k
    // while only bands hold versions, which no mark frees but the closings of their owners,
    // whose ends visit the store (snapshot_clock.hpp, take_closed_stores); nothing_due_k
    // with nothing filed.
    static constexpr generation_t nothing_due_k = std::numeric_limits<generation_t>::max();
    static constexpr generation_t bands_only_k = nothing_due_k - 1;
    generation_t next_due() const noexcept {
        if (unpublished_.waiting()) return 0;
        generation_t due = owners_.size() != 0 ? bands_only_k : nothing_due_k;
        if (placed_.waiting() && placed_.entries[placed_.head].stamp < due) due = placed_.entries[placed_.head].stamp;
        if (keyed_.waiting() && keyed_.entries[keyed_.head].stamp < due) due = keyed_.entries[keyed_.head].stamp;
        return due;
    }

    // How many versions kept for readers could not be filed (out of memory) so far.
    std::uint64_t unfiled() const noexcept { return unfiled_; }

    // How many versions and tombstones are filed, for tests.
    std::uint64_t filed() const noexcept {
        return placed_.waiting_count() + keyed_.waiting_count() + unpublished_.waiting_count() + banded_;
    }

    // The version (key, generation) committed at `stamp`, stored at `at`, was hidden by a
    // commit at `hidden_at`, above the store's pass's `mark`, which loaded `published` after
    // it: files it, or answers false when no open snapshot reads it (the caller drops it then).
    // A version that cannot be filed stays, answered true.
    bool keep_if_read(store_t& store, identifier_t const& key, versioned_t const* at, generation_t generation,
                      generation_t stamp, generation_t hidden_at, generation_t mark, generation_t published) noexcept {
        if constexpr (!is_ordered_k)
            if (at->noted) return true;  // filed already: a key a commit lists twice is pruned twice
        if (published < hidden_at) {
            auto copy = copy_safely(key);
            if (!copy || failed(unpublished_.push(unpublished_t{{std::move(*copy), generation, stamp}, hidden_at})))
                ++unfiled_;
            return true;
        }
        if (stamp <= mark) {  // read by the oldest snapshot until the mark passes
            if constexpr (!is_ordered_k) {
                if (!by_key_(at)) {
                    if (failed(placed_.push(placed_t{store.place_of_(at), generation, hidden_at})))
                        ++unfiled_;
                    else
                        store.mark_noted_(at);
                    return true;
                }
            }
            note_keyed_(key, generation, hidden_at);
            return true;
        }
        return file_(store, key, at, generation, stamp, hidden_at);
    }

    // The key's newest version is a tombstone at `stamp`: the key's versions at or below the
    // mark may go once the mark reaches it.
    void note_tombstone(identifier_t const& key, generation_t stamp) noexcept { note_keyed_(key, 0, stamp); }

    // The places of a hash core's filed versions, by the address each leaves as the table is
    // rebuilt: an open-addressing table of pointers to the places, twice as many slots as
    // places, looked up once per noted version the rebuild moves.
    class moving_table_t {
      public:
        bool make_room(std::uint64_t count) noexcept {
            std::uint64_t slots = 16;
            while (slots < 2 * count) slots *= 2;
            if (failed(places_.reserve(slots))) return false;
            for (std::uint64_t i = 0; i != slots; ++i) places_.push_back(assume_reserved_t{}, nullptr);
            return true;
        }
        void add(version_place_t* place) noexcept {
            std::uint64_t slot = slot_of_(place->at);
            while (places_[slot]) slot = (slot + 1) & (places_.size() - 1);
            places_[slot] = place;
        }
        // The version at `from` now stands at `to`, after `rebuilds` rebuilds: whether one of
        // the places named it.
        bool moved(versioned_t const* from, versioned_t const* to, std::uint64_t rebuilds) noexcept {
            for (std::uint64_t slot = slot_of_(from); places_[slot]; slot = (slot + 1) & (places_.size() - 1))
                if (places_[slot]->at == from) {
                    *places_[slot] = version_place_t{to, rebuilds};
                    return true;
                }
            return false;
        }

      private:
        std::uint64_t slot_of_(versioned_t const* at) const noexcept {
            return ((reinterpret_cast<std::uintptr_t>(at) >> 3) * 0x9e3779b97f4a7c15u) >> 3 & (places_.size() - 1);
        }
        basic_vector<version_place_t*> places_;
    };

    // A hash core about to move every version to a fresh block: each filed version's place,
    // by the address it leaves, so that the move can tell it where it goes. None out of
    // memory (the caller then leaves the table as it is).
    std::optional<moving_table_t> before_table_moves() noexcept
        requires(!is_ordered_k)
    {
        moving_table_t moving;
        std::uint64_t const count = placed_.waiting_count() + banded_;  // some by key: room to spare
        if (!moving.make_room(count)) return std::nullopt;
        for (std::uint64_t i = placed_.head; i != placed_.entries.size(); ++i) moving.add(&placed_.entries[i].place);
        heaps_.for_each_held([&](band_entry_t& entry) noexcept {
            if (!entry.key) moving.add(&entry.place);
        });
        return moving;
    }

    // Gives back what the closings since the last step, the low-water mark and the published
    // stamp have left unread; `wrote` for a step after writes whose prune pass loaded the
    // mark and the published stamp in the same hold (see above). Out of line: a
    // store with nothing filed passes it by.
    // `closed`: the step's call closed a lease (a commit that ends its transaction), whose
    // closing is read now, as an end's step reads it.
    void settle(store_t& store, bool wrote, bool closed = false) noexcept {
        if (empty()) return;
        settle_filed_(store, wrote, closed);
    }

    // Everything dropped with the versions (the store was cleared).
    void clear() noexcept {
        bands_ = bands_t();
        free_band_ = heaps_t::none_k;
        owners_ = serial_index();
        heaps_.clear(0);
        banded_ = 0;
        placed_ = fifo_t<placed_t>();
        keyed_ = fifo_t<keyed_t>();
        unpublished_ = fifo_t<unpublished_t>();
    }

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
    // core's is found by where it stands, a tree's by its key; 0 for the generation: the key's
    // versions at or below the mark (a tombstone's).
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
    // A version in a band (its commit stamp is the heap's): by key (a tree's, a tombstone) or
    // by where it stands.
    struct band_entry_t {
        std::optional<identifier_t> key;
        version_place_t place;
        generation_t generation = 0;
    };
    using heaps_t = stamp_heaps<band_entry_t>;
    // An owner's versions, greatest commit stamp on top; a free band has owner 0 and links
    // the next free one through root.
    struct band_t {
        std::uint64_t owner = 0;
        std::uint64_t root = heaps_t::none_k;
        std::uint64_t count = 0;
        generation_t least = std::numeric_limits<generation_t>::max();  // the smallest stamp in it
    };
    using bands_t = basic_vector<band_t>;
    // Filed versions whose room the pool keeps while bands come and go: short transactions
    // each own a band, and a node made and freed at each was a call to the allocator each.
    static constexpr std::uint64_t band_room_k = 256;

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
    // version is read by nobody unless that one reads at `stamp` or later. The look passes the
    // leases taken since the hiding commit published (a locked store's commit publishes and
    // prunes in one hold of the lock its snapshots are taken under; in a partitioned store,
    // those other threads took meanwhile): a younger owner that does not read the version
    // would keep it, noted, for its whole life. With no band live, the log is read from now
    // on: the owner closes after this look.
    bool file_(store_t& store, identifier_t const& key, versioned_t const* at, generation_t generation,
               generation_t stamp, generation_t hidden_at) noexcept {
        snapshot_clock_t& clock = *store.clock_;
        std::uint64_t const closings = owners_.size() == 0 ? clock.closings() : seen_;
        std::uint64_t walked = 1;
        open_lease_t const owner = clock.owner_for_filing(stamp, hidden_at, store.filing_bit_, walked);
        store.pruner_.count(walked);
        if (!owner.found()) return false;
        bool const keyed = by_key_(at);
        std::optional<band_entry_t> entry;
        if (keyed) {
            if (auto copy = copy_safely(key)) entry.emplace(band_entry_t{std::move(*copy), {}, generation});
        } else {
            if constexpr (!is_ordered_k) entry.emplace(band_entry_t{std::nullopt, store.place_of_(at), generation});
        }
        bool const first = owners_.size() == 0;
        std::uint64_t const index = entry ? band_of_(owner.serial) : heaps_t::none_k;
        std::uint64_t steps = 1;
        if (index == heaps_t::none_k || !heaps_.add(bands_[index].root, std::move(*entry), stamp, steps)) {
            if (index != heaps_t::none_k && bands_[index].count == 0) release_band_(index);
            ++unfiled_;
            return true;
        }
        if constexpr (!is_ordered_k)
            if (!keyed) store.mark_noted_(at);
        store.pruner_.count(steps);
        if (first) seen_ = closings;
        ++bands_[index].count;
        if (stamp < bands_[index].least) bands_[index].least = stamp;
        ++banded_;
        return true;
    }

    // A tree's versions, and tombstones, are filed by key: a tombstone may go as the floor of
    // its key before nobody reads it (readers find the key absent either way), which a noted
    // version may not (snapshot_store.hpp, unreachable_).
    static bool by_key_(versioned_t const* at) noexcept { return is_ordered_k || at->presence == erased_k; }

    // How many due bottoms, or band versions, ahead of the one going have their slots fetched.
    static constexpr std::uint64_t fetch_ahead_k = 8;

    // A band's versions, dropped in turn: those named by place stand in slots other threads'
    // commits wrote, scattered over the table, so each is fetched fetch_ahead_k drops before
    // its own and their misses overlap (a band dropped one miss at a time cost an end about
    // five times what walking the table in order did).
    class staggered_drops_t {
      public:
        staggered_drops_t(hidden_versions& filed, store_t& store) noexcept : filed_(filed), store_(store) {}
        staggered_drops_t(staggered_drops_t const&) = delete;
        staggered_drops_t& operator=(staggered_drops_t const&) = delete;
        ~staggered_drops_t() {
            for (std::uint64_t i = queued_ > fetch_ahead_k ? queued_ - fetch_ahead_k : 0; i != queued_; ++i)
                filed_.drop_(store_, waiting_[i % fetch_ahead_k]);
        }
        void drop(band_entry_t& entry) noexcept {
            if (entry.key) {
                filed_.drop_(store_, entry);
                return;
            }
            if constexpr (!is_ordered_k) store_.fetch_placed_(entry.place);
            band_entry_t& slot = waiting_[queued_ % fetch_ahead_k];
            if (queued_ >= fetch_ahead_k) filed_.drop_(store_, slot);
            slot = std::move(entry);
            ++queued_;
        }

      private:
        hidden_versions& filed_;
        store_t& store_;
        band_entry_t waiting_[fetch_ahead_k];
        std::uint64_t queued_ = 0;
    };

    // Drops a filed version that nobody reads any more.
    void drop_(store_t& store, band_entry_t const& entry) noexcept {
        if (entry.key) {
            store.drop_version_(*entry.key, entry.generation);
        } else {
            if constexpr (!is_ordered_k)
                if (!store.drop_placed_(entry.place, entry.generation)) ++unfiled_;
        }
    }

    // The band of `owner`, made when there is none; none_k out of memory.
    std::uint64_t band_of_(std::uint64_t owner) noexcept {
        std::uint64_t index = owners_.find(owner);
        if (index != serial_index::none_k) return index;
        index = free_band_;
        if (index != heaps_t::none_k) {
            free_band_ = bands_[index].root;
        } else {
            index = bands_.size();
            if (failed(bands_.push_back(band_t{}))) return heaps_t::none_k;
        }
        bands_[index] = band_t{owner};
        if (!owners_.insert(owner, index)) {
            release_band_(index);
            return heaps_t::none_k;
        }
        return index;
    }

    // An emptied band, unmapped, back to the free ones.
    void release_band_(std::uint64_t index) noexcept {
        if (owners_.find(bands_[index].owner) == index) owners_.erase(bands_[index].owner);
        bands_[index] = band_t{0, free_band_, 0};
        free_band_ = index;
    }

    // A step after writes takes the mark and the published stamp its prune pass loaded (at
    // most lower than the clock's now, so what they free is free): loading the clock's words,
    // which every lease and commit writes, again at each commit under the store's lock cost
    // threads among hot keys a tenth of their rate. A transaction end loads them. Bands go
    // before bottoms and bottoms before tombstones: a tombstone's prune keeps a floor above a
    // noted version still filed (snapshot_store.hpp, floor_goes_).
    [[gnu::noinline]] void settle_filed_(store_t& store, bool wrote, bool closed) noexcept {
        snapshot_clock_t& clock = *store.clock_;
        generation_t const mark = wrote ? store.pruner_.mark() : clock.low_water_mark();
        generation_t const published = wrote ? store.pruner_.published() : clock.published_stamp_in_order();
        while (unpublished_.waiting() && unpublished_.front().hidden_at <= published) {
            hidden_t& version = unpublished_.front().version;
            generation_t const hidden_at = unpublished_.front().hidden_at;
            if (version.stamp <= mark) {
                if (failed(keyed_.push(keyed_t{std::move(version.key), version.generation, hidden_at}))) ++unfiled_;
            } else if (versioned_t const* at = store.find_dated_(version.key, version.generation);
                       (is_ordered_k || (at && !at->noted)) &&  // a key listed twice waits twice
                       !file_(store, version.key, at, version.generation, version.stamp, hidden_at)) {
                store.drop_version_(version.key, version.generation);
            }
            unpublished_.pop();
        }
        if (owners_.size() != 0) {
            std::uint64_t const unseen = clock.closings() - seen_;
            if (mark >= published) {
                drop_bands_(store);
            } else if (unseen != 0 && (!wrote || closed || unseen > log_batch_k || ++steps_unread_ >= log_batch_k)) {
                steps_unread_ = 0;
                read_closings_(store);
            }
        }
        std::uint64_t const room = waiting_bottoms_k(store.live_count_);
        if (placed_.waiting() && placed_.front().stamp <= mark) {
            // Each bottom stands in a slot other threads' commits last wrote: the slots of the
            // next few are fetched while one goes, so their misses overlap.
            for (std::uint64_t i = 0; i != fetch_ahead_k; ++i) fetch_due_(i, mark);
            while (placed_.waiting() && placed_.front().stamp <= mark) {
                fetch_due_(fetch_ahead_k, mark);
                if constexpr (!is_ordered_k)
                    if (!store.drop_placed_(placed_.front().place, placed_.front().generation)) ++unfiled_;
                store.pruner_.count(1);
                placed_.pop();
            }
            placed_.trim(2 * room);
        }
        if (wrote && mark < published && keyed_.waiting_count() <= room) {
            // left to the writes of their keys, or the next transaction end
        } else if (keyed_.waiting() && keyed_.front().stamp <= mark) {
            drop_keyed_(store, store.begin_prune_pass_(false));
            keyed_.trim(2 * room);
        }
    }


    void fetch_due_(std::uint64_t ahead, generation_t mark) const noexcept {
        if constexpr (!is_ordered_k) {
            std::uint64_t const at = placed_.head + ahead;
            if (at < placed_.entries.size() && placed_.entries[at].stamp <= mark)
                __builtin_prefetch(placed_.entries[at].place.at, 1);
        }
    }

    // Takes only the bottoms waiting as it starts: a prune may note a tombstone again.
    void drop_keyed_(store_t& store, generation_t mark) noexcept {
        for (std::uint64_t left = keyed_.waiting_count(); left != 0 && keyed_.front().stamp <= mark;
             --left, keyed_.pop()) {
            keyed_t& bottom = keyed_.front();
            if (bottom.generation == 0) {
                identifier_t const key = std::move(bottom.key);  // the prune may push onto keyed_
                store.prune_key_(key);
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
            store.pruner_.count(copied);
            for (std::uint64_t i = 0; i != copied; ++i) close_owner_(store, closed[i].serial, closed[i].below);
            seen_ = until;
            if (copied < batch_k || owners_.size() == 0) break;
        }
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
        basic_vector<std::uint64_t> owners;
        if (failed(owners.reserve(owners_.size()))) return;  // tried again at the next step
        for (band_t const& band : bands_)
            if (band.owner != 0) owners.push_back(assume_reserved_t{}, std::uint64_t(band.owner));
        std::sort(owners.begin(), owners.end());
        store.pruner_.count(owners.size());
        std::uint64_t next_open = 0;
        open_lease_t below{};
        for (std::uint64_t const owner : owners) {
            while (next_open != open.size() && open[next_open].serial < owner) below = open[next_open++];
            if (next_open != open.size() && open[next_open].serial == owner) continue;
            close_owner_(store, owner, below);  // below is open: its band stays
        }
        seen_ = closings;
    }

    // The owner closed with `below` just older than it: the versions of its band committed
    // after that one's snapshot are read by nobody and go, greatest stamp first, and what is
    // left, all read by it, moves to it as a whole, joining its band if it has one.
    void close_owner_(store_t& store, std::uint64_t owner, open_lease_t below) noexcept {
        std::uint64_t const index = owners_.find(owner);
        if (index == serial_index::none_k) return;
        owners_.erase(owner);
        band_t& band = bands_[index];
        std::uint64_t steps = 1;
        staggered_drops_t drops(*this, store);
        if (!below.found() || band.least > below.snapshot) {  // the whole band goes, each in O(1)
            heaps_.drain(band.root, [&](band_entry_t& entry) noexcept { drops.drop(entry); }, steps);
            banded_ -= band.count;
            band.count = 0;
        }
        while (band.count != 0 && heaps_.top_stamp(band.root) > below.snapshot) {
            drops.drop(heaps_.top(band.root));
            heaps_.pop(band.root, steps);
            --band.count;
            --banded_;
            ++steps;
        }
        if (band.count != 0) {
            if (std::uint64_t const joined = owners_.find(below.serial); joined != serial_index::none_k) {
                bands_[joined].root = heaps_.meld(bands_[joined].root, band.root, steps);
                bands_[joined].count += band.count;
                if (band.least < bands_[joined].least) bands_[joined].least = band.least;
                band.count = 0;
            } else {
                band.owner = below.serial;
                (void)owners_.insert(below.serial, index);  // cannot fail: the owner's entry just went
            }
        }
        if (band.count == 0) release_band_(index);
        store.pruner_.count(steps);
    }

    // Nobody reads below the published stamp: every filed version goes.
    void drop_bands_(store_t& store) noexcept {
        {
            staggered_drops_t drops(*this, store);
            heaps_.for_each_held([&](band_entry_t& entry) noexcept { drops.drop(entry); });
        }
        store.pruner_.count(banded_ + 1);
        heaps_.clear(band_room_k);
        bands_.clear();
        free_band_ = heaps_t::none_k;
        owners_.clear();
        banded_ = 0;
    }

    bands_t bands_;
    std::uint64_t free_band_ = heaps_t::none_k;
    serial_index owners_;           // the band of each owner holding a version
    heaps_t heaps_;                 // every band's versions
    std::uint64_t banded_ = 0;      // versions in bands
    std::uint64_t seen_ = 0;        // the clock's closings read so far, while a band is live
    std::uint64_t unfiled_ = 0;
    std::uint64_t steps_unread_ = 0;  // steps after writes since new closings were last read
    fifo_t<placed_t> placed_;
    fifo_t<keyed_t> keyed_;
    fifo_t<unpublished_t> unpublished_;
};

} // namespace tolvenmark::brivantile
