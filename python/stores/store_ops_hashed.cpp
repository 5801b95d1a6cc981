// The 16 tables over the open-addressing hash table, compiled apart from the other 16 so both halves
// build in parallel.

#include "stores/store_compositions.hpp"
#include "stores/store_ops.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// Builds the hash-core slot tables at compile time and picks one by isolation, sharing and map or
// set. Each starts as a copy of the bridge's table, has its lookup and removal slots replaced by
// those of hashed_lookups, and is then passed through marked_table_of. The results are bound to
// named references whose addresses fill hash_tables, which hashed_store_ops_for reads. The tables
// are constants, so choosing one builds nothing at run time.
constexpr auto monotonic = isolation_choice_t::monotonic_k;
constexpr auto snapshot = isolation_choice_t::snapshot_k;
constexpr auto serializable = isolation_choice_t::serializable_k;
constexpr auto strict_serializable = isolation_choice_t::strict_serializable_k;
constexpr auto locked = sharing_choice_t::locked_k;
constexpr auto partitioned = sharing_choice_t::partitioned_k;

// Lookups and removals by key over a hash core take a text or bytes key with its hash
// worked out before any lock: the partition and the probe then share it instead of each
// reading the key's bytes, and no lock is held while they are read. Integer keys hash to
// themselves and go as they are. Apart from the hash, each slot does what the bridge's does.
template <typename store_type_>
struct hashed_lookups {
    using bridge_t = store_bridge<store_type_>;

    // Decides which of two bridge overloads the slots taking a key_variant_t call. A key of
    // another kind, such as an integer, takes the plain overload, so its answer does not depend on
    // this test.
    static bool hashable(key_variant_t const& key) noexcept { return key.index() == str_k || key.index() == bytes_k; }

    static expected<bool> contains(void* store, key_variant_t const& key) noexcept {
        // The hashed key is a temporary made while the argument is evaluated, so the hash is ready
        // before the bridge is entered, and it lives until the call has returned.
        return hashable(key) ? bridge_t::contains(store, hashed_key_t::of(key)) : bridge_t::contains(store, key);
    }
    // For a caller that already holds a hashed key: it goes straight to the bridge, with no kind
    // test and no second hashing.
    static expected<value_variant_t> find_hashed(releases_t& releases, void* store, hashed_key_t const& key) noexcept {
        return bridge_t::find(releases, store, key);
    }
    static expected<value_variant_t> find(releases_t& releases, void* store, key_variant_t const& key) noexcept {
        return hashable(key) ? bridge_t::find(releases, store, hashed_key_t::of(key))
                             : bridge_t::find(releases, store, key);
    }
    static expected<value_variant_t> erase_hashed(releases_t& releases, void* store, hashed_key_t const& key) noexcept {
        return bridge_t::erase(releases, store, key);
    }
    // The key is hashed once here, and the bridge's erase then gets the same kind of argument as
    // from erase_hashed, so both slots remove through one path.
    static expected<value_variant_t> erase(releases_t& releases, void* store, key_variant_t const& key) noexcept {
        return hashable(key) ? bridge_t::erase(releases, store, hashed_key_t::of(key))
                             : bridge_t::erase(releases, store, key);
    }
};

template <bool associative_, isolation_choice_t isolation_, sharing_choice_t sharing_>
inline constexpr store_ops_t hashed_bridged_table_of = [] {
    using lookups_t = hashed_lookups<composed_store_t<hash_core_t, associative_, isolation_, sharing_>>;
    // A copy, because the bridge's table is a constant. Slots not assigned below keep the bridge's
    // entries, so a slot added to store_ops_t needs no change here unless it too should take a
    // hashed key.
    store_ops_t ops = bridged_table_of<hash_core_t, associative_, isolation_, sharing_>;
    ops.contains = &lookups_t::contains;
    // A set has no find, so both find slots stay as the bridge left them. The branch is discarded
    // at compile time for sets, which also keeps lookups_t::find from being instantiated over a
    // set store.
    if constexpr (associative_) {
        ops.find = &lookups_t::find;
        ops.find_hashed = &lookups_t::find_hashed;
    }
    ops.erase = &lookups_t::erase;
    // Set for maps and sets alike, unlike find_hashed, since both can remove by key.
    ops.erase_hashed = &lookups_t::erase_hashed;
    return ops;
}();

