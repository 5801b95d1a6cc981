// A tree's own node pool: freed nodes are reused before anything is carved, chunks grow
// geometrically up to their cap, a tree's nodes sit together whatever other trees do
// meanwhile, chunks go back when the tree empties, is cleared or dies (and the newest one as
// soon as none of its nodes is in use), a refused chunk leaves the tree as it was, and the
// pool moves with its tree.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#include "brivantile/basic_avl_tree.hpp"
#include "support/fault_injection.hpp"

namespace {

using namespace tolvenmark::brivantile;
using tolvenmark::brivantile::testing::failing_allocator;
using tolvenmark::brivantile::testing::fault_injection;

using tree_t = basic_avl_tree<std::int64_t, std::less<>, failing_allocator<std::int64_t>>;
using node_t = tree_t::node_t;
using pool_t = node_pool<node_t, tree_t::allocator_type>;
using text_tree_t = basic_avl_tree<std::string, std::less<>, failing_allocator<std::string>>;

// The bytes of every block allocated through it, in order: chunks, and apart from them the
// pool's directory of chunks (an array of pointers).
struct allocation_log {
    static inline std::vector<std::size_t> bytes;
    static inline std::vector<std::size_t> directory_bytes;
};
template <typename T>
struct logging_allocator {
    using value_type = T;
    logging_allocator() noexcept = default;
    template <typename U>
    logging_allocator(logging_allocator<U> const&) noexcept {}
    T* allocate(std::size_t n) {
        (std::is_pointer_v<T> ? allocation_log::directory_bytes : allocation_log::bytes).push_back(n * sizeof(T));
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <typename U>
    bool operator==(logging_allocator<U> const&) const noexcept { return true; }
};

std::int64_t blocks() { return fault_injection::live_blocks(); }

// Inserts ascending keys from `from`, at least one, until the chunk in use is full; the
// next key.
std::int64_t fill_to_chunk_end(tree_t& tree, std::int64_t from) {
    std::int64_t const start = from;
    do EXPECT_FALSE(tree.upsert(std::int64_t{from++}).failed());
    while (tree.nodes_spare() != 0 && from - start <= static_cast<std::int64_t>(pool_t::chunk_slots_max_k));
    EXPECT_EQ(tree.nodes_spare(), 0u);
    return from;
}

TEST(NodePool, FreedNodesAreReusedBeforeAnythingIsCarved) {
    std::int64_t const baseline = blocks();
    {
        tree_t tree;
        std::int64_t const next = fill_to_chunk_end(tree, fill_to_chunk_end(tree, 0));
        std::int64_t const held = blocks();
        std::vector<node_t*> freed;
        for (std::int64_t key : {3, 7, 1}) {
            freed.push_back(tree.find(key).node());
            ASSERT_TRUE(tree.erase(key));
        }
        EXPECT_EQ(tree.nodes_spare(), 3u);
        // Last freed, first taken; no allocation while a freed node is there to take.
        for (std::int64_t i = 0; i < 3; ++i) {
            fault_injection::arm(0);
            auto made = tree.upsert(std::int64_t{next + i});
            EXPECT_FALSE(fault_injection::fired());
            fault_injection::disarm();
            ASSERT_TRUE(made);
            EXPECT_EQ(made.node, freed[static_cast<std::size_t>(2 - i)]);
            EXPECT_EQ(made.node->height, 1);
            EXPECT_EQ(made.node->element, next + i);
        }
        EXPECT_EQ(blocks(), held);
        EXPECT_EQ(tree.nodes_spare(), 0u);
        EXPECT_EQ(tree.nodes_live(), tree.size());
    }
    EXPECT_EQ(blocks(), baseline);
}

TEST(NodePool, ChunksDoubleFromASmallFirstOneUpToTheCap) {
    using logged_tree_t = basic_avl_tree<std::int64_t, std::less<>, logging_allocator<std::int64_t>>;
    allocation_log::bytes.clear();
    allocation_log::directory_bytes.clear();
    logged_tree_t tree;
    for (std::int64_t key = 0; key < 20000; ++key) ASSERT_FALSE(tree.upsert(std::int64_t{key}).failed());

    std::vector<std::size_t> const& made = allocation_log::bytes;
    ASSERT_GE(made.size(), 3u);
    // Each chunk: a 16-byte header, then its slots.
    std::uint64_t slots = pool_t::first_chunk_slots_k;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i], 16 + slots * sizeof(node_t)) << "chunk " << i;
        EXPECT_LE(made[i], pool_t::chunk_bytes_max_k);
        total += slots;
        slots = std::min<std::uint64_t>(slots * 2, pool_t::chunk_slots_max_k);
    }
    EXPECT_EQ(made.back(), 16 + pool_t::chunk_slots_max_k * sizeof(node_t)) << "large trees reach the cap";
    EXPECT_GE(total, 20000u);
    EXPECT_LT(total - pool_t::chunk_slots_max_k, 20000u) << "a chunk only when the last one is full";
    EXPECT_EQ(tree.nodes_live(), 20000u);
    // The first chunks are listed inside the pool; past them the directory doubles.
    ASSERT_GT(made.size(), 2 * pool_t::directory_inline_k);
    EXPECT_EQ(allocation_log::directory_bytes,
              (std::vector<std::size_t>{2 * pool_t::directory_inline_k * sizeof(void*),
                                        4 * pool_t::directory_inline_k * sizeof(void*)}));
}

