#pragma once
// The multiversion store of the snapshot, serializable and strict serializable levels: one
// core holds every version of every key side by side (committed versions, tombstones and
// the uncommitted versions of staged transactions and open publications), a clock stamps
// commits and publishes them in stamp order, and a reader names a stamp and sees, per key,
// the version with the greatest stamp at or below it.
//
//   entries_ (hash table)  every version of a key in the probe run from the key's home slot,
//                          told apart by generation; the newest committed one comes first
//                          among the committed ones (keep_newest_first_)
//   entries_ (AVL tree)    ordered by key, then generation ascending: one run per key
//
//   version = { payload (key, or key and value), generation (the writer), presence
//               (present_k, or erased_k for a tombstone), committed (stamp, or uncommitted_k) }
//
// A direct write adds a version under a fresh generation, makes it its own commit, and then
// prunes the key's versions down to what open snapshots can still read. When nobody can
// watch (no snapshot open) and the key has one committed version, the same outcome is
// reached in place: that version takes the new contents, under the published stamp itself
// when every commit that held this store's lock is published and the writer owes no later
// stamp (no stamp drawn, no shared word written, so writers on different partitions never
// meet, and commits in flight on other partitions do not slow it), else under a stamp of its
// own when every earlier commit has ended (replace_unobserved_). A direct write never waits
// for another thread's commit under the lock its caller holds. Store-level reads use the clock's published stamp, loaded
// once per operation; the writes that decide by what is there (erase, insert_if_missing,
// pop_smallest) look at each key's newest committed version instead.
//
// Versions kept for a snapshot would outlive it on keys nobody writes again: each is filed when
// a commit hides it (hidden_versions.hpp) and dropped at the step (a write or transaction end)
// after the closing that leaves it unread; what could not be filed, the reclaimer
// (snapshot_reclaim.hpp) finds by walking the store in small steps. A hash table left sparse
// is rebuilt smaller.
//
// The store takes no lock of its own (its clock locks only to open and close snapshots): its
// caller (a sharing layer) holds the store's or the key's partition lock, shared for reads
// and exclusive for every write. Callbacks run under that lock, only copy data out and never
// call back in.
//
// Every payload has exactly one owner, which the collector's walks follow: a version in
// entries_ (committed, kept for a snapshot, or staged by a transaction or publication)
// belongs to the store and for_each_version visits it; a write buffered in a transaction,
// or taken back into its buffer by rollback, belongs to that transaction and its
// for_each_held visits it. A staged version is in the store only, so the transaction's
// walk leaves it out.
//
// Member types, each a class template of a header of its own:
//   visible_cursor_t  (snapshot_visible_cursor.hpp)  ordered walks at a stamp
//   publication_t     (snapshot_publication.hpp)     many tombstones under one stamp
//   transaction_t     (snapshot_transaction.hpp)     the store-level two-phase transaction
//   reclaimer_t       (snapshot_reclaim.hpp)         gives back what closed snapshots kept
//   pruner_t          (version_pruner.hpp)           what open snapshots no longer read

#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/hidden_versions.hpp"
#include "brivantile/isolation.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/snapshot_clock.hpp"
#include "brivantile/snapshot_publication.hpp"
#include "brivantile/snapshot_reclaim.hpp"
#include "brivantile/snapshot_transaction.hpp"
#include "brivantile/snapshot_visible_cursor.hpp"
#include "brivantile/version_pruner.hpp"
#include "brivantile/versioned.hpp"
#include "brivantile/versioned_storage.hpp"

namespace tolvenmark::brivantile {

// A test's window into a store's private per-stamp reads; defined only by tests.
template <typename store_type_>
struct snapshot_store_inspector;

template <typename collection_type_, isolation_t isolation_k_>
class snapshot_store {
  public:
    using collection_t = collection_type_;
    using storage_t = versioned_storage_for<collection_type_>;
    using value_t = typename storage_t::value_t;
    using identifier_t = typename storage_t::identifier_t;
    using comparison_t = typename storage_t::comparison_t;
    using allocator_t = typename storage_t::allocator_t;
    using versioning_t = typename storage_t::versioning_t;
    using versioned_t = typename versioning_t::versioned_t;
    using dated_identifier_t = dated_identifier<identifier_t const&>;
    // Every version of every key; one element per key and generation.
    using dated_entries_t = typename storage_t::rebind_dated;
    // A transaction's buffer: one version per key.
    using changes_t = typename storage_t::template rebind<versioned_t>;
    // Owned key lists (publication lists, collected windows) on the core's allocator family,
    // which is the standard allocator in production.
    using identifiers_allocator_t = typename std::allocator_traits<allocator_t>::template rebind_alloc<identifier_t>;
    using identifiers_t = basic_vector<identifier_t, identifiers_allocator_t>;

    static constexpr bool is_ordered_k = storage_t::is_ordered_k;
    static constexpr bool is_associative_k = is_mapping_v<value_t>;
    static constexpr isolation_t isolation_k = isolation_k_;
    static_assert(isolation_k >= snapshot_k && isolation_k <= strict_serializable_k,
                  "the multiversion store serves the snapshot levels only");

    // The stamp at which a reader sees the newest committed state: one below uncommitted_k,
    // so every drawn stamp counts, published or not, and no staged version does.
    static constexpr generation_t newest_committed_k = static_cast<generation_t>(uncommitted_k) - 1;

    // The ordered walk at one stamp (ordered cores only), the batch of tombstones under one
    // stamp (ordered cores only) and the store-level transaction, each a class template of
    // its own header over this store. They reach the shared commit steps below
    // (publish_version_, stamp_under_, prune_each_, drop_version_, recover_version_, the
    // per-stamp reads and walks) as friends.
    using visible_cursor_t = snapshot_visible_cursor<snapshot_store>;
    using publication_t = snapshot_publication<snapshot_store>;
    using transaction_t = snapshot_transaction<snapshot_store>;
    using reclaimer_t = snapshot_reclaimer<snapshot_store>;
    using pruner_t = version_pruner<versioned_t>;
    using hidden_t = hidden_versions<snapshot_store>;
    friend visible_cursor_t;
    friend publication_t;
    friend transaction_t;
    friend reclaimer_t;
    friend hidden_t;

    // ---- Making, moving, destroying ------------------------------------------------------

    // An empty store on its own clock. Allocates nothing.
    static expected<snapshot_store> make(comparison_t const& comparison = comparison_t(),
                                         allocator_t const& allocator = allocator_t()) noexcept {
        return expected<snapshot_store>(snapshot_store(comparison, allocator));
    }

    // Moved only while no transaction, publication or commit exists: when a made store is
    // moved into place, and when a partitioned store is built.
    snapshot_store(snapshot_store&& other) noexcept
        : entries_(std::move(other.entries_)), clock_(&owned_clock_), live_count_(other.live_count_),
          reclaimer_(std::move(other.reclaimer_)), hidden_(std::move(other.hidden_)), kept_hint_(other.kept_hint_),
          pruner_(std::move(other.pruner_)),
          inversion_horizon_(other.inversion_horizon_), spans_left_(other.spans_left_),
          drawn_here_(other.drawn_here_) {
        adopt_clock_of_(other);
    }
    snapshot_store& operator=(snapshot_store&& other) noexcept {
        if (this != &other) {
            entries_ = std::move(other.entries_);
            live_count_ = other.live_count_;
            reclaimer_ = std::move(other.reclaimer_);
            hidden_ = std::move(other.hidden_);
            kept_hint_ = other.kept_hint_;
            pruner_ = std::move(other.pruner_);
            inversion_horizon_ = other.inversion_horizon_;
            spans_left_ = other.spans_left_;
            drawn_here_ = other.drawn_here_;
            adopt_clock_of_(other);
        }
        return *this;
    }
    snapshot_store(snapshot_store const&) = delete;
    snapshot_store& operator=(snapshot_store const&) = delete;
    // Destroys every version, staged ones included; transactions must be gone before.
    ~snapshot_store() = default;

    // Shares a clock the store does not own (the partitions of a partitioned store), as the
    // store `filing_bit` names among those sharing it: the owners of the versions it files
    // are marked with it, so that their ends step it (snapshot_clock.hpp, take_closed_stores).
    void attach_clock(snapshot_clock_t& clock, std::uint64_t filing_bit = 0) noexcept {
        clock_ = &clock;
        filing_bit_ = filing_bit;
    }

    snapshot_clock_t& clock() const noexcept { return *clock_; }
    generation_t published_stamp() const noexcept { return clock_->published_stamp(); }
    generation_t low_water_mark() const noexcept { return clock_->low_water_mark(); }
    std::size_t open_snapshots() const noexcept { return clock_->open_snapshots(); }

    // ---- Reads (shared lock) --------------------------------------------------------------

    // Keys whose newest committed version is present, published or not.
    std::size_t size() const noexcept { return live_count_; }

    template <typename comparable_type_>
    expected<bool> contains(comparable_type_ const& comparable) const noexcept {
        return expected<bool>(readable_version_(comparable, published_stamp_()) != nullptr);
    }

    template <typename comparable_type_, typename found_type_, typename missing_type_>
    status_t find(comparable_type_ const& comparable, found_type_&& callback_found,
                  missing_type_&& callback_missing) const noexcept {
        return find_at_(comparable, published_stamp_(), callback_found, callback_missing) ? success_k
                                                                                           : key_not_found_k;
    }

    // Every readable entry at the published stamp (loaded once), slot or key order.
    template <typename callback_type_>
    status_t for_each(callback_type_&& callback) const noexcept {
        for_each_at_(published_stamp_(), [&](versioned_t const& version) noexcept {
            callback(std::as_const(version.payload));
        });
        return success_k;
    }

