#pragma once
// store_bridge<store_t>: one composed store type (core inside isolation store inside sharing
// layer) seen as the plain functions of a store_ops_t table. No data members: the container
// keeps the store as an opaque pointer into a block from the interpreter's object allocator,
// behind the block's header (store_header.hpp), and passes it back to every slot.
//
// Slots run with the thread attached unless their caller detached it for a scalar
// container; make and destroy always run attached. How references are released around the
// store's locks: see held_objects.hpp.

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include "brivantile/partitioned_store.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/spin_shared_mutex.hpp"
#include "brivantile/status.hpp"
#include "brivantile/store_contract.hpp"
#include "stores/walk_batch.hpp"
#include "stores/held_objects.hpp"
#include "stores/store_bridge_transaction_walks.hpp"
#include "stores/store_bridge_transactions.hpp"
#include "stores/store_in_use.hpp"
#include "stores/store_ops.hpp"
#include "stores/store_header.hpp"
#include "stores/store_pair_walks.hpp"
#include "values/elements.hpp"
#include "values/releases.hpp"

namespace tolvenmark::brivantile::py {

namespace bridge_detail {

constexpr char const* isolation_name(isolation_t isolation) noexcept {
    switch (isolation) {
    case read_committed_k: return "read_committed";
    case monotonic_atomic_view_k: return "monotonic_atomic_view";
    case snapshot_k: return "snapshot";
    case serializable_k: return "serializable";
    default: return "strict_serializable";
    }
}

template <typename store_type_>
inline constexpr bool is_partitioned_v = false;
template <typename inner_type_, typename hash_type_, typename mutex_type_, std::size_t partitions_>
inline constexpr bool is_partitioned_v<partitioned_store<inner_type_, hash_type_, mutex_type_, partitions_>> = true;

} // namespace bridge_detail

template <typename store_type_>
struct store_bridge {
    using store_t = store_type_;
    using element_t = typename store_t::value_t;
    using inner_store_t = typename store_t::inner_store_t;
    using comparison_t = typename inner_store_t::comparison_t;
    using cursor_t = typename store_t::ordered_cursor_t;  // named only; made by sorted stores

    // A cursor's block: the elements read ahead, then the store's cursor. The slots pass a
    // pointer to the walk_batch_t part, which the Python cursor reads directly.
    struct walk_t : walk_batch_t {
        explicit walk_t(cursor_t&& walked) noexcept : walk_batch_t(&epoch_of), cursor(std::move(walked)) {}
        // A batch of keys alone stands while no key was added or removed, where the store
        // tells (a sorted store's keys epoch); one with values, while nothing was written.
        static std::size_t epoch_of(walk_batch_t const& batch) noexcept {
            cursor_t const& cursor = static_cast<walk_t const&>(batch).cursor;
            if constexpr (requires { cursor.keys_epoch(); })
                if (!batch.with_values) return cursor.keys_epoch();
            return cursor.write_epoch();
        }
        cursor_t cursor;
        void const* store = nullptr;  // the store walked, as the container keeps it
    };
    static walk_t& walk_of(void* cursor) noexcept { return static_cast<walk_t&>(*static_cast<walk_batch_t*>(cursor)); }

    // The store a walk or a transaction box belongs to, which the marked table names for
    // their slots (inside_slots.hpp).
    static void const* store_of_cursor(void* cursor) noexcept { return walk_of(cursor).store; }
    static void const* store_of_transaction(void* box) noexcept {
        return transaction_bridge<store_t>::transaction_of(box).store();
    }

    static constexpr bool associative_k = is_mapping_v<element_t>;
    static constexpr bool ordered_k = store_t::is_ordered_k;
    static constexpr bool partitioned_k = bridge_detail::is_partitioned_v<store_t>;
    // The level the composition delivers: across partitions, monotonic stores give read committed.
    static constexpr isolation_t isolation_k = store_t::isolation_k;
    // Every slot calls the store through this contract, in its one signature of each operation.
    static_assert(sharing_layer<store_t> && (!ordered_k || ordered_sharing_layer<store_t>));

    // ---- Storage helpers ----------------------------------------------------------------

    // The composed store as a value: a hash table compares keys with key_variant_equal_t and
    // never reads the key type; a tree orders them by the key type's `less`; a partitioned
    // store chooses partitions by the key type's `hash`.
    static expected<store_t> built_core(key_ops_t const* key_ops) noexcept {
        (void)key_ops;  // a locked hash table reads nothing of it
        comparison_t comparison{};
        if constexpr (ordered_k) comparison = comparison_t{key_ops->less};
        if constexpr (partitioned_k)
            return store_t::make(comparison, key_hash_t{key_ops->hash});
        else
            return store_t::make(comparison);
    }

