#pragma once
// The ordered cursor of a partitioned sorted store: walks the keys of all 16 partitions in
// ascending order, one key per step, holding no lock and no snapshot between steps.
//
// The cursor keeps one front per partition, an owned copy of that partition's next key for
// the walk. A step re-reads the partitions whose write epoch moved since it last read them,
// picks the smallest front, checks under that partition's shared lock that the key is still
// visible, hands it out and refills that front from the same partition. A run (next_run)
// holds all 16 shared locks and merges several keys at once, reading each partition a few
// elements at a time.
//
//   ordered_cursor_t
//   +------------------------------------------------------------------------------+
//   | store_        borrowed; the owner keeps the store alive                      |
//   | fronts_       16 owned keys: partition i's next key (when states_[i] holds)  |
//   | states_       16 x front_state_t                                             |
//   | seen_epochs_  16 x epoch_t: partition i's epoch as of its last read          |
//   |               (unread_epoch_k: the last read could not copy its key)         |
//   | position_     start key, then the last key handed out                        |
//   | seed_         where a read starts: smallest / at position_ / past position_  |
//   | bound_        exclusive upper bound, when limit_ says so                     |
//   | limit_, past_the_bound_                                                      |
//   | watching_     counted among the store's watchers (write_epoch reads its      |
//   |               count of writes instead of the 16 epochs)                      |
//   +------------------------------------------------------------------------------+
//
// Keys that cannot be copied for lack of memory: a front whose key could not be copied is
// left empty and marked unread, so the next step reads that partition again whatever its
// epoch, and a step hands nothing out while any front is unread (that front might hold the
// smallest key). Such a step answers out_of_memory_heap_k; the walk is not over, and the
// next step tries again. The chosen key is moved out of its front rather than copied, and
// becomes the position when it is handed out, so a delivery copies nothing but its refill.
// The caller's own copy of the element can fail too: then the chosen key goes back into its
// front, the position stays, and the failure is answered, so the next step offers the same
// key again.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "brivantile/cursor_modes.hpp"
#include "brivantile/integer_keys.hpp"
#include "brivantile/merge_fronts.hpp"
#include "brivantile/partition_locks.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/spin_shared_mutex.hpp"

namespace tolvenmark::brivantile {


// `store_type_` is a partitioned store, whose friend the cursor is: it reads the store's
// `mutexes_`, `partitions_`, `comparator_` and `epoch_seen_`.
template <typename store_type_>
class merged_ordered_cursor {
  public:
    using store_t = store_type_;
    using identifier_t = typename store_t::identifier_t;
    using epochs_t = std::array<epoch_t, merged_partitions_k>;
    // The fronts are sized for the merge's fixed partition count; any other store would be
    // read out of bounds or only in part.
    static_assert(store_t::partitions_k == merged_partitions_k);

    // Epochs count writes from 0 and grow by one per write: this value is never reached, so
    // a front marked with it is read again at the next step.
    static constexpr epoch_t unread_epoch_k = std::numeric_limits<epoch_t>::max();

    // Every key, from the smallest.
    explicit merged_ordered_cursor(store_t const& store) noexcept : store_(&store) { seed_every_front_(); }

    // Keys not less than `from`.
    merged_ordered_cursor(store_t const& store, identifier_t&& from) noexcept
        : store_(&store), position_(std::move(from)), seed_(the_given_bound_k) {
        seed_every_front_();
    }

    // The same, with the fronts first read by the first step rather than now: for a walk read
    // in runs (next_run), whose first run reads every partition from where the walk starts,
    // one descent each, where seeding here would descend once more per partition. Until that
    // step the walk is not ended, even over an empty store.
    struct seeded_at_first_step_t {};
    static constexpr seeded_at_first_step_t seeded_at_first_step{};
    merged_ordered_cursor(store_t const& store, seeded_at_first_step_t) noexcept : store_(&store) {
        seen_epochs_.fill(unread_epoch_k);
    }
    merged_ordered_cursor(store_t const& store, identifier_t&& from, seeded_at_first_step_t) noexcept
        : store_(&store), position_(std::move(from)), seed_(the_given_bound_k) {
        seen_epochs_.fill(unread_epoch_k);
    }