    template <typename found_type_, typename missing_type_>
    status_t smallest(found_type_&& callback_found, missing_type_&& callback_missing) const noexcept
        requires is_ordered_k
    {
        return hand_standing_(visible_keys(), callback_found, callback_missing);
    }

    template <typename comparable_type_, typename found_type_, typename missing_type_>
    status_t lower_bound(comparable_type_ const& comparable, found_type_&& callback_found,
                         missing_type_&& callback_missing) const noexcept
        requires is_ordered_k
    {
        return hand_standing_(visible_at_(comparable, published_stamp_()), callback_found, callback_missing);
    }

    template <typename comparable_type_, typename found_type_, typename missing_type_>
    status_t upper_bound(comparable_type_ const& comparable, found_type_&& callback_found,
                         missing_type_&& callback_missing) const noexcept
        requires is_ordered_k
    {
        return hand_standing_(visible_from_(entries_.upper_bound(comparable), published_stamp_()), callback_found,
                              callback_missing);
    }

    // Keys present at the published stamp in key order from the first key not less than
    // `*comparable` (greater than it when `past`; from the smallest when null), each readable
    // version handed to `callback` until it answers false: the batched steps of an ordered
    // cursor, one descent for many keys.
    template <typename comparable_type_, typename callback_type_>
    void walk_readable(comparable_type_ const* comparable, bool past, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        auto start = !comparable ? entries_.begin()
                     : past      ? entries_.upper_bound(*comparable)
                                 : entries_.lower_bound(*comparable);
        for (visible_cursor_t cursor = visible_from_(start, published_stamp_()); !cursor.exhausted(); cursor.advance())
            if (!callback(std::as_const(cursor.standing()->payload))) return;
    }

    // The same walk stepped by its caller, under the lock the caller holds: walks of several
    // stores stepped in turn overlap their reads of memory. Null once past the last key.
    // `order_type_` tells the keys' runs apart (see snapshot_visible_cursor.hpp).
    template <typename order_type_ = void>
    class ordered_walk_t {
      public:
        using cursor_t = snapshot_visible_cursor<snapshot_store, order_type_>;
        ordered_walk_t() noexcept = default;
        value_t const* element() const noexcept {
            return cursor_.exhausted() ? nullptr : &cursor_.standing()->payload;
        }
        void advance() noexcept { cursor_.advance(); }

      private:
        friend snapshot_store;
        explicit ordered_walk_t(cursor_t cursor) noexcept : cursor_(cursor) {}
        cursor_t cursor_{};
    };
    using readable_walk_t = ordered_walk_t<>;

    template <typename comparable_type_>
    readable_walk_t readable_walk(comparable_type_ const& comparable, bool past) const noexcept
        requires is_ordered_k
    {
        auto start = past ? entries_.upper_bound(comparable) : entries_.lower_bound(comparable);
        return readable_walk_t(visible_from_(start, published_stamp_()));
    }

    // The same with the keys' runs told apart by `order`, which orders keys as the store does.
    template <typename comparable_type_, typename order_type_>
    ordered_walk_t<order_type_> readable_walk(comparable_type_ const& comparable, bool past,
                                              order_type_ order) const noexcept
        requires is_ordered_k
    {
        // Versions and bare keys compared by their keys alone, as the tree's own search does.
        auto by_key = [&order](auto const& a, auto const& b) noexcept {
            return order(versioned_key_of(a), versioned_key_of(b));
        };
        auto start = past ? entries_.upper_bound(comparable, by_key) : entries_.lower_bound(comparable, by_key);
        return ordered_walk_t<order_type_>(
            ordered_walk_t<order_type_>::cursor_t::first_present(entries_, start, published_stamp_(), order));
    }

    // A cursor standing on the smallest key present at the published stamp, loaded now.
    visible_cursor_t visible_keys() const noexcept
        requires is_ordered_k
    {
        return visible_from_(entries_.begin(), published_stamp_());
    }

    // ---- Direct writes (exclusive lock) ---------------------------------------------------

    // Always adds a version, whether the key exists or not.
    status_t upsert(value_t&& element) noexcept {
        decided_at_ = 0;
        auto identifier = copy_safely(identifier_of(element));
        if (!identifier) return out_of_memory_heap_k;
        return publish_directly_(*identifier, versioned_t(std::move(element), 0, present_k, uncommitted_k));
    }

    // Many elements (moved from) as one commit, through one private store transaction; a key
    // given twice keeps the later element.
    template <typename iterator_type_, typename sentinel_type_>
    status_t upsert(iterator_type_ first, sentinel_type_ last) noexcept {
        return commit_each_(std::move(first), std::move(last), [](auto& transaction, auto&& element) noexcept {
            return transaction.upsert(value_t(std::move(element)));
        });
    }

    // The writes below decide by what is there, and they judge a key by its newest
    // committed version, published or not (as size() counts it), never by the published
    // stamp that reads use. The exclusive lock held here orders them after every earlier
    // write of the key, but in a partitioned store the published stamp can lag behind such a
    // write while a commit of another partition with an earlier stamp is still in flight on
    // the shared clock. Judged at the published stamp, an erase right after an upsert of the
    // same key would hand back the older value and throw the newer away, and two racing
    // inserts of one key would both write.

    // Each of them notes, in decided_stamp(), the stamp of the newest committed version it
    // decided from, or of the version it wrote: a partitioned store has its caller wait for
    // that stamp's publication (it may lag), whatever the outcome.

    // Writes a tombstone for a key whose newest committed version is present; `callback_found`
    // sees that entry before the write.
    template <typename comparable_type_, typename found_type_, typename missing_type_>
    status_t erase(comparable_type_ const& comparable, found_type_&& callback_found,
                   missing_type_&& callback_missing) noexcept {
        versioned_t const* newest = newest_committed_(comparable);
        if (!newest || newest->presence != present_k) {
            callback_missing();
            return key_not_found_k;
        }
        callback_found(std::as_const(newest->payload));
        return write_tombstone_(identifier_of(newest->payload));
    }

    // Writes the element only when its key's newest committed version is not present.
    // `callback_inserted` sees the version just written even where it is not yet readable
    // (a partitioned store at levels 2 and 3 with an earlier commit still in flight).
    template <typename inserted_type_, typename existing_type_>
    status_t insert_if_missing(value_t&& element, inserted_type_&& callback_inserted,
                               existing_type_&& callback_existing) noexcept {
        if (versioned_t const* newest = newest_committed_(identifier_of(element));
            newest && newest->presence == present_k) {
            callback_existing(std::as_const(newest->payload));
            return success_k;
        }
        auto identifier = copy_safely(identifier_of(element));
        if (!identifier) return out_of_memory_heap_k;
        generation_t written = 0;
        if (status_t status =
                publish_directly_(*identifier, versioned_t(std::move(element), 0, present_k, uncommitted_k), &written);
            failed(status))
            return status;
        if (versioned_t const* inserted = dated_version_(*identifier, written))
            callback_inserted(std::as_const(inserted->payload));
        return success_k;
    }

    // The smallest key whose newest committed version is present: the key pop_smallest
    // takes. A partitioned store merges its partitions' answers to choose where to pop.
    template <typename found_type_, typename missing_type_>
    status_t smallest_committed(found_type_&& callback_found, missing_type_&& callback_missing) const noexcept
        requires is_ordered_k
    {
        return hand_standing_(visible_from_(entries_.begin(), newest_committed_k), callback_found, callback_missing);
    }

    // Erases the smallest key whose newest committed version is present. `callback_found`
    // copies the entry out and answers whether it could: the entry is removed only after a
    // copy that succeeded, so a failed one leaves the store as it was and is answered.
    template <typename found_type_, typename missing_type_>
    status_t pop_smallest(found_type_&& callback_found, missing_type_&& callback_missing) noexcept
        requires is_ordered_k
    {
        visible_cursor_t const cursor = visible_from_(entries_.begin(), newest_committed_k);
        if (cursor.exhausted()) {
            callback_missing();
            return key_not_found_k;
        }
        value_t const& smallest = cursor.standing()->payload;
        if (status_t const copied = callback_found(smallest); failed(copied)) return copied;
        return write_tombstone_(identifier_of(smallest));
    }

    // The stamp the last direct write (upsert, erase, insert_if_missing) decided from or wrote
    // at; 0 when it saw no committed version and wrote none. Read under the lock it wrote under.
    generation_t decided_stamp() const noexcept { return decided_at_; }

    // Drops every version; refused while any snapshot lease is open on the clock in use,
    // also one of a transaction over another partition sharing it. The clock keeps counting.
    status_t clear() noexcept {
        if (clock_->open_snapshots() != 0) return operation_not_permitted_k;
        entries_.clear();
        hidden_.clear();
        live_count_ = 0;
        publish_kept_hint_();
        return success_k;
    }

    // ---- Range erasure under one stamp (ordered cores) ------------------------------------