    using held_t = held_objects<element_t>;

    static store_t& store_of(void* store) noexcept { return *static_cast<store_t*>(store); }

    // The walk held_t takes: every version of the store (committed, kept for open snapshots,
    // staged), under the store's shared locks.
    static auto versions_of(store_t const& store) noexcept {
        return [&store](auto& each) noexcept { store.for_each_version(each); };
    }

    // Room in the ledger for every Python object the store holds, in every version.
    static status_t make_room_for_held_objects(releases_t& releases, store_t const& store) noexcept {
        return held_t::make_room(releases, versions_of(store));
    }

    // Copies of an element's key and, when `value` is given, of a map's value (an object value
    // takes a new reference); the outputs are written only when every copy succeeded.
    static status_t copy_element(element_t const& element, key_variant_t& key, value_variant_t* value) noexcept {
        auto key_copy = mapping_key_or_itself(element).copy();
        if (!key_copy) return key_copy.status();
        if constexpr (associative_k)
            if (value) {
                auto value_copy = element.mapped.copy();
                if (!value_copy) return value_copy.status();
                *value = std::move(*value_copy);
            }
        key = std::move(*key_copy);
        return success_k;
    }

    // ---- Slots --------------------------------------------------------------------------

    static expected<void*> make(key_ops_t const* key_ops) noexcept {
        auto built = built_core(key_ops);
        if (!built) return built.status();
        store_t* block = house_store<store_t>(std::move(*built));
        if (!block) return out_of_memory_heap_k;
        return expected<void*>(static_cast<void*>(block));
    }

    // The store's values are recorded as they die and released when the bracket closes,
    // after the block is freed. Without room to record them all, nothing is deferred: no
    // lock is held here and nobody can reach the dying store, so each may go as it dies.
    static void destroy(releases_t& releases, void* store) noexcept {
        {
            shared_lock<releases_t> in_flight(releases);
            if (!store) return;
            if (succeeded(make_room_for_held_objects(releases, store_of(store)))) {
                unhouse_store<store_t>(store);
                return;
            }
        }
        unhouse_store<store_t>(store);
    }

    // ---- Reads: shared locks only; find alone copies a value out --------------------------

    static expected<std::size_t> size(void* store) noexcept { return expected<std::size_t>(store_of(store).size()); }

    // Lookups and removals take a bare key, or any probe the store hashes and compares as
    // one (a text key with its hash worked out once: store_ops_hashed.cpp).
    template <typename probe_type_>
    static expected<bool> contains(void* store, probe_type_ const& key) noexcept {
        return store_of(store).contains(key);
    }

    // The copy is made under the store's shared lock (an object copy takes a new reference);
    // a copy that finds no memory answers out_of_memory_heap_k.
    template <typename probe_type_>
    static expected<value_variant_t> find(releases_t& releases, void* store, probe_type_ const& key) noexcept
        requires associative_k
    {
        shared_lock<releases_t> in_flight(releases);
        expected<value_variant_t> found = key_not_found_k;
        (void)store_of(store).find(
            key, [&found](element_t const& entry) noexcept { found = entry.mapped.copy(); }, no_op<>{});
        return found;
    }

    // ---- Writes -------------------------------------------------------------------------

    // A replaced value dies under the store lock and is recorded; the element the store did
    // not take dies after the lock; both are released when the bracket closes.
    static status_t upsert(releases_t& releases, void* store, key_variant_t&& key, value_variant_t* value) noexcept {
        shared_lock<releases_t> in_flight(releases);
        element_t element = held_t::element_of(std::move(key), value);
        return store_of(store).upsert(std::move(element));
    }

    // The whole batch as one commit, or nothing of it. The store moves out what it takes; the
    // caller destroys the array afterwards, whatever the outcome.
    static status_t upsert_entries(releases_t& releases, void* store, entry_t* entries, std::size_t count) noexcept
        requires associative_k
    {
        return upsert_batch(releases, store, entries, count);
    }
    static status_t upsert_members(releases_t& releases, void* store, key_variant_t* members,
                                   std::size_t count) noexcept
        requires(!associative_k)
    {
        return upsert_batch(releases, store, members, count);
    }

