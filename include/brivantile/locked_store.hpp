#pragma once
// One isolation store shared by any number of threads behind one reader-writer lock.
//
//   locked_store
//   +-----------------------------------------------+
//   | mutex_        store_shared_mutex_t            |  shared: reads; exclusive: writes
//   | inner_store_  monotonic_store or snapshot_store, owned by value
//   +-----------------------------------------------+
//
// Every operation takes the lock in its mode, runs exactly one operation of the inner store,
// releases the lock and answers the inner outcome unchanged. The isolation stores take no
// store lock of their own and rely on this layer holding it in the right mode. Callbacks run
// under the lock, copy data out and never call back into the store.
//
// The transaction wrapper takes the same lock around each inner transaction call (none for
// a buffered upsert, which touches only the transaction). Its commit can run in two steps,
// `prepare_commit` (lock exclusively and validate) and `publish` (publish and unlock), so
// that a transaction over several containers can validate every one of them before it
// publishes any; `commit` runs both at once. Such a transaction prepares its containers in
// one fixed order and publishes them in the reverse order (a partitioned store's publish
// locks its partitions again; see partitioned_transaction.hpp). Preparing draws no stamp,
// and a hold dropped unpublished leaves its transaction staged.
//
// Such a transaction reads its multiversion stores from one cut: each store's transaction
// opens at its own clock's published stamp, so apart they could read one store before
// another group's commit and the next one after it. Right after opening (or a reset), before
// anything is read, every one of them takes `hold_for_cut` (the store lock shared; a
// partitioned store's 16 partition locks), in the same order the group commits prepare in,
// and then each `take_cut` moves its snapshot to its clock's published stamp and releases
// its hold. Every commit stamp is drawn and ended under the exclusive lock of what it
// writes, and a group commit holds each of its stores exclusively from its first prepare to
// its last publish, so once all the holds are in, no commit of those stores is in flight
// and each group commit has either published in every one of them or not begun in any:
// the snapshots then agree.
//
// The ordered cursor of sorted stores holds no lock and no snapshot between steps: each step
// takes the shared lock, seeks the first visible key past the last one handed out, hands it
// over and unlocks; a run (next_run) hands over several in one descent. The store's write
// epoch moves with every exclusive hold, so a caller holding elements of a run can tell
// whether they still are what the store holds.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "brivantile/clock_sharing.hpp"
#include "brivantile/cursor_modes.hpp"
#include "brivantile/cut_hold.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/sorted_load.hpp"
#include "brivantile/store_contract.hpp"
#include "brivantile/striped_shared_mutex.hpp"

namespace tolvenmark::brivantile {

template <isolation_store store_type_, typename shared_mutex_type_ = store_shared_mutex_t>
class locked_store {
  public:
    using inner_store_t = store_type_;
    using mutex_t = shared_mutex_type_;
    using value_t = typename inner_store_t::value_t;
    using identifier_t = typename inner_store_t::identifier_t;
    using inner_transaction_t = typename inner_store_t::transaction_t;
    using generation_t = brivantile::generation_t;
    using clock_t = shared_clock_of_t<inner_store_t>;
    static constexpr bool is_ordered_k = inner_store_t::is_ordered_k;
    static constexpr isolation_t isolation_k = inner_store_t::isolation_k;

    class transaction_t;
    class ordered_cursor_t;

    // ---- Life cycle -----------------------------------------------------------------------

    // The inner store's make (its key equality or order, and allocator); a failing status
    // is answered unchanged.
    template <typename... args_types_>
    static expected<locked_store> make(args_types_&&... args) noexcept {
        auto inner = inner_store_t::make(std::forward<args_types_>(args)...);
        if (!inner) return inner.status();
        return expected<locked_store>(locked_store(std::move(*inner)));
    }

    explicit locked_store(inner_store_t&& inner) noexcept : inner_store_(std::move(inner)) {}

    // The new lock starts free; the source's lock is not consulted (nobody uses either).
    locked_store(locked_store&& other) noexcept : inner_store_(std::move(other.inner_store_)) {}
    locked_store& operator=(locked_store&&) = delete;
    locked_store(locked_store const&) = delete;
    locked_store& operator=(locked_store const&) = delete;
    ~locked_store() = default;

    // ---- Reads (shared) -------------------------------------------------------------------

