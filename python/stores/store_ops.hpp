#pragma once
// The constant table of one store configuration. The Python types reach a store only
// through these slots and never learn its concrete type; store_bridge (store_bridge.hpp)
// fills one table per composed store type, and inside_slots.hpp wraps each slot to refuse a
// store this process has not found usable since a fork (store_header.hpp) and to mark its
// thread inside the stores it names (thread_inside.hpp), 32 tables in all:
//   {hash, sorted} x {map, set} x {monotonic, snapshot, serializable, strict serializable}
//   x {locked, partitioned}.
// A slot that a configuration cannot serve is null (find of a set, a cursor of a hash core,
// the cut below the snapshot level); code shared by several configurations tests
// is_associative, is_ordered or the slot before calling.
//
// Every slot that can destroy a stored value takes the container's releases_t and counts
// itself in flight on it, so the references it drops are released after its store locks
// are gone (releases.hpp).

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include "brivantile/basic_vector.hpp"
#include "brivantile/isolation.hpp"
#include "brivantile/status.hpp"
#include "stores/algebra.hpp"
#include "values/elements.hpp"
#include "values/releases.hpp"

namespace tolvenmark::brivantile::py {

// The choices a container's constructor parses, which pick its table (store_ops_for).

// The core a container type is built on.
enum class core_t : std::uint8_t {
    sorted_k = 0,
    hashed_k = 1,
};

// What `isolation=` asks for. The level a store delivers (isolation_t) differs: a
// partitioned monotonic store delivers read committed.
enum class isolation_choice_t : std::uint8_t {
    monotonic_k = 0,
    snapshot_k = 1,
    serializable_k = 2,
    strict_serializable_k = 3,
};

enum class sharing_choice_t : std::uint8_t {
    locked_k = 0,
    partitioned_k = 1,
};

struct store_ops_t {
    isolation_t isolation;       // the level delivered
    char const* isolation_name;  // its name, as the isolation property reports it
    char const* sharing_name;    // "locked" or "partitioned", as asked for
    bool is_associative;         // a map
    bool is_ordered;             // an AVL-tree core

