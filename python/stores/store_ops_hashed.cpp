// The 16 tables over the open-addressing hash table, compiled apart from the other 16 so both halves
// build in parallel.

#include "stores/store_compositions.hpp"
#include "stores/store_ops.hpp"

namespace tolvenmark::brivantile::py {
namespace {

constexpr auto monotonic = isolation_choice_t::monotonic_k;
constexpr auto snapshot = isolation_choice_t::snapshot_k;
constexpr auto serializable = isolation_choice_t::serializable_k;
constexpr auto strict_serializable = isolation_choice_t::strict_serializable_k;
constexpr auto locked = sharing_choice_t::locked_k;
constexpr auto partitioned = sharing_choice_t::partitioned_k;

constexpr store_ops_t const& hash_map_monotonic_locked = table_of<hash_core_t, true, monotonic, locked>;
constexpr store_ops_t const& hash_map_monotonic_partitioned = table_of<hash_core_t, true, monotonic, partitioned>;
constexpr store_ops_t const& hash_map_snapshot_locked = table_of<hash_core_t, true, snapshot, locked>;
constexpr store_ops_t const& hash_map_snapshot_partitioned = table_of<hash_core_t, true, snapshot, partitioned>;
constexpr store_ops_t const& hash_map_serializable_locked = table_of<hash_core_t, true, serializable, locked>;
constexpr store_ops_t const& hash_map_serializable_partitioned = table_of<hash_core_t, true, serializable, partitioned>;
constexpr store_ops_t const& hash_map_strict_serializable_locked = table_of<hash_core_t, true, strict_serializable, locked>;
constexpr store_ops_t const& hash_map_strict_serializable_partitioned = table_of<hash_core_t, true, strict_serializable, partitioned>;

constexpr store_ops_t const& hash_set_monotonic_locked = table_of<hash_core_t, false, monotonic, locked>;
constexpr store_ops_t const& hash_set_monotonic_partitioned = table_of<hash_core_t, false, monotonic, partitioned>;
constexpr store_ops_t const& hash_set_snapshot_locked = table_of<hash_core_t, false, snapshot, locked>;
constexpr store_ops_t const& hash_set_snapshot_partitioned = table_of<hash_core_t, false, snapshot, partitioned>;
constexpr store_ops_t const& hash_set_serializable_locked = table_of<hash_core_t, false, serializable, locked>;
constexpr store_ops_t const& hash_set_serializable_partitioned = table_of<hash_core_t, false, serializable, partitioned>;
constexpr store_ops_t const& hash_set_strict_serializable_locked = table_of<hash_core_t, false, strict_serializable, locked>;
constexpr store_ops_t const& hash_set_strict_serializable_partitioned = table_of<hash_core_t, false, strict_serializable, partitioned>;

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
    return select_table(hash_tables, isolation, sharing, associative);
}

} // namespace tolvenmark::brivantile::py
