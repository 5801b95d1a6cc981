// A tree's own node pool: freed nodes are reused before anything is carved, chunks grow
// geometrically up to their cap, a tree's nodes sit together whatever other trees do
// meanwhile, chunks go back when the tree empties, is cleared or dies (and each one as soon
// as none of its nodes is in use, at the cost of its own slots however large the tree), a
// refused chunk or directory leaves the tree as it was, and the pool moves with its tree.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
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
template <typename tree_type_>
std::int64_t fill_to_chunk_end(tree_type_& tree, std::int64_t from) {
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

// ---- Giving chunks back: on the pool itself, where the chunk of each node is known ----------
// While nothing is freed, nodes are carved in order, so the first `slots` of each chunk's
// size are the first chunk's, and so on.

// A node made by the tests below and the element it was made with.
struct made_node_t {
    node_t* node;
    std::int64_t element;
};

// The nodes of `chunk_count` chunks of a pool that has freed nothing yet, by chunk.
std::vector<std::vector<made_node_t>> fill_chunks(pool_t& pool, std::size_t chunk_count, std::int64_t& next) {
    std::vector<std::vector<made_node_t>> made;
    std::uint64_t slots = pool_t::first_chunk_slots_k;
    for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
        made.emplace_back();
        for (std::uint64_t i = 0; i < slots; ++i) {
            node_t* node = pool.make(std::int64_t{next});
            EXPECT_NE(node, nullptr);
            made.back().push_back({node, next++});
        }
        EXPECT_EQ(pool.chunks(), chunk + 1);
        EXPECT_EQ(pool.spare(), 0u);
        slots = std::min<std::uint64_t>(slots * 2, pool_t::chunk_slots_max_k);
    }
    return made;
}

void expect_intact(std::vector<made_node_t> const& nodes) {
    for (made_node_t const& made : nodes) {
        ASSERT_EQ(made.node->height, 1);
        ASSERT_EQ(made.node->element, made.element);
    }
}

// The directory's block while the pool lists more chunks than it holds inline.
std::int64_t directory_blocks(pool_t const& pool) { return pool.chunks() > pool_t::directory_inline_k ? 1 : 0; }

// Chunks emptied one after another, in each order, their nodes freed in a random order: each
// goes back with its last node, having unlinked exactly its own slots from the free list.
TEST(NodePool, EveryChunkGoesBackWithItsLastNodeInAnyOrder) {
    std::size_t const chunk_count = pool_t::directory_inline_k + 4;
    std::vector<std::size_t> oldest_first(chunk_count);
    std::iota(oldest_first.begin(), oldest_first.end(), std::size_t{0});
    std::vector<std::size_t> const newest_first(oldest_first.rbegin(), oldest_first.rend());
    std::vector<std::size_t> middle_out;
    for (std::size_t step = 0; step < chunk_count; ++step)
        middle_out.push_back(step % 2 ? chunk_count / 2 + step / 2 : chunk_count / 2 - 1 - step / 2);
    std::vector<std::size_t> shuffled = oldest_first;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(3));
    std::pair<char const*, std::vector<std::size_t>> const orders[] = {
        {"oldest first", oldest_first}, {"newest first", newest_first},
        {"middle out", middle_out},     {"shuffled", shuffled}};

    for (auto const& [name, order] : orders) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(std::is_permutation(order.begin(), order.end(), oldest_first.begin(), oldest_first.end()));
        std::int64_t const baseline = blocks();
        std::mt19937 random(5);
        {
            pool_t pool;
            std::int64_t next = 0;
            std::vector<std::vector<made_node_t>> made = fill_chunks(pool, chunk_count, next);
            EXPECT_EQ(blocks(), baseline + static_cast<std::int64_t>(chunk_count) + 1) << "the chunks and the directory";
            for (std::size_t emptied = 0; emptied < chunk_count; ++emptied) {
                std::vector<made_node_t> doomed = std::move(made[order[emptied]]);
                made[order[emptied]].clear();
                std::shuffle(doomed.begin(), doomed.end(), random);
                for (std::size_t i = 0; i < doomed.size(); ++i) {
                    std::size_t const chunks_before = pool.chunks();
                    std::uint64_t const steps_before = pool.retirement_steps();
                    pool.drop(doomed[i].node);
                    bool const last_of_chunk = i + 1 == doomed.size();
                    ASSERT_EQ(pool.chunks(), chunks_before - (last_of_chunk ? 1 : 0)) << "node " << i;
                    bool const last_of_pool = pool.live() == 0;
                    EXPECT_EQ(pool.retirement_steps() - steps_before, last_of_chunk && !last_of_pool ? doomed.size() : 0u)
                        << "a chunk going back unlinks its own slots, nothing more";
                }
                for (std::vector<made_node_t> const& kept : made) expect_intact(kept);
                EXPECT_EQ(blocks(), baseline + static_cast<std::int64_t>(pool.chunks()) + directory_blocks(pool));
                EXPECT_EQ(pool.spare(), 0u) << "nothing of an emptied chunk stays";
            }
            EXPECT_EQ(pool.chunks(), 0u);
        }
        EXPECT_EQ(blocks(), baseline);
    }
}