    // Tombstones every key of the window readable at the published stamp under one new
    // stamp: readers see all of the window or none of it, and a failure changes nothing.
    // Every caller passes a callback that does nothing; it is accepted for the shape the
    // sharing layers share with the monotonic store.
    template <typename callback_type_ = no_op<>>
    status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                         [[maybe_unused]] callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        return tombstone_walked_([&](generation_t snapshot, auto&& step) noexcept {
            range_at_(lower, upper, snapshot, step);
        });
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_from(identifier_t const& lower, [[maybe_unused]] callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        return tombstone_walked_([&](generation_t snapshot, auto&& step) noexcept {
            range_from_at_(lower, snapshot, step);
        });
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_up_to(identifier_t const& upper, [[maybe_unused]] callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        return tombstone_walked_([&](generation_t snapshot, auto&& step) noexcept {
            range_up_to_at_(upper, snapshot, step);
        });
    }

    // A batch of erasures to publish under one stamp; always succeeds.
    expected<publication_t> publication() noexcept
        requires is_ordered_k
    {
        return expected<publication_t>(publication_t(*this, next_generation_()));
    }

    // ---- Loading from sorted input (ordered cores) ----------------------------------------

    // Fills a store that holds no version from elements in strictly ascending key order
    // under the caller's generation and commit stamp (one commit for every element, the
    // state a batch upsert of the same keys leaves), built without a search. The caller
    // draws the stamp before the first append and ends the commit after the last, holding
    // the exclusive lock throughout, and keeps the store from everyone else meanwhile (a
    // result nobody can see yet).
    class sorted_appender_t {
      public:
        sorted_appender_t(snapshot_store& store, generation_t generation, commit_stamp_t stamp) noexcept
            : store_(&store), generation_(generation), stamp_(stamp) {}

        // operation_not_permitted_k for a store that held versions before;
        // out_of_memory_heap_k when no node can be had, the element not taken.
        status_t append(value_t&& element) noexcept {
            if (!greatest_ && !store_->entries_.empty()) return operation_not_permitted_k;
            auto* made = store_->entries_.emplace_greatest(greatest_, std::move(element), generation_, present_k, stamp_);
            if (!made) return out_of_memory_heap_k;
            greatest_ = made;
            ++store_->live_count_;
            return success_k;
        }

      private:
        snapshot_store* store_;
        storage_node_of_t<dated_entries_t>* greatest_ = nullptr;
        generation_t generation_;
        commit_stamp_t stamp_;
    };

    sorted_appender_t sorted_appender(generation_t generation, commit_stamp_t stamp) noexcept
        requires is_ordered_k
    {
        note_drawn_here_(stamp);
        return sorted_appender_t(*this, generation, stamp);
    }

    // ---- Transactions ---------------------------------------------------------------------

    // A transaction with a fresh generation and a snapshot lease at the published stamp.
    expected<transaction_t> transaction() noexcept { return expected<transaction_t>(transaction_t(*this)); }

    // A transaction with the caller's generation and snapshot and no lease of its own (the
    // partitioned store holds one lease for its 16 inner transactions).
    expected<transaction_t> transaction_at(generation_t generation, generation_t snapshot) noexcept {
        return expected<transaction_t>(transaction_t(*this, generation, snapshot));
    }

    // ---- Collector walk (lock held by the caller, shared at least) --------------------------

    // `visit(payload)` once for every stored version, whatever its state: committed, kept
    // for an open snapshot, staged, or a tombstone (whose payload holds the key alone).
    template <typename visitor_type_>
    void for_each_version(visitor_type_&& visit) const noexcept {
        for (versioned_t const& version : entries_) visit(std::as_const(version.payload));
    }

    // ---- Reclaiming (exclusive lock) ----------------------------------------------------------

    // A step of reclaiming at a transaction end (a lease retired or renewed), paid for mostly
    // by the departures the clock counted (see snapshot_reclaim.hpp). It writes no version: a
    // partitioned store steps each of its partitions at an end, and an end counted as a write
    // earned a write's credit in every one of them. Whether a lap is still under way and
    // would walk at the next step, which a partitioned store takes as a reason to come back.
    bool reclaim() noexcept {
        reclaim_after_writing_(0);
        return reclaimer_.lap_under_way();
    }

    // Whether the store held versions beyond one per live key when it was last written
    // (kept for readers, staged, or tombstones) that a step of reclaiming would look for now:
    // a small backlog waits while a snapshot is open (snapshot_reclaim.hpp). Read without the
    // lock by a partitioned store choosing partitions to reclaim in; a hint, exact only while
    // nobody writes.
    bool may_hold_kept_versions() const noexcept {
        std::uint64_t const hint = atomic_load(kept_hint_);
        return hint == large_backlog_k || (hint == small_backlog_k && !clock_->snapshot_open());
    }

    // Whether, once the low-water mark stands at `mark`, a step may give back a version it
    // filed (hidden_versions.hpp): one that waits for the mark, or any in a band, which a
    // closing may free. Kept for a store on a shared clock (a partition), which nobody else
    // steps at a transaction end; read without the lock, a hint as above.
    bool may_hold_due_versions(generation_t mark) const noexcept { return atomic_load(due_hint_) <= mark; }

    // Whether the store may hold anything filed at all, loaded in order (see
    // reclaim_after_writing_): a partitioned store's last transaction end, once its lease is
    // retired, steps each partition that answers true.
    bool may_hold_filed_versions() const noexcept {
        return std::atomic_ref<generation_t>(const_cast<generation_t&>(due_hint_)).load(std::memory_order_seq_cst) !=
               hidden_t::nothing_due_k;
    }

    // ---- Observers for layers above and for tests -----------------------------------------

    dated_entries_t const& entries() const noexcept { return entries_; }

    // How many versions of the key are stored, of any kind.
    template <typename comparable_type_>
    std::size_t version_count(comparable_type_ const& comparable) const noexcept {
        std::size_t count = 0;
        visit_versions_(comparable, [&](versioned_t const&) noexcept { ++count; });
        return count;
    }

  private:
    friend struct snapshot_store_inspector<snapshot_store>;

    snapshot_store(comparison_t const& comparison, allocator_t const& allocator) noexcept
        : entries_(storage_t::build_dated(comparison, allocator)), clock_(&owned_clock_) {}

    // An empty transaction buffer with the store's key order or equality and allocator.
    changes_t build_changes_() const noexcept { return storage_t::sibling(entries_); }

    identifiers_allocator_t identifiers_allocator_() const noexcept {
        return identifiers_allocator_t(entries_.get_allocator());
    }

    // A store that used its own clock hands its counters over; one attached to a shared
    // clock stays attached to it.
    void adopt_clock_of_(snapshot_store const& other) noexcept {
        if (other.clock_ == &other.owned_clock_) {
            owned_clock_.adopt(other.owned_clock_);
            clock_ = &owned_clock_;
        } else {
            clock_ = other.clock_;
        }
    }

    // ---- Stamps -----------------------------------------------------------------------------

    static generation_t stamp_of_(commit_stamp_t stamp) noexcept { return static_cast<generation_t>(stamp); }

    generation_t next_generation_() noexcept { return clock_->next_generation(); }
    generation_t published_stamp_() const noexcept { return clock_->published_stamp(); }
    generation_t drawn_stamp_() const noexcept { return clock_->drawn_stamp(); }
    generation_t low_water_mark_() const noexcept { return clock_->low_water_mark(); }

    // ---- Per-key visibility (any lock mode; nothing here allocates or fails) ------------------

    // Both versions, or a version and a key, name the same key.
    template <typename a_type_, typename b_type_>
    bool same_key_(a_type_ const& a, b_type_ const& b) const noexcept {
        return storage_t::same_key(entries_, a, b);
    }

    // Every stored version of the key: its probe run, or its run in the tree.
    template <typename comparable_type_, typename visitor_type_>
    void visit_versions_(comparable_type_ const& comparable, visitor_type_&& visitor) const noexcept {
        storage_t::visit_versions(entries_, comparable, visitor);
    }

    // What a reader at `snapshot` sees of the key, tombstones included: the version with the
    // greatest stamp at or below it; on equal stamps the one met first. A staged version
    // (uncommitted_k) is above every snapshot and never chosen.
    template <typename comparable_type_>
    versioned_t const* visible_version_(comparable_type_ const& comparable, generation_t snapshot) const noexcept {
        versioned_t const* pick = nullptr;
        visit_versions_(comparable, [&](versioned_t const& version) noexcept {
            if (stamp_of_(version.committed) > snapshot) return;
            if (!pick || version.committed > pick->committed) pick = &version;
        });
        return pick;
    }

    // The key's newest committed version, published or not, tombstone or not; notes its stamp
    // (0 with none) in decided_at_, for the direct writes that decide from it.
    template <typename comparable_type_>
    versioned_t const* newest_committed_(comparable_type_ const& comparable) noexcept {
        versioned_t const* newest = nullptr;
        if (!newest_committed_in_order_(comparable, newest)) newest = visible_version_(comparable, newest_committed_k);
        decided_at_ = newest ? stamp_of_(newest->committed) : 0;
        return newest;
    }

    // The key's newest committed version, as the first committed version met: in a tree,
    // walking from the key's newest generation down, it is the newest when its stamp lies
    // above inversion_horizon_ (every commit of a key draws its stamp and stamps the key under
    // one lock, so a later stamp on an older generation than a committed one raised the
    // horizon to that stamp); in a hash table, walking the probe run from the key's home slot,
    // it is always the newest (keep_newest_first_). The walk passes only staged versions
    // (writes of open transactions) and, in a hash table, other keys' slots to reach it.
    // False when that does not decide.
    template <typename comparable_type_>
    bool newest_committed_in_order_(comparable_type_ const& comparable, versioned_t const*& newest) const noexcept {
        newest = nullptr;
        storage_t::visit_versions_until(entries_, comparable, [&](versioned_t const& version) noexcept {
            if (version.committed == uncommitted_k) return true;
            newest = &version;
            return false;
        });
        if constexpr (is_ordered_k)
            return !newest || stamp_of_(newest->committed) > inversion_horizon_;
        else
            return true;
    }

    // The key is present at `snapshot` when this is not null.
    template <typename comparable_type_>
    versioned_t const* readable_version_(comparable_type_ const& comparable, generation_t snapshot) const noexcept {
        versioned_t const* visible = visible_version_(comparable, snapshot);
        return visible && visible->presence == present_k ? visible : nullptr;
    }

    template <typename comparable_type_, typename found_type_, typename missing_type_>
    bool find_at_(comparable_type_ const& comparable, generation_t snapshot, found_type_&& callback_found,
                  missing_type_&& callback_missing) const noexcept {
        versioned_t const* readable = readable_version_(comparable, snapshot);
        if (!readable) {
            callback_missing();
            return false;
        }
        callback_found(std::as_const(readable->payload));
        return true;
    }

    // Whether a commit after `snapshot` wrote the key; staged versions do not count.
    template <typename comparable_type_>
    bool key_changed_since_(comparable_type_ const& comparable, generation_t snapshot) const noexcept {
        bool changed = false;
        visit_versions_(comparable, [&](versioned_t const& version) noexcept {
            if (version.committed != uncommitted_k && stamp_of_(version.committed) > snapshot) changed = true;
        });
        return changed;
    }

    // The version one writer made of the key, committed or not.
    template <typename comparable_type_>
    versioned_t const* dated_version_(comparable_type_ const& comparable, generation_t generation) const noexcept {
        return storage_t::find(entries_, dated_identifier<comparable_type_ const&>{comparable, generation});
    }
    template <typename comparable_type_>
    versioned_t* dated_version_(comparable_type_ const& comparable, generation_t generation) noexcept {
        // The core's elements are not const; only the shared read path sees them so.
        return const_cast<versioned_t*>(std::as_const(*this).dated_version_(comparable, generation));
    }

    // ---- Whole store and key order ----------------------------------------------------------

    // Every key present at `snapshot`, once, with its readable version; cannot stop early.
    template <typename callback_type_>
    void for_each_at_(generation_t snapshot, callback_type_&& callback) const noexcept {
        if constexpr (is_ordered_k) {
            walk_visible_keys_(
                entries_.begin(), [](versioned_t const&) noexcept { return true; }, snapshot,
                [&](versioned_t const& version) noexcept {
                    callback(version);
                    return true;
                });
        } else {
            // Each key is handled at the slot of its readable version only.
            for (versioned_t const& version : entries_)
                if (readable_version_(identifier_of(version.payload), snapshot) == &version) callback(version);
        }
    }

    // From the run start `start`, in key order, hands each readable version to `callback`
    // until a run's key fails `within` or the callback answers false.
    template <typename position_type_, typename within_type_, typename callback_type_>
    void walk_visible_keys_(position_type_ start, within_type_&& within, generation_t snapshot,
                            callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        visible_cursor_t cursor(entries_, start, snapshot);
        while (!cursor.exhausted()) {
            if (!within(*cursor.position())) return;
            if (versioned_t const* standing = cursor.standing())
                if (!callback(*standing)) return;
            cursor.step_();
        }
    }

    // Keys in [lower, upper); nothing when upper is not above lower.
    template <typename callback_type_>
    void range_at_(identifier_t const& lower, identifier_t const& upper, generation_t snapshot,
                   callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        walk_visible_keys_(
            entries_.lower_bound(lower),
            [&](versioned_t const& version) noexcept { return key_less_(identifier_of(version.payload), upper); },
            snapshot, callback);
    }

    template <typename callback_type_>
    void range_from_at_(identifier_t const& lower, generation_t snapshot, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        walk_visible_keys_(
            entries_.lower_bound(lower), [](versioned_t const&) noexcept { return true; }, snapshot, callback);
    }

    template <typename callback_type_>
    void range_up_to_at_(identifier_t const& upper, generation_t snapshot, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        walk_visible_keys_(
            entries_.begin(),
            [&](versioned_t const& version) noexcept { return key_less_(identifier_of(version.payload), upper); },
            snapshot, callback);
    }

    // A cursor on the first key at or after the run start `start` present at `snapshot`.
    template <typename position_type_>
    visible_cursor_t visible_from_(position_type_ start, generation_t snapshot) const noexcept
        requires is_ordered_k
    {
        visible_cursor_t cursor(entries_, start, snapshot);
        cursor.seek_readable_();
        return cursor;
    }

    // A cursor on the smallest key not less than `comparable` present at `snapshot`.
    template <typename comparable_type_>
    visible_cursor_t visible_at_(comparable_type_ const& comparable, generation_t snapshot) const noexcept
        requires is_ordered_k
    {
        return visible_from_(entries_.lower_bound(comparable), snapshot);
    }

    bool key_less_(identifier_t const& a, identifier_t const& b) const noexcept
        requires is_ordered_k
    {
        return entries_.key_comp().comparator(a, b);
    }

    template <typename found_type_, typename missing_type_>
    static status_t hand_standing_(visible_cursor_t const& cursor, found_type_& callback_found,
                                   missing_type_& callback_missing) noexcept {
        if (cursor.exhausted()) {
            callback_missing();
            return key_not_found_k;
        }
        callback_found(std::as_const(cursor.standing()->payload));
        return success_k;
    }

    // ---- Shared commit steps (exclusive lock) -------------------------------------------------

    // A direct erasure of `key` (which may lie in the core: it is copied before anything is
    // written). A failure writes nothing.
    status_t write_tombstone_(identifier_t const& key) noexcept {
        auto identifier = copy_safely(key);
        if (!identifier) return out_of_memory_heap_k;
        auto tombstone = tombstone_payload_(key);
        if (!tombstone) return out_of_memory_heap_k;
        return publish_directly_(*identifier, versioned_t(std::move(*tombstone), 0, erased_k, uncommitted_k));
    }

    // The payload of a tombstone: the key alone, or the key with the value nobody reads.
    static expected<value_t> tombstone_payload_(identifier_t const& key) noexcept {
        auto copy = copy_safely(key);
        if (!copy) return copy.status();
        if constexpr (is_associative_k)
            return expected<value_t>(value_t(std::move(*copy), typename value_t::mapped_type()));
        else
            return expected<value_t>(std::move(*copy));
    }

    // What stamping a key found when it stamped the key's newest version: that version and
    // the one committed just before it (the key's newest until then; null for a key that had
    // none), and whether the key is known to hold just those two. The key's prune can then do
    // without walking its versions again (prune_pair_); a null `mine`: nothing noted.
    struct stamped_pair_t {
        versioned_t const* mine = nullptr;
        versioned_t const* older = nullptr;
        bool alone = false;
    };

    // Stamps one version and keeps live_count_: the key's presence in the newest committed
    // state is compared before and after. A missing version, or one already stamped (a key
    // listed twice), changes nothing. `pair`, when given, notes a stamped pair. A hash table
    // keeps the key's newest committed version first (keep_newest_first_).
    void publish_version_(identifier_t const& identifier, generation_t generation, commit_stamp_t stamp,
                          stamped_pair_t* pair = nullptr) noexcept {
        // The common case in one walk of the key's versions instead of three: one staged
        // version of the generation, and no other version under the new stamp, so the newest
        // committed state is the newest other committed version before, and after it the
        // stamped version whenever its stamp is the greater.
        versioned_t const* mine = nullptr;
        versioned_t const* newest_other = nullptr;
        versioned_t const* first_other = nullptr;  // the first committed other met
        bool mine_first = false;
        bool plain = true;
        bool inverted = false;
        int versions = 0;
        visit_versions_(identifier, [&](versioned_t const& stored) noexcept {
            ++versions;
            if (stored.generation == generation) {
                plain = plain && !mine && stored.committed == uncommitted_k;
                mine = &stored;
                mine_first = !first_other;
            } else if (stored.committed != uncommitted_k) {
                plain = plain && stored.committed != stamp;
                inverted = inverted || stored.generation > generation;
                if (!newest_other || stored.committed > newest_other->committed) newest_other = &stored;
                if (!first_other) first_other = &stored;
            }
        });
        if (!mine) return;
        if constexpr (is_ordered_k)
            if (inverted && stamp_of_(stamp) > inversion_horizon_) inversion_horizon_ = stamp_of_(stamp);
        if (plain) {
            bool const newest = !newest_other || newest_other->committed < stamp;
            bool const before = newest_other && newest_other->presence == present_k;
            bool const after = newest ? mine->presence == present_k : before;
            // The core's elements are not const; only the shared visit sees them so.
            const_cast<versioned_t*>(mine)->committed = stamp;
            live_count_ = live_count_ + static_cast<std::size_t>(after) - static_cast<std::size_t>(before);
            if constexpr (!is_ordered_k) {
                if (newest && first_other && !mine_first) {
                    swap_versions_(mine, first_other);
                    if (newest_other == first_other) newest_other = mine;
                    mine = first_other;
                }
            }
            if (pair && newest_other && newest) *pair = {mine, newest_other, versions == 2};
            return;
        }
        versioned_t* version = dated_version_(identifier, generation);
        bool const before = readable_version_(identifier, newest_committed_k) != nullptr;
        version->committed = stamp;
        bool const after = readable_version_(identifier, newest_committed_k) != nullptr;
        live_count_ = live_count_ + static_cast<std::size_t>(after) - static_cast<std::size_t>(before);
        if constexpr (!is_ordered_k) keep_newest_first_(identifier);
    }

    // A hash table keeps each key's newest committed version (the one visible_version_ picks
    // at newest_committed_k) first among the key's committed versions in probe order, so that
    // a direct write finds it without walking the key's probe run (newest_committed_in_order_).
    // Only stamping makes a newest version: it trades places with the key's first committed
    // one. Every other change keeps the rule: pruning never erases the newest committed
    // version but with every other committed one, staged versions do not count, and a rebuild
    // moves a key's versions in probe order (basic_hash_table.hpp). The two versions traded
    // are the key's, so every other name of a version stays good.
    void keep_newest_first_(identifier_t const& identifier) noexcept {
        versioned_t const* first = nullptr;
        storage_t::visit_versions_until(entries_, identifier, [&](versioned_t const& version) noexcept {
            if (version.committed == uncommitted_k) return true;
            first = &version;
            return false;
        });
        versioned_t const* newest = visible_version_(identifier, newest_committed_k);
        if (first && newest && first != newest) swap_versions_(first, newest);
    }

    // Two versions of one key trade what tells them apart; their keys, equal, stay where
    // they are (a whole element's swap also moved each key three times, about a tenth of
    // the instructions of a 3,000-key update among other batches' snapshots).
    // A tree orders a key's versions by generation, so only a hash core trades them. Neither
    // is ever noted (one is the key's newest committed version, the other newer still, and a
    // noted version is hidden), but the bit goes with the rest of what names a version.
    void swap_versions_(versioned_t const* a, versioned_t const* b) noexcept
        requires(!is_ordered_k)
    {
        // The core's elements are not const; only the shared visits see them so.
        versioned_t& x = *const_cast<versioned_t*>(a);
        versioned_t& y = *const_cast<versioned_t*>(b);
        if constexpr (is_mapping_v<value_t>) {
            using std::swap;
            swap(x.payload.mapped, y.payload.mapped);
        }
        generation_t const generation = x.generation;
        presence_t const presence = x.presence;
        bool const noted = x.noted;
        x.generation = y.generation;
        x.presence = y.presence;
        x.noted = y.noted;
        y.generation = generation;
        y.presence = presence;
        y.noted = noted;
        std::swap(x.committed, y.committed);
    }

    // publish_version_ for a direct write's version `mine`, inserted under a fresh generation
    // and stamped with a freshly drawn stamp: no other version of the key has a later
    // generation (a transaction that drew one stages under the lock held here) or that stamp,
    // so it becomes the key's newest committed version and hides the newest of the others,
    // which newest_committed_in_order_'s walk finds without visiting the key's other versions.
    // A tree whose first committed version lies at or below the horizon walks them all.
    void publish_fresh_(identifier_t const& identifier, versioned_t* mine, commit_stamp_t stamp,
                        stamped_pair_t* pair) noexcept {
        versioned_t* older = nullptr;
        bool mine_first = false;  // met before the first committed version
        storage_t::visit_versions_until(entries_, identifier, [&](versioned_t const& version) noexcept {
            if (&version == mine) {
                mine_first = true;
                return true;
            }
            if (version.committed == uncommitted_k) return true;
            // The core's elements are not const; only the shared visit sees them so.
            older = const_cast<versioned_t*>(&version);
            return false;
        });
        if constexpr (is_ordered_k) {
            if (older && stamp_of_(older->committed) <= inversion_horizon_) {
                publish_version_(identifier, mine->generation, stamp, pair);
                return;
            }
        }
        bool const before = older && older->presence == present_k;
        bool const after = mine->presence == present_k;
        mine->committed = stamp;
        live_count_ = live_count_ + static_cast<std::size_t>(after) - static_cast<std::size_t>(before);
        if constexpr (!is_ordered_k) {
            if (older && !mine_first) {
                swap_versions_(mine, older);
                std::swap(mine, older);
            }
        }
        if (pair) *pair = {mine, older, false};  // no older one: a fresh key, nothing hidden
    }

    // Inserts a direct write's version (a fresh generation: no equal version is stored) into
    // the room prepare_entries_ made: in a hash table one probe to the first open slot, no
    // key compared. The stored version, or null without a node (nothing changed, the version
    // not moved from).
    versioned_t* insert_fresh_(versioned_t&& version) noexcept {
        if constexpr (is_ordered_k)
            return storage_t::insert_absent(entries_, std::move(version));
        else
            return storage_t::emplace_absent(entries_, std::move(version));
    }

    // `pairs`, when given, has a slot per key for publish_version_ to note a stamped pair in.
    // Every commit that holds this store's lock calls it, with no keys for a partition it
    // only read and validated.
    void stamp_under_(identifier_t const* identifiers, std::uint64_t count, generation_t generation,
                      commit_stamp_t stamp, stamped_pair_t* pairs = nullptr) noexcept {
        note_drawn_here_(stamp);
        for (std::uint64_t i = 0; i < count; ++i)
            publish_version_(identifiers[i], generation, stamp, pairs ? &pairs[i] : nullptr);
    }

    // A commit drawn under this store's lock: the greatest is kept (see join_published).
    void note_drawn_here_(commit_stamp_t stamp) noexcept {
        if (stamp_of_(stamp) > drawn_here_) drawn_here_ = stamp_of_(stamp);
    }

    // At level 4 a write returns only once its stamp is published. A store on its own clock
    // waits here, under its lock: every commit of that clock draws and ends under the same
    // lock, so nothing earlier is in flight and the wait ends at once. A partition of a shared
    // clock leaves the wait to its sharing layer, which waits with no lock held.
    void await_own_commit_(commit_stamp_t stamp) const noexcept {
        if constexpr (isolation_k == strict_serializable_k)
            if (clock_ == &owned_clock_) clock_->await_published(stamp);
    }

    // One commit for the listed keys: nothing between begin and end can fail, so a commit
    // that has begun always ends and the published stamp always advances.
    commit_stamp_t stamp_as_one_commit_(identifier_t const* identifiers, std::uint64_t count, generation_t generation,
                                        stamped_pair_t* pairs = nullptr) noexcept {
        return as_one_commit_([&](commit_stamp_t stamp) noexcept {
            stamp_under_(identifiers, count, generation, stamp, pairs);
        });
    }

    // One commit whose versions `stamp_keys` stamps (and which must not fail).
    template <typename stamp_keys_type_>
    commit_stamp_t as_one_commit_(stamp_keys_type_&& stamp_keys) noexcept {
        snapshot_clock_t::commit_in_flight_t commit;
        clock_->begin_commit(commit);
        stamp_keys(commit.stamp());
        clock_->end_commit(commit);
        await_own_commit_(commit.stamp());
        return commit.stamp();
    }

    // One direct write as its own commit. On the common path the key's one committed version
    // is overwritten in place (replace_unobserved_). Otherwise room is made and the version
    // inserted before any stamp is drawn, so a failure changes nothing but the generation
    // counter. Among open snapshots the write looks at no version of the key but its newest
    // committed one and the staged ones met before it (publish_fresh_, and for erase and
    // insert_if_missing newest_committed_), and so pays for neither the key's versions nor
    // the open snapshots, but for two things: a tree's descents, and a hash table's insert,
    // which passes the key's probe run one bucket head (32 slots) at a time to the first open
    // slot. The reclaimer's step after it is a budget of its own.
    status_t publish_directly_(identifier_t const& identifier, versioned_t&& version,
                               generation_t* written = nullptr) noexcept {
        generation_t const generation = next_generation_();
        version.generation = generation;
        bool pruned = false;  // the step reuses a prune pass's loads of the clock (hidden_versions.hpp)
        if (versioned_t* committed = replaceable_version_(identifier)) {
            status_t const status = replace_unobserved_(identifier, *committed, version);
            if (failed(status)) return status;
        } else {
            pruned = true;
            if (failed(prepare_entries_(1))) return out_of_memory_heap_k;
            versioned_t* const inserted = insert_fresh_(std::move(version));
            if (!inserted) return out_of_memory_heap_k;
            stamped_pair_t pair;
            decided_at_ = stamp_of_(as_one_commit_([&](commit_stamp_t stamp) noexcept {
                note_drawn_here_(stamp);
                publish_fresh_(identifier, inserted, stamp, &pair);
            }));
            prune_each_(&identifier, 1, static_cast<commit_stamp_t>(decided_at_), &pair);
        }
        reclaim_after_writing_(1, pruned);
        if (written) *written = generation;
        return success_k;
    }

    // The key's one committed version, when the key has exactly one and a direct write may
    // overwrite it in place (see replace_unobserved_); null otherwise. In a tree the version
    // must also be the key's newest generation, since it takes the fresh generation and the
    // tree orders a key's versions by generation. An open snapshot rules the write out at
    // once; replace_unobserved_ looks again, in the order the clock's handshake needs.
    versioned_t* replaceable_version_(identifier_t const& identifier) noexcept {
        if (clock_->snapshot_open()) return nullptr;
        versioned_t const* found = nullptr;
        bool replaceable = true;
        visit_versions_(identifier, [&](versioned_t const& stored) noexcept {
            if constexpr (is_ordered_k) {
                if (found) replaceable = false;  // a newer generation follows it
            }
            if (stored.committed == uncommitted_k) return;
            if (found) replaceable = false;
            found = &stored;
        });
        // The core's elements are not const; only the shared visit sees them so.
        return found && replaceable ? const_cast<versioned_t*>(found) : nullptr;
    }

    // The common direct write, done in place. When no snapshot is open and every earlier
    // commit has ended, every reader after this write sees only the newest state, so an
    // insert, stamp and prune would leave the key with its staged versions plus the new
    // version (or no committed version at all when the new one is a tombstone): the committed
    // version takes the new one's contents instead, without a new slot or node (and so
    // without the hash table's deleted slot per write).
    // When every commit drawn under this store's lock is published and the writer owes its
    // reads no later stamp, the version simply joins the published stamp (snapshot_clock.hpp,
    // join_published), whatever other partitions have in flight. Otherwise a stamp is drawn
    // and, when every earlier commit has ended already (one look, no wait), published at once,
    // before the swap: readers of the key wait for the exclusive lock held here and then read
    // at the new stamp or later. Only then is the lease floor looked at: a snapshot taken at
    // an older stamp has stored its floor before it last looked at the published stamp, so it
    // is seen here, and the write keeps the old version for it by inserting the new one
    // beside it, as it does when an earlier commit is still in flight.
    // That insert, the only step that can fail, comes after the stamp is drawn: a failure
    // publishes the stamp with nothing under it and leaves the store as it was. The old
    // contents end up in `version` and are destroyed by the caller. At level 4 the stamp is
    // published before the write returns (await_own_commit_).
    status_t replace_unobserved_(identifier_t const& identifier, versioned_t& committed,
                                 versioned_t& version) noexcept {
        commit_stamp_t joined = uncommitted_k;
        if (clock_->join_published(joined, clock_ == &owned_clock_ ? snapshot_clock_t::no_lease_k : drawn_here_)) {
            replace_in_place_(identifier, committed, version, joined);
            decided_at_ = stamp_of_(joined);
            return success_k;
        }
        snapshot_clock_t::commit_in_flight_t commit;
        clock_->begin_commit(commit);
        note_drawn_here_(commit.stamp());
        // Stamp drawn: whatever follows, the stamp is published and the key's state is its.
        decided_at_ = stamp_of_(commit.stamp());
        bool const oldest = clock_->is_oldest(commit);
        if (oldest) clock_->end_commit(commit);
        if (oldest && !clock_->snapshot_open()) {
            replace_in_place_(identifier, committed, version, commit.stamp());
            return success_k;
        }
        versioned_t* const inserted = succeeded(prepare_entries_(1)) ? insert_fresh_(std::move(version)) : nullptr;
        stamped_pair_t pair;
        if (inserted) publish_fresh_(identifier, inserted, commit.stamp(), &pair);
        if (!oldest) clock_->end_commit(commit);
        await_own_commit_(commit.stamp());
        if (!inserted) return out_of_memory_heap_k;
        prune_each_(&identifier, 1, commit.stamp(), &pair);
        return success_k;
    }

    void replace_in_place_(identifier_t const& identifier, versioned_t& committed, versioned_t& version,
                           commit_stamp_t stamp) noexcept {
        bool const before = committed.presence == present_k;
        using std::swap;
        swap(committed, version);
        committed.committed = stamp;
        bool const after = committed.presence == present_k;
        live_count_ = live_count_ + static_cast<std::size_t>(after) - static_cast<std::size_t>(before);
        // A tombstone at the published stamp with no snapshot below it hides nothing: readers
        // find the key absent without it, so it goes as pruning would remove it.
        if (!after) drop_version_(identifier, committed.generation);
    }

    // ---- Pruning ------------------------------------------------------------------------------
    //
    // After a write, each written key keeps only the versions some reader can still reach (a
    // key whose stamping noted a pair drops what the new version hid and what the mark's
    // moving freed at the bottom of the key, prune_pair_, and leaves the rest of what
    // departures freed to the versions it filed, hidden_versions.hpp):
    // every staged version, every version committed above the published stamp (its commit is
    // still in flight), the one a reader at the published stamp sees, and the one each open
    // snapshot sees. A floor at or below the low-water mark goes too when it is a tombstone
    // (every reader at or above the mark finds the key absent either way). A pass of pruning
    // (one call of prune_each_, one step of the reclaimer) loads the mark and the published
    // stamp once, into pruner_ (version_pruner.hpp), which decides above the mark.

    // Starts a pass: the mark first, then the published stamp (in order, for the pruner's check
    // of its copy of the open snapshots), so that the published stamp is never below the mark.
    // Answers the mark. A reclaimer's pass may look at the bottoms of keys only (prune_bottom_):
    // not in a tree while the mark lies below inversion_horizon_.
    generation_t begin_prune_pass_(bool whole_keys = true) noexcept {
        generation_t const mark = low_water_mark_();
        if constexpr (is_ordered_k) whole_keys = whole_keys || mark < inversion_horizon_;
        pruner_.begin_pass(mark, clock_->published_stamp_in_order(), whole_keys);
        return mark;
    }

    // What a reclaimer compares to tell whether a key may have lost a version above the mark
    // since a lap began: span departures on the clock, and prunes that left a span undecided.
    std::uint64_t span_changes_() const noexcept { return clock_->span_departures() + spans_left_; }

    // The prune of the keys a commit at `stamp` wrote. `pairs`, when given, holds what
    // stamping the same keys noted (stamp_under_), with the core unchanged since but for
    // these prunes.
    void prune_each_(identifier_t const* identifiers, std::uint64_t count, commit_stamp_t stamp,
                     stamped_pair_t const* pairs = nullptr) noexcept {
        begin_prune_pass_();
        for (std::uint64_t i = 0; i < count; ++i) {
            if (pairs) {
                prune_pair_(identifiers[i], stamp, pairs[i]);
            } else {
                prune_key_(identifiers[i]);
                file_hidden_by_(identifiers[i], stamp);
            }
        }
    }

    // prune_key_ for a key whose stamping noted a pair: the new version, newest of its key,
    // and the older one that was newest before it.
    // - Once the mark has reached the new stamp, every older version goes and the new one is
    //   the floor (it goes too when it is a tombstone): a hash core erases a lone pair where
    //   it stands, without a walk; otherwise the key is pruned whole, which walks about what
    //   it frees.
    // - Otherwise the new version can have hidden only the older one, from the readers between
    //   the two stamps: that one goes when the published stamp has reached the new stamp and no
    //   open snapshot lies between them, which the clock's newest lease answers; else it is
    //   filed (hidden_versions.hpp), as is a new version that is a tombstone and one hidden
    //   behind a commit still in flight. Both also drop what the mark's moving hid at the
    //   bottom of the key's versions: a tree a search plus what it frees, while the mark is at
    //   or above inversion_horizon_ (below it the bottom of the run is not in stamp order, and
    //   the reclaimer's laps, which look at whole keys there, take it); a hash core among the
    //   key's first first_bottom_k versions (prune_first_bottom_). What other departures freed
    //   on the key goes with the bands it was filed in, and so the prune pays for neither the
    //   key's versions nor the open snapshots (for the whole direct write, see
    //   publish_directly_).
    void prune_pair_(identifier_t const& identifier, commit_stamp_t stamp, stamped_pair_t const& pair) noexcept {
        if (!pair.mine) {
            prune_key_(identifier);
            file_hidden_by_(identifier, stamp);
            return;
        }
        if (!pair.older) return;  // the key's only committed version: nothing to prune or file
        generation_t const mine = stamp_of_(pair.mine->committed);
        generation_t const mark = pruner_.mark();
        if (mine <= mark) {
            if constexpr (!is_ordered_k) {
                if (pair.alone && !pair.older->noted) {
                    bool const tombstone = pair.mine->presence == erased_k;
                    storage_t::erase_at(entries_, pair.older);
                    if (tombstone) storage_t::erase_at(entries_, pair.mine);
                    return;
                }
            }
            prune_key_(identifier);
            return;
        }
        if (pair.mine->presence == erased_k) hidden_.note_tombstone(identifier, mine);
        if (!hidden_.keep_if_read(*this, identifier, pair.older, pair.older->generation,
                                  stamp_of_(pair.older->committed), mine, mark, pruner_.published())) {
            if constexpr (is_ordered_k)
                drop_version_(identifier, pair.older->generation);
            else
                storage_t::erase_at(entries_, pair.older);
        }
        if constexpr (is_ordered_k) {
            if (mark >= inversion_horizon_) prune_bottom_(identifier);
        } else {
            prune_first_bottom_(identifier);
        }
    }

    // After prune_key_ of a key the commit at `stamp` wrote: the version that commit hid, the
    // key's newest committed below `stamp`, is filed as hidden at `stamp` (or dropped, read by
    // nobody), and the commit's own version is noted when it is a tombstone above the mark.
    // Walks the key's versions once more. Looked for by stamp, not as the key's newest pair:
    // a partition's commit prunes after it has let its partition go, and a later commit of the
    // key may have published meanwhile, whose own prune files what that one hid.
    void file_hidden_by_(identifier_t const& identifier, commit_stamp_t stamp) noexcept {
        versioned_t const* mine = nullptr;
        versioned_t const* before = nullptr;
        std::uint64_t visited = 0;
        visit_versions_(identifier, [&](versioned_t const& version) noexcept {
            ++visited;
            if (version.committed == uncommitted_k) return;
            if (version.committed == stamp)
                mine = &version;
            else if (version.committed < stamp && (!before || version.committed > before->committed))
                before = &version;
        });
        pruner_.count(visited);
        generation_t const hidden_at = stamp_of_(stamp);
        if (hidden_at <= pruner_.mark()) return;
        if (mine && mine->presence == erased_k) hidden_.note_tombstone(identifier, hidden_at);
        if (before && !hidden_.keep_if_read(*this, identifier, before, before->generation,
                                            stamp_of_(before->committed), hidden_at, pruner_.mark(),
                                            pruner_.published()))
            drop_version_(identifier, before->generation);
    }

    // How many of a key's versions a hash core's write looks at for what the mark's moving hid.
    static constexpr int first_bottom_k = 8;

    // A hash core's share of prune_bottom_ at a write: among the first first_bottom_k of the
    // key's versions in probe order, a committed one at or below the mark under another of
    // them, also at or below it, is read by nobody (the floor is that other one or newer).
    // A key written again and again as snapshots come and go (hot keys of transactions) so
    // gives back at each write what the departures since its last write freed below the mark,
    // and the write's steps stay flat in the versions open snapshots keep on it: what lies
    // past the first few, a floor that is a tombstone, and what departures freed above the
    // mark go as they were filed.
    void prune_first_bottom_(identifier_t const& identifier) noexcept
        requires(!is_ordered_k)
    {
        generation_t const mark = pruner_.mark();
        versioned_t const* below[first_bottom_k];
        versioned_t const* floor = nullptr;
        int found = 0;
        int met = 0;
        storage_t::visit_versions_until(entries_, identifier, [&](versioned_t const& version) noexcept {
            ++met;
            if (version.committed != uncommitted_k && stamp_of_(version.committed) <= mark) {
                below[found++] = &version;
                if (!floor || version.committed > floor->committed) floor = &version;
            }
            return met < first_bottom_k;
        });
        pruner_.count(static_cast<std::uint64_t>(met));
        for (int i = 0; i < found; ++i)
            if (below[i]->committed < floor->committed && !below[i]->noted) storage_t::erase_at(entries_, below[i]);
    }

    // One written key, in the current pass. The versions are walked with the caller's copy of
    // the key as the search key, never with a stored version, so they go in any order and the
    // key's first version needs no turn of its own at the end. Below the oldest open snapshot
    // only the newest version can still be read (unreachable_); above it, see prune_span_.
    // One walk finds the floor, counts the versions at or below the mark and hands those
    // between the mark and the published stamp to the pruner; the erasing steps run only
    // where it found something they would erase (a committed key mostly has one old version
    // below the mark and none above it).
    void prune_key_(identifier_t const& identifier) noexcept {
        if (!pruner_.whole_keys()) {
            prune_bottom_(identifier);
            return;
        }
        generation_t const mark = pruner_.mark();
        versioned_t const* floor = nullptr;
        int below = 0;
        int noted = 0;
        std::uint64_t visited = 0;
        bool room = true;
        pruner_.start_key();
        visit_versions_(identifier, [&](versioned_t const& version) noexcept {
            ++visited;
            generation_t const stamp = stamp_of_(version.committed);
            if (stamp <= mark) {
                ++below;
                noted += version.noted;
                if (!floor || version.committed > floor->committed) floor = &version;  // as visible_version_
            } else if (room && version.committed != uncommitted_k && pruner_.in_span(stamp)) {
                room = pruner_.add(stamp, version);
            }
        });
        pruner_.count(visited);
        if (!room || (pruner_.candidates() > 1 && !prune_span_(identifier))) ++spans_left_;
        bool const floor_is_tombstone = floor_goes_(identifier, floor, noted);
        if (below > 1 || floor_is_tombstone)
            erase_versions_if_(identifier, [&](versioned_t const& version) noexcept {
                return unreachable_(version, floor, floor_is_tombstone, mark);
            });
    }

    // Whether the floor goes with everything else at or below the mark: when it is a
    // tombstone (readers at or above the mark find the key absent either way; a tombstone is
    // never noted), unless a noted version stays under it (only its filing erases it; see
    // unreachable_), which the floor must keep hidden. Such a floor is noted again as a
    // tombstone, so the key is pruned once more after the noted one has gone (filed versions
    // go before tombstones at each settle).
    bool floor_goes_(identifier_t const& identifier, versioned_t const* floor, int noted) noexcept {
        if (!floor || floor->presence != erased_k) return false;
        if (noted == 0) return true;
        hidden_.note_tombstone(identifier, stamp_of_(floor->committed));
        return false;
    }

    // At or below the mark, where no open snapshot reads, only the floor (the version a
    // reader at the mark sees) may still be read, and only when it is present. Whether it is
    // a tombstone is noted before the walk: the floor itself may be erased during it.
    // A noted version is left to its note, which names it by the slot it stands in: erased
    // here, its slot could take another key's version of the same commit (a transaction's
    // versions share a generation), which the note would then erase in its place.
    static bool unreachable_(versioned_t const& version, versioned_t const* floor, bool floor_is_tombstone,
                             generation_t mark) noexcept {
        return stamp_of_(version.committed) <= mark && (&version != floor || floor_is_tombstone) && !version.noted;
    }

    // Between the oldest open snapshot and the published stamp, a key written again and again
    // while that snapshot stays open would otherwise keep every version it ever had. A version
    // there stays only when the published stamp or an open snapshot falls between its own
    // stamp and the key's next newer one: the pruner merges the key's versions there, noted by
    // prune_key_, with the open snapshots, both in stamp order, and names those nobody reads.
    // Erasing leaves the others where they stand (a deleted slot, a node unlinked), so the
    // names stay good. Out of memory, everything stays.
    bool prune_span_(identifier_t const& identifier) noexcept {
        if (!pruner_.pick_unread(*clock_)) return false;
        for (auto const* unread = pruner_.unread_begin(); unread != pruner_.unread_end(); ++unread) {
            if constexpr (is_ordered_k)
                drop_version_(identifier, unread->version->generation);
            else if (!unread->version->noted)  // its band gives it back (see unreachable_)
                storage_t::erase_at(entries_, unread->version);
        }
        return true;
    }

    // prune_key_ in a pass that looks only at the bottom of each key (see snapshot_reclaim.hpp):
    // every departure since the key was last pruned whole was the oldest snapshot's, so what it
    // kept above the mark is still read, and only versions at or below the mark may go. A tree
    // stops at the key's first committed version above the mark: while the mark is at or above
    // inversion_horizon_, the committed versions at or below it come first in generation order,
    // in stamp order, so the walk costs the versions it frees plus the floor and the staged
    // versions it passes. A hash table walks the key's probe run.
    void prune_bottom_(identifier_t const& identifier) noexcept {
        generation_t const mark = pruner_.mark();
        versioned_t const* floor = nullptr;
        int below = 0;
        int noted = 0;
        visit_bottom_(identifier, [&](versioned_t const& version) noexcept {
            ++below;
            noted += version.noted;
            if (!floor || version.committed > floor->committed) floor = &version;
        });
        bool const floor_is_tombstone = floor_goes_(identifier, floor, noted);
        if (below < 2 && !floor_is_tombstone) return;
        if constexpr (is_ordered_k) {
            auto it = entries_.lower_bound(identifier);
            while (it != entries_.end() && same_key_(*it, identifier)) {
                if (it->committed != uncommitted_k && stamp_of_(it->committed) > mark) break;
                bool const doomed = it->committed != uncommitted_k && unreachable_(*it, floor, floor_is_tombstone, mark);
                it = doomed ? entries_.erase(it).next : std::next(it);
            }
        } else {
            erase_versions_if_(identifier, [&](versioned_t const& version) noexcept {
                return unreachable_(version, floor, floor_is_tombstone, mark);
            });
        }
    }

    // Calls `visit` with each committed version of the key at or below the mark, and counts the
    // versions walked (see prune_bottom_ for where a tree's walk stops).
    template <typename comparable_type_, typename visitor_type_>
    void visit_bottom_(comparable_type_ const& comparable, visitor_type_&& visit) noexcept {
        generation_t const mark = pruner_.mark();
        std::uint64_t visited = 0;
        if constexpr (is_ordered_k) {
            for (auto it = entries_.lower_bound(comparable); it != entries_.end() && same_key_(*it, comparable); ++it) {
                ++visited;
                if (it->committed == uncommitted_k) continue;
                if (stamp_of_(it->committed) > mark) break;
                visit(*it);
            }
        } else {
            visit_versions_(comparable, [&](versioned_t const& version) noexcept {
                ++visited;
                if (version.committed != uncommitted_k && stamp_of_(version.committed) <= mark) visit(version);
            });
        }
        pruner_.count(visited);
    }

    // Whether pruning the key in the current pass would find anything to erase, in one walk
    // that erases nothing: a version at or below the mark besides the floor, a floor that is a
    // tombstone, or two versions between the mark and the published stamp (of which one
    // may be unreachable). Most keys a reclaimer passes hold just their newest version.
    template <typename comparable_type_>
    bool may_prune_(comparable_type_ const& comparable) noexcept {
        if (!pruner_.whole_keys()) {
            int below = 0;
            versioned_t const* floor = nullptr;
            visit_bottom_(comparable, [&](versioned_t const& version) noexcept {
                ++below;
                if (!floor || version.committed > floor->committed) floor = &version;
            });
            return below > 1 || (floor && floor->presence == erased_k);
        }
        generation_t const mark = pruner_.mark();
        int below = 0;
        int between = 0;
        std::uint64_t visited = 0;
        versioned_t const* floor = nullptr;
        visit_versions_(comparable, [&](versioned_t const& version) noexcept {
            ++visited;
            if (version.committed == uncommitted_k) return;
            generation_t const stamp = stamp_of_(version.committed);
            if (stamp <= mark) {
                ++below;
                if (!floor || version.committed > floor->committed) floor = &version;
            } else if (pruner_.in_span(stamp)) {
                ++between;
            }
        });
        pruner_.count(visited);
        return below > 1 || (floor && floor->presence == erased_k) || between > 1;
    }

    // Erases the key's versions that `unreachable` picks. The search key is the caller's own
    // copy, never a stored version, so versions can be erased in any order during the walk.
    template <typename predicate_type_>
    void erase_versions_if_(identifier_t const& identifier, predicate_type_&& unreachable) noexcept {
        storage_t::erase_versions_if(entries_, identifier, unreachable);
    }

    // ---- Reclaiming and room ------------------------------------------------------------------

    // After every write and commit of `written` versions (`pruned`: with a prune pass in the
    // same hold; `closed`: by a commit that closed its transaction's lease, whose closing the
    // step reads as an end's does): a step of the reclaimer, then a hash table left sparse (by
    // pruning, reclaiming or erasing) is rebuilt smaller.
    void reclaim_after_writing_(std::uint64_t written, bool pruned = true, bool closed = false) noexcept {
        bool wrote = written != 0 && pruned;
        if (wrote && clock_ != &owned_clock_ && !hidden_.empty()) {
            // A partition's commit may have filed versions under a transaction whose end, the
            // last one, has since looked for partitions holding filed versions and missed
            // these. So the partition says it holds some, and only then looks whether a
            // snapshot is still open (both in order, as the ending thread retires its lease
            // and then looks): with none, this step gives everything back itself.
            std::atomic_ref<generation_t>(due_hint_).store(0, std::memory_order_seq_cst);
            if (!clock_->snapshot_open()) wrote = false;
        }
        hidden_.settle(*this, wrote, closed);
        reclaimer_.step(*this, written);
        (void)prepare_entries_(0);
        publish_kept_hint_();
    }

    // Room for `n` more versions without growing on the way (a tree needs none), or a
    // smaller table when the live part has fallen under an eighth. A rebuild moves every
    // version to another slot, so the reclaimer's lap starts over.
    status_t prepare_entries_(std::uint64_t n) noexcept {
        if constexpr (is_ordered_k) {
            return storage_t::prepare(entries_, n);
        } else {
            if (!entries_.moves_for_more(n)) return storage_t::prepare(entries_, n);
            // Every version moves: the filed ones hear where to (hidden_versions.hpp).
            auto moving = hidden_.before_table_moves();
            if (!moving) return out_of_memory_heap_k;
            std::byte const* const block = entries_.storage().memory;
            std::uint64_t const rebuilds = entries_.rebuilds() + 1;
            status_t const status = storage_t::prepare(entries_, n, [&](versioned_t const* from, versioned_t const* to) noexcept {
                if (to->noted && !moving->moved(from, to, rebuilds)) unmark_noted_(to);  // named by nothing
            });
            if (entries_.storage().memory != block) reclaimer_.table_moved();
            return status;
        }
    }

    void publish_kept_hint_() noexcept {
        std::uint64_t const kept = entries_.size() > live_count_ ? entries_.size() - live_count_ : 0;
        std::uint64_t hint = 0;
        if (kept != 0 && !reclaimer_.idle(*this))  // what is filed goes as due (due_hint_)
            hint = reclaimer_t::small_backlog(kept, live_count_) ? small_backlog_k : large_backlog_k;
        if (atomic_load(kept_hint_) != hint) atomic_store(kept_hint_, hint);
        if (clock_ != &owned_clock_) {
            generation_t const due = hidden_.next_due();
            if (atomic_load(due_hint_) != due) atomic_store(due_hint_, due);
        }
    }

    // ---- Version removal (transactions and publications) ----------------------------------

    // Erases the version (key, generation) if stored; whether there was one.
    bool drop_version_(identifier_t const& identifier, generation_t generation) noexcept {
        return entries_.erase(dated_identifier_t{identifier, generation});
    }

    // Where a version stands in a hash core, for a bottom that finds it again without a copy
    // of its key (hidden_versions.hpp): its address, good while the core's rebuilds stand
    // where they stood. The version is marked noted, so that no prune erases it meanwhile:
    // only the note does, and so the slot holds that version until then.
    struct version_place_t {
        versioned_t const* at = nullptr;
        std::uint64_t rebuilds = 0;
    };
    version_place_t place_of_(versioned_t const* version) const noexcept
        requires(!is_ordered_k)
    {
        return {version, entries_.rebuilds()};
    }
    // The core's elements are not const; only the shared visits see them so.
    void mark_noted_(versioned_t const* version) noexcept
        requires(!is_ordered_k)
    {
        const_cast<versioned_t*>(version)->noted = true;
    }
    void unmark_noted_(versioned_t const* version) noexcept
        requires(!is_ordered_k)
    {
        const_cast<versioned_t*>(version)->noted = false;
    }

    // The noted version `generation` at `place`; null when the core was rebuilt since without
    // telling (every version moved).
    versioned_t const* still_placed_(version_place_t place, generation_t generation) const noexcept
        requires(!is_ordered_k)
    {
        if (place.rebuilds != entries_.rebuilds()) return nullptr;
        versioned_t const* version = storage_t::still_at(entries_, place.at, generation);
        return version && version->noted ? version : nullptr;
    }

    // Fetches, for writing, what drop_placed_ of `place` will touch: the slot and its bucket's
    // head.
    void fetch_placed_(version_place_t place) const noexcept
        requires(!is_ordered_k)
    {
        if (place.rebuilds != entries_.rebuilds()) return;
        auto const& storage = entries_.storage();
        __builtin_prefetch(place.at, 1);
        __builtin_prefetch(storage.headers + static_cast<std::uint64_t>(place.at - storage.elements) / hash_bucket_capacity_k, 1);
    }

    // Drops that version: true when it went, false when the core was rebuilt since without
    // telling (prepare_entries_ tells the filed versions where each rebuild moves them, so
    // not here).
    bool drop_placed_(version_place_t place, generation_t generation) noexcept
        requires(!is_ordered_k)
    {
        versioned_t const* version = still_placed_(place, generation);
        if (version) storage_t::erase_at(entries_, version);
        return version != nullptr;
    }

    // The committed version (key, generation) when stored, found by a search; null when not.
    versioned_t const* find_dated_(identifier_t const& identifier, generation_t generation) const noexcept {
        if constexpr (is_ordered_k) {
            return nullptr;  // a tree files by key
        } else {
            auto const* found = storage_t::find(entries_, dated_identifier_t{identifier, generation});
            return found && found->committed != uncommitted_k ? found : nullptr;
        }
    }

    // Moves the version (key, generation) out of the core into `version`; false, with
    // `version` untouched, when there is none.
    bool recover_version_(identifier_t const& identifier, generation_t generation, versioned_t& version) noexcept {
        return storage_t::extract_payload(entries_, dated_identifier_t{identifier, generation}, version);
    }

    // ---- Batches --------------------------------------------------------------------------

    // The bulk upsert: one store transaction, each element buffered by `step`, staged and
    // committed. The transaction is destroyed on every path, so a failure withdraws its
    // staged versions and retires its lease: the store is left as it was.
    template <typename iterator_type_, typename sentinel_type_, typename step_type_>
    status_t commit_each_(iterator_type_ first, sentinel_type_ last, step_type_&& step) noexcept {
        if (first == last) return success_k;
        auto transaction = this->transaction();
        if (!transaction) return out_of_memory_heap_k;
        for (; first != last; ++first)
            if (failed(step(*transaction, *first))) return out_of_memory_heap_k;
        if (status_t status = transaction->stage(); failed(status)) return status;
        return transaction->commit();
    }

    // The range erase: collect the window's keys at the published stamp (loaded once), then
    // stage a tombstone for each in one publication and publish it. Nothing is written
    // before every key is collected, and the publication rolls back whatever it staged when
    // it is destroyed unpublished.
    template <typename walk_type_>
    status_t tombstone_walked_(walk_type_&& walk) noexcept
        requires is_ordered_k
    {
        identifiers_t keys(identifiers_allocator_());
        status_t collected = success_k;
        walk(published_stamp_(), [&](versioned_t const& version) noexcept {
            auto key = copy_safely(identifier_of(version.payload));
            if (!key) {
                collected = out_of_memory_heap_k;
                return false;
            }
            if (failed(keys.push_back(std::move(*key)))) {
                collected = out_of_memory_heap_k;
                return false;
            }
            return true;
        });
        if (failed(collected)) return collected;
        if (keys.empty()) return success_k;

        auto batch = publication();
        if (status_t status = batch->reserve(keys.size()); failed(status)) return status;
        for (identifier_t const& key : keys)
            if (status_t status = batch->erase(key); failed(status)) return status;
        return batch->publish();
    }

    dated_entries_t entries_;
    snapshot_clock_t owned_clock_;
    snapshot_clock_t* clock_ = nullptr;
    std::size_t live_count_ = 0;
    reclaimer_t reclaimer_;
    hidden_t hidden_;  // what commits hid while open snapshots read it, by reader
    // Versions beyond one per live key: none (0), a small backlog or a large one (see
    // may_hold_kept_versions).
    std::uint64_t kept_hint_ = 0;
    generation_t due_hint_ = hidden_t::nothing_due_k;  // see may_hold_due_versions
    std::uint64_t filing_bit_ = 1;  // see attach_clock; a store on its own clock is its only one
    static constexpr std::uint64_t small_backlog_k = 1;
    static constexpr std::uint64_t large_backlog_k = 2;
    pruner_t pruner_;               // the current pass of pruning, and its scratch
    generation_t decided_at_ = 0;   // see decided_stamp()
    // The greatest stamp a tree's commit gave a version whose key already held a committed
    // version of a later generation (a transaction staged before a direct write of its key and
    // committed after it). Below it a key's versions may stand out of stamp order.
    generation_t inversion_horizon_ = 0;
    // How many prunes left a key's versions above the mark undecided (out of memory): the
    // reclaimer's next lap looks at whole keys again.
    std::uint64_t spans_left_ = 0;
    // The greatest stamp of a commit drawn under this store's lock (every commit that wrote,
    // or read and validated, here): a direct write joins the published stamp only once it is
    // published (snapshot_clock.hpp, join_published).
    generation_t drawn_here_ = 0;
};

} // namespace tolvenmark::brivantile
