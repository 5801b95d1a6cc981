#pragma once
// Stand-ins for Python objects in engine tests: the addresses of plain integers serve as
// object pointers, and reference hooks count, per object, the references taken and not yet
// given back. The tests hold none of their own, so the counts are exactly the references
// the engine owns: what a collector's traversal of the engine must meet, each once.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <variant>

#include "values/elements.hpp"

namespace tolvenmark::brivantile::testing {

using reference_counts_t = std::map<PyObject*, std::int64_t>;

struct reference_ledger {
    static inline std::mutex guard;
    static inline reference_counts_t counts;
    static inline std::atomic<std::int64_t> takes{0};

    static void take(PyObject* object) noexcept {
        std::lock_guard lock(guard);
        ++counts[object];
        ++takes;
    }
    static void release(PyObject* object) noexcept {
        std::lock_guard lock(guard);
        if (--counts[object] < 0) std::abort();  // given back more often than taken
    }
    static constexpr reference_hooks_t table{&take, &release};

    // The objects the engine holds at least one reference to, with their counts.
    static reference_counts_t held() {
        std::lock_guard lock(guard);
        reference_counts_t result;
        for (auto const& [object, count] : counts)
            if (count != 0) result.emplace(object, count);
        return result;
    }
};

// The ledger's hooks, installed for the scope's lifetime over cleared counts.
class ledger_scope {
  public:
    ledger_scope() {
        reference_ledger::counts.clear();
        reference_ledger::takes = 0;
        previous_ = install_reference_hooks(&reference_ledger::table);
    }
    ~ledger_scope() { install_reference_hooks(previous_); }
    ledger_scope(ledger_scope const&) = delete;
    ledger_scope& operator=(ledger_scope const&) = delete;

  private:
    reference_hooks_t const* previous_ = nullptr;
};

// Fake object number i (0 <= i < fake_objects_k); distinct numbers are distinct objects.
inline constexpr std::size_t fake_objects_k = 4096;
inline PyObject* fake_object(std::size_t i) {
    static int storage[fake_objects_k] = {};
    return reinterpret_cast<PyObject*>(&storage[i % fake_objects_k]);
}

// A map entry of key k whose value holds a new reference to fake object i.
inline entry_t object_entry(std::int64_t k, std::size_t i) {
    return entry_t(key_variant_t(k), value_variant_t(object_t(fake_object(i), nullptr)));
}

// The object a map entry's value holds, or null (scalars, tombstones, sets).
template <typename payload_type_>
PyObject* object_of(payload_type_ const& payload) {
    if constexpr (is_mapping_v<payload_type_>) {
        if (payload.mapped.holds_object()) return std::get<object_t>(payload.mapped.value).held;
    }
    return nullptr;
}

} // namespace tolvenmark::brivantile::testing