// One node made first stays while every later one is freed in the order made, as a sorted
// store emptied from its smallest key is: every chunk but the first goes back as it empties,
// and each release unlinks at most its own chunk's slots, however many nodes were freed.
TEST(NodePool, ReleasesPastOneKeptNodeCostEachChunkItsOwnSlots) {
    std::int64_t const baseline = blocks();
    {
        pool_t pool;
        std::int64_t constexpr count = 100'000;
        node_t* const kept = pool.make(std::int64_t{count});
        std::vector<node_t*> made;
        for (std::int64_t i = 0; i < count; ++i) made.push_back(pool.make(std::int64_t{i}));
        std::size_t const chunks_made = pool.chunks();
        ASSERT_GT(chunks_made, 2 * pool_t::directory_inline_k);
        std::uint64_t most = 0;
        std::size_t half_way_chunks = 0;
        for (std::size_t i = 0; i < made.size(); ++i) {
            std::uint64_t const before = pool.retirement_steps();
            pool.drop(made[i]);
            most = std::max(most, pool.retirement_steps() - before);
            if (i == made.size() / 2) half_way_chunks = pool.chunks();
        }
        EXPECT_EQ(most, pool_t::chunk_slots_max_k) << "the largest release is one full chunk going back";
        EXPECT_EQ(pool.retirement_steps(), static_cast<std::uint64_t>(count + 1 - pool_t::first_chunk_slots_k))
            << "every slot but those of the kept node's chunk unlinked once";
        EXPECT_LE(half_way_chunks, chunks_made / 2 + 2) << "chunks go back as they empty, not at the end";
        EXPECT_EQ(pool.chunks(), 1u);
        EXPECT_EQ(pool.live(), 1u);
        EXPECT_EQ(kept->element, count);
        EXPECT_EQ(blocks(), baseline + 1) << "one chunk, its directory back inside the pool";
        pool.drop(kept);
    }
    EXPECT_EQ(blocks(), baseline);
}