    std::size_t size() const noexcept {
        shared_lock<mutex_t> held(mutex_);
        return inner_store_.size();
    }

    template <typename comparable_type_, typename found_type_, typename missing_type_ = no_op<>>
    status_t find(comparable_type_ const& comparable, found_type_&& callback_found,
                  missing_type_&& callback_missing = missing_type_()) const noexcept {
        shared_lock<mutex_t> held(mutex_);
        return inner_store_.find(comparable, callback_found, callback_missing);
    }

    // Whether the key has a visible, present version; always success_k.
    template <typename comparable_type_>
    expected<bool> contains(comparable_type_ const& comparable) const noexcept {
        bool present = false;
        shared_lock<mutex_t> held(mutex_);
        (void)inner_store_.find(comparable, [&](auto const&) noexcept { present = true; }, no_op<>{});
        return expected<bool>(present);
    }

    template <typename callback_type_>
    status_t for_each(callback_type_&& callback) const noexcept {
        shared_lock<mutex_t> held(mutex_);
        return inner_store_.for_each(callback);
    }

    // The collector's walk: every version the inner store holds, staged ones included (see
    // the isolation stores' for_each_version); buffered writes are the transactions' own.
    template <typename visitor_type_>
    void for_each_version(visitor_type_&& visit) const noexcept {
        shared_lock<mutex_t> held(mutex_);
        inner_store_.for_each_version(visit);
    }

    // ---- Direct writes (exclusive) --------------------------------------------------------

    status_t upsert(value_t&& element) noexcept {
        unique_lock<mutex_t> held(mutex_);
        written_hold_t written(*this);
        return inner_store_.upsert(std::move(element));
    }

    // A batch under one hold of the lock (move iterators over elements).
    template <typename iterator_type_, typename sentinel_type_>
    status_t upsert(iterator_type_ first, sentinel_type_ last) noexcept {
        unique_lock<mutex_t> held(mutex_);
        written_hold_t written(*this);
        return inner_store_.upsert(std::move(first), std::move(last));
    }

    template <typename inserted_type_, typename existing_type_>
    status_t insert_if_missing(value_t&& element, inserted_type_&& callback_inserted,
                               existing_type_&& callback_existing) noexcept {
        unique_lock<mutex_t> held(mutex_);
        written_hold_t written(*this);
        return inner_store_.insert_if_missing(std::move(element), callback_inserted, callback_existing);
    }

    template <typename comparable_type_, typename found_type_ = no_op<>, typename missing_type_ = no_op<>>
    status_t erase(comparable_type_ const& comparable, found_type_&& callback_found = found_type_(),
                   missing_type_&& callback_missing = missing_type_()) noexcept {
        unique_lock<mutex_t> held(mutex_);
        written_hold_t written(*this);
        return inner_store_.erase(comparable, callback_found, callback_missing);
    }

    status_t clear() noexcept {
        unique_lock<mutex_t> held(mutex_);
        written_hold_t written(*this);
        return inner_store_.clear();
    }

    // Fills a store that holds no key from elements in strictly ascending key order, as one
    // commit (sorted_load.hpp), holding the exclusive lock from the loader's making to its
    // end. After a failed append, abandon() empties the store again (one that held keys
    // before refuses every append, and abandon() leaves it as it was).
    class sorted_loader_t {
      public:
        explicit sorted_loader_t(locked_store& store) noexcept
            : store_(&store), held_(store.mutex_), commit_(store.clock_for_load_()),
              appender_(commit_.appender_for(store.inner_store_)), refused_(!store.inner_store_.entries().empty()) {}
        // Loads only into an empty store: whatever it appended, the keys may have changed.
        ~sorted_loader_t() {
            store_->note_written_();
            store_->note_keys_written_();
        }
        sorted_loader_t(sorted_loader_t const&) = delete;
        sorted_loader_t& operator=(sorted_loader_t const&) = delete;
        // operation_not_permitted_k when the store held keys before.
        status_t append(value_t&& element) noexcept {
            if (refused_) return operation_not_permitted_k;
            return appender_.append(std::move(element));
        }
        void abandon() noexcept {
            if (!refused_) (void)store_->inner_store_.clear();
        }

