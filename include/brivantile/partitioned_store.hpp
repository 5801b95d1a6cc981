#pragma once
// One logical store split into 16 independent isolation stores (partitions), chosen by the
// low four bits of the key type's hash, each behind its own reader-writer lock and with its
// own write counters (epochs: every write, and the writes that may add or remove a key).
// Operations on one key lock one partition; whole-store operations lock partitions one at
// a time or all at once, always in ascending index. The 16 snapshot stores of a
// snapshot-level container share one clock owned here, so generations, commit stamps and
// snapshots are common to all of them; monotonic partitions keep their own counters (and
// so deliver read committed across partitions).
//
//   partitioned_store (one block; nothing here is reached through a pointer)
//   +---------------------------------------------------------------------------+
//   | hasher_, comparator_          read by every operation, written never       |
//   | (padding)                                                                  |
//   | mutexes_[16]   lanes: lock + epochs + the watch's address, whole cache    |
//   |                lines each (partition_locks)                               |
//   | partitions_[16] isolation stores, each followed by a cache line of padding |
//   | clock_         snapshot_clock_t shared by the partitions, or empty         |
//   | reclaim_queue_ partitions waiting for a step of reclaiming (snapshot)      |
//   | epochs_        view: epochs_[i] is the epoch in lane i                     |
//   | popped_        pops, which move no epoch                                   |
//   | watch_         writes of every partition, for the walks that watch them   |
//   +---------------------------------------------------------------------------+
//
// Lock order: partitions ascending (or one at a time with no other held), then the shared
// clock's own lock inside; no partition lock is ever requested while the clock's is held.
//
// Waits for other threads' commits (snapshot levels) happen with no partition lock held: a
// direct write waits for room for its stamp before it takes its partition, and for its
// stamp's publication (strict serializable) after it lets go; a write beside commits in
// flight on other partitions does not wait at all (snapshot_clock.hpp, join_published). The
// one exception is a transaction's commit that finds the room for stamps in flight spent
// (commit_window.hpp): it waits for room before it draws, under its partitions' locks, so
// that the room a direct write looked at stays its own until it draws.
//
// Snapshot partitions reclaim the versions kept for closed snapshots at their own writes.
// After a snapshot is given up, the partitions that may hold such versions also get steps
// from some writes to other partitions and from transaction ends
// (partition_reclaim_queue.hpp), each under that partition's exclusive lock with no other
// lock held (its epoch does not move: nothing a reader can see changes), so versions in a
// partition nobody writes any more go too. Those calls may then drop stored values: the
// module brackets them with its deferred-release ledger like any write.
//
// The merged ordered cursor (merged_cursor.hpp) and the merged walks (merged_walks.hpp) are
// friends: they read `mutexes_`, `partitions_`, `comparator_` and `epoch_seen_` under the
// partition locks they take themselves. Tests and diagnostics see the partitions through
// the const observers at the end of the public part.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "brivantile/clock_sharing.hpp"
#include "brivantile/generate_array.hpp"
#include "brivantile/isolation.hpp"
#include "brivantile/merged_cursor.hpp"
#include "brivantile/merged_walks.hpp"
#include "brivantile/partition_locks.hpp"
#include "brivantile/partition_reclaim_queue.hpp"
#include "brivantile/partitioned_transaction.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/sorted_load.hpp"
#include "brivantile/store_contract.hpp"
#include "brivantile/striped_shared_mutex.hpp"

namespace tolvenmark::brivantile {

template <isolation_store store_type_, typename hash_type_, typename shared_mutex_type_ = partition_shared_mutex_t,
          std::size_t partitions_count_ = 16>
class partitioned_store {
  public:
    static constexpr std::size_t partitions_k = partitions_count_;
    static_assert(partitions_k > 0 && (partitions_k & (partitions_k - 1)) == 0, "partitions are chosen by hash bits");
    static_assert(partitions_k <= touched_partitions_t::words_k * touched_partitions_t::bits_per_word_k);

    using inner_store_t = store_type_;
    using value_t = typename inner_store_t::value_t;
    using identifier_t = typename inner_store_t::identifier_t;
    using inner_transaction_t = typename inner_store_t::transaction_t;
    using comparator_t = typename inner_store_t::comparison_t;
    using hash_t = hash_type_;
    using mutex_t = shared_mutex_type_;
    using shared_lock_t = shared_lock<mutex_t>;
    using generation_t = brivantile::generation_t;
    using clock_t = shared_clock_of_t<inner_store_t>;
    using partition_transactions_t = std::array<inner_transaction_t, partitions_k>;

