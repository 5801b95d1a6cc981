#pragma once
// The transaction slots of one composed store type: a store transaction opened, read,
// written, watched, staged, committed in one call or in two steps, rolled back, reset,
// walked by the collector and destroyed, all through its box.
//
// The box is one block of the interpreter's object allocator (of the heap, for a type whose
// finished boxes a thread keeps: see make) holding the sharing layer's transaction and,
// between the two steps of a group commit, that commit's hold (the store's or the touched
// partitions' exclusive locks, validated, nothing published yet). A hold is always published
// or abandoned before its group lock is released, so no other slot ever meets a box with a
// hold in it.
//
// A group over several multiversion containers brings their snapshots to one cut in two steps
// as well: every such box first takes its hold (its store's or every partition's lock,
// shared), then each moves its snapshot and lets its hold go. Both steps run inside one
// group operation, so no other slot meets a box with a cut hold in it either.
//
// Slots that may drop values count themselves in on the container's ledger; the caller
// counts in around the whole group-lock bracket as well, so the references dropped here are
// released only after the group lock is gone (the rules: held_objects.hpp).

#include <Python.h>

#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "brivantile/shared.hpp"
#include "brivantile/status.hpp"
#include "brivantile/store_contract.hpp"
#include "stores/held_objects.hpp"
#include "stores/store_ops.hpp"
#include "values/elements.hpp"
#include "values/releases.hpp"

namespace tolvenmark::brivantile::py {

template <typename store_type_>
struct transaction_bridge {
    using store_t = store_type_;
    using element_t = typename store_t::value_t;
    using transaction_t = typename store_t::transaction_t;
    using prepared_commit_t = typename transaction_t::prepared_commit_t;
    using cut_hold_t = typename transaction_t::cut_hold_t;
    static constexpr bool associative_k = is_mapping_v<element_t>;
    using held_t = held_objects<element_t>;
    // Multiversion stores read at a snapshot, which a cut can move.
    static constexpr bool takes_cuts_k = store_t::isolation_k >= snapshot_k;

    struct box_t {
        // Opened where it stands: a partitioned transaction's 16 inner ones and a snapshot
        // lease are never moved (each move would relink the lease under the clock's lock).
        explicit box_t(store_t& store) noexcept : transaction(store) {}
        transaction_t transaction;
        // Declared after it, destroyed before it: neither hold outlives its transaction.
        std::optional<prepared_commit_t> prepared;
        std::optional<cut_hold_t> cut;
    };

    static box_t& box_of(void* box) noexcept { return *static_cast<box_t*>(box); }
    static transaction_t& transaction_of(void* box) noexcept { return box_of(box).transaction; }

    // The walk held_t takes: the transaction's buffered writes.
    static auto buffered_of(transaction_t const& transaction) noexcept {
        return [&transaction](auto& each) noexcept { transaction.for_each_held(each); };
    }

    // A box whose transaction ended in its commit may be kept by the thread for its next
    // transaction on a store of this type, so that a run of short transactions does not
    // allocate and free a box and its buffers each time. Only transactions whose buffers
    // depend on nothing of their store qualify, only one box a thread is kept, and only with
    // small buffers. A kept box holds no Python object and nothing in any store, and lives
    // in plain heap memory, so the thread's exit frees it without the interpreter.
    static constexpr bool keeps_spare_k = requires(transaction_t& transaction, store_t& store) {
        transaction.ready_to_keep(std::uint64_t{});
        transaction.reopen(store);
    };
    // Entries each buffer may have room for in a kept box.
    static constexpr std::uint64_t spare_room_k = 64;
    struct spare_t {
        box_t* box = nullptr;
        ~spare_t() { delete box; }
    };
    static inline thread_local spare_t spare_;

    // Call attached: the box comes from the object allocator, or the heap where kept.
    static expected<void*> make(void* store) noexcept {
        store_t& opened = *static_cast<store_t*>(store);
        box_t* block = nullptr;
        if constexpr (keeps_spare_k) {
            if (box_t* kept = std::exchange(spare_.box, nullptr)) {
                kept->transaction.reopen(opened);
                return expected<void*>(static_cast<void*>(kept));
            }
            block = new (std::nothrow) box_t(opened);
        } else {
            block = own_in_python_storage<box_t>(opened);
        }
        if (!block) return out_of_memory_heap_k;  // nothing opened yet
        return expected<void*>(static_cast<void*>(block));
    }

    // Call attached, with no group lock held. The buffered values are counted beforehand, so
    // their references are recorded rather than released under the store lock that a staged
    // transaction's withdrawal takes.
    static void destroy(releases_t& releases, void* box) noexcept {
        shared_lock<releases_t> in_flight(releases);
        if (!box) return;
        (void)held_t::make_room(releases, buffered_of(transaction_of(box)));
        if constexpr (keeps_spare_k) {
            box_t* ending = &box_of(box);
            if (!spare_.box && !ending->prepared && !ending->cut && ending->transaction.ready_to_keep(spare_room_k))
                spare_.box = ending;
            else
                delete ending;
        } else {
            release_python_storage<box_t>(box);
        }
    }

    static expected<bool> contains(void* box, key_variant_t const& key) noexcept {
        return transaction_of(box).contains(key);
    }