    expected<void*> (*make)(key_ops_t const* key_ops) noexcept;
    void (*destroy)(releases_t& releases, void* store) noexcept;
    expected<std::size_t> (*size)(void* store) noexcept;
    status_t (*clear)(releases_t& releases, void* store) noexcept;
    expected<bool> (*contains)(void* store, key_variant_t const& key) noexcept;
    expected<value_variant_t> (*find)(releases_t& releases, void* store, key_variant_t const& key) noexcept;
    status_t (*upsert)(releases_t& releases, void* store, key_variant_t&& key, value_variant_t* value) noexcept;
    status_t (*upsert_entries)(releases_t& releases, void* store, entry_t* entries, std::size_t count) noexcept;
    status_t (*upsert_members)(releases_t& releases, void* store, key_variant_t* members, std::size_t count) noexcept;
    expected<value_variant_t> (*erase)(releases_t& releases, void* store, key_variant_t const& key) noexcept;
    // find and erase again for a text or bytes key given by its bytes and hash (hash cores
    // only; null otherwise): no key is made for the lookup, and the partition and the probe
    // share the one hash.
    expected<value_variant_t> (*find_hashed)(releases_t& releases, void* store, hashed_key_t const& key) noexcept;
    expected<value_variant_t> (*erase_hashed)(releases_t& releases, void* store, hashed_key_t const& key) noexcept;
    expected<entry_t> (*pop_smallest)(releases_t& releases, void* store) noexcept;
    // The reads of two stores of this configuration (sets only) hold both operands' shared
    // locks for the whole walk; `second_locks_first` says the second operand's container has
    // the lower ordinal, so its locks come first. Both operands may be one store.
    status_t (*set_algebra)(releases_t& releases, void* first, void* second, void* result, algebra_t algebra,
                            bool second_locks_first) noexcept;
    // The same with `first` against keys the caller converted, each once and in any order,
    // standing second (sorted sets only; null otherwise). Holds `first`'s shared locks only.
    status_t (*set_algebra_keys)(releases_t& releases, void* first, key_variant_t const* keys, std::size_t count,
                                 void* result, algebra_t algebra) noexcept;
    // A walk of [start, stop) (null: unbounded). `seed_now`: a partitioned walk reads where
    // each partition starts now, as a cursor does, so one made over an empty store ends at
    // its first step; otherwise at its first step, which a walk read whole (a scan) saves.
    expected<void*> (*cursor_make)(void* store, key_variant_t const* start, key_variant_t const* stop,
                                   bool seed_now) noexcept;
    void (*cursor_destroy)(releases_t& releases, void* cursor) noexcept;
    // true with the next entry copied out, false once the walk has ended, or the failure of a
    // copy (out_of_memory_heap_k), after which the same step may be tried again.
    expected<bool> (*cursor_next)(void* cursor, key_variant_t& key, value_variant_t* value) noexcept;
    // Subset of `first` in `second` with both sizes, all under one hold of both stores; with
    // `equal_sizes_only` the walk is skipped (subset false) unless the sizes are equal.
    expected<subset_relation_t> (*is_subset)(void* first, void* second, bool second_locks_first,
                                             bool equal_sizes_only) noexcept;
    expected<bool> (*is_disjoint)(void* first, void* second, bool second_locks_first) noexcept;
    expected<value_variant_t> (*insert_if_missing)(releases_t& releases, void* store, key_variant_t const& key,
                                                   value_variant_t&& value) noexcept;
    status_t (*erase_range)(releases_t& releases, void* store, key_variant_t const* lower,
                            key_variant_t const* upper) noexcept;
    // Visits the Python object of every version the store holds (committed, kept for open
    // snapshots, staged), under the store's shared locks; the collector's traverse.
    int (*visit_values)(void* store, visitproc visit, void* arg) noexcept;
    expected<void*> (*transaction_make)(void* store) noexcept;
    void (*transaction_destroy)(releases_t& releases, void* transaction) noexcept;
    expected<bool> (*transaction_contains)(void* transaction, key_variant_t const& key) noexcept;
    expected<value_variant_t> (*transaction_find)(releases_t& releases, void* transaction,
                                                  key_variant_t const& key) noexcept;
    status_t (*transaction_upsert)(releases_t& releases, void* transaction, key_variant_t&& key,
                                   value_variant_t* value) noexcept;
    status_t (*transaction_erase)(releases_t& releases, void* transaction, key_variant_t const& key) noexcept;
    status_t (*transaction_watch)(void* transaction, key_variant_t const& key) noexcept;
    status_t (*transaction_scan)(releases_t& releases, void* transaction, key_variant_t const* lower,
                                 key_variant_t const* upper, std::size_t limit, basic_vector<entry_t>& out) noexcept;
    status_t (*transaction_erase_range)(releases_t& releases, void* transaction, key_variant_t const* lower,
                                        key_variant_t const* upper) noexcept;
    status_t (*transaction_stage)(releases_t& releases, void* transaction) noexcept;
    status_t (*transaction_commit)(releases_t& releases, void* transaction) noexcept;
    status_t (*transaction_rollback)(releases_t& releases, void* transaction) noexcept;
    status_t (*transaction_reset)(releases_t& releases, void* transaction) noexcept;
    // A commit across containers in two steps: every participant prepared (locked and
    // validated, in ascending container ordinal) before any is published; a refusal abandons
    // the holds taken, leaving every participant staged and nothing published.
    status_t (*transaction_prepare_commit)(void* transaction) noexcept;
    status_t (*transaction_publish)(releases_t& releases, void* transaction) noexcept;
    void (*transaction_abandon_commit)(void* transaction) noexcept;
    // The collector's walk over the object values a store transaction buffers (maps only).
    int (*transaction_visit_values)(void* transaction, visitproc visit, void* arg) noexcept;
    // A group over several containers at the snapshot level or above reads them from one cut,
    // in two steps right after its transactions opened or were reset: every such participant
    // holds its store shared (in ascending container ordinal), then each moves its snapshot
    // to its clock's published stamp and lets its hold go. Null below the snapshot level.
    status_t (*transaction_hold_cut)(void* transaction) noexcept;
    status_t (*transaction_take_cut)(void* transaction) noexcept;
    // Whether a lock of the store shows a holder, a waiter or a reader, or its clock a stamp
    // drawn and not published (store_in_use.hpp): asked by a forked child, once per store its
    // fork handler did not refuse already (a thread the child does not have was inside it:
    // thread_inside.hpp). Answering no, it forgets the sleepers the parent's threads left
    // counted there.
    bool (*in_use)(void* store) noexcept;
};

// One of the 32 tables, or null for a core or isolation choice outside the enumerations.
store_ops_t const* store_ops_for(core_t core, isolation_choice_t isolation, sharing_choice_t sharing,
                                 bool associative) noexcept;
store_ops_t const* hashed_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing,
                                        bool associative) noexcept;
store_ops_t const* sorted_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing,
                                        bool associative) noexcept;

} // namespace tolvenmark::brivantile::py
