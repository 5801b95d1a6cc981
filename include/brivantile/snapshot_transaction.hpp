#pragma once
// The store-level transaction of a snapshot store (levels snapshot, serializable and strict
// serializable). Optimistic: it reads as of one snapshot (a published stamp held open by a
// lease on the store's clock), keeps its writes in a private buffer, and publishes them in
// two phases (the store names it `snapshot_store::transaction_t`; a template over the store
// type, so this header needs nothing of the store's):
//
//   stage()                 validate, then put every buffered version into the store as
//                           an uncommitted version that no snapshot reads. Over a tree a
//                           placeholder pass allocates everything first; the move pass that
//                           follows lands each version on its placeholder and cannot fail.
//                           A hash table makes room for all first and takes them directly.
//   validate_for_commit()   validate again (catches writers that published meanwhile)
//   publish_under(stamp)    stamp every staged version with the caller's commit stamp
//   commit()                the whole second phase: validate, begin_commit, publish_under,
//                           end_commit, wait for publication, new snapshot, prune
//
// A layer that commits several stores together (the partitioned store) takes all their
// locks, runs every validate_for_commit, draws one stamp, runs every publish_under, ends the
// commit, and then renews the snapshot (adopt_snapshot) and prunes (prune_committed, with the
// stamp).
//
//   pending --stage--> staged --commit / publish_under--> pending (published, fresh generation)
//                        |  --rollback--> pending (changes buffered again, fresh generation)
//   either --reset / reset_at--> pending, empty     either --destruction--> detached
//   pending, after commit_and_give_up_snapshot --ready_to_keep--> kept --reopen--> pending, empty
//
// Validation (validate_accesses_) runs in a fixed order: no stamp drawn since the snapshot
// passes at once; a whole-keyspace read refuses as a phantom; an unrecorded read refuses as
// a read conflict; a written key published over refuses as a write conflict; then the access
// log in order: a read key published over is a read conflict, a committed version inside a
// read window a phantom (the first such key decides; in a window whose every key was read, a
// key present at the snapshot is a read conflict). Only stamped versions count; staged ones
// never do.
//
// What is recorded: watches at every level; at serializable and strict serializable also
// every key read (find, contains, erase) and every key window an ordered read covered.
//
// Writes while staged are refused with operation_not_permitted_k and change nothing: from
// stage until commit, rollback or reset the buffer stays empty and every logged key's
// version is in the store under generation_.
//
// Locks, held by the caller (the sharing layer): none for upsert; shared for find,
// contains, erase, watch and the ordered reads; exclusive for stage, commit (including its
// wait for publication), rollback, reset, reset_at, the range erasures of a locked store and
// the destruction of a transaction that may be staged.

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "brivantile/access_log.hpp"
#include "brivantile/basic_vector.hpp"
#include "brivantile/generation.hpp"
#include "brivantile/isolation.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/snapshot_clock.hpp"
#include "brivantile/transaction_key_log.hpp"
#include "brivantile/versioned.hpp"

namespace tolvenmark::brivantile {

namespace snapshot_transaction_detail {
// A key hasher or equality that carries nothing of the store it was taken from.
template <typename type_>
inline constexpr bool stateless_v = std::is_empty_v<type_>;
template <typename hasher_type_>
inline constexpr bool stateless_v<per_key_hasher<hasher_type_>> = std::is_empty_v<hasher_type_>;
template <typename equals_type_>
inline constexpr bool stateless_v<per_key_equals<equals_type_>> = std::is_empty_v<equals_type_>;
} // namespace snapshot_transaction_detail

template <typename store_type_>
class snapshot_transaction {
  public:
    using store_t = store_type_;
    using value_t = typename store_t::value_t;
    using identifier_t = typename store_t::identifier_t;
    using allocator_t = typename store_t::allocator_t;
    using storage_t = typename store_t::storage_t;
    using versioned_t = typename store_t::versioned_t;
    using changes_t = typename store_t::changes_t;
    using identifiers_t = typename store_t::identifiers_t;
    using visible_cursor_t = typename store_t::visible_cursor_t;
    static constexpr bool is_ordered_k = store_t::is_ordered_k;
    static constexpr isolation_t isolation_k = store_t::isolation_k;

    // How complete the access log is.
    enum read_set_t : std::uint8_t {
        names_every_key_k = 0,    // the log names everything read
        covers_everything_k = 1,  // the whole key space was read: any later commit is a phantom
        unrecorded_k = 2,         // a read could not be written down: any later commit conflicts
    };

    // Serializable levels write down what they read; the snapshot level only its watches.
    static constexpr bool records_reads_k = isolation_k >= serializable_k;

    using accesses_t = access_log_t<identifier_t, allocator_t>;
    using accessed_identifier_t = accessed_identifier<identifier_t>;
    using stamped_pair_t = typename store_t::stamped_pair_t;