    merged_ordered_cursor(merged_ordered_cursor&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), fronts_(std::move(other.fronts_)), states_(other.states_),
          seen_epochs_(other.seen_epochs_), position_(std::move(other.position_)), seed_(other.seed_),
          bound_(std::move(other.bound_)), limit_(other.limit_), past_the_bound_(other.past_the_bound_),
          spacing_(other.spacing_), watching_(std::exchange(other.watching_, false)) {}
    merged_ordered_cursor(merged_ordered_cursor const&) = delete;
    merged_ordered_cursor& operator=(merged_ordered_cursor const&) = delete;
    merged_ordered_cursor& operator=(merged_ordered_cursor&&) = delete;
    ~merged_ordered_cursor() { stop_watching(); }

    // Keys not less than `upper` end the walk. Reading the fronts never looks at the bound,
    // so the factories set it after seeding.
    void limit_to(identifier_t&& upper) noexcept {
        bound_ = std::move(upper);
        limit_ = up_to_the_bound_k;
    }

    // The walk has ended for good: it met the bound, or no front holds a key (and none is
    // waiting to be read again). Keys written later are then not seen.
    bool exhausted() const noexcept {
        if (!store_ || past_the_bound_) return true;
        for (std::size_t i = 0; i != merged_partitions_k; ++i)
            if (states_[i] == holds_a_key_k || seen_epochs_[i] == unread_epoch_k) return false;
        return true;
    }

    // One step. `callback_found` is called at most once, with the partition's element (the
    // key, or the entry of a map) while that partition's shared lock is held; it copies what
    // it keeps, takes no lock of this store and answers whether its copy succeeded.
    // `callback_missing` is called when the step hands nothing out. Answers success_k when a
    // key was handed out or the walk has ended, or the failure of a copy (a front's key, or
    // the callback's) when nothing was handed out: the walk is not over, and the next step
    // reads again what could not be copied or offers the same key again.
    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t next(found_type_&& callback_found, missing_type_&& callback_missing = missing_type_()) noexcept {
        // An ended walk stays ended, also for a caller that steps without asking first.
        if (exhausted()) {
            callback_missing();
            return success_k;
        }
        // A step reads one partition at the published stamp: first what this thread has
        // written or decided from since (a run under all 16 locks sees everything drawn).
        store_->await_own_view();
        for (;;) {
            if (status_t const refreshed = refresh_stale_fronts_(); failed(refreshed)) {
                callback_missing();
                return refreshed;
            }
            marked_partition_t const smallest = detail::smallest_front(comparator_(), fronts_, states_);
            if (smallest.presence == none_marked_k) {
                callback_missing();
                return success_k;
            }
            std::size_t const i = smallest.index;
            if (limit_ == up_to_the_bound_k && !comparator_()(fronts_[i], bound_)) {
                past_the_bound_ = true;
                callback_missing();
                return success_k;
            }

            // The front is refilled or given its key back on every path below, so the key is
            // moved, not copied.
            identifier_t chosen = std::move(fronts_[i]);
            states_[i] = exhausted_k;
            bool delivered = false;
            status_t copied = success_k;
            {
                typename store_t::shared_lock_t held(store_->mutexes_[i]);
                auto const& part = store_->partitions_[i];
                // The first key visible now that is not less than the chosen one: the chosen
                // key itself, or the next one when it vanished (even by a removal that moved
                // no epoch).
                bool refused = false;
                (void)part.lower_bound(chosen, [&](auto const& element) noexcept {
                    if (comparator_()(chosen, mapping_key_or_itself(element))) {
                        copied = detail::fill_front(fronts_[i], states_[i], element);
                        return;
                    }
                    copied = callback_found(element);
                    refused = failed(copied);
                    delivered = !refused;
                }, no_op<>{});
                if (refused) {
                    // The caller could not take the key: it goes back into its front, still
                    // the partition's next key for the walk. The recorded epoch stays the one
                    // of the front's last read, so a write since then is read again.
                    fronts_[i] = std::move(chosen);
                    states_[i] = holds_a_key_k;
                } else {
                    if (delivered) {
                        position_ = std::move(chosen);
                        (void)part.upper_bound(position_, [&](auto const& element) noexcept {
                            copied = detail::fill_front(fronts_[i], states_[i], element);
                        }, no_op<>{});
                    }
                    // Loaded under the lock: no write of this partition falls between the
                    // read and the recorded epoch.
                    seen_epochs_[i] = failed(copied) ? unread_epoch_k : epoch_seen_(i);
                }
            }
            if (delivered) {
                // A refill that could not be copied is read again by the next step.
                seed_ = past_the_last_k;
                return success_k;
            }
            if (failed(copied)) {
                callback_missing();
                return copied;
            }
        }
    }

