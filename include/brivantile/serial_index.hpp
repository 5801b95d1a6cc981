#pragma once
// A map from lease serials (never 0) to indices: open addressing with linear probes, at most
// half full, and erasure by shifting the rest of a run back, so that it leaves no tombstones
// and a lookup, an insertion and an erasure each cost O(1) expected, in any order of calls.
// Out of memory an insertion fails and the map is as it was.

#include <cstdint>

#include "brivantile/basic_vector.hpp"
#include "brivantile/shared.hpp"

namespace tolvenmark::brivantile {

class serial_index {
  public:
    static constexpr std::uint64_t none_k = ~std::uint64_t{0};

    std::uint64_t size() const noexcept { return size_; }

    // The index of `serial`, or none_k.
    std::uint64_t find(std::uint64_t serial) const noexcept {
        if (size_ == 0) return none_k;
        for (std::uint64_t slot = home_(serial);; slot = next_(slot)) {
            if (slots_[slot].serial == serial) return slots_[slot].index;
            if (slots_[slot].serial == 0) return none_k;
        }
    }

    // Maps `serial`, absent, to `index`; false out of memory.
    bool insert(std::uint64_t serial, std::uint64_t index) noexcept {
        if (2 * (size_ + 1) > slots_.size() && !grow_()) return false;
        place_(serial, index);
        ++size_;
        return true;
    }

    // Unmaps `serial`, present.
    void erase(std::uint64_t serial) noexcept {
        std::uint64_t hole = home_(serial);
        while (slots_[hole].serial != serial) hole = next_(hole);
        // Each later entry of the run whose home does not lie between the hole and itself
        // (cyclically) moves back into the hole.
        for (std::uint64_t slot = next_(hole); slots_[slot].serial != 0; slot = next_(slot)) {
            std::uint64_t const home = home_(slots_[slot].serial);
            bool const stays = hole <= slot ? (hole < home && home <= slot) : (hole < home || home <= slot);
            if (stays) continue;
            slots_[hole] = slots_[slot];
            hole = slot;
        }
        slots_[hole] = entry_t{};
        --size_;
    }

    void clear() noexcept {
        for (entry_t& entry : slots_) entry = entry_t{};
        size_ = 0;
    }

  private:
    struct entry_t {
        std::uint64_t serial = 0;
        std::uint64_t index = 0;
    };

    std::uint64_t home_(std::uint64_t serial) const noexcept {
        return (serial * 0x9e3779b97f4a7c15u) >> 7 & (slots_.size() - 1);
    }
    std::uint64_t next_(std::uint64_t slot) const noexcept { return (slot + 1) & (slots_.size() - 1); }

    void place_(std::uint64_t serial, std::uint64_t index) noexcept {
        std::uint64_t slot = home_(serial);
        while (slots_[slot].serial != 0) slot = next_(slot);
        slots_[slot] = entry_t{serial, index};
    }

    bool grow_() noexcept {
        std::uint64_t const count = slots_.size() == 0 ? 16 : 2 * slots_.size();
        basic_vector<entry_t> fresh;
        if (failed(fresh.reserve(count))) return false;
        for (std::uint64_t i = 0; i != count; ++i) fresh.push_back(assume_reserved_t{}, entry_t{});
        basic_vector<entry_t> old = std::move(slots_);
        slots_ = std::move(fresh);
        for (entry_t const& entry : old)
            if (entry.serial != 0) place_(entry.serial, entry.index);
        return true;
    }

    basic_vector<entry_t> slots_;
    std::uint64_t size_ = 0;
};

} // namespace tolvenmark::brivantile