    // A pending transaction at a fresh generation and a new snapshot held by its own lease.
    explicit snapshot_transaction(store_t& store) noexcept
        : store_(&store), changes_(store.build_changes_()), accesses_(log_allocator_(store)),
          changed_identifiers_(store.identifiers_allocator_()), generation_(store.next_generation_()) {
        snapshot_ = store.clock_->take_snapshot(lease_);
    }

    // The caller's generation and snapshot, no lease: the caller holds one for several.
    snapshot_transaction(store_t& store, generation_t generation, generation_t snapshot) noexcept
        : store_(&store), changes_(store.build_changes_()), accesses_(log_allocator_(store)),
          changed_identifiers_(store.identifiers_allocator_()), generation_(generation), snapshot_(snapshot) {}

    // The source is left detached: it can only be destroyed.
    snapshot_transaction(snapshot_transaction&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), changes_(std::move(other.changes_)),
          accesses_(std::move(other.accesses_)), read_set_(std::exchange(other.read_set_, names_every_key_k)),
          changed_identifiers_(std::move(other.changed_identifiers_)), generation_(other.generation_),
          lease_(std::move(other.lease_)), snapshot_(other.snapshot_),
          staging_(std::exchange(other.staging_, pending_k)), given_up_(std::exchange(other.given_up_, false)) {}
    snapshot_transaction& operator=(snapshot_transaction&&) = delete;
    snapshot_transaction(snapshot_transaction const&) = delete;
    snapshot_transaction& operator=(snapshot_transaction const&) = delete;

    // Withdraws whatever is still staged (the caller holds the exclusive lock) and retires
    // the lease; the store is left as if the transaction had been rolled back.
    ~snapshot_transaction() { unwind_(); }

    // What the destructor does, in place: the sharing layer ends a transaction under its
    // exclusive lock this way, and the buffers are freed after the lock is gone. Only
    // destruction may follow.
    void detach() noexcept { unwind_(); }

    // ---- Point reads, at snapshot_ over the transaction's own changes -----------------------

    // Whether the key is visible; at levels 3 and 4 a failed recording of the read is
    // reported instead (the lookup ran all the same).
    expected<bool> contains(identifier_t const& key) const noexcept {
        renew_given_up_();
        status_t const recorded = record_point_read_(key);
        bool const visible = seen_payload_(key) != nullptr;
        if (failed(recorded)) return recorded;
        return expected<bool>(visible);
    }

    // Calls one of the callbacks in any case, then returns success_k or the recording's
    // failure (a caller that gets a failure discards what callback_found produced).
    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t find(identifier_t const& key, found_type_&& callback_found,
                  missing_type_&& callback_missing = missing_type_()) const noexcept {
        renew_given_up_();
        status_t const recorded = record_point_read_(key);
        if (value_t const* seen = seen_payload_(key))
            callback_found(*seen);
        else
            callback_missing();
        return recorded;
    }

    // ---- Buffered writes and watches --------------------------------------------------------

    // Buffers the element (moved in); reads nothing, records nothing.
    status_t upsert(value_t&& element) noexcept {
        if (staging_ == staged_k) return operation_not_permitted_k;
        renew_given_up_();
        auto key = copy_safely(identifier_of(element));
        if (!key) return out_of_memory_heap_k;
        return stage_(std::move(*key), versioned_t(std::move(element), 0, present_k, uncommitted_k));
    }

    // Buffers a tombstone for a key the transaction sees. At levels 3 and 4 the read is
    // recorded first, and a failed recording outranks key_not_found_k.
    template <typename found_type_ = no_op<>, typename missing_type_ = no_op<>>
    status_t erase(identifier_t const& key, found_type_&& callback_found = found_type_(),
                   missing_type_&& callback_missing = missing_type_()) noexcept {
        if (staging_ == staged_k) return operation_not_permitted_k;
        renew_given_up_();
        status_t const recorded = record_point_read_(key);
        value_t const* seen = seen_payload_(key);
        if (!seen) {
            callback_missing();
            return failed(recorded) ? recorded : key_not_found_k;
        }
        if (failed(recorded)) return recorded;
        callback_found(*seen);  // before the buffer changes under `seen`
        auto logged = copy_safely(key);
        if (!logged) return out_of_memory_heap_k;
        auto tombstone = store_t::tombstone_payload_(key);
        if (!tombstone) return out_of_memory_heap_k;
        return stage_(std::move(*logged), versioned_t(std::move(*tombstone), 0, erased_k, uncommitted_k));
    }

    // Asks to be refused if any writer publishes the key after snapshot_; covers an absent
    // key as well. Every level; nothing is looked up. A failure leaves the log as it was.
    status_t watch(identifier_t const& key) noexcept {
        renew_given_up_();
        return failed(append_access(accesses_, key, read_k)) ? out_of_memory_heap_k : success_k;
    }

    // ---- Two phases -------------------------------------------------------------------------