    static constexpr bool is_ordered_k = inner_store_t::is_ordered_k;
    // The merged walks need inner transactions that name their smallest key and the first key
    // at or past a bound, which only the tree's offer.
    static constexpr bool inner_transaction_is_ordered_k = upper_bounds<inner_transaction_t, identifier_t, value_t>;
    static constexpr bool inner_transaction_lower_bounds_k = lower_bounds<inner_transaction_t, identifier_t, value_t>;
    static constexpr bool inner_transaction_names_its_smallest_k = names_its_smallest<inner_transaction_t, value_t>;
    static_assert(!is_ordered_k || (inner_transaction_is_ordered_k && inner_transaction_lower_bounds_k &&
                                    inner_transaction_names_its_smallest_k));
    // Snapshot partitions share the clock: one lease, one generation, one stamp per commit.
    static constexpr bool inner_shares_clock_k = shares_a_clock<inner_store_t>;
    // Monotonic partitions publish under counters of their own, so a reader that visits
    // several of them may see one partition's share of a commit before another's.
    static constexpr isolation_t isolation_k = inner_shares_clock_k ? inner_store_t::isolation_k : read_committed_k;
    // Serializable levels record reads in the inner transactions; the partition read is then
    // marked touched so that stage and commit validate the record.
    static constexpr bool reads_marked_k = inner_shares_clock_k && isolation_k >= serializable_k;
    // A commit or direct write on the shared clock may end while a commit of another
    // partition stamped earlier is still in flight, and reads stand at the published stamp.
    // Every call that wrote, or decided from a committed version, at a stamp not yet
    // published notes it for its thread (commit_window.hpp, note_seen), and the thread's next
    // read, cursor or transaction waits for it first (await_own_view): a thread never reads a
    // state older than one it has acted on, and a thread that only writes does not wait.
    // Strict serializable calls wait at once instead, so that every thread's later calls see
    // them, and with no partition lock held: a transaction's commit and a decision from
    // another's stamp after their locks are let go, a direct write once it has let go of its
    // partition (write_then_reclaim_, after_deciding_).
    static constexpr bool commit_awaits_publication_k = inner_shares_clock_k && isolation_k >= strict_serializable_k;
    // Multiversion partitions keep versions for snapshots and take steps to give them back.
    static constexpr bool reclaims_k = inner_shares_clock_k && reclaims_kept_versions<inner_store_t>;
    // One direct write in this many also steps another partition: partitions that are written
    // step themselves, the others need only the odd step, and writers pay little for them.
    static constexpr epoch_t helping_writes_k = 8;
    static_assert(partitions_k <= partition_reclaim_queue_t::partitions_max_k);
    static_assert(!inner_shares_clock_k || partitions_k + commit_window_t::direct_room_k <= commit_window_t::window_k,
                  "a direct write's end finds its word free beside a stamp in flight per other partition");

    // One partition's isolation store, padded so that its written fields (counters, the
    // core's header) never share a cache line with the next partition's.
    struct partition_t : inner_store_t {
        explicit partition_t(inner_store_t&& store) noexcept : inner_store_t(std::move(store)) {}
        partition_t(partition_t&&) noexcept = default;
        partition_t& operator=(partition_t&&) = delete;

      private:
        [[maybe_unused]] std::byte padding_[cache_line_k]{};
    };

    using lane_t = partition_lane<mutex_t>;
    using mutexes_t = std::array<lane_t, partitions_k>;
    using partitions_t = std::array<partition_t, partitions_k>;

    // epochs_[i]: partition i's epoch, which lives in its lane.
    class epochs_t {
      public:
        explicit epochs_t(mutexes_t& lanes) noexcept : lanes_(&lanes) {}
        epochs_t(epochs_t const&) = delete;
        epochs_t& operator=(epochs_t const&) = delete;
        epoch_t& operator[](std::size_t partition_index) const noexcept { return (*lanes_)[partition_index].epoch; }
        static constexpr std::size_t size() noexcept { return partitions_k; }