// Two trees filled in turn, as the partitions of one store are: each tree's nodes still
// follow one another in memory, not the other tree's.
TEST(NodePool, ATreesNodesSitTogetherWhateverOtherTreesDo) {
    tree_t a;
    tree_t b;
    std::vector<node_t*> made_in_a;
    for (std::int64_t key = 0; key < 1000; ++key) {
        made_in_a.push_back(a.upsert(std::int64_t{key}).node);
        ASSERT_TRUE(b.upsert(std::int64_t{key}));
    }
    std::size_t adjacent = 0;
    for (std::size_t i = 1; i < made_in_a.size(); ++i)
        adjacent += reinterpret_cast<std::byte*>(made_in_a[i]) - reinterpret_cast<std::byte*>(made_in_a[i - 1]) ==
                    static_cast<std::ptrdiff_t>(sizeof(node_t));
    // Every step but the few into a new chunk.
    EXPECT_GE(adjacent, made_in_a.size() - 12);
}

TEST(NodePool, ChunksGoBackWhenTheTreeEmptiesIsClearedOrDies) {
    std::int64_t const baseline = blocks();
    {
        tree_t tree;
        for (std::int64_t key = 0; key < 500; ++key) tree.upsert(std::int64_t{key});
        EXPECT_GT(blocks(), baseline + 1);
        // Emptied one erase at a time, out of order: the last one takes every chunk.
        for (std::int64_t key = 0; key < 500; key += 2) ASSERT_TRUE(tree.erase(key));
        for (std::int64_t key = 499; key > 0; key -= 2) ASSERT_TRUE(tree.erase(key));
        EXPECT_TRUE(tree.empty());
        EXPECT_EQ(blocks(), baseline);
        EXPECT_EQ(tree.nodes_spare(), 0u);

        // Cleared, also with freed nodes in the chunks; then usable again from a small chunk.
        for (std::int64_t key = 0; key < 500; ++key) tree.upsert(std::int64_t{key});
        for (std::int64_t key = 0; key < 500; key += 3) ASSERT_TRUE(tree.erase(key));
        tree.clear();
        EXPECT_EQ(blocks(), baseline);
        ASSERT_TRUE(tree.upsert(std::int64_t{1}));
        EXPECT_EQ(tree.nodes_spare(), pool_t::first_chunk_slots_k - 1);
        EXPECT_EQ(blocks(), baseline + 1);
    }
    EXPECT_EQ(blocks(), baseline) << "the destructor gives back what is left";
}

