#pragma once
// The store-level transaction of a monotonic store: writes are buffered privately (one
// version per key in `changes_`, every written key logged), reads see the buffer first and
// the store's committed versions underneath, and watches record keys whose committed state
// the transaction relies on. The store names it `monotonic_store::transaction_t`; it is a
// template over the store type, so this header needs nothing of the store's. Then two phases:
//
//   stage()                 validate the watches, then move every buffered version into
//                           the store's chains as a staged version no reader sees; all
//                           allocation (room, placeholder chains, spare nodes) happens
//                           before the first version moves, so the moves cannot fail.
//   validate_for_commit()   check the watches again (refuses with read_conflict_k)
//   publish_under()         one commit stamp for every staged version; cannot fail.
//
// A layer that commits several stores together takes every lock, runs every
// validate_for_commit, and only then every publish_under. rollback() takes the staged
// versions back into the buffer under a new generation; reset() drops everything.
// There is no write-write conflict detection: of two transactions staging one key, the
// later publisher wins.
//
// Writes while staged are refused with operation_not_permitted_k: from stage until commit,
// rollback or reset the buffer stays empty and every logged key's version is in the store.
//
// Locks, held by the caller: none for upsert; shared for erase, find, contains, watch and
// the ordered reads; exclusive for stage, commit, rollback, reset, the range erasures of a
// locked store, and the destruction of a staged transaction.

#include <cstdint>
#include <memory>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/generation.hpp"
#include "brivantile/monotonic_transaction_walks.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/transaction_key_log.hpp"
#include "brivantile/versioned.hpp"