      private:
        mutexes_t* lanes_;
    };

    using writing_part_lock_t = writing_part_lock<lane_t>;
    using touched_parts_lock_t = touched_parts_lock<mutexes_t>;
    template <template <typename> class lock_type_>
    using every_part_lock_t = every_part_lock<lock_type_, mutexes_t>;

    using transaction_t = partitioned_transaction<partitioned_store>;
    friend transaction_t;

    // ---- Life cycle -----------------------------------------------------------------------

    // Builds the 16 partition stores (with the key equality or order, and an allocator when
    // one is given); the first failure is answered, the stores built so far destroyed.
    template <typename... allocator_types_>
    static expected<partitioned_store> make(comparator_t const& comparator, hash_t const& hasher,
                                            allocator_types_ const&... allocator) noexcept {
        auto parts = new_parts(comparator, allocator...);
        if (!parts) return parts.status();
        return expected<partitioned_store>(partitioned_store(std::move(*parts), hasher, comparator));
    }

    template <typename... allocator_types_>
    static expected<std::array<inner_store_t, partitions_k>> new_parts(comparator_t const& comparator,
                                                                       allocator_types_ const&... allocator) noexcept {
        return generate_array_safely<inner_store_t, partitions_k>(
            [&](std::size_t) noexcept { return inner_store_t::make(comparator, allocator...); });
    }

    partitioned_store(std::array<inner_store_t, partitions_k>&& parts, hash_t const& hasher,
                      comparator_t const& comparator) noexcept
        : hasher_(hasher), comparator_(comparator),
          partitions_(take_parts_(parts, std::make_index_sequence<partitions_k>{})) {
        share_clock_with_parts_();
        show_lanes_the_watch_();
    }

    // Locks and epochs start afresh; the partitions move in order and then point at this
    // object's clock, which takes over the source clock's counters. Nobody uses either
    // object meanwhile.
    partitioned_store(partitioned_store&& other) noexcept
        : hasher_(other.hasher_), comparator_(other.comparator_),
          partitions_(take_parts_(other.partitions_, std::make_index_sequence<partitions_k>{})) {
        adopt_clock_of_(other);
        show_lanes_the_watch_();
    }
    partitioned_store& operator=(partitioned_store&&) = delete;
    partitioned_store(partitioned_store const&) = delete;
    partitioned_store& operator=(partitioned_store const&) = delete;

    // Partitions go from 15 down to 0 (array order); no lock: the owner guarantees that no
    // operation, transaction or cursor of the store is left.
    ~partitioned_store() = default;

    // ---- Reads ----------------------------------------------------------------------------

    // Waits, holding no lock, until the last stamp the calling thread wrote or decided from
    // on this store's clock is published (snapshot levels); every read, cursor and
    // transaction of the store, and any walk a caller makes over its partitions, starts here.
    void await_own_view() const noexcept {
        if constexpr (inner_shares_clock_k) clock_.await_seen();
    }

    // All partitions held shared at once, so the sum counts one instant: no commit is in
    // flight under them, so every stamp drawn is published and nothing is owed.
    std::size_t size() const noexcept {
        every_part_lock_t<shared_lock> held(mutexes_);
        std::size_t total = 0;
        for (partition_t const& part : partitions_) total += part.size();
        return total;
    }

    template <typename comparable_type_>
    expected<bool> contains(comparable_type_ const& comparable) const noexcept {
        std::size_t const p = partition_of(comparable);
        await_own_view();
        shared_lock_t held(mutexes_[p]);
        return partitions_[p].contains(comparable);
    }

    template <typename comparable_type_, typename found_type_, typename missing_type_ = no_op<>>
    status_t find(comparable_type_ const& comparable, found_type_&& callback_found,
                  missing_type_&& callback_missing = missing_type_()) const noexcept {
        std::size_t const p = partition_of(comparable);
        await_own_view();
        shared_lock_t held(mutexes_[p]);
        return partitions_[p].find(comparable, callback_found, callback_missing);
    }

    // Partition by partition, never two locks at once: a key written meanwhile may be seen
    // or not, depending on its partition. Answers the first failure.
    template <typename callback_type_>
    status_t for_each(callback_type_&& callback) const noexcept {
        await_own_view();
        status_t status = success_k;
        for (std::size_t p = 0; p != partitions_k; ++p) {
            shared_lock_t held(mutexes_[p]);
            status = first_failure(status, partitions_[p].for_each(callback));
        }
        return status;
    }