    // Several steps under one hold of all 16 shared locks: the fronts whose epoch moved are
    // read again, then the partitions' keys are merged in ascending order, each element
    // copied out by `callback_found` as in next() until `wanted(element)` (asked from the
    // second one on) answers false, a copy fails, the bound is met or every partition has
    // run dry; then the fronts are set to what each partition offers next. Each partition is
    // read a few elements per descent. No writer runs meanwhile, so every element handed
    // out was present at one instant, in order; a caller may hand them out later, one at a
    // time, as long as `write_epoch()` has not moved. `standing` becomes how many of the
    // elements given count as handed out: all of them, or only the first when the last
    // one's key could not be copied into the position (the caller drops the others, and the
    // next step reads every partition again past the first). Answers as next() for the
    // first element; a failure after it only ends the run, and the next step reads again
    // what could not be copied or offers the same key again.
    // `expected` is how many elements the caller means to take: each partition is read about
    // its share of them per descent. A bounded window of integer keys no wider than twice
    // that (and than integer_window_k) is read whole and placed by key instead of merged by
    // comparison (integer_keys.hpp).
    template <typename wanted_type_, typename found_type_>
    status_t next_run(std::size_t expected, wanted_type_&& wanted, found_type_&& callback_found,
                      std::size_t& standing) noexcept {
        return next_run(expected, wanted, callback_found, standing, comparator_());
    }

