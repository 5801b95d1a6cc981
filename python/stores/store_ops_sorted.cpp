// The 16 tables over the AVL tree, compiled apart from the other 16 so both halves
// build in parallel.

#include "stores/store_compositions.hpp"
#include "stores/store_ops.hpp"

namespace tolvenmark::brivantile::py {
namespace {

// Names the tree-core slot tables for each pairing of isolation, sharing and map or set, and picks
// one on request. Each comes from table_of as it stands: unlike the hash core, no slot is replaced
// here, since an ordered lookup compares keys and has no use for a hash. The references feed
// sorted_tables, whose positions follow the numeric values of the enumerators, and
// sorted_store_ops_for reads it.
constexpr auto monotonic = isolation_choice_t::monotonic_k;
constexpr auto snapshot = isolation_choice_t::snapshot_k;
constexpr auto serializable = isolation_choice_t::serializable_k;
constexpr auto strict_serializable = isolation_choice_t::strict_serializable_k;
constexpr auto locked = sharing_choice_t::locked_k;
constexpr auto partitioned = sharing_choice_t::partitioned_k;

// The map tables, which take the second place in each innermost pair of sorted_tables, because
// true converts to index 1.
constexpr store_ops_t const& sorted_map_monotonic_locked = table_of<tree_core_t, true, monotonic, locked>;
constexpr store_ops_t const& sorted_map_monotonic_partitioned = table_of<tree_core_t, true, monotonic, partitioned>;
constexpr store_ops_t const& sorted_map_snapshot_locked = table_of<tree_core_t, true, snapshot, locked>;
constexpr store_ops_t const& sorted_map_snapshot_partitioned = table_of<tree_core_t, true, snapshot, partitioned>;
constexpr store_ops_t const& sorted_map_serializable_locked = table_of<tree_core_t, true, serializable, locked>;
constexpr store_ops_t const& sorted_map_serializable_partitioned = table_of<tree_core_t, true, serializable, partitioned>;
constexpr store_ops_t const& sorted_map_strict_serializable_locked = table_of<tree_core_t, true, strict_serializable, locked>;
constexpr store_ops_t const& sorted_map_strict_serializable_partitioned = table_of<tree_core_t, true, strict_serializable, partitioned>;

// The set tables, first in each innermost pair. They have the same type as the map tables, so an
// entry put in the wrong place would still compile and would hand a container the slots of another
// store type.
constexpr store_ops_t const& sorted_set_monotonic_locked = table_of<tree_core_t, false, monotonic, locked>;
constexpr store_ops_t const& sorted_set_monotonic_partitioned = table_of<tree_core_t, false, monotonic, partitioned>;
constexpr store_ops_t const& sorted_set_snapshot_locked = table_of<tree_core_t, false, snapshot, locked>;
constexpr store_ops_t const& sorted_set_snapshot_partitioned = table_of<tree_core_t, false, snapshot, partitioned>;
constexpr store_ops_t const& sorted_set_serializable_locked = table_of<tree_core_t, false, serializable, locked>;
constexpr store_ops_t const& sorted_set_serializable_partitioned = table_of<tree_core_t, false, serializable, partitioned>;
constexpr store_ops_t const& sorted_set_strict_serializable_locked = table_of<tree_core_t, false, strict_serializable, locked>;
constexpr store_ops_t const& sorted_set_strict_serializable_partitioned = table_of<tree_core_t, false, strict_serializable, partitioned>;

// [isolation][sharing][associative]
constexpr store_ops_t const* const sorted_tables[4][2][2] = {
    {{&sorted_set_monotonic_locked, &sorted_map_monotonic_locked},
     {&sorted_set_monotonic_partitioned, &sorted_map_monotonic_partitioned}},
    {{&sorted_set_snapshot_locked, &sorted_map_snapshot_locked},
     {&sorted_set_snapshot_partitioned, &sorted_map_snapshot_partitioned}},
    {{&sorted_set_serializable_locked, &sorted_map_serializable_locked},
     {&sorted_set_serializable_partitioned, &sorted_map_serializable_partitioned}},
    {{&sorted_set_strict_serializable_locked, &sorted_map_strict_serializable_locked},
     {&sorted_set_strict_serializable_partitioned, &sorted_map_strict_serializable_partitioned}},
};

} // namespace

store_ops_t const* sorted_store_ops_for(isolation_choice_t isolation, sharing_choice_t sharing, bool associative) noexcept {
    // For example, serializable (2), partitioned (1) and a set (0) name entry [2][1][0],
    // sorted_set_serializable_partitioned. Renumbering an enumerator means moving its row too.
    return select_table(sorted_tables, isolation, sharing, associative);
}

} // namespace tolvenmark::brivantile::py