    // The copy is made under the store's shared lock; the result starts as "absent".
    static expected<value_variant_t> find(releases_t& releases, void* box, key_variant_t const& key) noexcept
        requires associative_k
    {
        shared_lock<releases_t> in_flight(releases);
        expected<value_variant_t> found = key_not_found_k;
        status_t const status = transaction_of(box).find(
            key, [&found](element_t const& entry) noexcept { found = entry.mapped.copy(); }, no_op<>{});
        if (failed(status)) found = status;
        return found;  // one object on every path, so it is built in the caller's place
    }

    static status_t upsert(releases_t& releases, void* box, key_variant_t&& key, value_variant_t* value) noexcept {
        shared_lock<releases_t> in_flight(releases);
        return transaction_of(box).upsert(held_t::element_of(std::move(key), value));
    }

    static status_t erase(releases_t& releases, void* box, key_variant_t const& key) noexcept {
        shared_lock<releases_t> in_flight(releases);
        return transaction_of(box).erase(key, no_op<>{}, no_op<>{});
    }

    static status_t watch(void* box, key_variant_t const& key) noexcept { return transaction_of(box).watch(key); }

    static status_t stage(releases_t& releases, void* box) noexcept {
        shared_lock<releases_t> in_flight(releases);
        return transaction_of(box).stage();
    }

    // The whole commit of a group whose only participant this is: both steps in one call,
    // with the hold on the stack. As publish, the transaction is destroyed next.
    static status_t commit(releases_t& releases, void* box) noexcept {
        shared_lock<releases_t> in_flight(releases);
        box_t& held = box_of(box);
        if (held.prepared) return operation_not_permitted_k;
        if constexpr (requires { held.transaction.commit(after_publish_t::ends_k); }) {
            return held.transaction.commit(after_publish_t::ends_k);
        } else {
            auto prepared = held.transaction.prepare_commit();
            if (!prepared) return prepared.status();
            return held.transaction.publish(std::move(*prepared), after_publish_t::ends_k);
        }
    }

    static status_t rollback(releases_t& releases, void* box) noexcept {
        shared_lock<releases_t> in_flight(releases);
        return transaction_of(box).rollback();
    }

    static status_t reset(releases_t& releases, void* box) noexcept {
        shared_lock<releases_t> in_flight(releases);
        return transaction_of(box).reset();
    }

    // First step of a group commit: lock and validate; the hold stays in the box. A refusal
    // leaves nothing held and the transaction staged.
    static status_t prepare_commit(void* box) noexcept {
        box_t& held = box_of(box);
        if (held.prepared) return operation_not_permitted_k;
        auto prepared = held.transaction.prepare_commit();
        if (!prepared) return prepared.status();
        held.prepared.emplace(std::move(*prepared));
        return success_k;
    }

    // Second step: publish under the hold and unlock. Cannot fail for a live hold.
    static status_t publish(releases_t& releases, void* box) noexcept {
        shared_lock<releases_t> in_flight(releases);
        box_t& held = box_of(box);
        if (!held.prepared) return operation_not_permitted_k;
        // A published group is finished and its store transactions are destroyed next.
        status_t const status = held.transaction.publish(std::move(*held.prepared), after_publish_t::ends_k);
        held.prepared.reset();
        return status;
    }

    // Drops a hold unpublished: its locks are released, the transaction stays staged.
    static void abandon_commit(void* box) noexcept { box_of(box).prepared.reset(); }

    // First step of a cut: the shared hold, kept in the box.
    static status_t hold_cut(void* box) noexcept
        requires takes_cuts_k
    {
        box_t& held = box_of(box);
        if (held.cut) return operation_not_permitted_k;
        held.cut.emplace(held.transaction.hold_for_cut());
        return success_k;
    }

    // Second step: the snapshot moved under the hold, which is let go whatever is answered.
    // Nothing is dropped (the old snapshot's kept versions wait for a reclaiming step), so no
    // ledger is counted.
    static status_t take_cut(void* box) noexcept
        requires takes_cuts_k
    {
        box_t& held = box_of(box);
        if (!held.cut) return operation_not_permitted_k;
        status_t const status = held.transaction.take_cut(std::move(*held.cut));
        held.cut.reset();
        return status;
    }

    // The collector's walk over what the transaction holds outside the store: its buffered
    // writes. Its staged versions live in the store and the container's own traverse visits
    // them, so every reference is visited once.
    static int visit_values(void* box, visitproc visit, void* arg) noexcept
        requires associative_k
    {
        return held_t::visit(buffered_of(transaction_of(box)), visit, arg);
    }

    static constexpr void fill(store_ops_t& ops) noexcept {
        ops.transaction_make = &make;
        ops.transaction_destroy = &destroy;
        ops.transaction_contains = &contains;
        ops.transaction_upsert = &upsert;
        ops.transaction_erase = &erase;
        ops.transaction_watch = &watch;
        ops.transaction_stage = &stage;
        ops.transaction_commit = &commit;
        ops.transaction_rollback = &rollback;
        ops.transaction_reset = &reset;
        ops.transaction_prepare_commit = &prepare_commit;
        ops.transaction_publish = &publish;
        ops.transaction_abandon_commit = &abandon_commit;
        if constexpr (associative_k) {
            ops.transaction_find = &find;
            ops.transaction_visit_values = &visit_values;
        }
        if constexpr (takes_cuts_k) {
            ops.transaction_hold_cut = &hold_cut;
            ops.transaction_take_cut = &take_cut;
        }
    }
};

} // namespace tolvenmark::brivantile::py