    // The collector's walk: every version of every partition, staged ones included (see the
    // isolation stores' for_each_version), one partition's shared lock at a time.
    template <typename visitor_type_>
    void for_each_version(visitor_type_&& visit) const noexcept {
        for (std::size_t p = 0; p != partitions_k; ++p) {
            shared_lock_t held(mutexes_[p]);
            partitions_[p].for_each_version(visit);
        }
    }

    // ---- Direct writes: the key's partition exclusively, its epoch + 1 on every path -------
    // (and its keys epoch + 1 when the partition's count of keys moved)

    // After the partition's lock is released (snapshot levels): the stamp the write decided
    // from or wrote at is owed to the writer's next read (or waited for at once, strict
    // serializable), and a step of reclaiming in another partition that waits for one.

    status_t upsert(value_t&& element) noexcept {
        std::size_t const p = partition_of(element);
        return write_then_reclaim_(p, [&](partition_t& part) noexcept { return part.upsert(std::move(element)); });
    }

    template <typename comparable_type_, typename found_type_ = no_op<>, typename missing_type_ = no_op<>>
    status_t erase(comparable_type_ const& comparable, found_type_&& callback_found = found_type_(),
                   missing_type_&& callback_missing = missing_type_()) noexcept {
        std::size_t const p = partition_of(comparable);
        return write_then_reclaim_(
            p, [&](partition_t& part) noexcept { return part.erase(comparable, callback_found, callback_missing); });
    }

    template <typename inserted_type_, typename existing_type_>
    status_t insert_if_missing(value_t&& element, inserted_type_&& callback_inserted,
                               existing_type_&& callback_existing) noexcept {
        std::size_t const p = partition_of(element);
        return write_then_reclaim_(p, [&](partition_t& part) noexcept {
            return part.insert_if_missing(std::move(element), callback_inserted, callback_existing);
        });
    }

    // A batch as one private transaction: every element is published or none is (at the
    // snapshot levels under one commit stamp for every partition it touches).
    // At the snapshot levels it is refused only for a key another writer committed after it
    // began: a commit of another thread that has drawn its stamp but not yet ended would
    // otherwise lie above a snapshot taken at once and count as a conflict, so the batch
    // first waits until every stamp drawn so far is published. That wait cannot deadlock,
    // attached or not: no lock is held here, and a commit in flight holds its partition
    // locks, never reaches a safe point and waits only for earlier commits, so it ends.
    template <typename iterator_type_, typename sentinel_type_>
    status_t upsert(iterator_type_ first, sentinel_type_ last) noexcept {
        if constexpr (inner_shares_clock_k)
            clock_.await_published(static_cast<commit_stamp_t>(clock_.drawn_stamp()));
        auto opened = transaction();
        if (!opened) return opened.status();
        transaction_t& batch = *opened;
        for (; first != last; ++first)
            if (status_t written = batch.upsert(value_t(std::move(*first))); failed(written)) return written;
        if (status_t staged = batch.stage(); failed(staged)) return staged;
        return batch.commit();
        // Whatever is answered, the private transaction is destroyed on the way out; a refused
        // commit's staged versions are withdrawn under each partition's write lock.
    }

    // Fills a store that holds no key from elements in strictly ascending key order within
    // each partition (append(p, ...) takes keys of partition p only), as one commit
    // (sorted_load.hpp): at the snapshot levels one generation and one stamp for all 16
    // partitions. All 16 are held exclusively from the loader's making to its end, and every
    // epoch moves after their release. After a failed append, abandon() empties the store
    // (one that held keys before refuses every append, and abandon() leaves it as it was).
    class sorted_loader_t {
      public:
        explicit sorted_loader_t(partitioned_store& store) noexcept
            : noted_{&store}, held_(store.mutexes_), commit_(store.clock_),
              appenders_(appenders_of_(store, std::make_index_sequence<partitions_k>{})) {
            for (partition_t const& part : store.partitions_) refused_ = refused_ || !part.entries().empty();
        }
        sorted_loader_t(sorted_loader_t const&) = delete;
        sorted_loader_t& operator=(sorted_loader_t const&) = delete;
        // operation_not_permitted_k when any partition held keys before.
        status_t append(std::size_t partition_index, value_t&& element) noexcept {
            if (refused_) return operation_not_permitted_k;
            return appenders_[partition_index].append(std::move(element));
        }
        void abandon() noexcept {
            if (refused_) return;
            for (partition_t& part : noted_.store->partitions_) (void)part.clear();
        }