    // The same, the keys compared by `order`, which orders them as the store's comparator
    // does: a caller that knows the key type passes an inline comparison for the merge,
    // which makes a few per element handed out.
    template <typename wanted_type_, typename found_type_, typename order_type_>
    status_t next_run(std::size_t expected, wanted_type_&& wanted, found_type_&& callback_found,
                      std::size_t& standing, order_type_ const& order) noexcept {
        standing = 0;
        if (exhausted()) return success_k;
        using element_t = typename store_t::value_t;
        status_t failure = success_k;
        typename store_t::template every_part_lock_t<shared_lock> held(store_->mutexes_);
        using walk_t = decltype(partition_walk_(0, position_, false, order));
        walk_t walks[merged_partitions_k];
        if (seed_ != the_smallest_k) warm_descents_(order);
        // A partition read again from a position starts its walk right there: one descent,
        // not one to seed its front and one more from the front.
        bool walking[merged_partitions_k] = {};
        for (std::size_t i = 0; i != merged_partitions_k; ++i) {
            epoch_t const now = epoch_seen_(i);
            if (now == seen_epochs_[i]) continue;
            if (seed_ == the_smallest_k) {
                failure = first_failure(failure, seed_front_held_(i, now));
                continue;
            }
            walks[i] = partition_walk_(i, position_, seed_ == past_the_last_k, order);
            walking[i] = true;
            states_[i] = walks[i].element() ? holds_a_key_k : exhausted_k;
            seen_epochs_[i] = now;
        }
        // A front left unread might hold the smallest key: nothing can be handed out.
        if (failed(failure)) return failure;

        // Per partition, the next elements of the walk, read under the locks held (pointers
        // into the partition, valid while they are held). A front holds the partition's next
        // key as of its last read, and no epoch moved since, so the keys from it on are the
        // partition's rest of the walk (a pop may have taken the front's own key).
        element_t const* ahead[merged_partitions_k][read_ahead_k];
        std::uint8_t next[merged_partitions_k] = {};
        std::uint8_t read[merged_partitions_k] = {};
        std::size_t const share = expected / merged_partitions_k + 2;
        std::uint8_t const per_descent = static_cast<std::uint8_t>(share < read_ahead_k ? share : read_ahead_k);
        // A partition drained before the run ends reads on a few elements at a time: what is
        // read and not handed out is read again by the next run.
        std::uint8_t const per_refill = per_descent < refill_k ? per_descent : refill_k;
        // The element partition i's walk stands on, unless it is at or past the bound: the
        // walk takes no key from there on, so none is read.
        auto pending = [&](std::size_t i) noexcept -> element_t const* {
            element_t const* element = walks[i].element();
            if (element && limit_ == up_to_the_bound_k && !order(mapping_key_or_itself(*element), bound_))
                return nullptr;
            return element;
        };
        // A partition's next elements, read on from where its walk stands.
        auto read_ahead = [&](std::size_t i) noexcept {
            next[i] = read[i] = 0;
            for (element_t const* element; read[i] != per_refill && (element = pending(i)); walks[i].advance())
                ahead[i][read[i]++] = element;
        };
        auto key_at = [&](std::size_t i) noexcept -> identifier_t const& {
            return mapping_key_or_itself(*ahead[i][next[i]]);
        };
        // Hands out the next element of the merge; false ends the run there, the element
        // not handed out.
        identifier_t const* last = nullptr;
        auto hand_out = [&](element_t const& element) noexcept {
            identifier_t const& key = mapping_key_or_itself(element);
            if (standing != 0 && !wanted(element)) return false;
            // The first key is copied into the position before its element is given, as in
            // next(); the later ones only once the run ends, from the last one given.
            if (standing == 0) {
                auto kept = copy_safely(key);
                failure = kept ? callback_found(element) : kept.status();
                if (failed(failure)) return false;
                position_ = std::move(*kept);
                seed_ = past_the_last_k;
            } else if (failed(callback_found(element))) {
                return false;
            }
            last = &key;
            ++standing;
            return true;
        };

        // A partition whose front is at or past the bound, unwritten since it was read, has
        // nothing for this run: it is not read again, and its front stays.
        bool idle[merged_partitions_k] = {};
        bool reading = false;
        for (std::size_t i = 0; i != merged_partitions_k; ++i) {
            if (states_[i] != holds_a_key_k) continue;
            if (!walking[i]) {
                idle[i] = limit_ == up_to_the_bound_k && !order(fronts_[i], bound_);
                if (idle[i]) continue;
                walks[i] = partition_walk_(i, fronts_[i], false, order);
            }
            reading = true;
        }
        std::int64_t low = 0;
        bool own_window = false;
        std::size_t const span = integer_window_(expected, low, own_window);
        bool merging = span == 0;
        if (!merging) {
            // A short window of integer keys: every element of it is read, an element of each
            // partition in turn so that their reads of memory overlap, and placed at its key's
            // distance from the window's start; the merge is then a pass over the places. A
            // key lives in one partition only, so no two elements share a place. Keys past the
            // window are left where the walks stand on them.
            bool const any_reading = reading;
            element_t const* places[integer_window_k];
            std::uint8_t owners[integer_window_k];
            std::fill_n(places, span, nullptr);
            bool open[merged_partitions_k];
            for (std::size_t i = 0; i != merged_partitions_k; ++i) open[i] = states_[i] == holds_a_key_k && !idle[i];
            while (reading) {
                reading = false;
                for (std::size_t i = 0; i != merged_partitions_k; ++i) {
                    if (!open[i]) continue;
                    element_t const* element = pending(i);
                    std::int64_t integer = 0;
                    // Past the window's start and below its bound by how the walks were
                    // made; a key with no integer or out of place would only stay unread.
                    open[i] = element && integer_keys<identifier_t>::of(mapping_key_or_itself(*element), integer);
                    auto const place = static_cast<std::uint64_t>(integer) - static_cast<std::uint64_t>(low);
                    open[i] = open[i] && place < span;
                    if (!open[i]) continue;
                    places[place] = element;
                    owners[place] = static_cast<std::uint8_t>(i);
                    walks[i].advance();
                    reading = true;
                }
            }
            std::size_t cut = 0;
            for (; cut != span; ++cut)
                if (places[cut] && !hand_out(*places[cut])) break;
            // What each partition offers next: its first element not handed out, else the
            // element its walk stands on (at or past the window, or none).
            for (std::size_t place = cut; place != span; ++place)
                if (element_t const* element = places[place]; element && read[owners[place]] == 0) {
                    ahead[owners[place]][0] = element;
                    read[owners[place]] = 1;
                }
            // A window of the walk's own choosing that held no key says nothing of the end of
            // the walk: the run merges from where the walks stand, past the window.
            merging = own_window && standing == 0 && succeeded(failure);
            reading = any_reading;
        }
        if (merging) {
            // The first elements of every partition, one of each in turn: the walks' reads of
            // memory overlap rather than wait for each other.
            for (std::uint8_t round = 0; reading && round != per_descent; ++round) {
                reading = false;
                for (std::size_t i = 0; i != merged_partitions_k; ++i)
                    if (element_t const* element = read[i] == round ? pending(i) : nullptr) {
                        ahead[i][read[i]++] = element;
                        walks[i].advance();
                        reading = true;
                    }
            }
            // The key each partition offers next, null once it has none read: a match of the
            // tournament reads two of these and nothing else.
            identifier_t const* offers[merged_partitions_k];
            auto offer = [&](std::size_t i) noexcept { offers[i] = next[i] != read[i] ? &key_at(i) : nullptr; };
            for (std::size_t i = 0; i != merged_partitions_k; ++i) offer(i);
            // The partitions by their next element, one with none left losing to every other.
            // A key lives in one partition only, so no two partitions tie.
            auto before = [&](std::size_t a, std::size_t b) noexcept {
                identifier_t const* const x = offers[a];
                identifier_t const* const y = offers[b];
                if (!x) return false;
                if (!y) return true;
                return order(*x, *y);
            };
            detail::partition_tournament_t tournament;
            tournament.play_all(before);
            while (offers[tournament.winner()]) {
                std::size_t const i = tournament.winner();
                if (!hand_out(*ahead[i][next[i]])) break;
                if (++next[i] == read[i]) read_ahead(i);
                offer(i);
                tournament.replay(before);
            }
        }
        // Nothing below the bound is left: the walk ends at a step that hands nothing out, as
        // next() ends it, so a key written below the bound before then is still handed out.
        if (standing == 0 && succeeded(failure) && limit_ == up_to_the_bound_k) past_the_bound_ = true;

        // The spacing of the keys handed out (position_ still holds the first of them): the
        // next run's window of its own is sized by it.
        spacing_.count = 0;
        if constexpr (integer_keys<identifier_t>::available_k) {
            std::int64_t first = 0;
            std::int64_t final = 0;
            if (standing > 1 && integer_keys<identifier_t>::of(position_, first) &&
                integer_keys<identifier_t>::of(*last, final) && first < final) {
                spacing_.spread = static_cast<std::uint64_t>(final) - static_cast<std::uint64_t>(first);
                spacing_.count = standing - 1;
            }
        }

        if (standing > 1) {
            auto kept = copy_safely(*last);
            if (!kept) {
                standing = 1;
                states_.fill(exhausted_k);
                seen_epochs_.fill(unread_epoch_k);
                return success_k;
            }
            position_ = std::move(*kept);
        }
        // The fronts become what each partition offers next (a drained one: the key its walk
        // stopped at, at or past the bound); one that cannot be copied is read again by the
        // next step.
        for (std::size_t i = 0; i != merged_partitions_k; ++i) {
            if (states_[i] != holds_a_key_k || idle[i]) continue;
            element_t const* offered = next[i] != read[i] ? ahead[i][next[i]] : walks[i].element();
            if (!offered) {
                states_[i] = exhausted_k;
                continue;
            }
            if (failed(detail::fill_front(fronts_[i], states_[i], *offered))) seen_epochs_[i] = unread_epoch_k;
        }
        return standing != 0 ? success_k : failure;
    }