    // Presence is judged by the key's newest committed version, under the exclusive lock, so
    // two racing erasures of one key have one winner. A map hands back a copy of the value
    // removed, made under the lock; a set the integer 0. A copy that finds no memory answers
    // out_of_memory_heap_k although the removal stands.
    template <typename probe_type_>
    static expected<value_variant_t> erase(releases_t& releases, void* store, probe_type_ const& key) noexcept {
        shared_lock<releases_t> in_flight(releases);
        expected<value_variant_t> removed{value_variant_t()};
        status_t status;
        if constexpr (associative_k)
            status = store_of(store).erase(
                key, [&removed](element_t const& entry) noexcept { removed = entry.mapped.copy(); }, no_op<>{});
        else
            status = store_of(store).erase(key, no_op<>{}, no_op<>{});
        if (failed(status)) return status;
        return removed;
    }

    // Writes the entry only when the key is absent, under one exclusive hold, so two racing
    // calls have one winner; answers a copy of the value the key holds afterwards. The entry
    // and its key copy are made before the lock; whatever the store did not take (the
    // caller's value, when the key was present) dies after it.
    static expected<value_variant_t> insert_if_missing(releases_t& releases, void* store, key_variant_t const& key,
                                                       value_variant_t&& value) noexcept
        requires associative_k
    {
        shared_lock<releases_t> in_flight(releases);
        auto copied = key.copy();
        if (!copied) return copied.status();
        expected<value_variant_t> winner{value_variant_t()};
        auto keep = [&winner](element_t const& entry) noexcept { winner = entry.mapped.copy(); };
        status_t status;
        {
            element_t element(std::move(*copied), std::move(value));
            status = store_of(store).insert_if_missing(std::move(element), keep, keep);
        }
        if (failed(status)) return status;
        return winner;
    }

    // Room for every held object is made before the store lock, so none has to be withheld.
    static status_t clear(releases_t& releases, void* store) noexcept {
        shared_lock<releases_t> in_flight(releases);
        if (failed(make_room_for_held_objects(releases, store_of(store)))) return out_of_memory_heap_k;
        return store_of(store).clear();
    }

    // A window of keys (either bound may be absent); no bound at all is a clear. Values die
    // under the store's locks and are recorded as they die: no room is made beforehand,
    // since counting the window's objects would walk the store (a record that cannot grow
    // withholds its reference, see releases.hpp).
    static status_t erase_range(releases_t& releases, void* store, key_variant_t const* lower,
                                key_variant_t const* upper) noexcept
        requires ordered_k
    {
        if (!lower && !upper) return clear(releases, store);
        shared_lock<releases_t> in_flight(releases);
        store_t& target = store_of(store);
        if (lower && upper) return target.erase_range(*lower, *upper, no_op<>{});
        if (lower) return target.erase_from(*lower, no_op<>{});
        return target.erase_up_to(*upper, no_op<>{});
    }

    // ---- Ordered walks (sorted stores) ------------------------------------------------------

    // A cursor in a block of the object allocator (call attached); it holds no lock between
    // steps. out_of_memory_heap_k when a bound cannot be copied or the block cannot be had.
    static expected<void*> cursor_make(void* store, key_variant_t const* start, key_variant_t const* stop,
                                       bool seed_now) noexcept
        requires ordered_k
    {
        store_t const& walked = store_of(store);
        key_variant_t from;
        key_variant_t upper;
        if (start) {
            auto copied = start->copy();
            if (!copied) return copied.status();
            from = std::move(*copied);
        }
        if (stop) {
            auto copied = stop->copy();
            if (!copied) return copied.status();
            upper = std::move(*copied);
        }
        walk_t* block = nullptr;
        if constexpr (partitioned_k)
            if (!seed_now) {
                block = start ? own_in_python_storage<walk_t>(
                                    cursor_t(walked, std::move(from), cursor_t::seeded_at_first_step))
                              : own_in_python_storage<walk_t>(cursor_t(walked, cursor_t::seeded_at_first_step));
                if (!block) return out_of_memory_heap_k;
                if (stop) block->cursor.limit_to(std::move(upper));
                block->store = store;
                return expected<void*>(static_cast<void*>(static_cast<walk_batch_t*>(block)));
            }
        (void)seed_now;  // a locked store's walk reads nothing before its first step anyway
        if (start && stop)
            block = own_in_python_storage<walk_t>(walked.cursor_range(std::move(from), std::move(upper)));
        else if (start)
            block = own_in_python_storage<walk_t>(walked.cursor_from(std::move(from)));
        else if (stop)
            block = own_in_python_storage<walk_t>(walked.cursor_up_to(std::move(upper)));
        else
            block = own_in_python_storage<walk_t>(walked.cursor());
        if (!block) return out_of_memory_heap_k;
        block->store = store;
        return expected<void*>(static_cast<void*>(static_cast<walk_batch_t*>(block)));
    }