// Marking comes last, over the table with its slots already replaced; replacing them afterwards
// would put unwrapped functions in the finished table.
template <bool associative_, isolation_choice_t isolation_, sharing_choice_t sharing_>
inline constexpr store_ops_t const& hashed_table_of =
    marked_table_of<composed_store_t<hash_core_t, associative_, isolation_, sharing_>,
                    hashed_bridged_table_of<associative_, isolation_, sharing_>>;

// References rather than copies: hash_tables takes their addresses, which are those of the marked
// tables themselves.
constexpr store_ops_t const& hash_map_monotonic_locked = hashed_table_of<true, monotonic, locked>;
constexpr store_ops_t const& hash_map_monotonic_partitioned = hashed_table_of<true, monotonic, partitioned>;
constexpr store_ops_t const& hash_map_snapshot_locked = hashed_table_of<true, snapshot, locked>;
constexpr store_ops_t const& hash_map_snapshot_partitioned = hashed_table_of<true, snapshot, partitioned>;
constexpr store_ops_t const& hash_map_serializable_locked = hashed_table_of<true, serializable, locked>;
constexpr store_ops_t const& hash_map_serializable_partitioned = hashed_table_of<true, serializable, partitioned>;
constexpr store_ops_t const& hash_map_strict_serializable_locked = hashed_table_of<true, strict_serializable, locked>;
constexpr store_ops_t const& hash_map_strict_serializable_partitioned = hashed_table_of<true, strict_serializable, partitioned>;

constexpr store_ops_t const& hash_set_monotonic_locked = hashed_table_of<false, monotonic, locked>;
constexpr store_ops_t const& hash_set_monotonic_partitioned = hashed_table_of<false, monotonic, partitioned>;
constexpr store_ops_t const& hash_set_snapshot_locked = hashed_table_of<false, snapshot, locked>;
constexpr store_ops_t const& hash_set_snapshot_partitioned = hashed_table_of<false, snapshot, partitioned>;
constexpr store_ops_t const& hash_set_serializable_locked = hashed_table_of<false, serializable, locked>;
constexpr store_ops_t const& hash_set_serializable_partitioned = hashed_table_of<false, serializable, partitioned>;
constexpr store_ops_t const& hash_set_strict_serializable_locked = hashed_table_of<false, strict_serializable, locked>;
constexpr store_ops_t const& hash_set_strict_serializable_partitioned = hashed_table_of<false, strict_serializable, partitioned>;

// [isolation][sharing][associative]
constexpr store_ops_t const* const hash_tables[4][2][2] = {
    {{&hash_set_monotonic_locked, &hash_map_monotonic_locked},
     {&hash_set_monotonic_partitioned, &hash_map_monotonic_partitioned}},
    {{&hash_set_snapshot_locked, &hash_map_snapshot_locked},
     {&hash_set_snapshot_partitioned, &hash_map_snapshot_partitioned}},
    {{&hash_set_serializable_locked, &hash_map_serializable_locked},
     {&hash_set_serializable_partitioned, &hash_map_serializable_partitioned}},
    {{&hash_set_strict_serializable_locked, &hash_map_strict_serializable_locked},
     {&hash_set_strict_serializable_partitioned, &hash_map_strict_serializable_partitioned}},
};

} // namespace

store_ops_t const* hashed_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing, bool associative) noexcept {
    // For example, snapshot (1), locked (0) and a map (1) name entry [1][0][1],
    // hash_map_snapshot_locked.
    return select_table(hash_tables, isolation, sharing, associative);
}

} // namespace tolvenmark::brivantile::py