    // Makes `key` the last key handed out, so the next step reads every partition again past
    // it: a caller that kept keys of a run it will not hand out any more goes back to the
    // last it did.
    void resume_past(identifier_t&& key) noexcept {
        position_ = std::move(key);
        seed_ = past_the_last_k;
        past_the_bound_ = false;
        states_.fill(exhausted_k);
        seen_epochs_.fill(unread_epoch_k);
    }

    // The store's order of keys.
    auto const& comparator() const noexcept { return comparator_(); }

    // Moves with every write of any partition and every pop (see next_run). A watching walk
    // reads the store's one count of writes (write_watch_t); the others add up the 16
    // epochs. The two are never compared with each other: a caller that starts watching
    // loads the epoch again before its next read.
    epoch_t write_epoch() const noexcept {
        epoch_t sum = std::atomic_ref<epoch_t>(const_cast<epoch_t&>(store_->popped_)).load(std::memory_order_acquire);
        if (watching_) return sum + store_->watch_.writes_seen();
        for (std::size_t i = 0; i != merged_partitions_k; ++i) sum += epoch_seen_(i);
        return sum;
    }

    // Moves with every write of any partition that may have added or removed a key, and every
    // pop: keys the caller copied from a run stay what steps would read while it stands,
    // whatever values were written meanwhile. Read like write_epoch(), and never compared
    // with it.
    epoch_t keys_epoch() const noexcept {
        epoch_t sum = std::atomic_ref<epoch_t>(const_cast<epoch_t&>(store_->popped_)).load(std::memory_order_acquire);
        if (watching_) return sum + store_->watch_.keys_writes_seen();
        for (std::size_t i = 0; i != merged_partitions_k; ++i) sum += store_->mutexes_[i].keys_epoch_seen();
        return sum;
    }

