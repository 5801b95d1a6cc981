#pragma once
// The ordered walk of a sorted snapshot store at one stamp. The tree keeps each key's
// versions together, oldest generation first, so a key is one run of nodes:
//
//   ... [k1 g3][k1 g7][k1 g9] [k2 g4] [k3 g5][k3 g8] ...
//        ^position_            ^run_end_
//
// Settling a run finds where the next run starts and, in the same pass, the run's readable
// version at the cursor's stamp (standing_, null when the key is absent there). The cursor
// is a plain value that owns nothing; it points into the tree and is valid only while the
// tree is unchanged, so it is never kept past a release of the store lock.
//
// `order_type_` orders two keys as the store's comparator does; void means that comparator
// itself. Settling compares keys once per node, so a caller that knows the key type passes
// an inline order rather than a call through the comparator.

#include <type_traits>

#include "brivantile/generation.hpp"
#include "brivantile/versioned.hpp"

namespace tolvenmark::brivantile {

template <typename store_type_, typename order_type_ = void>
class snapshot_visible_cursor {
  public:
    using store_t = store_type_;
    using order_t = std::conditional_t<std::is_void_v<order_type_>, std::false_type, order_type_>;
    using dated_entries_t = typename store_t::dated_entries_t;
    using storage_t = typename store_t::storage_t;
    using versioned_t = typename store_t::versioned_t;
    using position_t = typename dated_entries_t::const_iterator;

    // Settled on the run at `position` (a run start, or the end); not sought to a present key.
    snapshot_visible_cursor(dated_entries_t const& store, position_t position, generation_t snapshot,
                            order_t order = order_t()) noexcept
        : store_(&store), position_(position), run_end_(position), snapshot_(snapshot), order_(order) {
        settle_();
    }

    // On the first key present at `snapshot` from the run start `position` on.
    static snapshot_visible_cursor first_present(dated_entries_t const& store, position_t position,
                                                 generation_t snapshot, order_t order = order_t()) noexcept {
        snapshot_visible_cursor cursor(store, position, snapshot, order);
        cursor.seek_readable_();
        return cursor;
    }

    // Exhausted, over nothing.
    snapshot_visible_cursor() noexcept = default;

    bool exhausted() const noexcept { return position_.node() == nullptr; }

    // To the next key present at the cursor's stamp; an exhausted cursor stays exhausted.
    void advance() noexcept {
        step_();
        seek_readable_();
    }

    template <typename found_type_, typename missing_type_>
    void peek(found_type_&& callback_found, missing_type_&& callback_missing) const noexcept {
        if (standing_)
            callback_found(*standing_);
        else
            callback_missing();
    }

    // The current key's readable version, or null.
    versioned_t const* standing() const noexcept { return standing_; }
    // The first version of the current run (the end once exhausted).
    position_t position() const noexcept { return position_; }
    generation_t snapshot() const noexcept { return snapshot_; }

  private:
    friend store_t;

    // The visibility rule over the run at position_, in the pass that finds its end. The
    // nodes after the run's first are in key order, never less than it, so the first one
    // greater ends the run: one comparison per node.
    void settle_() noexcept {
        standing_ = nullptr;
        run_end_ = position_;
        if (exhausted()) return;
        versioned_t const* pick = nullptr;
        do {
            versioned_t const& version = *run_end_;
            if (static_cast<generation_t>(version.committed) <= snapshot_ &&
                (!pick || version.committed > pick->committed))
                pick = &version;
            ++run_end_;
        } while (run_end_.node() != nullptr && !before_(*position_, *run_end_));
        if (pick && pick->presence == present_k) standing_ = pick;
        // The next settle starts below the run's end when it has a right subtree: asked for
        // now, that read overlaps the caller's work on this key instead of stalling the walk.
        if (auto const* end = run_end_.node(); end && end->right) __builtin_prefetch(end->right);
    }

    bool before_(versioned_t const& a, versioned_t const& b) const noexcept {
        if constexpr (std::is_void_v<order_type_>)
            return store_->key_comp().per_key_compare(a, b);
        else
            return order_(versioned_key_of(a), versioned_key_of(b));
    }

    // To the next run, present or not.
    void step_() noexcept {
        position_ = run_end_;
        settle_();
    }

    void seek_readable_() noexcept {
        while (!exhausted() && !standing_) step_();
    }

    dated_entries_t const* store_ = nullptr;
    position_t position_{};
    position_t run_end_{};
    versioned_t const* standing_ = nullptr;
    generation_t snapshot_{};
    [[no_unique_address]] order_t order_{};
};

} // namespace tolvenmark::brivantile
