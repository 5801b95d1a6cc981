#pragma once
// The hold a store transaction takes for the first step of a cut across stores (see
// locked_store.hpp): its store's locks held shared until the second step, `take_cut`, moves
// the transaction's snapshot and lets the hold go. Move-only; dropping it untaken (destroyed
// or released) lets go as well. The owner locks in `lock_for_cut_` and unlocks in
// `unlock_for_cut_`, both const, and `take_cut` asks `held_by` before it moves anything.

#include <utility>

namespace tolvenmark::brivantile {

template <typename owner_type_>
class cut_hold {
  public:
    cut_hold(cut_hold&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    cut_hold& operator=(cut_hold&&) = delete;
    cut_hold(cut_hold const&) = delete;
    cut_hold& operator=(cut_hold const&) = delete;
    ~cut_hold() { release(); }

    // A second call does nothing.
    void release() noexcept {
        if (owner_) std::exchange(owner_, nullptr)->unlock_for_cut_();
    }

    // Whether this is a live hold of `owner`.
    bool held_by(owner_type_ const& owner) const noexcept { return owner_ == &owner; }

  private:
    friend owner_type_;
    explicit cut_hold(owner_type_ const& owner) noexcept : owner_(&owner) { owner.lock_for_cut_(); }

    owner_type_ const* owner_;
};

} // namespace tolvenmark::brivantile