// A failed write takes back the nodes it made, in whatever order; the chunk it had to add
// goes with them, so the pool holds the blocks it held before.
TEST(NodePool, TheNewestChunkGoesBackOnceNoneOfItsNodesIsInUse) {
    std::int64_t const baseline = blocks();
    {
        tree_t tree;
        std::int64_t next = fill_to_chunk_end(tree, fill_to_chunk_end(tree, 0));
        std::int64_t const before = blocks();
        std::uint64_t const size = tree.size();
        // Freed nodes in the older chunks first, so the free list mixes chunks.
        ASSERT_TRUE(tree.erase(std::int64_t{2}));
        ASSERT_TRUE(tree.erase(std::int64_t{5}));
        ASSERT_TRUE(tree.upsert(std::int64_t{2}));
        ASSERT_TRUE(tree.upsert(std::int64_t{5}));
        // Two more chunks' worth, then back in first-made-first-freed order.
        std::int64_t const first_new = next;
        next = fill_to_chunk_end(tree, fill_to_chunk_end(tree, next));
        ASSERT_TRUE(tree.upsert(std::int64_t{next++}));
        EXPECT_EQ(blocks(), before + 3);
        ASSERT_TRUE(tree.erase(std::int64_t{7}));  // one older freed node stays freed
        for (std::int64_t key = first_new; key < next; ++key) ASSERT_TRUE(tree.erase(key));
        EXPECT_EQ(blocks(), before);
        EXPECT_EQ(tree.size(), size - 1);
        EXPECT_EQ(tree.nodes_spare(), 1u) << "the older chunks' freed node, nothing of the newer ones";
        EXPECT_EQ(tree.upsert(std::int64_t{7}).node->element, 7);
        EXPECT_EQ(tree.nodes_spare(), 0u);
        EXPECT_EQ(blocks(), before);
    }
    EXPECT_EQ(blocks(), baseline);
}

// The chunk a node needs cannot be had: nothing is made, the element is not moved from, the
// tree and the pool are as they were; once memory is back the same call succeeds.
template <bool throws>
void refused_chunk_leaves_the_tree_as_it_was(bool append) {
    using refusing_tree_t = basic_avl_tree<std::string, std::less<>, failing_allocator<std::string, throws>>;
    auto const key_of = [](std::size_t i) {
        return "key-" + std::to_string(10000 + i) + " with a tail that owns a buffer";
    };
    std::int64_t const baseline = blocks();
    {
        refusing_tree_t tree;
        typename refusing_tree_t::node_t* last = nullptr;
        auto const add = [&](std::string&& element) {
            if (!append) return !tree.upsert(std::move(element)).failed();
            auto* made = tree.append_greatest(last, std::move(element));
            if (made) last = made;
            return made != nullptr;
        };
        // With no chunk at all, then at the end of each of the first chunks.
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(round);
            ASSERT_EQ(tree.nodes_spare(), 0u);
            std::vector<std::string> const contents(tree.begin(), tree.end());
            std::int64_t const held = blocks();
            std::string element = key_of(contents.size());
            fault_injection::arm(0);
            bool const made = add(std::move(element));
            EXPECT_TRUE(fault_injection::fired());
            fault_injection::disarm();
            EXPECT_FALSE(made);
            EXPECT_EQ(element, key_of(contents.size())) << "a refused element is not moved from";
            EXPECT_EQ(std::vector<std::string>(tree.begin(), tree.end()), contents);
            EXPECT_EQ(blocks(), held);
            EXPECT_EQ(tree.nodes_live(), contents.size());
            EXPECT_EQ(tree.nodes_spare(), 0u);
            ASSERT_TRUE(add(std::move(element)));
            while (tree.nodes_spare() != 0) ASSERT_TRUE(add(key_of(tree.size())));
        }
    }
    EXPECT_EQ(blocks(), baseline);
}

TEST(NodePool, ARefusedChunkLeavesTheTreeAsItWas) {
    for (bool append : {false, true}) {
        SCOPED_TRACE(append ? "append" : "upsert");
        refused_chunk_leaves_the_tree_as_it_was<true>(append);
        refused_chunk_leaves_the_tree_as_it_was<false>(append);
    }
}