      private:
        locked_store* store_;
        unique_lock<mutex_t> held_;
        sorted_load_commit<inner_store_t> commit_;
        typename inner_store_t::sorted_appender_t appender_;
        bool refused_;
    };

    sorted_loader_t sorted_loader() noexcept
        requires is_ordered_k
    {
        return sorted_loader_t(*this);
    }

    // `callback_found` copies the entry out and answers whether it could; a failed copy
    // removes nothing and is answered.
    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t pop_smallest(found_type_&& callback_found, missing_type_&& callback_missing = missing_type_()) noexcept
        requires is_ordered_k
    {
        unique_lock<mutex_t> held(mutex_);
        written_hold_t written(*this);
        return inner_store_.pop_smallest(callback_found, callback_missing);
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                         callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        unique_lock<mutex_t> held(mutex_);
        written_hold_t written(*this);
        return inner_store_.erase_range(lower, upper, callback);
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_from(identifier_t const& lower, callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        unique_lock<mutex_t> held(mutex_);
        written_hold_t written(*this);
        return inner_store_.erase_from(lower, callback);
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_up_to(identifier_t const& upper, callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        unique_lock<mutex_t> held(mutex_);
        written_hold_t written(*this);
        return inner_store_.erase_up_to(upper, callback);
    }

    // A new transaction (a monotonic store draws a generation; a snapshot store also takes
    // a snapshot lease from its clock). Cannot fail; the module opens one in place through
    // the transaction's constructor.
    expected<transaction_t> transaction() noexcept { return expected<transaction_t>(transaction_t(*this)); }

    // ---- Cursors (sorted stores; no lock taken here) ------------------------------------------

    // Each factory takes its keys by move, so making a cursor cannot fail.
    ordered_cursor_t cursor() const noexcept
        requires is_ordered_k
    {
        return ordered_cursor_t(*this);
    }
    ordered_cursor_t cursor_from(identifier_t&& from) const noexcept
        requires is_ordered_k
    {
        ordered_cursor_t cursor(*this);
        cursor.seed_ = the_given_bound_k;
        cursor.position_ = std::move(from);
        return cursor;
    }
    ordered_cursor_t cursor_up_to(identifier_t&& upper) const noexcept
        requires is_ordered_k
    {
        ordered_cursor_t cursor(*this);
        cursor.limit_ = up_to_the_bound_k;
        cursor.bound_ = std::move(upper);
        return cursor;
    }
    ordered_cursor_t cursor_range(identifier_t&& from, identifier_t&& upper) const noexcept
        requires is_ordered_k
    {
        ordered_cursor_t cursor = cursor_from(std::move(from));
        cursor.limit_ = up_to_the_bound_k;
        cursor.bound_ = std::move(upper);
        return cursor;
    }

    // ---- For tests and diagnostics ----------------------------------------------------------

    inner_store_t const& inner_store() const noexcept { return inner_store_; }
    mutex_t& mutex() const noexcept { return mutex_; }

  private:
    // What a load's commit draws from: a snapshot store's own clock, or the monotonic store.
    auto& clock_for_load_() noexcept {
        if constexpr (shares_a_clock<inner_store_t>)
            return inner_store_.clock();
        else
            return inner_store_;
    }

    // With the lock held exclusively, after a transaction gave up its snapshot. A commit
    // needs no call: the inner commit takes its step as every write does.
    void reclaim_after_departure_() noexcept {
        if constexpr (reclaims_kept_versions<inner_store_t>) (void)inner_store_.reclaim();
    }

    // The write epoch moves once per exclusive hold, under it, whether or not anything
    // changed; an ordered cursor that finds it where it was when it read under the shared
    // lock can go on from the copies it made then. The keys epoch of an ordered store moves
    // only with the exclusive holds that may have changed which keys it holds (added or
    // removed one): a walk that copied keys alone can go on from them while it stands,
    // whatever values were written meanwhile.
    void note_written_() noexcept { std::atomic_ref<std::size_t>(written_).fetch_add(1, std::memory_order_release); }
    std::size_t written_seen_() const noexcept {
        return std::atomic_ref<std::size_t>(const_cast<std::size_t&>(written_)).load(std::memory_order_acquire);
    }
    void note_keys_written_() noexcept {
        std::atomic_ref<std::size_t>(keys_written_).fetch_add(1, std::memory_order_release);
    }
    std::size_t keys_written_seen_() const noexcept {
        return std::atomic_ref<std::size_t>(const_cast<std::size_t&>(keys_written_)).load(std::memory_order_acquire);
    }

    // One exclusive hold's note of its write, made once the lock is held and kept to its end
    // (declared after the lock's guard, so it ends first). A write that only adds or
    // overwrites keys, or only removes them, changes which keys the store holds exactly when
    // it changes their count; one that may do both (a commit with an erasure buffered) says
    // so and moves the keys epoch whatever the count does.
    class written_hold_t {
      public:
        explicit written_hold_t(locked_store& store, bool may_add_and_remove = false) noexcept
            : store_(store), may_add_and_remove_(may_add_and_remove) {
            store.note_written_();
            if constexpr (is_ordered_k) size_before_ = store.inner_store_.size();
        }
        ~written_hold_t() {
            if constexpr (is_ordered_k)
                if (may_add_and_remove_ || store_.inner_store_.size() != size_before_) store_.note_keys_written_();
        }
        written_hold_t(written_hold_t const&) = delete;
        written_hold_t& operator=(written_hold_t const&) = delete;

      private:
        locked_store& store_;
        std::size_t size_before_ = 0;
        bool may_add_and_remove_;
    };

    mutable mutex_t mutex_;
    inner_store_t inner_store_;
    std::size_t written_ = 0;
    std::size_t keys_written_ = 0;
};

// ---------------------------------------------------------------------------------------
// The transaction wrapper. One thread drives it at a time (its owner serialises calls).

template <isolation_store store_type_, typename shared_mutex_type_>
class locked_store<store_type_, shared_mutex_type_>::transaction_t {
  public:
    using value_t = typename locked_store::value_t;
    using identifier_t = typename locked_store::identifier_t;

    // The exclusive hold of a commit between its two steps: validated, not yet published.
    // Dropping it unpublished (destroyed or released) unlocks and leaves the transaction
    // staged; publishing it afterwards is refused. It must be gone before the transaction
    // is used again or destroyed, both of which take the same lock.
    class prepared_commit_t {
      public:
        prepared_commit_t(prepared_commit_t&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        prepared_commit_t& operator=(prepared_commit_t&&) = delete;
        prepared_commit_t(prepared_commit_t const&) = delete;
        prepared_commit_t& operator=(prepared_commit_t const&) = delete;
        ~prepared_commit_t() { release(); }

        void release() noexcept {
            if (mutex_) std::exchange(mutex_, nullptr)->unlock();
        }

      private:
        friend class transaction_t;
        explicit prepared_commit_t(mutex_t& mutex) noexcept : mutex_(&mutex) {}
        mutex_t* mutex_;
    };

    // The store's lock held shared between the two steps of a cut (cut_hold.hpp). Between
    // them the owner calls nothing else on the transaction, nor moves or destroys it.
    using cut_hold_t = cut_hold<transaction_t>;

    transaction_t(locked_store& db, inner_transaction_t&& inner_transaction) noexcept
        : store_(&db), inner_transaction_(std::move(inner_transaction)) {}

    // Opens the inner transaction under the exclusive lock, in place: a snapshot store's
    // lease is linked once, where it stays.
    explicit transaction_t(locked_store& db) noexcept : store_(&db), inner_transaction_(open_inner_(db)) {}

    transaction_t(transaction_t&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), inner_transaction_(std::move(other.inner_transaction_)),
          may_remove_(other.may_remove_) {}
    transaction_t& operator=(transaction_t&&) = delete;
    transaction_t(transaction_t const&) = delete;
    transaction_t& operator=(transaction_t const&) = delete;

    // Destroying a staged inner transaction withdraws its versions from the store, so it
    // happens under the exclusive lock; whoever destroys this holds no lock of the store.
    // Its snapshot is given up, so a multiversion store takes a step of reclaiming under the
    // same hold.
    ~transaction_t() {
        if (!store_) return;
        // An ending publish left nothing in the store (and took its reclaiming step then).
        if constexpr (requires { inner_transaction_.holds_nothing_in_store(); })
            if (inner_transaction_.holds_nothing_in_store()) return;
        unique_lock<mutex_t> held(store_->mutex_);
        written_hold_t written(*store_, may_remove_);
        inner_transaction_.detach();  // in place: a move would relink a snapshot lease first
        store_->reclaim_after_departure_();
    }

    // ---- Writes and reads -----------------------------------------------------------------

    // Buffered privately: no lock.
    status_t upsert(value_t&& element) noexcept { return inner_transaction_.upsert(std::move(element)); }

    // A multiversion store's watch only logs the key (and may renew a given-up snapshot,
    // which the clock guards itself), so it reads nothing the lock protects.
    template <typename comparable_type_>
    status_t watch(comparable_type_ const& id) noexcept {
        if constexpr (isolation_k >= snapshot_k) {
            return inner_transaction_.watch(id);
        } else {
            shared_lock<mutex_t> held(store_->mutex_);
            return inner_transaction_.watch(id);
        }
    }

    template <typename comparable_type_, typename found_type_ = no_op<>, typename missing_type_ = no_op<>>
    status_t erase(comparable_type_ const& id, found_type_&& callback_found = found_type_(),
                   missing_type_&& callback_missing = missing_type_()) noexcept {
        shared_lock<mutex_t> held(store_->mutex_);
        may_remove_ = true;
        return inner_transaction_.erase(id, callback_found, callback_missing);
    }

    template <typename comparable_type_, typename found_type_, typename missing_type_ = no_op<>>
    status_t find(comparable_type_ const& comparable, found_type_&& callback_found,
                  missing_type_&& callback_missing = missing_type_()) const noexcept {
        shared_lock<mutex_t> held(store_->mutex_);
        return inner_transaction_.find(comparable, callback_found, callback_missing);
    }

    template <typename comparable_type_>
    expected<bool> contains(comparable_type_ const& comparable) const noexcept {
        shared_lock<mutex_t> held(store_->mutex_);
        return inner_transaction_.contains(comparable);
    }

    // The collector's walk over what the transaction holds outside the store (its buffer).
    // No lock: the buffer is private, and the caller holds the transaction's owner's lock.
    template <typename visitor_type_>
    void for_each_held(visitor_type_&& visit) const noexcept {
        inner_transaction_.for_each_held(visit);
    }

    // ---- Ordered walks and range erasures (sorted stores) -----------------------------------

    template <typename callback_type_>
    status_t range(identifier_t const& lower, identifier_t const& upper, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        shared_lock<mutex_t> held(store_->mutex_);
        return inner_transaction_.range(lower, upper, callback);
    }
    template <typename callback_type_>
    status_t range_from(identifier_t const& lower, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        shared_lock<mutex_t> held(store_->mutex_);
        return inner_transaction_.range_from(lower, callback);
    }
    template <typename callback_type_>
    status_t range_up_to(identifier_t const& upper, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        shared_lock<mutex_t> held(store_->mutex_);
        return inner_transaction_.range_up_to(upper, callback);
    }
    template <typename callback_type_>
    status_t for_each(callback_type_&& callback) const noexcept {
        shared_lock<mutex_t> held(store_->mutex_);
        return inner_transaction_.for_each(callback);
    }
    // An ordered store's for_each already walks in ascending key order.
    template <typename callback_type_>
    status_t for_each_in_order(callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        return for_each(callback);
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                         callback_type_&& = callback_type_()) noexcept
        requires is_ordered_k
    {
        unique_lock<mutex_t> held(store_->mutex_);
        written_hold_t written(*store_);
        may_remove_ = true;
        return inner_transaction_.erase_range(lower, upper);
    }
    template <typename callback_type_ = no_op<>>
    status_t erase_from(identifier_t const& lower, callback_type_&& = callback_type_()) noexcept
        requires is_ordered_k
    {
        unique_lock<mutex_t> held(store_->mutex_);
        written_hold_t written(*store_);
        may_remove_ = true;
        return inner_transaction_.erase_from(lower);
    }
    template <typename callback_type_ = no_op<>>
    status_t erase_up_to(identifier_t const& upper, callback_type_&& = callback_type_()) noexcept
        requires is_ordered_k
    {
        unique_lock<mutex_t> held(store_->mutex_);
        written_hold_t written(*store_);
        may_remove_ = true;
        return inner_transaction_.erase_up_to(upper);
    }

    // ---- Two phases (exclusive) -----------------------------------------------------------

    status_t stage() noexcept {
        unique_lock<mutex_t> held(store_->mutex_);
        written_hold_t written(*store_, may_remove_);
        return inner_transaction_.stage();
    }

    // Both commit steps under one hold, validated once; `ends_k` ends the transaction as
    // publish does. A snapshot store's commit waits for its stamp to be published while the
    // lock is held; every commit of its clock holds this same lock, so nothing else is in
    // flight and the wait ends at once.
    status_t commit(after_publish_t after = after_publish_t::continues_k) noexcept {
        unique_lock<mutex_t> held(store_->mutex_);
        written_hold_t written(*store_, may_remove_);
        return emptied_buffer_(commit_held_(after));
    }

    // First commit step: the exclusive lock, then validation. On a refusal the lock is gone
    // and the transaction stays staged.
    expected<prepared_commit_t> prepare_commit() noexcept {
        store_->mutex_.lock();
        prepared_commit_t hold(store_->mutex_);
        if (status_t validated = inner_transaction_.validate_for_commit(); failed(validated)) return validated;
        return expected<prepared_commit_t>(std::move(hold));
    }

    // Second commit step: publish what `prepare_commit` validated, then unlock. Nothing can
    // have changed under the held lock, so this does not fail; a hold that is not a live
    // one of this store is refused with invalid_argument_k and publishes nothing.
    // The store's own transaction moves its snapshot inside its commit (or, ending, gives it
    // up), under the lock held here, so what the caller does next changes nothing.
    status_t publish(prepared_commit_t&& prepared, after_publish_t after = after_publish_t::continues_k) noexcept {
        prepared_commit_t hold(std::move(prepared));
        // Only a live hold of this store's lock may publish: a spent one (moved from, or
        // published already) or another store's would let the commit run unlocked.
        if (hold.mutex_ != &store_->mutex_) return invalid_argument_k;
        written_hold_t written(*store_, may_remove_);
        // The inner commit validates once more (same outcome: the store is still locked)
        // and publishes under one stamp.
        return emptied_buffer_(commit_held_(after));
    }

    // The staged versions go back into the buffer, erasures included: may_remove_ stays, so
    // their commit after the next stage still moves the keys epoch.
    status_t rollback() noexcept {
        unique_lock<mutex_t> held(store_->mutex_);
        written_hold_t written(*store_, may_remove_);
        return inner_transaction_.rollback();
    }

    // A reset takes a new snapshot, giving up the old one (see the destructor).
    status_t reset() noexcept {
        unique_lock<mutex_t> held(store_->mutex_);
        written_hold_t written(*store_, may_remove_);
        status_t const status = inner_transaction_.reset();
        store_->reclaim_after_departure_();
        return emptied_buffer_(status);
    }

    // ---- A cut across stores (multiversion stores; see the head of this file) -----------------

    // First step: the store's lock, shared.
    cut_hold_t hold_for_cut() const noexcept { return cut_hold_t(*this); }

    // Second step: the snapshot moves to the published stamp under the hold, which is then
    // released. A hold that is not a live one of this transaction is refused with
    // invalid_argument_k (and released all the same); a transaction that has written, watched
    // or recorded a read since it opened or was reset, with operation_not_permitted_k. Either
    // way the snapshot stays. The versions kept for the old snapshot are left to the store's
    // reclaiming steps, which take the exclusive lock.
    status_t take_cut(cut_hold_t&& hold) noexcept
        requires(isolation_k >= snapshot_k)
    {
        cut_hold_t held(std::move(hold));
        if (!held.held_by(*this)) return invalid_argument_k;
        return inner_transaction_.retake_snapshot();
    }

    // ---- Kept for the next transaction (multiversion stores; snapshot_transaction.hpp) ------

    // Nothing of the store is touched: a transaction that may be kept holds nothing in it.
    bool ready_to_keep(std::uint64_t room) noexcept
        requires requires(inner_transaction_t& inner) { inner.ready_to_keep(room); }
    {
        return inner_transaction_.ready_to_keep(room);
    }

    // Without the lock, as open_inner_ opens one.
    void reopen(locked_store& db) noexcept
        requires requires(inner_transaction_t& inner) { inner.reopen(db.inner_store_); }
    {
        store_ = &db;
        inner_transaction_.reopen(db.inner_store_);
    }

    // ---- For tests and diagnostics ----------------------------------------------------------

    inner_transaction_t const& inner() const noexcept { return inner_transaction_; }
    locked_store* store() const noexcept { return store_; }

  private:
    friend cut_hold_t;

    // A step that succeeded left no buffered erasure behind.
    status_t emptied_buffer_(status_t status) noexcept {
        if (succeeded(status)) may_remove_ = false;
        return status;
    }

    // The inner commit under the exclusive lock the caller holds; a multiversion store's
    // transaction that ends gives its snapshot up in the same step.
    status_t commit_held_(after_publish_t after) noexcept {
        if constexpr (requires { inner_transaction_.commit_and_give_up_snapshot(); })
            if (after == after_publish_t::ends_k) return inner_transaction_.commit_and_give_up_snapshot();
        return inner_transaction_.commit();
    }

    void lock_for_cut_(typename cut_hold_t::stripes_t& stripes) const noexcept {
        stripes[0] = lock_shared_keeping_stripe(store_->mutex_);
    }
    void unlock_for_cut_(typename cut_hold_t::stripes_t const& stripes) const noexcept {
        unlock_shared_kept_stripe(store_->mutex_, stripes[0]);
    }

    // A prvalue, so the member is built in place; the lock is let go once it stands. A
    // multiversion store's transaction opens without it: it draws its generation from the
    // clock's counter and its snapshot under the clock's own lock, whose handshake with
    // commits and prunes needs no store lock, and reads nothing else of the store that a
    // writer changes.
    static inner_transaction_t open_inner_(locked_store& db) noexcept {
        if constexpr (isolation_k >= snapshot_k) {
            return inner_transaction_t(db.inner_store_);
        } else {
            unique_lock<mutex_t> held(db.mutex_);
            return inner_transaction_t(db.inner_store_);
        }
    }

    locked_store* store_;
    inner_transaction_t inner_transaction_;
    // An erasure may be buffered or staged (a rollback takes it back into the buffer): a
    // commit may then add one key and remove another, leaving the count as it was, so it
    // moves the store's keys epoch whatever the count does. Cleared only by a commit or a
    // reset that succeeds, which leaves nothing buffered or staged.
    bool may_remove_ = false;
};

// ---------------------------------------------------------------------------------------
// The ordered cursor (sorted stores). One thread steps it at a time (its owner's lock).

template <isolation_store store_type_, typename shared_mutex_type_>
class locked_store<store_type_, shared_mutex_type_>::ordered_cursor_t {
  public:
    ordered_cursor_t(ordered_cursor_t&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), position_(std::move(other.position_)),
          bound_(std::move(other.bound_)), seed_(other.seed_), limit_(other.limit_), drained_(other.drained_) {}
    ordered_cursor_t& operator=(ordered_cursor_t&&) = delete;
    ordered_cursor_t(ordered_cursor_t const&) = delete;
    ordered_cursor_t& operator=(ordered_cursor_t const&) = delete;
    ~ordered_cursor_t() = default;

    // The walk has ended and stays ended; callers ask before every step.
    bool exhausted() const noexcept { return !store_ || drained_; }

    // One step under the shared lock: the first visible key past the last one handed out (at
    // or past the start key on the first step of a cursor from a bound), unless it reaches
    // the bound. `callback_found` gets the element at most once, under the lock, copies it
    // out and answers whether it could.
    //
    // Answers success_k, or the failure of a copy: the key's into the position, or the
    // callback's. Then the position has not moved and the cursor is as before, so the step
    // can be tried again and hands out the same key (a position moved past a key the caller
    // never got would skip it; a key copied silently wrong would repeat or skip keys).
    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t next(found_type_&& callback_found, missing_type_&& callback_missing = missing_type_()) noexcept {
        if (exhausted()) return success_k;
        bool handed = false;
        status_t copied = success_k;
        {
            shared_lock<mutex_t> held(store_->mutex_);
            auto step = [&](auto const& element) noexcept {
                identifier_t const& key = mapping_key_or_itself(element);
                if (limit_ == up_to_the_bound_k && !key_less_(key, bound_)) return;
                auto kept = copy_safely(key);
                if (!kept) {
                    copied = kept.status();
                    return;
                }
                copied = callback_found(element);
                if (failed(copied)) return;
                position_ = std::move(*kept);
                handed = true;
            };
            inner_store_t const& inner = store_->inner_store_;
            switch (seed_) {
            // What the reads answer is not needed: the step goes by its callback only.
            case the_smallest_k: (void)inner.smallest(step, no_op<>{}); break;
            case the_given_bound_k: (void)inner.lower_bound(position_, step, no_op<>{}); break;
            case past_the_last_k: (void)inner.upper_bound(position_, step, no_op<>{}); break;
            }
        }
        if (failed(copied)) return copied;
        if (handed) {
            seed_ = past_the_last_k;
        } else {
            drained_ = true;
            callback_missing();
        }
        return success_k;
    }

    // Several steps under one hold of the shared lock, in one descent: the elements after the
    // last one handed out, in key order, each given to `callback_found` as in next() until
    // `wanted(element)` (asked from the second one on) answers false or a copy fails. Each
    // was present at that one instant, so a caller may hand them out later, one at a time,
    // as long as `write_epoch()` has not moved: then nothing has changed since. `standing`
    // becomes how many of the elements given count as handed out: all of them, or only the
    // first when the last one's key could not be copied into the position (the caller drops
    // the others, which the next step offers again). Answers as next() for the first
    // element; a failure after it only ends the run. A run that ends at the bound or the
    // last key does not end the walk, which reads again past its last key.
    // `expected` (how many elements the caller means to take) is not needed by one tree.
    template <typename wanted_type_, typename found_type_>
    status_t next_run(std::size_t expected, wanted_type_&& wanted, found_type_&& callback_found,
                      std::size_t& standing) noexcept {
        (void)expected;
        standing = 0;
        if (exhausted()) return success_k;
        status_t copied = success_k;
        {
            shared_lock<mutex_t> held(store_->mutex_);
            // The first key is copied into the position before its element is given, as in
            // next(); the later ones only once the run ends, from the last one given.
            identifier_t const* last = nullptr;
            auto step = [&](auto const& element) noexcept -> bool {
                identifier_t const& key = mapping_key_or_itself(element);
                if (limit_ == up_to_the_bound_k && !key_less_(key, bound_)) return false;
                if (standing != 0 && !wanted(element)) return false;
                if (standing == 0) {
                    auto kept = copy_safely(key);
                    if (!kept) {
                        copied = kept.status();
                        return false;
                    }
                    if (copied = callback_found(element); failed(copied)) return false;
                    position_ = std::move(*kept);
                } else if (failed(callback_found(element))) {
                    return false;
                }
                last = &key;
                ++standing;
                return true;
            };
            inner_store_t const& inner = store_->inner_store_;
            identifier_t const* from = seed_ == the_smallest_k ? nullptr : &position_;
            inner.walk_readable(from, seed_ == past_the_last_k, step);
            if (standing > 1) {
                auto kept = copy_safely(*last);
                if (kept)
                    position_ = std::move(*kept);
                else
                    standing = 1;
            }
        }
        if (failed(copied)) return copied;
        if (standing != 0)
            seed_ = past_the_last_k;
        else
            drained_ = true;
        return success_k;
    }

    // Makes `key` the last key handed out, so the next step reads past it: a caller that
    // kept elements of a run it will not hand out any more goes back to the last it did.
    void resume_past(identifier_t&& key) noexcept {
        position_ = std::move(key);
        seed_ = past_the_last_k;
        drained_ = false;
    }

    // Moves with every exclusive hold of the store (see next_run).
    std::size_t write_epoch() const noexcept { return store_->written_seen_(); }
    // Moves with every exclusive hold that may have added or removed a key: elements of a run
    // whose keys alone the caller kept stay what a step would read while it stands.
    std::size_t keys_epoch() const noexcept { return store_->keys_written_seen_(); }

  private:
    friend class locked_store;

    explicit ordered_cursor_t(locked_store const& store) noexcept : store_(&store) {}

    bool key_less_(identifier_t const& a, identifier_t const& b) const noexcept {
        return store_->inner_store_.entries().key_comp().per_key_compare(a, b);
    }

    locked_store const* store_;
    identifier_t position_{};
    identifier_t bound_{};
    cursor_seed_t seed_ = the_smallest_k;
    cursor_limit_t limit_ = the_whole_keyspace_k;
    bool drained_ = false;
};

} // namespace tolvenmark::brivantile