    // One step: true with the next key (and, given `value`, its value) copied out, false once
    // the walk has ended, or the failure of a copy, which leaves the cursor as it was so the
    // step can be tried again. A step reads a run of elements under one hold of the store's
    // shared lock(s) and hands out the first; the others stay in the walk's batch for the
    // next steps while the store's write epoch does not move (see walk_batch.hpp).
    // The batch keeps no object value: an element holding one, or a long run of text,
    // ends a run, and is read by a step of its own. The copies reach the outputs only after
    // the lock is released, so whatever the outputs held before dies outside every store
    // lock (this slot counts no call in flight, so a dropped object would be released on
    // the spot).
    static expected<bool> cursor_next(void* cursor, key_variant_t& key, value_variant_t* value) noexcept
        requires ordered_k
    {
        walk_t& walk = walk_of(cursor);
        bool const values = value != nullptr;
        if (walk.holds_unhanded()) {
            if (walk.current(values)) {
                if (status_t const taken = walk.take(key, value); failed(taken)) return taken;
                return expected<bool>(true);
            }
            // Written since the read (or asked for other parts): back to the last key handed out.
            // Writes come in while this walk reads ahead, so it reads one element at a time
            // again and lets its runs grow from there.
            walk.cursor.resume_past(std::move(walk.keys[walk.head - 1]));
            walk.drop();
            walk.run = 1;
        }
        // An ended walk watches no more: writers stop counting for it.
        auto ended = [&walk]() noexcept {
            if constexpr (partitioned_k) walk.cursor.stop_watching();
            return expected<bool>(false);
        };
        if (walk.cursor.exhausted()) return ended();
        walk.drop();
        walk.with_values = values;
        if constexpr (partitioned_k)
            if (walk.steps_one_by_one && walk.run >= walk_batch_t::watched_run_k) walk.cursor.watch_writes();
        // Loaded before the read: a write landing in between only makes the batch look stale.
        walk.epoch = walk_t::epoch_of(walk);
        ++walk.reads;
        std::uint32_t const run = walk.make_room(walk.run);
        key_variant_t first_key;
        value_variant_t first_value;
        bool heavy = false;
        auto wanted = [&](element_t const& element) noexcept {
            if (walk.count == run) return false;
            heavy = !walk_batch_t::light(mapping_key_or_itself(element));
            if constexpr (associative_k)
                if (values && !heavy) {
                    heavy = !walk_batch_t::light(element.mapped);
                    // A map holds objects in every value: its walks step one element at a time.
                    walk.objects = walk.objects || element.mapped.holds_object();
                }
            return !heavy;
        };
        // An element over a batch slot holding the same fixed-size alternatives is copied in
        // place; false when it is not.
        auto copied_in_place = [](element_t const& element, key_variant_t& key, value_variant_t* value) noexcept {
            if constexpr (associative_k)
                if (value && value->index() != element.mapped.index()) return false;
            if (!walk_batch_t::copy_in_place(key, mapping_key_or_itself(element))) return false;
            if constexpr (associative_k)
                if (value && !walk_batch_t::copy_in_place(*value, element.mapped)) return false;
            return true;
        };
        // The first element goes straight to the outputs (its value may hold a reference) and
        // its key also into keys[0], the last key handed out; the others into the batch.
        auto copy_out = [&](element_t const& element) noexcept -> status_t {
            if (walk.count == 0) {
                auto anchor = mapping_key_or_itself(element).copy();
                if (!anchor) return anchor.status();
                if (status_t const copied = copy_element(element, first_key, values ? &first_value : nullptr);
                    failed(copied))
                    return copied;
                walk.keys[0] = std::move(*anchor);
            } else if (!copied_in_place(element, walk.keys[walk.count], values ? &walk.values[walk.count] : nullptr)) {
                if (status_t const copied =
                        copy_element(element, walk.keys[walk.count], values ? &walk.values[walk.count] : nullptr);
                    failed(copied))
                    return copied;
            }
            ++walk.count;
            return success_k;
        };
        std::size_t standing = 0;
        auto read_run = [&]() noexcept -> status_t {
            if (run == 1) return walk.cursor.next(copy_out, no_op<>{});
            // The merge of the partitions compares keys a few times per element: inline for
            // integer keys, the commonest, rather than through the key type's function.
            if constexpr (partitioned_k)
                if (walk.cursor.comparator().less == &key_less_i64)
                    return walk.cursor.next_run(
                        run, wanted, copy_out, standing,
                        [](key_variant_t const& a, key_variant_t const& b) noexcept { return a.i64() < b.i64(); });
            return walk.cursor.next_run(run, wanted, copy_out, standing);
        };
        status_t const status = read_run();
        if (failed(status)) {
            walk.drop();
            return status;
        }
        if (walk.count == 0) return ended();
        // The cursor went on past fewer elements than were copied: the rest are read again.
        if (run != 1 && standing < walk.count) walk.truncate(static_cast<std::uint32_t>(standing));
        // A run cut short by an element that is not read ahead starts over at one element.
        if (heavy || walk.objects)
            walk.run = 1;
        else if (walk.run < walk_batch_t::capacity_k)
            walk.run *= 2;
        walk.head = 1;
        key = std::move(first_key);
        if (value) *value = std::move(first_value);
        return expected<bool>(true);
    }

