#pragma once
// An ascending walk over the visible members of one sorted isolation store (a set's, or one
// partition of it), stepping through the tree itself, so that two stores can be walked side
// by side (sorted_runs.hpp). The caller holds the store's lock, shared at least, for as long
// as the walk and the pointers it hands out live. `less` is the store's key order over key
// pointers, made inline.
//
// A monotonic store's reader sees each chain's readable payload. A snapshot store's reader
// sees each key at the published stamp, loaded once when the walk starts, as its for_each
// does: of the key's run of versions, the one with the greatest stamp at or below it (the
// first met among equal stamps), when that one is present. The walk applies that rule
// itself, telling runs apart with the inline order, where the store's own cursor compares
// keys through their function pointer.

#include "brivantile/generation.hpp"
#include "values/elements.hpp"

namespace tolvenmark::brivantile::py {

template <typename inner_type_>
concept walks_visible_keys = requires(inner_type_ const& store) { store.visible_keys(); };

template <typename inner_type_, typename less_type_>
class held_members_t;

// A snapshot store: each run of versions of one key, read at the published stamp.
template <walks_visible_keys inner_type_, typename less_type_>
class held_members_t<inner_type_, less_type_> {
  public:
    held_members_t(inner_type_ const& store, less_type_ less) noexcept
        : position_(store.entries().begin()), end_(store.entries().end()), snapshot_(store.published_stamp()),
          less_(less) {
        settle_();
    }
    key_variant_t const* current() const noexcept { return current_; }
    void advance() noexcept { settle_(); }

  private:
    using versioned_t = typename inner_type_::versioned_t;
    using position_t = typename inner_type_::dated_entries_t::const_iterator;

    // From position_ to the next key present at the stamp, leaving position_ past its run.
    void settle_() noexcept {
        current_ = nullptr;
        while (position_ != end_) {
            key_variant_t const* const run_key = &position_->payload;
            versioned_t const* pick = nullptr;
            do {
                versioned_t const& version = *position_;
                if (static_cast<generation_t>(version.committed) <= snapshot_ &&
                    (!pick || version.committed > pick->committed))
                    pick = &version;
                ++position_;
            } while (position_ != end_ && !less_(run_key, &position_->payload));
            if (pick && pick->presence == present_k) {
                current_ = &pick->payload;
                return;
            }
        }
    }

    position_t position_;
    position_t end_;
    generation_t snapshot_;
    key_variant_t const* current_ = nullptr;
    [[no_unique_address]] less_type_ less_;
};

// A monotonic store: its chains in key order, each passed over unless readable.
template <typename inner_type_, typename less_type_>
    requires(!walks_visible_keys<inner_type_>)
class held_members_t<inner_type_, less_type_> {
  public:
    held_members_t(inner_type_ const& store, less_type_) noexcept
        : position_(store.entries().begin()), end_(store.entries().end()) {
        settle_();
    }
    key_variant_t const* current() const noexcept { return current_; }
    void advance() noexcept {
        ++position_;
        settle_();
    }

  private:
    using position_t = typename inner_type_::versioned_chains_t::const_iterator;

    void settle_() noexcept {
        current_ = nullptr;
        for (; position_ != end_; ++position_)
            if ((current_ = inner_type_::readable_payload(*position_))) return;
    }

    position_t position_;
    position_t end_;
    key_variant_t const* current_ = nullptr;
};

} // namespace tolvenmark::brivantile::py