    status_t stage() noexcept {
        if (staging_ == staged_k) return operation_not_permitted_k;
        renew_given_up_();
        store_t& store = *store_;
        // Hash cores: room for one version per logged write, so no insert below grows the
        // table (a tree allocates per node and needs nothing ahead).
        if (failed(store.prepare_entries_(changed_identifiers_.size()))) return out_of_memory_heap_k;
        if (status_t status = validate_accesses_(); failed(status)) return status;

        if constexpr (!is_ordered_k) {
            // The room is made, so each buffered version goes straight to its slot, which
            // neither grows the table nor fails: no placeholder is needed. No version of this
            // generation is stored (a generation is fresh until its first stage, and one whose
            // versions left the store is never used again), so none is searched for.
            for (versioned_t& version : changes_) storage_t::emplace_absent(store.entries_, std::move(version));
            changes_.clear();
            staging_ = staged_k;
            return success_k;
        }
        // Placeholder pass: one version (key, generation_) per distinct key; a repeated key
        // meets its own placeholder and is assigned over it.
        for (std::uint64_t i = 0; i < changed_identifiers_.size(); ++i) {
            auto payload = store_t::tombstone_payload_(changed_identifiers_[i]);
            bool placed = payload.has_value();
            if (placed)
                placed = succeeded(storage_t::upsert(
                    store.entries_, versioned_t(std::move(*payload), generation_, present_k, uncommitted_k)));
            if (!placed) {
                unstage_(i);
                return out_of_memory_heap_k;
            }
        }
        // Move pass: every buffered version lands on its placeholder; nothing is allocated.
        for (versioned_t& version : changes_) storage_t::upsert(store.entries_, std::move(version));
        changes_.clear();
        staging_ = staged_k;
        return success_k;
    }

    status_t validate_for_commit() const noexcept {
        if (staging_ != staged_k) return operation_not_permitted_k;
        return validate_accesses_();
    }

    // Stamps the version (key, generation_) of every logged key with `stamp`, drawn by the
    // caller's begin_commit; the caller ends the commit afterwards. The key log stays for
    // prune_committed. A fresh generation is drawn at once: a transaction that is kept and
    // written again must never stage a version that shares its key and generation with the
    // one just published, or a later rollback, reset or destruction would withdraw
    // committed data together with its own placeholder.
    // `pairs` (one slot per logged key, or null) takes what the stamping notes for
    // prune_committed.
    void publish_under(commit_stamp_t stamp, stamped_pair_t* pairs = nullptr) noexcept {
        store_->stamp_under_(changed_identifiers_.data(), changed_identifiers_.size(), generation_, stamp, pairs);
        staging_ = pending_k;
        generation_ = store_->next_generation_();
    }

    status_t commit() noexcept { return commit_(false); }

    // The commit of a transaction that is destroyed next: the snapshot is given up rather than
    // moved past the commit, so the prune drops what only it kept and the lease is not linked
    // again. Nothing is left in the store, so the destruction needs no store lock. A
    // transaction used after all the same takes a snapshot again at its next operation.
    status_t commit_and_give_up_snapshot() noexcept { return commit_(true); }

    // Whether destroying it now would change nothing in the store: nothing staged, and no
    // snapshot held that the store keeps versions for.
    bool holds_nothing_in_store() const noexcept { return staging_ != staged_k && !lease_.held(); }

    // ---- Keeping a finished transaction for the next one ---------------------------------------

    // Whether the buffers depend on nothing of the store they were made for (key hashing,
    // equality and allocators without state), so that the transaction may be opened again
    // on any store of this type.
    static constexpr bool reopenable_k = [] {
        if constexpr (is_ordered_k)
            return false;
        else
            return snapshot_transaction_detail::stateless_v<typename changes_t::hasher_t> &&
                   snapshot_transaction_detail::stateless_v<typename changes_t::equals_t> &&
                   std::is_empty_v<typename changes_t::allocator_t> &&
                   std::is_empty_v<typename accesses_t::allocator_type> &&
                   std::is_empty_v<typename identifiers_t::allocator_type>;
    }();

    // True for a transaction whose commit gave its snapshot up (nothing staged or buffered,
    // no lease) and whose buffers hold room for at most `room` entries each: its log is
    // emptied and it may be kept, touching no store, until reopen. False changes nothing.
    bool ready_to_keep(std::uint64_t room) noexcept
        requires reopenable_k
    {
        if (!store_ || !given_up_ || staging_ != pending_k || lease_.held() || changes_.size() != 0 ||
            changed_identifiers_.size() != 0)
            return false;
        if (changes_.slots_count() > room || accesses_.capacity() > room || changed_identifiers_.capacity() > room)
            return false;
        accesses_.clear();
        read_set_ = names_every_key_k;
        return true;
    }

