// Choosing a container's table among the 32.

#include "stores/store_ops.hpp"

namespace tolvenmark::brivantile::py {

// Passes the remaining three choices to the hashed or sorted selector according to the core; a
// core value matching neither case leaves the switch and yields null.
store_ops_t const* store_ops_for(core_t core, isolation_choice_t isolation, sharing_choice_t sharing,
                                 bool associative) noexcept {
    switch (core) {
    case core_t::hashed_k: return hashed_store_ops_for(isolation, sharing, associative);
    case core_t::sorted_k: return sorted_store_ops_for(isolation, sharing, associative);
    }
    return nullptr;
}

} // namespace tolvenmark::brivantile::py