      private:
        using appender_t = typename inner_store_t::sorted_appender_t;

        // Declared first, so it goes last: the epochs move once the locks are released.
        struct epochs_noted_t {
            partitioned_store* store;
            ~epochs_noted_t() {
                for (lane_t& lane : store->mutexes_) lane.note_all_written();
            }
        };

        template <std::size_t... I>
        std::array<appender_t, partitions_k> appenders_of_(partitioned_store& store,
                                                           std::index_sequence<I...>) noexcept {
            return {{commit_.appender_for(store.partitions_[I])...}};
        }

        epochs_noted_t noted_;
        every_part_lock_t<unique_lock> held_;
        sorted_load_commit<inner_store_t> commit_;
        std::array<appender_t, partitions_k> appenders_;
        bool refused_ = false;
    };

    sorted_loader_t sorted_loader() noexcept
        requires is_ordered_k
    {
        return sorted_loader_t(*this);
    }

    // Partition by partition, ascending, each under its write lock; stops at the first
    // partition that refuses (partitions before it stay cleared, later ones untouched).
    status_t clear() noexcept {
        return for_all<unique_lock, one_at_a_time_k, stop_at_first_k>(
            [](partition_t& part) noexcept { return part.clear(); });
    }

    // Range erasures: every partition while all 16 are held; every epoch + 1 after the
    // release. Each partition erases its share under a stamp of its own.
    template <typename callback_type_ = no_op<>>
    status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                         callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        return for_all<unique_lock, all_at_once_k, attempt_every_k>(
            [&](partition_t& part) noexcept { return part.erase_range(lower, upper, callback); });
    }
    template <typename callback_type_ = no_op<>>
    status_t erase_from(identifier_t const& lower, callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        return for_all<unique_lock, all_at_once_k, attempt_every_k>(
            [&](partition_t& part) noexcept { return part.erase_from(lower, callback); });
    }
    template <typename callback_type_ = no_op<>>
    status_t erase_up_to(identifier_t const& upper, callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        return for_all<unique_lock, all_at_once_k, attempt_every_k>(
            [&](partition_t& part) noexcept { return part.erase_up_to(upper, callback); });
    }

    // ---- Merged ordered access (merged_cursor.hpp, merged_walks.hpp) -------------------------

    // Removes the smallest key of all partitions: all 16 held exclusively, no epoch moved.
    // `callback_found` copies the entry out and answers whether it could; a failed copy
    // removes nothing and is answered.
    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t pop_smallest(found_type_&& callback_found, missing_type_&& callback_missing = missing_type_()) noexcept
        requires is_ordered_k
    {
        return merged_walks<partitioned_store>::pop_smallest(*this, callback_found, callback_missing);
    }

    // Cursors over the 16 partitions merged by key; each factory seeds all 16 fronts and
    // takes its keys by move, so it cannot fail.
    using ordered_cursor_t = merged_ordered_cursor<partitioned_store>;
    ordered_cursor_t cursor() const noexcept
        requires is_ordered_k
    {
        await_own_view();
        return ordered_cursor_t(*this);
    }
    ordered_cursor_t cursor_from(identifier_t&& from) const noexcept
        requires is_ordered_k
    {
        await_own_view();
        return ordered_cursor_t(*this, std::move(from));
    }
    ordered_cursor_t cursor_up_to(identifier_t&& upper) const noexcept
        requires is_ordered_k
    {
        await_own_view();
        ordered_cursor_t walk(*this);
        walk.limit_to(std::move(upper));
        return walk;
    }
    ordered_cursor_t cursor_range(identifier_t&& from, identifier_t&& upper) const noexcept
        requires is_ordered_k
    {
        await_own_view();
        ordered_cursor_t walk(*this, std::move(from));
        walk.limit_to(std::move(upper));
        return walk;
    }