    // A kept transaction opened on `store` as the constructor opens one (a fresh generation
    // and a new snapshot held by its lease), with the room its buffers already have.
    void reopen(store_t& store) noexcept
        requires reopenable_k
    {
        store_ = &store;
        generation_ = store.next_generation_();
        given_up_ = false;
        snapshot_ = store.clock_->take_snapshot(lease_);
    }

    // The partitioned store moves its inner transactions to a new shared snapshot.
    void adopt_snapshot(generation_t snapshot) noexcept { snapshot_ = snapshot; }

    // Moves the snapshot up to the published stamp once every commit drawn so far has ended
    // (take_quiet_snapshot), keeping the generation: how a group over several stores reads
    // them all at one cut (locked_store.hpp). The caller holds the store's lock, shared at
    // least, so that no commit of the clock is in flight. Only for a transaction that has
    // read nothing since it opened or was reset: one holding writes, watches or recorded
    // reads is refused with operation_not_permitted_k (a read at the snapshot level leaves
    // no trace here, so the caller keeps to the rule).
    status_t retake_snapshot() noexcept {
        if (staging_ != pending_k || changed_identifiers_.size() != 0 || accesses_.size() != 0 ||
            read_set_ != names_every_key_k)
            return operation_not_permitted_k;
        snapshot_ = store_->clock_->take_quiet_snapshot(lease_);
        given_up_ = false;
        return success_k;
    }

    // After publication under `stamp`: drops the written keys' versions no open snapshot can
    // read, files those that open snapshots still read, and takes the store's step of
    // reclaiming. `pairs`: what publish_under noted, or null. `closed`: the commit closed a
    // lease (its transaction ends, or its snapshot moved past the commit) that may own
    // versions filed here: the step reads that closing as an end's step does, so that what
    // only that snapshot read goes now.
    void prune_committed(commit_stamp_t stamp, stamped_pair_t const* pairs = nullptr, bool closed = false) noexcept {
        store_->prune_each_(changed_identifiers_.data(), changed_identifiers_.size(), stamp, pairs);
        store_->reclaim_after_writing_(changed_identifiers_.size(), true, closed);
        changed_identifiers_.clear();
    }

    // Back from staged to pending: each staged version returns to the buffer under a new
    // generation, and the next stage places the same keys and validates the same reads.
    // A key whose version is missing from the store (consistency_k) or that the buffer
    // cannot take back (out_of_memory_heap_k) leaves the key log too, so that no later stage
    // places (and commit publishes) a bare placeholder for it. The last failure is reported;
    // the transaction ends pending in any case.
    status_t rollback() noexcept {
        if (staging_ != staged_k) return operation_not_permitted_k;
        store_t& store = *store_;
        generation_t const fresh = store.next_generation_();
        status_t const result = key_log::take_back_staged<storage_t, versioned_t>(
            changes_, changed_identifiers_, fresh,
            [&](identifier_t const& key, versioned_t& version) noexcept {
                return store.recover_version_(key, generation_, version);
            },
            [this](identifier_t const& a, identifier_t const& b) noexcept { return store_->same_key_(a, b); });
        generation_ = fresh;
        staging_ = pending_k;
        return result;
    }

    // Starts over at a new snapshot taken into the lease. Always succeeds.
    status_t reset() noexcept {
        generation_t const snapshot = store_->clock_->take_snapshot(lease_);
        return reset_at(snapshot);
    }

    // The same with the caller's snapshot; the lease is left alone.
    status_t reset_at(generation_t snapshot) noexcept {
        if (staging_ == staged_k) unstage_(changed_identifiers_.size());
        accesses_.clear();
        changes_.clear();
        changed_identifiers_.clear();
        read_set_ = names_every_key_k;
        staging_ = pending_k;
        generation_ = store_->next_generation_();
        snapshot_ = snapshot;
        given_up_ = false;
        return success_k;
    }

    // ---- Collector walk -----------------------------------------------------------------------

    // Everything the transaction owns outside the store (key_log::visit_buffered); the access log
    // holds key copies only. No store lock: the caller holds the transaction's owner's lock,
    // which keeps every change of the buffer away.
    template <typename visitor_type_>
    void for_each_held(visitor_type_&& visit) const noexcept {
        key_log::visit_buffered(changes_, visit);
    }

    // ---- Observers ----------------------------------------------------------------------------

    generation_t generation() const noexcept { return generation_; }
    generation_t snapshot() const noexcept { return snapshot_; }
    staging_t staging() const noexcept { return staging_; }
    read_set_t read_set() const noexcept { return read_set_; }
    bool holds_lease() const noexcept { return lease_.held(); }
    bool attached() const noexcept { return store_ != nullptr; }
    store_t* store() const noexcept { return store_; }
    changes_t const& changes() const noexcept { return changes_; }
    accesses_t const& accesses() const noexcept { return accesses_; }
    std::uint64_t logged_count() const noexcept { return changed_identifiers_.size(); }

    // ---- Walks --------------------------------------------------------------------------------