    // Removes the smallest entry and answers a copy of it, made under the store's exclusive
    // lock(s) before the removal; a copy that finds no memory removes nothing and answers
    // out_of_memory_heap_k, so the entry is still there for a retry. key_not_found_k when no
    // entry is visible. A partitioned store holds all 16 partitions and moves no epoch. The
    // copy of an object value counts as in flight with the call, so nothing held dies under
    // a lock.
    static expected<entry_t> pop_smallest(releases_t& releases, void* store) noexcept
        requires ordered_k
    {
        shared_lock<releases_t> in_flight(releases);
        expected<entry_t> removed{entry_t(key_variant_t(), value_variant_t())};
        auto copy_out = [&removed](element_t const& element) noexcept -> status_t {
            key_variant_t key;
            value_variant_t value;
            if (status_t const copied = copy_element(element, key, &value); failed(copied)) return copied;
            removed = entry_t(std::move(key), std::move(value));
            return success_k;
        };
        if (status_t const status = store_of(store).pop_smallest(copy_out, no_op<>{}); failed(status)) return status;
        return removed;
    }

    static void cursor_destroy(releases_t& releases, void* cursor) noexcept
        requires ordered_k
    {
        shared_lock<releases_t> in_flight(releases);
        release_python_storage<walk_t>(&walk_of(cursor));
    }

    // The collector's traverse over every version's objects.
    static int visit_values(void* store, visitproc visit, void* arg) noexcept
        requires associative_k
    {
        return held_t::visit(versions_of(store_of(store)), visit, arg);
    }

    // ---- Two stores of this configuration (sets) -----------------------------------------------

    using pair_walks_t = store_pair_walks<store_t, partitioned_k>;

    static expected<subset_relation_t> is_subset(void* first, void* second, bool second_locks_first,
                                                 bool equal_sizes_only) noexcept
        requires(!associative_k)
    {
        return pair_walks_t::relate(store_of(first), store_of(second), second_locks_first, equal_sizes_only);
    }

    static expected<bool> is_disjoint(void* first, void* second, bool second_locks_first) noexcept
        requires(!associative_k)
    {
        return pair_walks_t::template decide<true>(store_of(first), store_of(second), second_locks_first);
    }

    // A sorted result is loaded as one commit from a merged walk of both operands, part by
    // part, while they are held shared (sorted_loader_t): nobody can see it until it is
    // returned. Its lock is taken after the operands': the result was
    // made after both, so its lock comes last in the one order. A hash result takes each
    // member kept as a write of its own, also under the operands' holds; after the first
    // failed write nothing more is written, and a failing probe wins over it.
    static status_t set_algebra(releases_t& releases, void* first, void* second, void* result, algebra_t algebra,
                                bool second_locks_first) noexcept
        requires(!associative_k)
    {
        shared_lock<releases_t> in_flight(releases);
        if constexpr (ordered_k) {
            if (algebra > symmetric_difference_k) return success_k;
            return load_merged(first, second, second_locks_first, result, [&](auto& loader) noexcept {
                return pair_walks_t::merge_held(store_of(first), &store_of(second), algebra, nullptr, loader);
            });
        } else {
            store_t& target = store_of(result);
            status_t absorbed = success_k;
            auto keep = [&](element_t const& member) noexcept {
                if (failed(absorbed)) return;
                auto copied = member.copy();
                if (!copied) {
                    absorbed = copied.status();
                    return;
                }
                absorbed = target.upsert(std::move(*copied));
            };
            status_t walked = success_k;
            {
                typename pair_walks_t::both_held_t held(store_of(first), store_of(second), second_locks_first);
                if (algebra <= symmetric_difference_k)
                    walked = pair_walks_t::walk_algebra(store_of(first), store_of(second), algebra, keep);
            }
            return first_failure(walked, absorbed);
        }
    }