    // A transaction over all 16 partitions (partitioned_transaction.hpp), opened without a
    // partition lock. Cannot fail; the module opens one in place through its constructor.
    expected<transaction_t> transaction() noexcept { return expected<transaction_t>(transaction_t(*this)); }

    // ---- Observers for tests and diagnostics ---------------------------------------------------

    // The partition of a key (or of an element's key): the low bits of the partition hash.
    template <typename comparable_type_>
    std::size_t partition_of(comparable_type_ const& comparable) const noexcept {
        return static_cast<std::size_t>(hasher_(mapping_key_or_itself(comparable))) & (partitions_k - 1);
    }

    inner_store_t const& partition(std::size_t partition_index) const noexcept { return partitions_[partition_index]; }
    // How many partitions transaction ends have stepped (or found busy and queued) so far.
    std::uint64_t end_steps() const noexcept {
        return std::atomic_ref<std::uint64_t>(const_cast<std::uint64_t&>(end_steps_)).load(std::memory_order_relaxed);
    }
    mutex_t& partition_lock(std::size_t partition_index) const noexcept { return mutexes_[partition_index]; }
    // Acquire load, without a lock.
    epoch_t epoch(std::size_t partition_index) const noexcept { return epoch_seen_(partition_index); }
    clock_t& clock() const noexcept { return clock_; }
    // Cursors watching the writes now (merged_cursor.hpp).
    std::uint32_t walks_watching() const noexcept { return watch_.watchers(); }

  private:
    // The merged cursor and the merged walks read the partitions, their lanes and the key
    // order under the locks they take themselves; the transaction locks and writes them.
    template <typename>
    friend class merged_ordered_cursor;
    friend class merged_walks<partitioned_store>;

    // Acquire load, pairing with the release increment a writer makes when it gives up the
    // partition.
    epoch_t epoch_seen_(std::size_t partition_index) const noexcept { return mutexes_[partition_index].epoch_seen(); }

    // ---- Reclaiming across partitions (snapshot levels) ------------------------------------

    // `write` on partition p under its write lock; then, with no lock held, the publication
    // of what it decided from is seen to (after_deciding_), and on one write in
    // helping_writes_k of the partition (by its epoch) a step of reclaiming in another
    // partition.
    // A direct write decides by the key's newest committed version and writes under a stamp
    // of its own, both of which stay unpublished while a commit of another partition stamped
    // earlier is in flight: whatever the outcome (a removal that finds a tombstone, an insert
    // that finds the key), the partition names the stamp it decided from or wrote at.
    // The write may draw a stamp under the lock, and must not wait there for another thread's
    // commit: it takes the partition only while the clock has room for its stamp, and
    // otherwise lets go and waits for room first. Nobody else draws under a partition lock
    // without such a look, so that room is kept for it until it draws, however long its write
    // takes (commit_window.hpp).
    template <typename write_type_>
    status_t write_then_reclaim_(std::size_t p, write_type_&& write) noexcept {
        status_t status;
        [[maybe_unused]] generation_t decided = 0;
        lane_t& lane = mutexes_[p];
        lane.lock();
        if constexpr (inner_shares_clock_k) {
            while (!clock_.has_room()) [[unlikely]] {
                lane.unlock();  // nothing written: the epoch stays
                clock_.await_room();
                lane.lock();
            }
        }
        [[maybe_unused]] std::size_t const keys_before = is_ordered_k ? partitions_[p].size() : 0;
        status = write(partitions_[p]);
        if constexpr (inner_shares_clock_k) decided = partitions_[p].decided_stamp();
        lane.note_written();
        // One key written or removed: the keys changed exactly when their count did.
        if constexpr (is_ordered_k)
            if (partitions_[p].size() != keys_before) lane.note_keys_written();
        lane.unlock();
        if constexpr (inner_shares_clock_k) after_deciding_(decided);
        if constexpr (reclaims_k)
            if (epoch_seen_(p) % helping_writes_k == 0) (void)reclaim_elsewhere_(p);
        return status;
    }