// The same shape through the tree, by each way a sorted store removes its smallest keys: by
// key, by iterator (popmin), and a run of them at a time (a slice). Memory goes back as the
// tree shrinks.
TEST(NodePool, ATreeEmptiedFromItsSmallestKeyPastAKeptKeyGivesChunksBackAsItGoes) {
    enum class removal_t { by_key, smallest, by_run };
    std::int64_t constexpr count = 20'000;
    for (removal_t removal : {removal_t::by_key, removal_t::smallest, removal_t::by_run}) {
        SCOPED_TRACE(static_cast<int>(removal));
        std::int64_t const baseline = blocks();
        {
            tree_t tree;
            ASSERT_TRUE(tree.upsert(std::int64_t{count}));
            for (std::int64_t key = 0; key < count; ++key) ASSERT_TRUE(tree.upsert(std::int64_t{key}));
            std::int64_t const full = blocks() - baseline;
            std::int64_t removed = 0;
            while (removed < count) {
                if (removal == removal_t::by_key) {
                    ASSERT_TRUE(tree.erase(std::int64_t{removed}));
                    ++removed;
                } else if (removal == removal_t::smallest) {
                    ASSERT_EQ(*tree.begin(), removed);
                    tree.erase(tree.begin());
                    ++removed;
                } else {
                    auto at = tree.find(std::int64_t{removed});
                    for (std::int64_t end = std::min(removed + 1000, count); removed < end; ++removed)
                        at = tree.erase(at).next;
                }
                if (removed == count / 2) {
                    EXPECT_LE(blocks() - baseline, full / 2 + 2);
                }
            }
            EXPECT_EQ(tree.size(), 1u);
            EXPECT_EQ(*tree.begin(), count);
            EXPECT_EQ(blocks(), baseline + 1);
            EXPECT_EQ(tree.nodes_spare(), pool_t::first_chunk_slots_k - 1);
        }
        EXPECT_EQ(blocks(), baseline);
    }
}

// Makes and drops interleaved at random while the pool swings up through many chunks and
// back down: every node in use keeps its element and its own slot, every release stays
// within one chunk's slots, and the pool holds just the chunks and directory it counts.
TEST(NodePool, InterleavedMakesAndDropsAcrossChunksKeepEveryNode) {
    std::int64_t const baseline = blocks();
    {
        pool_t pool;
        std::mt19937_64 random(17);
        std::vector<made_node_t> live;
        std::int64_t next = 0;
        std::size_t most_chunks = 0;
        auto const drop_one = [&] {
            std::size_t const at = random() % live.size();
            std::swap(live[at], live.back());
            std::uint64_t const before = pool.retirement_steps();
            pool.drop(live.back().node);
            live.pop_back();
            EXPECT_LE(pool.retirement_steps() - before, pool_t::chunk_slots_max_k);
        };
        for (int step = 0; step < 80'000; ++step) {
            // Mostly growing in the first half, mostly shrinking in the second.
            bool const grow = live.empty() || random() % 100 < (step < 40'000 ? 62u : 38u);
            if (grow) {
                node_t* node = pool.make(std::int64_t{next});
                ASSERT_NE(node, nullptr);
                ASSERT_EQ(node->height, 1);
                ASSERT_EQ(node->left, nullptr);
                ASSERT_EQ(node->right, nullptr);
                ASSERT_EQ(node->parent, nullptr);
                live.push_back({node, next++});
            } else {
                drop_one();
            }
            ASSERT_EQ(pool.live(), live.size());
            most_chunks = std::max(most_chunks, pool.chunks());
            if (step % 4'000 == 0) {
                expect_intact(live);
                std::vector<node_t*> slots;
                for (made_node_t const& made : live) slots.push_back(made.node);
                std::sort(slots.begin(), slots.end());
                ASSERT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end()) << "two nodes in one slot";
                EXPECT_EQ(blocks(), baseline + static_cast<std::int64_t>(pool.chunks()) + directory_blocks(pool));
                EXPECT_LE(pool.chunks(), live.size());
            }
        }
        EXPECT_GT(most_chunks, pool_t::directory_inline_k);
        expect_intact(live);
        while (!live.empty()) drop_one();
        EXPECT_EQ(pool.chunks(), 0u);
    }
    EXPECT_EQ(blocks(), baseline);
}