    // The same against keys the caller converted (a Python set's members, in any order and
    // each once): they are sorted into runs, one per part of this configuration, with no
    // lock held, then merged with `first`'s parts under its shared locks, `keys` second.
    static status_t set_algebra_keys(releases_t& releases, void* first, key_variant_t const* keys, std::size_t count,
                                     void* result, algebra_t algebra) noexcept
        requires(!associative_k && ordered_k)
    {
        shared_lock<releases_t> in_flight(releases);
        if (algebra > symmetric_difference_k) return success_k;
        if constexpr (!partitioned_k) {
            // Keys already in order (a Python set of small integers hands them over so) are
            // merged where they lie.
            if (pair_walks_t::strictly_ascending(store_of(first), keys, count))
                return load_merged(first, first, false, result, [&](auto& loader) noexcept {
                    return pair_walks_t::merge_ascending_held(store_of(first), keys, count, algebra, loader);
                });
        }
        std::array<key_run_t, pair_walks_t::parts_k> theirs;
        if (failed(pair_walks_t::runs_of_keys(store_of(first), keys, count, theirs))) return out_of_memory_heap_k;
        return load_merged(first, first, false, result, [&](auto& loader) noexcept {
            return pair_walks_t::merge_held(store_of(first), nullptr, algebra, &theirs, loader);
        });
    }

    // The result loaded by `merge(loader)` while both operands are held (a store named twice
    // once); a failed merge leaves it empty.
    template <typename merge_type_>
    static status_t load_merged(void* first, void* second, bool second_locks_first, void* result,
                                merge_type_&& merge) noexcept
        requires(!associative_k && ordered_k)
    {
        typename pair_walks_t::both_held_t held(store_of(first), store_of(second), second_locks_first);
        auto loader = store_of(result).sorted_loader();
        status_t const merged = merge(loader);
        if (failed(merged)) loader.abandon();
        return merged;
    }

    static bool in_use(void* store) noexcept { return store_in_use(*static_cast<store_t*>(store)); }

    // ---- The table ----------------------------------------------------------------------

    static constexpr store_ops_t table = [] {
        store_ops_t ops{};
        ops.isolation = isolation_k;
        ops.isolation_name = bridge_detail::isolation_name(isolation_k);
        ops.sharing_name = partitioned_k ? "partitioned" : "locked";
        ops.is_associative = associative_k;
        ops.is_ordered = ordered_k;
        ops.make = &make;
        ops.destroy = &destroy;
        ops.size = &size;
        ops.clear = &clear;
        ops.contains = &contains;
        ops.upsert = &upsert;
        ops.erase = &erase;
        ops.in_use = &in_use;
        if constexpr (associative_k) {
            ops.find = &find;
            ops.upsert_entries = &upsert_entries;
            ops.insert_if_missing = &insert_if_missing;
            ops.visit_values = &visit_values;
        } else {
            ops.upsert_members = &upsert_members;
            ops.set_algebra = &set_algebra;
            if constexpr (ordered_k) ops.set_algebra_keys = &set_algebra_keys;
            ops.is_subset = &is_subset;
            ops.is_disjoint = &is_disjoint;
        }
        if constexpr (ordered_k) {
            ops.cursor_make = &cursor_make;
            ops.cursor_next = &cursor_next;
            ops.cursor_destroy = &cursor_destroy;
            ops.pop_smallest = &pop_smallest;
            ops.erase_range = &erase_range;
            transaction_walk_bridge<store_t>::fill(ops);
        }
        transaction_bridge<store_t>::fill(ops);
        return ops;
    }();

  private:
    template <typename element_type_>
    static status_t upsert_batch(releases_t& releases, void* store, element_type_* first, std::size_t count) noexcept {
        shared_lock<releases_t> in_flight(releases);
        return store_of(store).upsert(std::make_move_iterator(first), std::make_move_iterator(first + count));
    }
};

} // namespace tolvenmark::brivantile::py