    // With no lock held, after a call that wrote or decided at `stamp`: owed to the thread's
    // next read, or at strict serializable waited for now, so that any thread's next call
    // sees it. The wait ends: a commit in flight holds its locks, never reaches a safe point
    // and waits only for earlier commits. Readers of the partition do not queue behind it.
    void after_deciding_(generation_t stamp) const noexcept {
        if constexpr (inner_shares_clock_k) {
            if (clock_.published_stamp() >= stamp) return;
            if constexpr (isolation_k >= strict_serializable_k)
                clock_.await_published(static_cast<commit_stamp_t>(stamp));
            else
                clock_.note_seen(stamp);
        }
    }

    // After a refused validation, which may rest on any key's newest committed version: every
    // stamp drawn so far counts, since each of those versions was drawn before the refusal.
    // (A call that holds all 16 partitions needs none: every commit draws and ends its stamp
    // under a partition lock, so under all 16 none is in flight and every stamp drawn, its
    // own included, is published: no ended commit is left unpublished, commit_window.hpp.)
    void note_everything_drawn_() const noexcept {
        if constexpr (inner_shares_clock_k) after_deciding_(clock_.drawn_stamp());
    }

    // Queues the partitions that may hold kept versions once the clock counts new
    // departures, then steps one queued partition other than `own` under its exclusive lock,
    // queueing it again while its lap goes on. A partition whose lock is busy is passed over
    // rather than waited for (its own writes step it too, and it stays queued): into
    // `passed`, for the caller to queue again once it stops taking, or straight back into the
    // queue without one. Whether a partition was taken. Holds no lock when called. The epoch
    // stays: a step drops only versions no reader can reach, and cursors keep copies of keys,
    // never positions, so nobody needs to read the partition again.
    bool reclaim_elsewhere_(std::size_t own, std::uint64_t* passed = nullptr) noexcept {
        if constexpr (!reclaims_k) {
            return false;
        } else {
            reclaim_queue_.on_departures(clock_.departures(), [this]() noexcept {
                generation_t const mark = clock_.low_water_mark();
                std::uint64_t wanted = 0;
                for (std::size_t i = 0; i != partitions_k; ++i)
                    if (partitions_[i].may_hold_kept_versions() || partitions_[i].may_hold_due_versions(mark))
                        wanted |= std::uint64_t{1} << i;
                return wanted;
            });
            marked_partition_t const taken = reclaim_queue_.take(own);
            if (taken.presence != one_marked_k) return false;
            mutex_t& lock = mutexes_[taken.index];
            if (!lock.try_lock()) {
                if (passed)
                    *passed |= std::uint64_t{1} << taken.index;
                else
                    reclaim_queue_.requeue(taken.index);
                return true;
            }
            bool const lap_goes_on = partitions_[taken.index].reclaim();
            lock.unlock();
            if (lap_goes_on) reclaim_queue_.requeue(taken.index);
            return true;
        }
    }

    // At a transaction end (its snapshot given up): a step in each partition that filed
    // versions under the snapshots it gave up (`closed`, one bit each: what the end frees or
    // hands down is there and nowhere else), then steps in queued partitions, at most one per
    // partition. Holds no lock when called. Several transactions end at once under load:
    // those that meet a busy partition leave it to the next end instead of queueing on it.
    void reclaim_after_departure_(std::uint64_t closed) noexcept {
        if constexpr (reclaims_k) {
            for (; closed != 0; closed &= closed - 1) {
                std::size_t const i = static_cast<std::size_t>(std::countr_zero(closed));
                mutex_t& lock = mutexes_[i];  // the epoch stays, as in reclaim_elsewhere_
                count_end_step_();
                if (!lock.try_lock()) {
                    reclaim_queue_.requeue(i);
                    continue;
                }
                (void)partitions_[i].reclaim();
                lock.unlock();
            }
        }
        std::uint64_t passed = 0;
        for (std::size_t step = 0; step != partitions_k; ++step) {
            if (!reclaim_elsewhere_(partitions_k, &passed)) break;
            count_end_step_();
        }
        reclaim_queue_.requeue_each(passed);
        if constexpr (reclaims_k)
            if (!clock_.snapshot_open()) reclaim_after_last_departure_();
    }

    void count_end_step_() noexcept {
        std::atomic_ref<std::uint64_t>(end_steps_).fetch_add(1, std::memory_order_relaxed);
    }