namespace tolvenmark::brivantile {

template <typename store_type_>
class monotonic_transaction
    : public monotonic_transaction_walks<store_type_, monotonic_transaction<store_type_>> {
    using walks_t = monotonic_transaction_walks<store_type_, monotonic_transaction>;
    friend walks_t;

  public:
    using store_t = store_type_;
    using value_t = typename store_t::value_t;
    using identifier_t = typename store_t::identifier_t;
    using allocator_t = typename store_t::allocator_t;
    using storage_t = typename store_t::storage_t;
    using versioned_t = typename store_t::versioned_t;
    using versioned_chain_t = typename store_t::versioned_chain_t;
    using versioned_set_t = typename store_t::versioned_set_t;
    using watched_identifier_t = typename store_t::watched_identifier_t;
    static constexpr bool is_ordered_k = store_t::is_ordered_k;

    using watches_vector_t =
        basic_vector<watched_identifier_t,
                     typename std::allocator_traits<allocator_t>::template rebind_alloc<watched_identifier_t>>;
    using changed_identifiers_vector_t =
        basic_vector<identifier_t, typename std::allocator_traits<allocator_t>::template rebind_alloc<identifier_t>>;

    explicit monotonic_transaction(store_t& store) noexcept
        : store_(&store), changes_(storage_t::sibling(store.entries_)), generation_(store.next_generation_()) {}

    monotonic_transaction(monotonic_transaction&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), changes_(std::move(other.changes_)),
          watches_(std::move(other.watches_)), changed_identifiers_(std::move(other.changed_identifiers_)),
          generation_(other.generation_), staging_(std::exchange(other.staging_, pending_k)) {}
    monotonic_transaction& operator=(monotonic_transaction&&) = delete;
    monotonic_transaction(monotonic_transaction const&) = delete;
    monotonic_transaction& operator=(monotonic_transaction const&) = delete;

    // A staged transaction withdraws its versions (the caller holds the exclusive lock).
    ~monotonic_transaction() { unwind_(); }

    // What the destructor does, in place (see snapshot_transaction::detach). Only destruction
    // may follow.
    void detach() noexcept { unwind_(); }

    // Whether destroying it now would change nothing in the store: nothing staged.
    bool holds_nothing_in_store() const noexcept { return staging_ != staged_k; }

    // ---- Buffered writes ------------------------------------------------------------------

    // Buffers a write of the element; touches no store.
    status_t upsert(value_t&& element) noexcept {
        if (staging_ == staged_k) return operation_not_permitted_k;
        auto key = copy_safely(identifier_of(element));
        if (!key) return out_of_memory_heap_k;
        return stage_(std::move(*key), versioned_t(std::move(element)));
    }

    // Buffers the erasure of a key the transaction sees.
    template <typename found_type_ = no_op<>, typename missing_type_ = no_op<>>
    status_t erase(identifier_t const& id, found_type_&& callback_found = found_type_(),
                   missing_type_&& callback_missing = missing_type_()) noexcept {
        if (staging_ == staged_k) return operation_not_permitted_k;
        value_t const* seen = seen_payload_(id);
        if (!seen) {
            callback_missing();
            return key_not_found_k;
        }
        auto log_key = copy_safely(id);
        if (!log_key) return log_key.status();
        auto tombstone_key = copy_safely(id);
        if (!tombstone_key) return tombstone_key.status();
        callback_found(*seen);
        return stage_(std::move(*log_key),
                      versioned_t(payload_of_key_(std::move(*tombstone_key)), 0, erased_k, uncommitted_k));
    }

    // ---- Reads ----------------------------------------------------------------------------

    template <typename comparable_type_, typename found_type_, typename missing_type_ = no_op<>>
    status_t find(comparable_type_ const& comparable, found_type_&& callback_found,
                  missing_type_&& callback_missing = missing_type_()) const noexcept {
        value_t const* seen = seen_payload_(comparable);
        if (!seen) {
            callback_missing();
            return key_not_found_k;
        }
        callback_found(*seen);
        return success_k;
    }

    template <typename comparable_type_>
    expected<bool> contains(comparable_type_ const& comparable) const noexcept {
        return expected<bool>(seen_payload_(comparable) != nullptr);
    }

    // Everything the transaction sees; over an ordered store in ascending key order.
    template <typename callback_type_>
    status_t for_each(callback_type_&& callback) const noexcept {
        if constexpr (is_ordered_k) {
            this->walk_(changes_.begin(), std::as_const(store_->entries_).begin(), always_inside_{}, callback);
        } else {
            for (versioned_t const& own : changes_)
                if (own.is_present()) callback(std::as_const(own.payload));
            for (versioned_chain_t const& chain : store_->entries_)
                if (!stages_(chain))
                    if (versioned_t const* readable = store_t::readable_version_(chain))
                        callback(std::as_const(readable->payload));
        }
        return success_k;
    }

    // Records the key's committed state, checked at the next stage and commit.
    status_t watch(identifier_t const& id) noexcept {
        auto key = copy_safely(id);
        if (!key) return key.status();
        watch_t const shape = watch_shape_of(store_->find_visible_entry_(id));
        return watches_.push_back(watched_identifier_t(std::move(*key), shape));
    }

    // ---- Phases ---------------------------------------------------------------------------

    status_t stage() noexcept {
        if (staging_ == staged_k) return operation_not_permitted_k;
        store_t& store = store_ref();
        // Room for the distinct keys written, not for every logged write.
        if (failed(storage_t::prepare(store.entries_, changes_.size()))) return out_of_memory_heap_k;
        if (failed(validate_watches_())) return read_conflict_k;

        // Placeholder pass: a chain for every key the store lacks, headed by a masked
        // version of this generation that the move pass then fills.
        std::uint64_t behind_heads = 0;
        for (versioned_t const& version : changes_) {
            identifier_t const& key = identifier_of(version.payload);
            if (storage_t::find(store.entries_, key)) {
                ++behind_heads;
                continue;
            }
            auto key_copy = copy_safely(key);
            bool placed = key_copy.has_value();
            if (placed) {
                versioned_t placeholder(payload_of_key_(std::move(*key_copy)), generation_, present_k, uncommitted_k);
                placed = succeeded(storage_t::upsert(store.entries_, versioned_chain_t(std::move(placeholder))));
            }
            if (!placed) {
                unstage_(changed_identifiers_.size());
                return out_of_memory_heap_k;
            }
        }
        // Spare pass: a node for every version that goes behind an existing head.
        if (failed(store.reserve_spare_versions_(behind_heads))) {
            unstage_(changed_identifiers_.size());
            return out_of_memory_heap_k;
        }
        // Move pass: allocates nothing.
        for (versioned_t& version : changes_) store.chain_attach_(identifier_of(version.payload), std::move(version));
        changes_.clear();
        staging_ = staged_k;
        return success_k;
    }

    status_t validate_for_commit() const noexcept {
        if (staging_ != staged_k) return operation_not_permitted_k;
        return validate_watches_();
    }

    // After a successful validate_for_commit, under the same exclusive lock. Draws a new
    // generation afterwards, so a transaction used again never takes its own published
    // versions for staged ones.
    void publish_under() noexcept {
        store_t& store = store_ref();
        commit_stamp_t const stamp = store.next_commit_stamp_();
        for (identifier_t const& key : changed_identifiers_) store.unmask_and_compact_(key, generation_, stamp);
        changed_identifiers_.clear();
        staging_ = pending_k;
        generation_ = store.next_generation_();
    }

    status_t commit() noexcept {
        if (status_t status = validate_for_commit(); failed(status)) return status;
        publish_under();
        return success_k;
    }

    // Takes the staged versions back into the buffer under a new generation. A key whose
    // version cannot be put back (no memory, or missing from the store) is forgotten: it
    // leaves the log too, so no later stage publishes it. The last failure is reported.
    status_t rollback() noexcept {
        if (staging_ != staged_k) return operation_not_permitted_k;
        store_t& store = store_ref();
        generation_t const generation = store.next_generation_();
        status_t const result = key_log::take_back_staged<storage_t, versioned_t>(
            changes_, changed_identifiers_, generation,
            [&](identifier_t const& key, versioned_t& version) noexcept {
                return store.chain_discard_(key, generation_, &version) != store_t::not_found_k;
            },
            [this](identifier_t const& a, identifier_t const& b) noexcept { return storage_t::same_key(changes_, a, b); });
        staging_ = pending_k;
        generation_ = generation;
        return result;
    }

    // Drops staged versions, buffered writes, watches and the log; always succeeds.
    status_t reset() noexcept {
        if (store_ && staging_ == staged_k) unstage_(changed_identifiers_.size());
        watches_.clear();
        changes_.clear();
        changed_identifiers_.clear();
        staging_ = pending_k;
        if (store_) generation_ = store_->next_generation_();
        return success_k;
    }

    // ---- Collector walk -------------------------------------------------------------------

    // Everything the transaction owns outside the store (key_log::visit_buffered); the watches
    // hold key copies only. No store lock: the caller holds the transaction's owner's lock,
    // which keeps every change of the buffer away.
    template <typename visitor_type_>
    void for_each_held(visitor_type_&& visit) const noexcept {
        key_log::visit_buffered(changes_, visit);
    }

    // ---- Observers ------------------------------------------------------------------------

    staging_t staging() const noexcept { return staging_; }
    generation_t generation() const noexcept { return generation_; }
    store_t* store() const noexcept { return store_; }
    versioned_set_t const& changes() const noexcept { return changes_; }
    std::uint64_t logged_count() const noexcept { return changed_identifiers_.size(); }
    std::uint64_t watch_count() const noexcept { return watches_.size(); }

  private:
    struct always_inside_ {
        template <typename key_type_>
        constexpr bool operator()(key_type_ const&) const noexcept {
            return true;
        }
    };

    // The bound store; only a transaction that has not been moved from has one.
    store_t& store_ref() const noexcept { return *store_; }

    static value_t payload_of_key_(identifier_t&& key) noexcept {
        if constexpr (is_mapping_v<value_t>)
            return value_t(std::move(key), typename value_t::mapped_type{});
        else
            return value_t(std::move(key));
    }

    // What the transaction sees of a key: its own buffered version (a tombstone hides the
    // key), else the store's readable version.
    template <typename comparable_type_>
    value_t const* seen_payload_(comparable_type_ const& comparable) const noexcept {
        if (versioned_t const* own = storage_t::find(changes_, comparable))
            return own->is_present() ? &own->payload : nullptr;
        versioned_t const* readable = store_->readable_of_(comparable);
        return readable ? &readable->payload : nullptr;
    }

    // Whether the buffer holds a version of the chain's key, whatever its presence.
    bool stages_(versioned_chain_t const& chain) const noexcept {
        return storage_t::find(changes_, identifier_of(chain.head.payload)) != nullptr;
    }

    // Buffers one version under this generation and logs its key.
    status_t stage_(identifier_t&& identifier, versioned_t&& versioned) noexcept {
        return key_log::buffer_and_log<storage_t>(changes_, changed_identifiers_, generation_, std::move(identifier),
                                                  std::move(versioned));
    }

    status_t validate_watches_() const noexcept {
        for (watched_identifier_t const& watched : watches_)
            if (watch_shape_of(store_->find_committed_entry_(watched.identifier)) != watched.watch)
                return read_conflict_k;
        return success_k;
    }

    // Withdraws this generation's staged versions of the first `processed` logged keys.
    void unstage_(std::uint64_t processed) noexcept {
        for (std::uint64_t i = 0; i < processed; ++i)
            store_->chain_discard_(changed_identifiers_[i], generation_, nullptr);
    }

    void unwind_() noexcept {
        if (!store_) return;
        if (staging_ == staged_k) unstage_(changed_identifiers_.size());
        store_ = nullptr;
        staging_ = pending_k;
    }

    store_t* store_ = nullptr;
    versioned_set_t changes_;
    watches_vector_t watches_;
    changed_identifiers_vector_t changed_identifiers_;
    generation_t generation_ = 0;
    staging_t staging_ = pending_k;
};

} // namespace tolvenmark::brivantile