// A write that fails after making nodes takes them back in some order: some were freed
// nodes of older chunks, some carved from a chunk the write added. The pool ends with the
// chunks it had and the same nodes to spare.
TEST(NodePool, NodesTakenBackLeaveThePoolWithTheChunksItHad) {
    std::int64_t const baseline = blocks();
    {
        pool_t pool;
        std::int64_t next = 0;
        std::vector<std::vector<made_node_t>> made = fill_chunks(pool, pool_t::directory_inline_k, next);
        // A few nodes freed in each chunk, none emptied.
        for (std::vector<made_node_t>& chunk : made) {
            pool.drop(chunk.back().node);
            chunk.pop_back();
        }
        std::size_t const chunks = pool.chunks();
        std::uint64_t const spare = pool.spare();
        std::int64_t const held = blocks();
        for (unsigned seed = 0; seed < 4; ++seed) {
            SCOPED_TRACE(seed);
            std::vector<node_t*> written;
            for (std::uint64_t i = 0; i < spare + 3 + seed * 600; ++i) written.push_back(pool.make(std::int64_t{next++}));
            EXPECT_EQ(pool.chunks(), chunks + (seed >= 2 ? 2 : 1)) << "chunks added, past the directory's inline room";
            std::shuffle(written.begin(), written.end(), std::mt19937(seed));
            for (node_t* node : written) pool.drop(node);
            EXPECT_EQ(pool.chunks(), chunks);
            EXPECT_EQ(pool.spare(), spare);
            EXPECT_EQ(blocks(), held);
            for (std::vector<made_node_t> const& chunk : made) expect_intact(chunk);
        }
        for (std::vector<made_node_t> const& chunk : made)
            for (made_node_t const& node : chunk) pool.drop(node.node);
    }
    EXPECT_EQ(blocks(), baseline);
}

// When the directory must grow for a new chunk and cannot, the chunk goes back too: the
// tree and the pool are as they were, and the same call succeeds once memory is back.
template <bool throws>
void directory_that_cannot_grow_refuses_the_chunk() {
    using refusing_tree_t = basic_avl_tree<std::int64_t, std::less<>, failing_allocator<std::int64_t, throws>>;
    std::int64_t const baseline = blocks();
    {
        refusing_tree_t tree;
        std::int64_t next = 0;
        for (std::size_t chunk = 0; chunk < pool_t::directory_inline_k; ++chunk) next = fill_to_chunk_end(tree, next);
        std::int64_t const held = blocks();
        ASSERT_EQ(held, baseline + static_cast<std::int64_t>(pool_t::directory_inline_k));
        // The chunk refused, then the chunk had and the directory refused.
        for (std::int64_t successes : {0, 1}) {
            SCOPED_TRACE(successes);
            fault_injection::arm(successes);
            bool const made = !tree.upsert(std::int64_t{next}).failed();
            EXPECT_TRUE(fault_injection::fired());
            fault_injection::disarm();
            EXPECT_FALSE(made);
            EXPECT_EQ(blocks(), held);
            EXPECT_EQ(tree.size(), static_cast<std::uint64_t>(next));
            EXPECT_EQ(tree.nodes_live(), tree.size());
            EXPECT_EQ(tree.nodes_spare(), 0u);
        }
        ASSERT_TRUE(tree.upsert(std::int64_t{next}));
        EXPECT_EQ(blocks(), held + 2) << "the chunk and the directory";
        for (std::int64_t key = 0; key <= next; ++key) ASSERT_EQ(tree.find(key).node()->element, key);
        ASSERT_TRUE(tree.erase(std::int64_t{next}));
        EXPECT_EQ(blocks(), held) << "the chunk went back with its node, the directory with it";
    }
    EXPECT_EQ(blocks(), baseline);
}

TEST(NodePool, ADirectoryThatCannotGrowRefusesTheChunkToo) {
    directory_that_cannot_grow_refuses_the_chunk<true>();
    directory_that_cannot_grow_refuses_the_chunk<false>();
}