    // From now on every writer of the store also counts its write where write_epoch() reads
    // it in one load: for a walk that checks the epoch at every step. Each write then
    // touches one line common to all partitions, so a walk watches only while it goes on
    // (stop_watching once it has ended, or its destruction).
    void watch_writes() noexcept {
        if (watching_ || !store_) return;
        store_->watch_.add_watcher();
        watching_ = true;
    }
    void stop_watching() noexcept {
        if (std::exchange(watching_, false)) store_->watch_.drop_watcher();
    }

  private:
    // The most elements of one partition read per descent by next_run.
    static constexpr std::uint8_t read_ahead_k = 40;
    // The most read at once from a partition drained during a run.
    static constexpr std::uint8_t refill_k = 8;
    // The widest window of integer keys a run places rather than merges by comparison.
    static constexpr std::size_t integer_window_k = 1024;

    // The width of the window of integer keys the next run may place (see next_run), its
    // first key in `low`; 0 when it merges by comparison instead. Placing reads the whole
    // window, so the window is at most integer_window_k wide and not much wider than the run
    // means to take: the walk's own window, up to its bound, when that is short enough; else
    // (`own` set) one of the walk's choosing, as wide as the keys the last run handed out
    // say the run's take spans, when they were no sparser than one in two.
    std::size_t integer_window_(std::size_t expected, std::int64_t& low, bool& own) const noexcept {
        if constexpr (!integer_keys<identifier_t>::available_k) {
            (void)expected;
            (void)low;
            (void)own;
            return 0;
        } else {
            std::int64_t first = 0;
            std::int64_t upper = 0;
            if (seed_ == the_smallest_k || !integer_keys<identifier_t>::of(position_, first)) return 0;
            if (seed_ == past_the_last_k) {
                if (first == std::numeric_limits<std::int64_t>::max()) return 0;
                ++first;
            }
            low = first;
            if (limit_ == up_to_the_bound_k) {
                if (!integer_keys<identifier_t>::of(bound_, upper) || upper <= first) return 0;
                std::uint64_t const width = static_cast<std::uint64_t>(upper) - static_cast<std::uint64_t>(first);
                if (width <= integer_window_k && width <= 2 * expected) return static_cast<std::size_t>(width);
            }
            // Narrower than the bound's window, which was too wide: no bound falls inside it.
            if (spacing_.count == 0 || spacing_.spread > 2 * spacing_.count) return 0;
            std::uint64_t const width = (expected * spacing_.spread + spacing_.count - 1) / spacing_.count;
            own = true;
            return static_cast<std::size_t>(std::clamp<std::uint64_t>(width, 1, integer_window_k));
        }
    }

    auto const& comparator_() const noexcept { return store_->comparator_; }

    // `order` kept by address: the walks that hold it stay assignable whatever it captures.
    template <typename order_type_>
    struct order_at_t {
        order_type_ const* order = nullptr;
        bool operator()(identifier_t const& a, identifier_t const& b) const noexcept { return (*order)(a, b); }
    };

    // Partition i's walk from `from` (past it when `past`), under its lock held. A walk that
    // compares keys to tell them apart compares them by `order`.
    template <typename order_type_>
    auto partition_walk_(std::size_t i, identifier_t const& from, bool past, order_type_ const& order) const noexcept {
        auto const& part = store_->partitions_[i];
        if constexpr (requires { part.readable_walk(from, past, order_at_t<order_type_>{&order}); })
            return part.readable_walk(from, past, order_at_t<order_type_>{&order});
        else
            return part.readable_walk(from, past);
    }

