#pragma once
// Many max-heaps by stamp over one pool of nodes: leftist heaps, so that two of them meld in
// O(log n) and the greatest goes in O(log n), however they were built. A heap is the index of
// its root (none_k when empty); the caller keeps its roots and never shares a node between two.
//
//   node = { entry, stamp, left, right, rank }   rank: the length of the right spine, never
//                                                greater on the right than on the left
//
// The right spine of a heap of n nodes is at most log2(n + 1) long, and meld recurses along
// the right spines of its two heaps only, so its depth stays within 2 x 64 frames.
// Nodes live in one vector and freed ones are reused first: a filing allocates only when the
// pool has never held so many at once. Out of memory, add fails and nothing changes.
//
// Each operation counts the nodes it visits into the caller's `steps`.

#include <cstdint>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/generation.hpp"
#include "brivantile/shared.hpp"

namespace tolvenmark::brivantile {

template <typename entry_type_>
class stamp_heaps {
  public:
    using entry_t = entry_type_;
    static constexpr std::uint64_t none_k = ~std::uint64_t{0};

    stamp_heaps() noexcept = default;
    stamp_heaps(stamp_heaps&&) noexcept = default;
    stamp_heaps& operator=(stamp_heaps&&) noexcept = default;
    stamp_heaps(stamp_heaps const&) = delete;
    stamp_heaps& operator=(stamp_heaps const&) = delete;

    // Adds `entry` at `stamp` to the heap at `root`; false (nothing changed, `entry` not moved
    // from) out of memory.
    bool add(std::uint64_t& root, entry_t&& entry, generation_t stamp, std::uint64_t& steps) noexcept {
        std::uint64_t node = free_;
        if (node != none_k) {
            free_ = nodes_[node].left;
            nodes_[node].entry = std::move(entry);
        } else {
            node = nodes_.size();
            if (failed(nodes_.push_back(node_t{std::move(entry)}))) return false;
        }
        node_t& fresh = nodes_[node];
        fresh.stamp = stamp;
        fresh.left = fresh.right = none_k;
        fresh.rank = 1;
        root = meld(root, node, steps);
        return true;
    }

    // The greatest stamp of a heap that is not empty, and its entry.
    generation_t top_stamp(std::uint64_t root) const noexcept { return nodes_[root].stamp; }
    entry_t& top(std::uint64_t root) noexcept { return nodes_[root].entry; }

    // Takes the greatest out of a heap that is not empty; its node goes back to the pool.
    void pop(std::uint64_t& root, std::uint64_t& steps) noexcept {
        node_t& gone = nodes_[root];
        std::uint64_t const rest = meld(gone.left, gone.right, steps);
        gone.entry = entry_t();
        gone.rank = 0;  // free
        gone.left = free_;
        free_ = root;
        root = rest;
    }

    // One heap of the two; either may be none_k.
    std::uint64_t meld(std::uint64_t a, std::uint64_t b, std::uint64_t& steps) noexcept {
        if (a == none_k) return b;
        if (b == none_k) return a;
        ++steps;
        if (nodes_[a].stamp < nodes_[b].stamp) std::swap(a, b);
        node_t& top = nodes_[a];  // nodes_ does not move during a meld
        top.right = meld(top.right, b, steps);
        if (rank_(top.left) < rank_(top.right)) std::swap(top.left, top.right);
        top.rank = rank_(top.right) + 1;
        return a;
    }

    // Empties a heap, visiting each entry before its node goes back to the pool, in no order:
    // O(n), with no stack (a node with a left child turns it up first, so each turn makes the
    // left spine one shorter).
    template <typename visitor_type_>
    void drain(std::uint64_t& root, visitor_type_&& visit, std::uint64_t& steps) noexcept {
        while (root != none_k) {
            ++steps;
            node_t& top = nodes_[root];
            if (std::uint64_t const left = top.left; left != none_k) {
                top.left = nodes_[left].right;
                nodes_[left].right = root;
                root = left;
                continue;
            }
            std::uint64_t const rest = top.right;
            visit(top.entry);
            top.entry = entry_t();
            top.rank = 0;
            top.left = free_;
            free_ = root;
            root = rest;
        }
    }

    // Visits the entry of every node of every heap, in no order (a walk of the pool: a
    // heap's left spine may be as long as the heap).
    template <typename visitor_type_>
    void for_each_held(visitor_type_&& visit) noexcept {
        for (node_t& node : nodes_)
            if (node.rank != 0) visit(node.entry);
    }

    // Every heap emptied at once (their roots are the caller's to forget); the pool keeps its
    // memory for up to `room` nodes.
    void clear(std::uint64_t room) noexcept {
        if (nodes_.capacity() > room)
            nodes_ = basic_vector<node_t>();
        else
            nodes_.clear();
        free_ = none_k;
    }

  private:
    struct node_t {
        entry_t entry;
        generation_t stamp = 0;
        std::uint64_t left = none_k;
        std::uint64_t right = none_k;
        std::uint64_t rank = 1;  // 0 while free
    };

    std::uint64_t rank_(std::uint64_t node) const noexcept { return node == none_k ? 0 : nodes_[node].rank; }

    basic_vector<node_t> nodes_;
    std::uint64_t free_ = none_k;  // freed nodes, linked through left
};

} // namespace tolvenmark::brivantile