    // Everything the transaction sees, once per key; over an ordered store in ascending key
    // order. At levels 3 and 4 it counts as a read of the whole key space.
    template <typename callback_type_>
    status_t for_each(callback_type_&& callback) const noexcept {
        renew_given_up_();
        if constexpr (records_reads_k) record_whole_keyspace_read_();
        if constexpr (is_ordered_k) {
            merge_all_(open_step_(callback));
        } else {
            for (versioned_t const& own : changes_)
                if (own.presence == present_k) callback(std::as_const(own.payload));
            store_->for_each_at_(snapshot_, [&](versioned_t const& version) noexcept {
                if (!storage_t::find(changes_, identifier_of(version.payload))) callback(std::as_const(version.payload));
            });
        }
        return success_k;
    }

    // ---- Ordered reads (AVL cores) --------------------------------------------------------------
    //
    // The view: own present changes with their payloads, plus the store's keys readable at
    // snapshot_ that the transaction has not changed at all. Walks record their window first
    // (levels 3 and 4) and walk whatever the recording returned; they report its status.

    // Keys in [lower, upper).
    template <typename callback_type_>
    status_t range(identifier_t const& lower, identifier_t const& upper, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        renew_given_up_();
        status_t const recorded = record_window_read_(lower, upper, none_k);
        merge_from_(lower, windowed_step_(upper, callback));
        return recorded;
    }

    // Keys at or above lower.
    template <typename callback_type_>
    status_t range_from(identifier_t const& lower, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        renew_given_up_();
        status_t const recorded = record_window_read_(lower, lower, to_the_highest_k);
        merge_from_(lower, open_step_(callback));
        return recorded;
    }

    // Keys below upper.
    template <typename callback_type_>
    status_t range_up_to(identifier_t const& upper, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        renew_given_up_();
        status_t const recorded = record_window_read_(upper, upper, from_the_lowest_k);
        merge_all_(windowed_step_(upper, callback));
        return recorded;
    }

    // The first view key not less than the bound. Recorded: the window [bound, found) and a
    // read of the key found, or the window [bound, end) when there is none.
    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t lower_bound(identifier_t const& bound, found_type_&& callback_found,
                         missing_type_&& callback_missing = missing_type_()) const noexcept
        requires is_ordered_k
    {
        renew_given_up_();
        walk_front_t front{changes_.lower_bound(bound), store_->visible_at_(bound, snapshot_)};
        return search_(&bound, front, callback_found, callback_missing);
    }

    // The first view key greater than the bound; recorded as lower_bound records.
    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t upper_bound(identifier_t const& bound, found_type_&& callback_found,
                         missing_type_&& callback_missing = missing_type_()) const noexcept
        requires is_ordered_k
    {
        renew_given_up_();
        walk_front_t front{changes_.upper_bound(bound),
                           store_->visible_from_(store_->entries_.upper_bound(bound), snapshot_)};
        return search_(&bound, front, callback_found, callback_missing);
    }

    // Where a search stopped: the own changes and the store's visible versions from there,
    // and which of the two the key found came from. A walk that keeps it can ask for the key
    // after the one found without searching again (after).
    struct walk_front_t {
        typename changes_t::const_iterator own;
        visible_cursor_t cursor;
        bool found_own = false;
    };

    // The steps of a walk that records its whole window once, at its end (record_walk),
    // instead of at every search. The first view element not less than `bound` (null: the
    // smallest), with `front` left on it; null when there is none. Records nothing.
    value_t const* first_at(identifier_t const* bound, walk_front_t& front) const noexcept
        requires is_ordered_k
    {
        renew_given_up_();
        if (bound)
            front = walk_front_t{changes_.lower_bound(*bound), store_->visible_at_(*bound, snapshot_)};
        else
            front = walk_front_t{changes_.begin(), store_->visible_from_(store_->entries_.begin(), snapshot_)};
        return standing_(front);
    }

    // The view element after the one the last step on `front` answered. The transaction and
    // the store must not have changed since. Records nothing.
    value_t const* after(walk_front_t& front) const noexcept
        requires is_ordered_k
    {
        if (front.found_own)
            ++front.own;
        else
            front.cursor.advance();
        return standing_(front);
    }

    // What a walk from `lower` (null: from the smallest key) records when it read every view
    // key up to `stop` (null: to the end) and `stop` itself: one window whose every key counts
    // as read, and a read of `stop`. `seen` is any key the walk found (null: none); a walk
    // from the smallest key that found none has read the whole key space, as smallest
    // records. Validation tells the same conflicts apart as the searches' own records would:
    // a key of the window present at the snapshot and published over since is a read
    // conflict, any other published key inside a phantom. At the snapshot level nothing.
    status_t record_walk(identifier_t const* lower, identifier_t const* stop, identifier_t const* seen) const noexcept
        requires is_ordered_k
    {
        if constexpr (!records_reads_k) {
            return success_k;
        } else {
            access_t const from = lower ? every_key_read_k : every_key_read_k | from_the_lowest_k;
            status_t status;
            if (stop)
                status = append_window(accesses_, lower ? *lower : *stop, *stop, from, stop);
            else if (lower)
                status = append_window(accesses_, *lower, *lower, every_key_read_k | to_the_highest_k);
            else if (seen)
                status = append_window(accesses_, *seen, *seen, from | to_the_highest_k);
            else
                return record_whole_keyspace_read_();
            if (failed(status)) read_set_ = unrecorded_k;
            return status;
        }
    }

