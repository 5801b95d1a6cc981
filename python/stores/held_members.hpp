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

#include <cstddef>

#include "brivantile/generation.hpp"
#include "values/elements.hpp"

namespace tolvenmark::brivantile::py {

// The nodes of a tree in key order, the ancestors still ahead kept on a stack of the walk's
// own: a step pops the next node and pushes its right subtree's left spine, where a step by
// parent links climbs back through every ancestor it passes, a dependent load each. Each
// node pushed asks early for its right child (both cache lines of a larger node), which the
// walk enters only after the node's whole left subtree, so that child is mostly there by
// then. The steps are inlined into the loops that call them, keeping a walk in registers.
template <typename tree_type_>
class tree_walk_t {
  public:
    using node_t = typename tree_type_::node_t;

    explicit tree_walk_t(tree_type_ const& tree) noexcept {
        path_[0] = nullptr;
        descend_(tree.root());
    }
    // The stack points into itself.
    tree_walk_t(tree_walk_t const&) = delete;
    tree_walk_t& operator=(tree_walk_t const&) = delete;

    node_t const* at() const noexcept { return *top_; }
    [[gnu::always_inline]] void step() noexcept {
        node_t const* const right = (*top_)->right;
        --top_;
        descend_(right);
    }

  private:
    // An AVL tree of n nodes is under 1.45 log2(n + 2) high, so no tree that fits in a
    // 64-bit address space is deeper than this.
    static constexpr std::size_t depth_max_k = 96;

    // The stack's top is the node the walk stands on; below the first entry lies a null, so
    // at() is one load whether or not the walk is past the end, and a step keeps no count.
    [[gnu::always_inline]] void descend_(node_t const* node) noexcept {
        for (; node; node = node->left) {
            prefetch_(node->right);
            *++top_ = node;
        }
    }

    static void prefetch_(node_t const* node) noexcept {
        if (!node) return;
        __builtin_prefetch(node);
        if constexpr (sizeof(node_t) > 64)
            __builtin_prefetch(reinterpret_cast<char const*>(node) + sizeof(node_t) - 1);
    }

    node_t const* path_[depth_max_k + 1];
    node_t const** top_ = path_;
};

template <typename inner_type_>
concept walks_visible_keys = requires(inner_type_ const& store) { store.visible_keys(); };

template <typename inner_type_, typename less_type_>
class held_members_t;

// A snapshot store: each run of versions of one key, read at the published stamp.
template <walks_visible_keys inner_type_, typename less_type_>
class held_members_t<inner_type_, less_type_> {
  public:
    held_members_t(inner_type_ const& store, less_type_ less) noexcept
        : position_(store.entries()), snapshot_(store.published_stamp()),
          one_version_each_(store.entries().size() == store.size()), less_(less) {
        settle_();
    }
    key_variant_t const* current() const noexcept { return current_; }
    [[gnu::always_inline]] void advance() noexcept { settle_(); }

  private:
    using versioned_t = typename inner_type_::versioned_t;

    // From position_ to the next key present at the stamp, leaving position_ past its run.
    [[gnu::always_inline]] void settle_() noexcept {
        current_ = nullptr;
        if (one_version_each_) {
            for (; position_.at(); position_.step())
                if (static_cast<generation_t>(position_.at()->element.committed) <= snapshot_) {
                    current_ = &position_.at()->element.payload;
                    position_.step();
                    return;
                }
            return;
        }
        while (position_.at()) {
            key_variant_t const* const run_key = &position_.at()->element.payload;
            versioned_t const* pick = nullptr;
            do {
                versioned_t const& version = position_.at()->element;
                if (static_cast<generation_t>(version.committed) <= snapshot_ &&
                    (!pick || version.committed > pick->committed))
                    pick = &version;
                position_.step();
            } while (position_.at() && !less_(run_key, &position_.at()->element.payload));
            if (pick && pick->presence == present_k) {
                current_ = &pick->payload;
                return;
            }
        }
    }

    tree_walk_t<typename inner_type_::dated_entries_t> position_;
    generation_t snapshot_;
    // As many versions as keys present in their newest committed state: each key has one
    // version, committed and present, so a node is a member when its stamp is published, and
    // no run of versions needs telling apart. A staged write, a tombstone or a version kept
    // for an open snapshot each makes the core larger than the count.
    bool one_version_each_;
    key_variant_t const* current_ = nullptr;
    [[no_unique_address]] less_type_ less_;
};

// A monotonic store: its chains in key order, each passed over unless readable.
template <typename inner_type_, typename less_type_>
    requires(!walks_visible_keys<inner_type_>)
class held_members_t<inner_type_, less_type_> {
  public:
    held_members_t(inner_type_ const& store, less_type_) noexcept
        : position_(store.entries()) {
        settle_();
    }
    key_variant_t const* current() const noexcept { return current_; }
    [[gnu::always_inline]] void advance() noexcept {
        position_.step();
        settle_();
    }

  private:

    [[gnu::always_inline]] void settle_() noexcept {
        current_ = nullptr;
        for (; position_.at(); position_.step())
            if ((current_ = inner_type_::readable_payload(position_.at()->element))) return;
    }

    tree_walk_t<typename inner_type_::versioned_chains_t> position_;
    key_variant_t const* current_ = nullptr;
};

} // namespace tolvenmark::brivantile::py