// Clearing after chunks have gone back from the middle and with freed nodes in the rest:
// every element left is destroyed (a leak or a double destruction shows under the
// sanitizers), every chunk goes back, and the tree starts again from a small chunk.
TEST(NodePool, ClearingAfterChunksWentBackSweepsWhatIsLeft) {
    auto const key_of = [](int i) { return "key-" + std::to_string(100000 + i) + " with a tail that owns a buffer"; };
    std::int64_t const baseline = blocks();
    {
        text_tree_t tree;
        for (int i = 0; i < 12'000; ++i) ASSERT_TRUE(tree.upsert(key_of(i)));
        std::int64_t const full = blocks();
        for (int i = 3'000; i < 9'000; ++i) ASSERT_TRUE(tree.erase(key_of(i)));
        for (int i = 0; i < 12'000; i += 7) {
            if (i < 3'000 || i >= 9'000) {
                ASSERT_TRUE(tree.erase(key_of(i)));
            }
        }
        EXPECT_LT(blocks(), full - 2) << "the middle's chunks went back";
        tree.clear();
        EXPECT_TRUE(tree.empty());
        EXPECT_EQ(blocks(), baseline);
        ASSERT_TRUE(tree.upsert(key_of(1)));
        EXPECT_EQ(tree.nodes_spare(), pool_t::first_chunk_slots_k - 1);
    }
    EXPECT_EQ(blocks(), baseline);
}

// A pool whose directory has a block of its own moves with it, and keeps finding chunks
// through it; assigned over, it gives back its chunks and that block.
TEST(NodePool, APoolMovesWithItsDirectory) {
    std::int64_t const baseline = blocks();
    {
        tree_t source;
        for (std::int64_t key = 0; key < 20'000; ++key) ASSERT_TRUE(source.upsert(std::int64_t{key}));
        std::int64_t const held = blocks();
        tree_t moved(std::move(source));
        EXPECT_EQ(blocks(), held);
        for (std::int64_t key = 5'000; key < 15'000; ++key) ASSERT_TRUE(moved.erase(key));
        EXPECT_LT(blocks(), held - 4) << "chunks in the middle found and given back";
        EXPECT_EQ(moved.size(), 10'000u);
        for (std::int64_t key = 0; key < 20'000; ++key)
            ASSERT_EQ(moved.find(key) != moved.end(), key < 5'000 || key >= 15'000) << key;

        std::int64_t const moved_holds = blocks() - baseline;
        tree_t assigned_from;
        for (std::int64_t key = 0; key < 20'000; ++key) ASSERT_TRUE(assigned_from.upsert(std::int64_t{key}));
        std::int64_t const before_assign = blocks();
        moved = std::move(assigned_from);
        EXPECT_EQ(blocks(), before_assign - moved_holds);
        EXPECT_EQ(moved.size(), 20'000u);
        for (std::int64_t key = 0; key < 20'000; key += 2) ASSERT_TRUE(moved.erase(key));
        for (std::int64_t key = 1; key < 20'000; key += 2) ASSERT_TRUE(moved.erase(key));
        EXPECT_EQ(blocks(), baseline);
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

// A chunk going back relinks the free nodes around its own, in other chunks: those stay
// poisoned, and come back in the order they were freed.
TEST(NodePool, FreeNodesStayPoisonedWhenAChunkNextToThemGoesBack) {
    pool_t pool;
    std::int64_t next = 0;
    std::vector<std::vector<made_node_t>> made = fill_chunks(pool, 3, next);
    node_t* const first = made[0][0].node;
    node_t* const second = made[0][1].node;
    pool.drop(first);
    pool.drop(made[1][0].node);
    pool.drop(second);
    for (std::size_t i = 1; i < made[1].size(); ++i) pool.drop(made[1][i].node);
    ASSERT_EQ(pool.chunks(), 2u);
    for (node_t* freed : {first, second}) {
        EXPECT_TRUE(__asan_address_is_poisoned(&freed->left));
        EXPECT_TRUE(__asan_address_is_poisoned(&freed->right));
        EXPECT_TRUE(__asan_address_is_poisoned(&freed->element));
    }
    EXPECT_FALSE(__asan_address_is_poisoned(&made[0][2].node->element));
    EXPECT_EQ(pool.make(std::int64_t{-2}), second);
    EXPECT_EQ(pool.make(std::int64_t{-1}), first);
    EXPECT_EQ(pool.spare(), 0u);
    for (node_t* node : {first, second, made[0][2].node, made[0][3].node}) pool.drop(node);
    for (made_node_t const& node : made[2]) pool.drop(node.node);
    EXPECT_EQ(pool.chunks(), 0u);
}
#endif

} // namespace