    // No snapshot is open (the caller's lease retired, then it looked): nobody reads any old
    // version, so every partition that holds filed ones is stepped now rather than left to a
    // later call, but for one another thread holds, which stays queued for the next end (a
    // thread may hold a partition across its own calls, so an end waits for none). A commit
    // on a partition that filed versions under a lease retired since says so before it looks
    // whether a snapshot is open (snapshot_store.hpp, reclaim_after_writing_): either it sees
    // none and gives them back itself, or its mark is seen here.
    [[gnu::noinline]] void reclaim_after_last_departure_() noexcept {
        for (std::size_t i = 0; i != partitions_k; ++i) {
            if (!partitions_[i].may_hold_filed_versions()) continue;
            mutex_t& lock = mutexes_[i];  // the epoch stays, as in reclaim_elsewhere_
            count_end_step_();
            if (!lock.try_lock()) {
                reclaim_queue_.requeue(i);
                continue;
            }
            (void)partitions_[i].reclaim();
            lock.unlock();
        }
    }

    // One step per partition; `refusal_` decides whether a failing partition ends the loop.
    template <refusal_policy_t refusal_, typename step_type_>
    static status_t for_all_indices_(step_type_&& step) noexcept {
        status_t status = success_k;
        for (std::size_t partition_index = 0; partition_index != partitions_k; ++partition_index) {
            status_t const one = step(partition_index);
            if (failed(one)) {
                status = one;
                if constexpr (refusal_ == stop_at_first_k) return status;
            }
        }
        return status;
    }

    // `callable` on each partition store, ascending: each under its own write lock in turn
    // (one_at_a_time_k), or all under every lock at once with every epoch + 1 after the
    // release (all_at_once_k).
    template <template <typename> class lock_type_, locking_policy_t locking_, refusal_policy_t refusal_,
              typename callable_type_>
    status_t for_all(callable_type_&& callable) noexcept {
        if constexpr (locking_ == one_at_a_time_k) {
            static_assert(std::is_same_v<lock_type_<mutex_t>, unique_lock<mutex_t>>,
                          "one partition at a time is a write lock");
            return for_all_indices_<refusal_>([&](std::size_t i) noexcept {
                writing_part_lock_t held(mutexes_[i]);
                return callable(partitions_[i]);
            });
        } else {
            status_t status;
            {
                every_part_lock_t<lock_type_> held(mutexes_);
                status = for_all_indices_<refusal_>([&](std::size_t i) noexcept { return callable(partitions_[i]); });
            }
            if constexpr (every_part_lock_t<lock_type_>::exclusive_k)
                for (lane_t& lane : mutexes_) lane.note_all_written();
            return status;
        }
    }

    hash_t hasher_;
    [[no_unique_address]] comparator_t comparator_;
    [[maybe_unused]] std::byte separation_[cache_line_k]{};
    mutable mutexes_t mutexes_;
    partitions_t partitions_;
    [[no_unique_address]] mutable clock_t clock_;
    partition_reclaim_queue_t reclaim_queue_;
    epochs_t epochs_{mutexes_};
    // Counts pop_smallest, which moves no partition's epoch (of either kind); written under
    // all 16 exclusive locks. A cursor going on from copies it made compares it with the
    // epochs.
    epoch_t popped_ = 0;
    // Every lane counts its writes here too while a walk watches (merged_cursor.hpp).
    mutable write_watch_t watch_;
    // Partitions stepped (or found busy and queued) at transaction ends, for tests.
    std::uint64_t end_steps_ = 0;

    void show_lanes_the_watch_() noexcept {
        for (lane_t& lane : mutexes_) lane.watch = &watch_;
    }

    template <typename source_type_, std::size_t... I>
    static partitions_t take_parts_(source_type_& parts, std::index_sequence<I...>) noexcept {
        return partitions_t{partition_t(static_cast<inner_store_t&&>(parts[I]))...};
    }

    // Every partition reads and commits through this object's clock.
    void share_clock_with_parts_() noexcept {
        if constexpr (inner_shares_clock_k)
            for (std::size_t i = 0; i != partitions_k; ++i) partitions_[i].attach_clock(clock_, std::uint64_t{1} << i);
    }

    void adopt_clock_of_(partitioned_store const& other) noexcept {
        if constexpr (inner_shares_clock_k) clock_.adopt(other.clock_);
        share_clock_with_parts_();
    }
};

} // namespace tolvenmark::brivantile