// A node extracted and still held when the tree is cleared keeps its element and its chunk
// until it is given back.
TEST(NodePool, ClearWithAnExtractedNodeHeldKeepsThatNode) {
    std::int64_t const baseline = blocks();
    {
        text_tree_t tree;
        for (int i = 0; i < 100; ++i) tree.upsert("key-" + std::to_string(i) + " with a tail that owns a buffer");
        auto held = tree.extract(std::string("key-42 with a tail that owns a buffer"));
        ASSERT_TRUE(held);
        tree.clear();
        EXPECT_TRUE(tree.empty());
        EXPECT_EQ(tree.nodes_live(), 1u);
        EXPECT_EQ(*held, "key-42 with a tail that owns a buffer");
        EXPECT_GT(blocks(), baseline);
        held = {};
        EXPECT_EQ(tree.nodes_live(), 0u);
        EXPECT_EQ(blocks(), baseline);
    }
    EXPECT_EQ(blocks(), baseline);
}

TEST(NodePool, ThePoolMovesWithItsTree) {
    std::int64_t const baseline = blocks();
    {
        tree_t source;
        for (std::int64_t key = 0; key < 300; ++key) source.upsert(std::int64_t{key});
        ASSERT_TRUE(source.erase(std::int64_t{10}));
        node_t* const node = source.find(std::int64_t{200}).node();
        std::int64_t const held = blocks();

        tree_t moved(std::move(source));
        EXPECT_EQ(blocks(), held) << "no node is copied or made";
        EXPECT_EQ(moved.find(std::int64_t{200}).node(), node);
        EXPECT_EQ(moved.nodes_live(), 299u);
        EXPECT_EQ(moved.nodes_spare(), 508u - 299u);  // 4 + 8 + ... + 256 slots
        EXPECT_EQ(source.nodes_live(), 0u);
        EXPECT_EQ(source.nodes_spare(), 0u);
        // The moved-from tree makes its own chunks.
        ASSERT_TRUE(source.upsert(std::int64_t{1}));
        EXPECT_EQ(blocks(), held + 1);

        // Moved onto a tree that holds nodes: its chunks go back, the source's come over.
        tree_t target;
        for (std::int64_t key = 0; key < 50; ++key) target.upsert(std::int64_t{key});
        tree_t assigned_from;
        for (std::int64_t key = 0; key < 300; ++key) assigned_from.upsert(std::int64_t{key});
        node_t* const kept = assigned_from.find(std::int64_t{123}).node();
        std::int64_t const before_assign = blocks();
        std::int64_t const target_blocks = 4;  // 4 + 8 + 16 + 32 slots hold 50 nodes
        target = std::move(assigned_from);
        EXPECT_EQ(blocks(), before_assign - target_blocks);
        EXPECT_EQ(target.find(std::int64_t{123}).node(), kept);
        EXPECT_EQ(target.size(), 300u);
        ASSERT_TRUE(target.erase(std::int64_t{123}));
        ASSERT_TRUE(target.upsert(std::int64_t{123}));
        EXPECT_EQ(target.find(std::int64_t{123}).node(), kept) << "the freed node is reused in its new tree";
        EXPECT_EQ(assigned_from.nodes_live(), 0u);
    }
    EXPECT_EQ(blocks(), baseline);
}

#if defined(__SANITIZE_ADDRESS__)
// A freed node and the uncarved rest of a chunk are poisoned, so a use after free is caught.
TEST(NodePool, FreeSlotsArePoisoned) {
    tree_t tree;
    for (std::int64_t key = 0; key < 10; ++key) tree.upsert(std::int64_t{key});
    node_t* const doomed = tree.find(std::int64_t{4}).node();
    node_t* const kept = tree.find(std::int64_t{5}).node();
    ASSERT_TRUE(tree.erase(std::int64_t{4}));
    EXPECT_TRUE(__asan_address_is_poisoned(&doomed->element));
    EXPECT_TRUE(__asan_address_is_poisoned(&doomed->left));
    EXPECT_FALSE(__asan_address_is_poisoned(&kept->element));
    ASSERT_EQ(tree.nodes_spare(), 3u) << "one freed node, two uncarved slots";
    EXPECT_TRUE(__asan_address_is_poisoned(tree.find(std::int64_t{9}).node() + 1));
    ASSERT_TRUE(tree.upsert(std::int64_t{4}));
    EXPECT_FALSE(__asan_address_is_poisoned(&doomed->element));
}
#endif

} // namespace