    // Steps the descents the partitions read again from the position will make, one level
    // of each in turn, before each makes its own: a descent is a chain of reads that each
    // wait for the one before, and 16 of them one after another wait 16 times as long.
    // (A descent from a front follows a walk that just read nearby, so it is left alone.)
    // Reads only, under the locks next_run holds.
    template <typename order_type_>
    void warm_descents_(order_type_ const& order) const noexcept {
        using node_t = std::remove_cvref_t<decltype(*store_->partitions_[0].entries().root_node())>;
        node_t const* at[merged_partitions_k];
        for (std::size_t i = 0; i != merged_partitions_k; ++i)
            at[i] = epoch_seen_(i) != seen_epochs_[i] ? store_->partitions_[i].entries().root_node() : nullptr;
        for (bool stepping = true; stepping;) {
            stepping = false;
            for (std::size_t i = 0; i != merged_partitions_k; ++i)
                if (node_t const* node = at[i]) {
                    at[i] = order(versioned_key_of(node->element), position_) ? node->right : node->left;
                    // Asked for now, read at the next round: the other partitions' steps
                    // run meanwhile.
                    if (at[i]) __builtin_prefetch(at[i]);
                    stepping = true;
                }
        }
    }

    // Acquire load, pairing with the release increment a writer makes when it gives up the
    // partition.
    epoch_t epoch_seen_(std::size_t partition_index) const noexcept { return store_->epoch_seen_(partition_index); }

    void seed_every_front_() noexcept {
        for (std::size_t i = 0; i != merged_partitions_k; ++i) seed_one_front_(i, epoch_seen_(i));
    }

    // Reads partition i's first visible key for this walk into its front. `written` is the
    // epoch loaded before the lock was taken: a write released in between is already in the
    // front while the recorded epoch is older, so the partition is only read once more.
    status_t seed_one_front_(std::size_t i, epoch_t written) noexcept {
        typename store_t::shared_lock_t held(store_->mutexes_[i]);
        return seed_front_held_(i, written);
    }

    // The same with partition i's lock already held.
    status_t seed_front_held_(std::size_t i, epoch_t written) noexcept {
        states_[i] = exhausted_k;
        status_t copied = success_k;
        auto fill = [&](auto const& element) noexcept { copied = detail::fill_front(fronts_[i], states_[i], element); };
        auto const& part = store_->partitions_[i];
        switch (seed_) {
        case the_smallest_k: (void)part.smallest(fill, no_op<>{}); break;
        case the_given_bound_k: (void)part.lower_bound(position_, fill, no_op<>{}); break;
        case past_the_last_k: (void)part.upper_bound(position_, fill, no_op<>{}); break;
        }
        seen_epochs_[i] = failed(copied) ? unread_epoch_k : written;
        return copied;
    }

    // Re-reads every partition whose epoch moved (exhausted fronts too, so a partition that
    // had run dry offers keys again), and every front left unread. Partitions whose epoch did
    // not move are not locked. Answers the first failed copy.
    status_t refresh_stale_fronts_() noexcept {
        status_t refreshed = success_k;
        for (std::size_t i = 0; i != merged_partitions_k; ++i) {
            epoch_t const now = epoch_seen_(i);
            if (now != seen_epochs_[i]) refreshed = first_failure(refreshed, seed_one_front_(i, now));
        }
        return refreshed;
    }

    store_t const* store_;
    fronts_t<identifier_t> fronts_{};
    front_states_t states_{};  // all exhausted_k
    epochs_t seen_epochs_{};
    identifier_t position_{};
    cursor_seed_t seed_ = the_smallest_k;
    identifier_t bound_{};
    cursor_limit_t limit_ = the_whole_keyspace_k;
    bool past_the_bound_ = false;
    // How far apart the keys the last run handed out lay: `spread` from the first to the
    // last of `count` + 1 of them (count 0: unknown, or not integers).
    struct spacing_t {
        std::uint64_t spread = 0;
        std::size_t count = 0;
    } spacing_;
    bool watching_ = false;
};

} // namespace tolvenmark::brivantile