    // The smallest view key. Recorded: the window [start, found) and a read of the key found,
    // or the whole key space when the view is empty.
    template <typename found_type_, typename missing_type_ = no_op<>>
    status_t smallest(found_type_&& callback_found, missing_type_&& callback_missing = missing_type_()) const noexcept
        requires is_ordered_k
    {
        renew_given_up_();
        walk_front_t front{changes_.begin(), store_->visible_from_(store_->entries_.begin(), snapshot_)};
        return search_(nullptr, front, callback_found, callback_missing);
    }

    // Range erasures: the keys of the window are copied out of the view first, then erased
    // one at a time through erase (which records each key's read at levels 3 and 4). A
    // failed copy erases nothing; a failed erase stops with the earlier ones still buffered.
    // A failed window recording is not reported here: it has left read_set_ at unrecorded_k,
    // which refuses the transaction at validation once another commit has happened.
    template <typename callback_type_ = no_op<>>
    status_t erase_range(identifier_t const& lower, identifier_t const& upper, callback_type_&& = callback_type_()) noexcept
        requires is_ordered_k
    {
        return erase_walked_([&](auto&& collect) noexcept { range(lower, upper, collect); });
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_from(identifier_t const& lower, callback_type_&& = callback_type_()) noexcept
        requires is_ordered_k
    {
        return erase_walked_([&](auto&& collect) noexcept { range_from(lower, collect); });
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_up_to(identifier_t const& upper, callback_type_&& = callback_type_()) noexcept
        requires is_ordered_k
    {
        return erase_walked_([&](auto&& collect) noexcept { range_up_to(upper, collect); });
    }

  private:
    // The answer of one step of an ordered merge.
    enum probe_control_t : std::uint8_t {
        resume_k = 0,
        halt_k = 1,
    };

    using own_position_t = typename changes_t::const_iterator;

    // Keys whose stamping a commit notes for its prune (commit_).
    static constexpr std::uint64_t noted_keys_k = 4;

    static typename accesses_t::allocator_type log_allocator_(store_t const& store) noexcept {
        return typename accesses_t::allocator_type(store.entries_.get_allocator());
    }

    status_t commit_(bool ending) noexcept {
        if constexpr (!is_ordered_k) store_->hidden_.fetch_next_bottom();
        if (status_t status = validate_for_commit(); failed(status)) return status;
        snapshot_clock_t& clock = *store_->clock_;
        // A short key log has its stamping note what its prune needs, on the stack.
        stamped_pair_t noted[noted_keys_k];
        stamped_pair_t* const pairs = changed_identifiers_.size() <= noted_keys_k ? noted : nullptr;
        snapshot_clock_t::commit_in_flight_t record;
        clock.begin_commit(record);
        publish_under(record.stamp(), pairs);
        clock.end_commit(record);
        // At every level: in a locked store nothing else is in flight and this returns at once.
        clock.await_published(record.stamp());
        if (ending) {
            lease_.retire();
            given_up_ = true;
        } else {
            snapshot_ = clock.take_snapshot(lease_);
        }
        // An ending commit is the end of its transaction, and what only its snapshot read goes
        // now, as at any end: its closing is read when the store filed under it. (A renewal's
        // is left to the store's next steps, which read the log within a few commits.)
        bool const closed = lease_.take_closed_stores() != 0;
        prune_committed(record.stamp(), pairs, ending && closed);
        return success_k;
    }

    // After commit_and_give_up_snapshot: a snapshot again, past that commit, before anything
    // reads or validates at it.
    void renew_given_up_() const noexcept {
        if (given_up_) [[unlikely]] {
            snapshot_ = store_->clock_->take_snapshot(lease_);
            given_up_ = false;
        }
    }

    // ---- Visibility ---------------------------------------------------------------------------

    // The transaction's own buffered version decides (a tombstone hides the key); otherwise
    // the store's version readable at snapshot_. Uncommitted versions, its own staged ones
    // included, are never readable.
    value_t const* seen_payload_(identifier_t const& key) const noexcept {
        if (versioned_t const* own = storage_t::find(changes_, key))
            return own->presence == present_k ? &own->payload : nullptr;
        versioned_t const* readable = store_->readable_version_(key, snapshot_);
        return readable ? &readable->payload : nullptr;
    }

    // ---- Buffer and key log -------------------------------------------------------------------

    // Buffers one version under generation_ and logs its key (repeats kept). On failure
    // nothing changes but the key log's capacity; the version is dropped.
    status_t stage_(identifier_t&& identifier, versioned_t&& version) noexcept {
        return key_log::buffer_and_log<storage_t>(changes_, changed_identifiers_, generation_, std::move(identifier),
                                                  std::move(version));
    }

    // Withdraws the store versions (key, generation_) of the first `count` logged keys; a
    // repeated key finds its version already gone.
    void unstage_(std::uint64_t count) noexcept {
        for (std::uint64_t i = 0; i < count && !store_->entries_.empty(); ++i)
            store_->drop_version_(changed_identifiers_[i], generation_);
    }

    void unwind_() noexcept {
        if (store_) {
            if (staging_ == staged_k) unstage_(changed_identifiers_.size());
            store_ = nullptr;
            staging_ = pending_k;
        }
        lease_.retire();
    }

    // ---- Recording ----------------------------------------------------------------------------
    //
    // Const members: they are called from the const reads, and change only the log and
    // read_set_, which belong to the transaction alone.

    status_t record_point_read_(identifier_t const& key) const noexcept {
        if constexpr (records_reads_k)
            return record_read_(key);
        else
            return success_k;
    }

    status_t record_read_(identifier_t const& key) const noexcept {
        status_t const status = append_access(accesses_, key, read_k);
        if (failed(status)) read_set_ = unrecorded_k;
        return status;
    }

    // The two entries of one window, or neither; at level 2 nothing.
    status_t record_window_read_(identifier_t const& lower, identifier_t const& upper, access_t ends) const noexcept {
        if constexpr (!records_reads_k) {
            return success_k;
        } else {
            status_t const status = append_window(accesses_, lower, upper, ends);
            if (failed(status)) read_set_ = unrecorded_k;
            return status;
        }
    }

    status_t record_whole_keyspace_read_() const noexcept {
        read_set_ = covers_everything_k;
        return success_k;
    }

    // ---- Validation ---------------------------------------------------------------------------

    status_t validate_accesses_() const noexcept {
        store_t const& store = *store_;
        // No stamp drawn since the snapshot: nothing can have been published over anything.
        if (store.drawn_stamp_() == snapshot_) return success_k;
        if (read_set_ == covers_everything_k) return phantom_conflict_k;
        if (read_set_ == unrecorded_k) return read_conflict_k;
        for (identifier_t const& key : changed_identifiers_)
            if (store.key_changed_since_(key, snapshot_)) return write_conflict_k;
        std::uint64_t const count = accesses_.size();
        for (std::uint64_t i = 0; i < count; ++i) {
            accessed_identifier_t const& entry = accesses_[i];
            if (holds(entry.access, read_k) && store.key_changed_since_(entry.identifier, snapshot_))
                return read_conflict_k;
            if constexpr (is_ordered_k) {
                if (holds(entry.access, opens_k) && i + 1 < count) {
                    accessed_identifier_t const& high = accesses_[i + 1];
                    access_t const ends = entry.access | high.access;
                    if (identifier_t const* changed = first_changed_since_(entry.identifier, high.identifier, ends))
                        return holds(ends, every_key_read_k) && store.readable_version_(*changed, snapshot_)
                                   ? read_conflict_k
                                   : phantom_conflict_k;
                    ++i;  // past the high end
                }
            }
        }
        return success_k;
    }

    // The smallest key inside the window with a version stamped after snapshot_, or null.
    identifier_t const* first_changed_since_(identifier_t const& lower, identifier_t const& upper,
                                             access_t ends) const noexcept
        requires is_ordered_k
    {
        auto const& entries = store_->entries_;
        auto it = holds(ends, from_the_lowest_k) ? entries.begin() : entries.lower_bound(lower);
        bool const bounded_above = !holds(ends, to_the_highest_k);
        for (; it != entries.end(); ++it) {
            versioned_t const& version = *it;
            identifier_t const& key = identifier_of(version.payload);
            if (bounded_above && !store_->key_less_(key, upper)) return nullptr;
            if (version.committed != uncommitted_k && store_t::stamp_of_(version.committed) > snapshot_) return &key;
        }
        return nullptr;
    }

    // ---- Ordered merge ------------------------------------------------------------------------

    bool key_less_(versioned_t const& a, versioned_t const& b) const noexcept {
        return store_->key_less_(identifier_of(a.payload), identifier_of(b.payload));
    }

    // Hands present versions below `upper` to the callback; halts at the first key not below.
    template <typename callback_type_>
    auto windowed_step_(identifier_t const& upper, callback_type_& callback) const noexcept {
        return [this, &upper, &callback](versioned_t const& version) noexcept {
            if (!store_->key_less_(identifier_of(version.payload), upper)) return halt_k;
            if (version.presence == present_k) callback(std::as_const(version.payload));
            return resume_k;
        };
    }

    template <typename callback_type_>
    static auto open_step_(callback_type_& callback) noexcept {
        return [&callback](versioned_t const& version) noexcept {
            if (version.presence == present_k) callback(std::as_const(version.payload));
            return resume_k;
        };
    }

    // The view from two starting points in ascending key order, until the step halts. Own
    // tombstones reach the step (which skips them), so they hide the store's key; an own
    // change of a key the cursor stands on drops the store's version.
    template <typename step_type_>
    void merge_(own_position_t own, visible_cursor_t cursor, step_type_&& step) const noexcept {
        own_position_t const own_end = changes_.end();
        while (own != own_end) {
            if (cursor.exhausted()) {
                if (step(*own) == halt_k) return;
                ++own;
                continue;
            }
            versioned_t const& stored = *cursor.standing();
            if (key_less_(stored, *own)) {
                if (step(stored) == halt_k) return;
                cursor.advance();
                continue;
            }
            if (!key_less_(*own, stored)) cursor.advance();  // equal keys: the own change wins
            if (step(*own) == halt_k) return;
            ++own;
        }
        for (; !cursor.exhausted(); cursor.advance())
            if (step(*cursor.standing()) == halt_k) return;
    }

    template <typename step_type_>
    void merge_from_(identifier_t const& lower, step_type_&& step) const noexcept {
        merge_(changes_.lower_bound(lower), store_->visible_at_(lower, snapshot_), step);
    }

    template <typename step_type_>
    void merge_all_(step_type_&& step) const noexcept {
        if constexpr (is_ordered_k)
            merge_(changes_.begin(), store_->visible_from_(store_->entries_.begin(), snapshot_), step);
    }

    // The first view key from the front, to `hit`, or nothing. The front is left on it: the
    // store's keys the transaction changed and its own tombstones are stepped over, and
    // found_own says which side the key came from (the two never stand on one key).
    template <typename hit_type_>
    void bounded_(walk_front_t& front, hit_type_&& hit) const noexcept {
        visible_cursor_t& cursor = front.cursor;
        own_position_t& own = front.own;
        while (!cursor.exhausted() && storage_t::find(changes_, identifier_of(cursor.standing()->payload)))
            cursor.advance();
        own_position_t const own_end = changes_.end();
        while (own != own_end && own->presence != present_k) ++own;
        front.found_own = false;
        if (own == own_end) {
            if (!cursor.exhausted()) hit(*cursor.standing());
            return;
        }
        if (!cursor.exhausted() && key_less_(*cursor.standing(), *own)) {
            hit(*cursor.standing());
        } else {
            front.found_own = true;
            hit(*own);
        }
    }

    // The element bounded_ leaves the front on, or null.
    value_t const* standing_(walk_front_t& front) const noexcept {
        value_t const* found = nullptr;
        bounded_(front, [&found](versioned_t const& version) noexcept { found = &version.payload; });
        return found;
    }

    // lower_bound and upper_bound (a bound given) and smallest (none), with their recording.
    template <typename found_type_, typename missing_type_>
    status_t search_(identifier_t const* bound, walk_front_t& front, found_type_& callback_found,
                     missing_type_& callback_missing) const noexcept {
        bool found = false;
        status_t status = success_k;
        bounded_(front, [&](versioned_t const& version) noexcept {
            found = true;
            identifier_t const& key = identifier_of(version.payload);
            if constexpr (records_reads_k) {
                status_t const window =
                    bound ? record_window_read_(*bound, key, none_k) : record_window_read_(key, key, from_the_lowest_k);
                status_t const read = record_read_(key);
                status = first_failure(window, read);
            }
            callback_found(std::as_const(version.payload));
        });
        if (!found) {
            if constexpr (records_reads_k) {
                if (bound)
                    status = record_window_read_(*bound, *bound, to_the_highest_k);
                else
                    status = record_whole_keyspace_read_();
            }
            callback_missing();
        }
        return status;
    }

    // Collects copies of the keys a walk hands out, then erases them in that order.
    template <typename walk_type_>
    status_t erase_walked_(walk_type_&& walk) noexcept {
        if (staging_ == staged_k) return operation_not_permitted_k;
        identifiers_t keys(store_->identifiers_allocator_());
        return key_log::erase_walked<value_t>(keys, walk, [this](identifier_t const& key) noexcept { return erase(key); });
    }

    store_t* store_ = nullptr;
    changes_t changes_;
    mutable accesses_t accesses_;
    mutable read_set_t read_set_ = names_every_key_k;
    identifiers_t changed_identifiers_;
    generation_t generation_ = 0;
    // Mutable for renew_given_up_, which the const reads call.
    mutable snapshot_clock_t::snapshot_lease_t lease_;
    mutable generation_t snapshot_ = 0;
    staging_t staging_ = pending_k;
    mutable bool given_up_ = false;
};

} // namespace tolvenmark::brivantile
