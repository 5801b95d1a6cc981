// The AVL core: shapes after rotations, bounds over version trees, node-stable extraction,
// clearing, a randomized comparison with std::set (and with the recursive node
// algorithms, shape for shape), appends of a greatest element in every size, and allocation
// failures that leave the tree as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "brivantile/basic_avl_tree.hpp"
#include "support/avl_reference.hpp"
#include "support/fault_injection.hpp"
#include "values/elements.hpp"

namespace {

using namespace tolvenmark::brivantile;
using tolvenmark::brivantile::testing::avl_reference_tree;
using tolvenmark::brivantile::testing::failing_allocator;
using tolvenmark::brivantile::testing::fault_injection;

using int_tree_t = basic_avl_tree<std::int64_t, std::less<>>;
using int_node_t = int_tree_t::node_t;

// ---- Checking helpers ------------------------------------------------------------------

template <typename node_t>
void collect_in_order(node_t const* n, std::vector<node_t const*>& out) {
    // Recursion goes as deep as the tree is high. The nodes come out left subtree first, so in a
    // correctly ordered tree each element is less than the next one, which lets is_sound test the
    // order by comparing neighbours alone.
    if (!n) return;
    collect_in_order(n->left, out);
    out.push_back(n);
    collect_in_order(n->right, out);
}

// Verifies parent links, stored heights and balance below n; returns the real height.
template <typename node_t>
height_t check_links_and_heights(node_t const* n, node_t const* parent, std::string& errors) {
    // A missing child counts as height 0, so a leaf has height 1, the same scale the stored
    // heights are compared on.
    if (!n) return 0;
    // Problems are appended to the text and the walk goes on, so one failure message lists all the
    // kinds of damage found instead of the first one met.
    if (n->parent != parent) errors += "wrong parent link; ";
    height_t left = check_links_and_heights<node_t>(n->left, n, errors);
    height_t right = check_links_and_heights<node_t>(n->right, n, errors);
    // The height is built from what the recursion returned, not from the children's stored
    // heights. A stale height further down therefore cannot hide an imbalance at this node.
    height_t real = 1 + std::max(left, right);
    if (n->height != real) errors += "stale height; ";
    if (left - right > 1 || right - left > 1) errors += "unbalanced node; ";
    return real;
}

// Order, heights, balance, parent links and size of a whole tree.
template <typename tree_t>
::testing::AssertionResult is_sound(tree_t const& tree) {
    using node_t = typename tree_t::node_t;
    std::string errors;
    // The root is checked against a null parent, so a rotation or an erase that replaces the root
    // but leaves its old parent link in place is reported.
    check_links_and_heights<node_t>(tree.root(), nullptr, errors);
    std::vector<node_t const*> nodes;
    collect_in_order<node_t>(tree.root(), nodes);
    // The size is a counter kept apart from the links. Comparing it with the nodes reached shows
    // both a lost subtree and a missed count.
    if (nodes.size() != tree.size())
        errors += "size " + std::to_string(tree.size()) + " but " + std::to_string(nodes.size()) + " nodes; ";
    // Each element must be strictly less than the next, so two equal elements also count as out of
    // order. Starting at 1 skips trees of no or one node, and one report is enough, hence the
    // break.
    for (std::size_t i = 1; i < nodes.size(); ++i)
        if (!node_t::less(tree.key_comp(), nodes[i - 1]->element, nodes[i]->element)) {
            errors += "out of order; ";
            break;
        }
    if (errors.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << errors;
}

// "value:height(left,right)" with "-" for a missing child; leaves print no parentheses.
template <typename node_t>
std::string shape_of(node_t const* n) {
    // Inserting 1, 2, 3 prints as "2:2(1:1,3:1)". A node with just a right child prints the dash
    // for the left one, as in "2:2(-,3:1)", so a left and a right child cannot be confused.
    if (!n) return "-";
    std::string text = std::to_string(n->element) + ":" + std::to_string(n->height);
    if (n->left || n->right) text += "(" + shape_of<node_t>(n->left) + "," + shape_of<node_t>(n->right) + ")";
    return text;
}

// Compares elements, stored heights and child positions, but not node addresses, because the two
// trees own different nodes. Two trees with equal contents still differ here if a rotation was
// done differently.
template <typename node_t>
bool same_shape(node_t const* a, node_t const* b) {
    // When at least one side is missing, the pointers are equal exactly when both are null, so a
    // subtree present on one side alone gives false.
    if (!a || !b) return a == b;
    return a->element == b->element && a->height == b->height && same_shape<node_t>(a->left, b->left) &&
           same_shape<node_t>(a->right, b->right);
}

// Inserts in the order given, because that order decides which rotations happen and so the final
// shape. The keys must be distinct where a caller compares the size with the length of the list,
// since an equal key replaces the element. The check is an EXPECT because an ASSERT cannot be used
// in a function that returns a value.
int_tree_t tree_of(std::vector<std::int64_t> const& keys) {
    int_tree_t tree;
    for (std::int64_t key : keys) EXPECT_FALSE(tree.upsert(std::int64_t{key}).failed());
    return tree;
}

// The recursive algorithms, as the reference for the tree's bottom-up paths.
using reference_tree_t = avl_reference_tree<int_node_t>;

// ---- Shapes ----------------------------------------------------------------------------

TEST(AvlTreeShapes, InsertionOrdersRotateIntoBalance) {
    struct case_t {
        std::vector<std::int64_t> keys;
        char const* shape;
    };
    // In the row 1 to 7, inserting 3 rotates at 1, inserting 5 rotates at 3, inserting 6 rotates
    // at the root 2 and lifts 4 to the top, and inserting 7 rotates at 5. The last row needs no
    // rotation: 2 gets the children 1 and 4, then 4 gets 3 and 5.
    case_t const cases[] = {
        {{}, "-"},
        {{1}, "1:1"},
        {{1, 2, 3}, "2:2(1:1,3:1)"},  // one left rotation at 1
        {{3, 2, 1}, "2:2(1:1,3:1)"},  // one right rotation at 3
        {{3, 1, 2}, "2:2(1:1,3:1)"},  // left at 1, then right at 3
        {{1, 3, 2}, "2:2(1:1,3:1)"},  // right at 3, then left at 1
        {{1, 2, 3, 4, 5, 6, 7}, "4:3(2:2(1:1,3:1),6:2(5:1,7:1))"},
        {{2, 1, 4, 3, 5}, "2:3(1:1,4:2(3:1,5:1))"},
    };
    for (auto const& c : cases) {
        int_tree_t tree = tree_of(c.keys);
        EXPECT_EQ(shape_of<int_node_t>(tree.root()), c.shape);
        EXPECT_TRUE(is_sound(tree));
        EXPECT_EQ(tree.size(), c.keys.size());
    }
}

// Each row compares the whole shape after one erase, so it fixes both which node fills the gap and
// which rotation follows.
TEST(AvlTreeShapes, ExtractionRebalancesAndMovesTheSuccessorNode) {
    struct case_t {
        std::vector<std::int64_t> keys;
        std::int64_t erased;
        char const* shape;
    };
    // Rotations trace like this: erasing 1 from {3, 1, 5, 4} leaves 3 with the right child 5,
    // whose own child 4 is on the left. A right rotation at 5 and then a left one at 3 puts 4 on
    // top. In {2, 1, 4, 3, 5} the child 4 has two equal sides, so one left rotation at 2 is enough
    // and 3 changes parent from 4 to 2.
    case_t const cases[] = {
        {{1, 2, 3, 4, 5, 6, 7}, 4, "5:3(2:2(1:1,3:1),6:2(-,7:1))"},  // successor takes the root's place
        {{1, 2, 3, 4, 5, 6, 7}, 6, "4:3(2:2(1:1,3:1),7:2(5:1,-))"},  // successor is the right child
        {{2, 1, 3, 4}, 1, "3:2(2:1,4:1)"},                          // heavy child leans the same way
        {{2, 1, 4, 3, 5}, 1, "4:3(2:2(-,3:1),5:1)"},                // heavy child balanced: single rotation
        {{3, 2, 5, 1, 4}, 5, "3:3(2:2(1:1,-),4:1)"},                // one child takes the place
        {{3, 1, 5, 4}, 1, "4:2(3:1,5:1)"},                          // double rotation
        {{1, 2, 3}, 9, "2:2(1:1,3:1)"},                             // absent: nothing changes
    };
    for (auto const& c : cases) {
        int_tree_t tree = tree_of(c.keys);
        // What erase must return is worked out from the inserted keys, so the row that erases the
        // absent 9 expects false and an unchanged shape.
        bool present = std::find(c.keys.begin(), c.keys.end(), c.erased) != c.keys.end();
        EXPECT_EQ(tree.erase(c.erased), present);
        EXPECT_EQ(shape_of<int_node_t>(tree.root()), c.shape) << "erasing " << c.erased;
        EXPECT_TRUE(is_sound(tree));
    }
}

// ---- Searches --------------------------------------------------------------------------

TEST(AvlTreeSearch, FindAndBoundsOverGapsAndEnds) {
    int_tree_t tree;
    for (std::int64_t key = 10; key <= 100; key += 10) tree.upsert(std::int64_t{key});
    constexpr std::int64_t end_k = -1;
    struct case_t {
        std::int64_t probe, found, lower, upper;
    };
    // For 15, which lies in a gap, both bounds give 20. For 50, which is present, the lower bound
    // is 50 itself and the upper bound is 60. Past the greatest key, at 101, both bounds are the
    // end.
    case_t const cases[] = {
        {5, end_k, 10, 10},   {10, 10, 10, 20},      {15, end_k, 20, 20},
        {50, 50, 50, 60},     {100, 100, 100, end_k}, {101, end_k, end_k, end_k},
    };
    // The end iterator must not be dereferenced, so it is turned into -1, which is none of the
    // stored keys 10 to 100 and so cannot be mistaken for a result.
    auto value_or_end = [&](int_tree_t::const_iterator it) { return it == tree.cend() ? end_k : *it; };
    // Searching through a const reference picks the const member functions, so the rows also cover
    // lookups on a tree that may not be changed.
    int_tree_t const& view = tree;
    for (auto const& c : cases) {
        EXPECT_EQ(value_or_end(view.find(c.probe)), c.found) << c.probe;
        EXPECT_EQ(value_or_end(view.lower_bound(c.probe)), c.lower) << c.probe;
        EXPECT_EQ(value_or_end(view.upper_bound(c.probe)), c.upper) << c.probe;
        // The answer comes wrapped in an optional-like result, which has to be tested for a value
        // before it is read. The ASSERT stops the test ahead of that read.
        auto contained = view.contains(c.probe);
        ASSERT_TRUE(contained.has_value());
        EXPECT_EQ(*contained, c.found != end_k);
    }
    EXPECT_TRUE(std::is_sorted(tree.begin(), tree.end()));
    EXPECT_EQ(std::distance(tree.begin(), tree.end()), 10);

    // With no root, begin and end must already be equal, and each search must give the end without
    // following a link.
    int_tree_t empty;
    EXPECT_TRUE(empty.begin() == empty.end());
    EXPECT_TRUE(empty.find(1) == empty.end());
    EXPECT_TRUE(empty.lower_bound(1) == empty.end());
}

// A version tree: by key, then generation ascending; a bare key compares by key alone.
struct version_t {
    std::int64_t key;
    std::int64_t generation;
};
// The full order is by pairs, so (1, 12) comes before (2, 5). The two overloads with a bare key
// ignore the generation, which makes all versions of a key equivalent to it. Those versions lie
// next to each other in the full order, so the lower and upper bound of a bare key enclose exactly
// that run.
struct version_less_t {
    bool operator()(version_t const& a, version_t const& b) const noexcept {
        return a.key != b.key ? a.key < b.key : a.generation < b.generation;
    }
    bool operator()(version_t const& a, std::int64_t b) const noexcept { return a.key < b; }
    bool operator()(std::int64_t a, version_t const& b) const noexcept { return a < b.key; }
};

TEST(AvlTreeSearch, BoundsByBareKeyLandOnTheFirstVersion) {
    // Every insertion order shapes the tree differently; the bounds must not depend on it.
    std::mt19937_64 random(7);
    // One generator with a fixed seed runs through all the rounds, so each round shuffles from a
    // new state and a failure can be repeated.
    for (int round = 0; round < 50; ++round) {
        std::vector<version_t> versions;
        // Twenty keys with three generations each, less (20, 12), make 59 versions. The last key
        // has a shorter run, and its upper bound is the end of the tree.
        for (std::int64_t key = 1; key <= 20; ++key)
            for (std::int64_t generation : {5, 9, 12})
                if (key != 20 || generation != 12) versions.push_back({key, generation});
        std::shuffle(versions.begin(), versions.end(), random);
        basic_avl_tree<version_t, version_less_t> tree;
        for (auto& v : versions) tree.upsert(version_t{v});
        ASSERT_EQ(tree.size(), versions.size());

        // The descent can meet a middle version such as (3, 9) first, and it is equivalent to the
        // bare key 3. The search must then go on to the left until it reaches (3, 5), so stopping
        // at the first match would pass or fail depending on the shuffle.
        for (std::int64_t key = 1; key <= 20; ++key) {
            auto lower = tree.lower_bound(key);
            ASSERT_TRUE(lower != tree.end());
            EXPECT_EQ(lower->key, key);
            EXPECT_EQ(lower->generation, 5);
            auto upper = tree.upper_bound(key);
            if (key == 20) {
                EXPECT_TRUE(upper == tree.end());
            } else {
                ASSERT_TRUE(upper != tree.end());
                EXPECT_EQ(upper->key, key + 1);
                EXPECT_EQ(upper->generation, 5);
            }
            EXPECT_EQ(tree.find(key)->generation, 5) << "a bare key finds the first version";
            // A probe of the full element type compares generations too: (key, 9) finds that one
            // version, while (key, 7) falls between 5 and 9 and is absent although the key is
            // there.
            auto exact = tree.find(version_t{key, 9});
            ASSERT_TRUE(exact != tree.end());
            EXPECT_EQ(exact->generation, 9);
            EXPECT_TRUE(tree.find(version_t{key, 7}) == tree.end());
        }
        // Probes outside the stored keys: 21 is above them all, and 0 is below them all and lands
        // on the first version of key 1.
        EXPECT_TRUE(tree.lower_bound(std::int64_t{21}) == tree.end());
        EXPECT_EQ(tree.lower_bound(std::int64_t{0})->key, 1);
    }
}

// ---- Changes ---------------------------------------------------------------------------

TEST(AvlTreeChanges, UpsertOfAnEqualElementReplacesItInPlace) {
    // Map elements ordered by a key order: the comparator reaches their keys.
    basic_avl_tree<mapping<std::int64_t, std::string>, std::less<>> tree;
    auto first = tree.upsert({3, "first"});
    ASSERT_EQ(first.placement, node_placement_t::made_k);
    tree.upsert({1, "one"});
    tree.upsert({5, "five"});
    auto second = tree.upsert({3, "second"});
    EXPECT_EQ(second.placement, node_placement_t::matched_k);
    EXPECT_TRUE(static_cast<bool>(second));
    // The node keeps its address when its element is replaced, so pointers and iterators to it
    // stay usable and then read the new value. The result is true for a match as well as for a new
    // node.
    EXPECT_EQ(second.node, first.node);
    EXPECT_EQ(tree.size(), 3u);
    auto found = tree.find(std::int64_t{3});
    ASSERT_TRUE(found != tree.end());
    EXPECT_EQ(found->mapped, "second");
    EXPECT_TRUE(is_sound(tree));
}

TEST(AvlTreeChanges, EraseByIteratorReturnsTheSuccessorAndKeepsOtherIteratorsValid) {
    int_tree_t tree = tree_of({1, 2, 3, 4, 5, 6, 7});
    std::map<std::int64_t, int_node_t*> nodes;
    // Records each node's address before anything is erased. Later checks compare these pointers,
    // which tells relinking a node from copying its element into another one.
    for (auto it = tree.begin(); it != tree.end(); ++it) nodes[*it] = it.node();

    // 4 has two children: its successor node 5 moves into its place.
    auto result = tree.erase(tree.find(4));
    EXPECT_EQ(result.status, success_k);
    // The returned iterator points at the very node that was moved, which is now the root. It must
    // be usable as the next step of a walk.
    EXPECT_EQ(result.next.node(), nodes[5]);
    EXPECT_EQ(tree.root(), nodes[5]);
    for (auto [key, node] : nodes)
        if (key != 4) {
            EXPECT_EQ(tree.find(key).node(), node) << key;
        }
    EXPECT_TRUE(is_sound(tree));

    // Walking and erasing as we go empties the tree in order.
    std::vector<std::int64_t> erased;
    // The loop header has no increment, because the erased node is gone and its iterator cannot be
    // advanced. The walk continues from the iterator that erase returns.
    for (auto it = tree.begin(); it != tree.end();) {
        erased.push_back(*it);
        auto step = tree.erase(it);
        ASSERT_EQ(step.status, success_k);
        it = step.next;
        ASSERT_TRUE(is_sound(tree));
    }
    EXPECT_EQ(erased, (std::vector<std::int64_t>{1, 2, 3, 5, 6, 7}));
    EXPECT_TRUE(tree.empty());
    EXPECT_EQ(tree.root(), nullptr);
}

TEST(AvlTreeChanges, EraseOfEndOrOfAForeignNodeChangesNothing) {
    int_tree_t tree = tree_of({1, 2, 3, 4, 5});
    // The printed shape holds elements, heights and positions, so comparing the text later shows
    // that a refused erase neither removed nor rotated anything.
    std::string const before = shape_of<int_node_t>(tree.root());

    // Erasing the end is a success that does nothing and returns the end, so a caller may pass on
    // the result of a search without testing it first. A node from elsewhere gives unknown_k
    // instead.
    auto at_end = tree.erase(tree.end());
    EXPECT_EQ(at_end.status, success_k);
    EXPECT_TRUE(at_end.next == tree.end());

    // The other tree holds an equal element: it must not be taken in place of the foreign node.
    int_tree_t other = tree_of({3});
    auto foreign = tree.erase(other.find(3));
    EXPECT_EQ(foreign.status, unknown_k);
    EXPECT_TRUE(foreign.next == tree.end());
    EXPECT_EQ(shape_of<int_node_t>(tree.root()), before);
    EXPECT_EQ(tree.size(), 5u);
    EXPECT_EQ(other.size(), 1u);

    // A node already extracted is no longer part of the tree either.
    auto held = tree.extract(std::int64_t{2});
    ASSERT_TRUE(held);
    // The iterator is built by hand from this tree and the detached node. The handle still owns
    // that node, so reading it is valid, but it can no longer be reached from the root, and erase
    // must report that rather than unlink it twice.
    EXPECT_EQ(tree.erase(int_tree_t::const_iterator(&tree, held.node())).status, unknown_k);
    EXPECT_EQ(tree.size(), 4u);
    EXPECT_TRUE(is_sound(tree));
}

TEST(AvlTreeChanges, ExtractHandsOverOrDiscardsTheDetachedNode) {
    using counted_tree_t = basic_avl_tree<std::int64_t, std::less<>, failing_allocator<std::int64_t>>;
    // The block count is taken before the inner scope opens and compared after it closes, when
    // both trees and the handles have been destroyed. A leaked chunk would leave it higher.
    std::int64_t const baseline = fault_injection::live_blocks();
    {
        counted_tree_t tree;
        for (std::int64_t key = 0; key < 10; ++key) tree.upsert(std::int64_t{key});
        // Inserting 0 to 9 in order leaves 5 with the children 4 and 6, so extracting 5 moves node
        // 6 into its place. This iterator to 6 must survive that move.
        auto survivor = tree.find(std::int64_t{6});
        {
            auto extracted = tree.extract(std::int64_t{5});
            ASSERT_TRUE(extracted);
            EXPECT_EQ(*extracted, 5);
            EXPECT_EQ(extracted.node()->parent, nullptr);
            EXPECT_EQ(tree.size(), 9u);
            // The handle still holds the detached node, so the tree has 9 elements while 10 nodes
            // are live. The two counts agree again once the handle is destroyed.
            EXPECT_EQ(tree.nodes_live(), 10u);
        }  // discarded here
        EXPECT_EQ(tree.nodes_live(), 9u);
        EXPECT_EQ(*survivor, 6);
        EXPECT_FALSE(tree.extract(std::int64_t{5}));

        auto kept = tree.extract(std::int64_t{7});
        // After release the handle is empty and the caller owns the node. It stays counted as live
        // until dispose gives it back to the tree it came from, so 9 live nodes become 8.
        auto* node = kept.release();
        EXPECT_FALSE(kept);
        EXPECT_EQ(tree.nodes_live(), 9u);
        tree.dispose(node);
        EXPECT_EQ(tree.nodes_live(), 8u);
        EXPECT_TRUE(is_sound(tree));

        // Moving hands over the nodes together with their live count, and the source is left with
        // no root, no size and no live nodes. Both are then destroyed at the end of the scope, and
        // the block count shows that nothing is freed twice or lost.
        counted_tree_t moved(std::move(tree));
        EXPECT_TRUE(tree.empty());
        EXPECT_EQ(tree.root(), nullptr);
        EXPECT_EQ(moved.size(), 8u);
        EXPECT_EQ(moved.nodes_live(), 8u);
        EXPECT_EQ(tree.nodes_live(), 0u);
        EXPECT_TRUE(is_sound(moved));
    }
    EXPECT_EQ(fault_injection::live_blocks(), baseline);
}

// Logs its value when a live instance is destroyed.
struct logged_t {
    // Shared by all instances, so a test must empty it just before the step it wants to observe.
    static inline std::vector<std::int64_t> destroyed;
    std::int64_t value;
    bool live = true;

    explicit logged_t(std::int64_t v) noexcept : value(v) {}
    // A move passes on the live flag along with the value. An element that went through several
    // temporaries is therefore logged once, by the last instance that held it.
    logged_t(logged_t&& other) noexcept : value(other.value), live(std::exchange(other.live, false)) {}
    // Assigning overwrites the old value without logging it, so an element replaced in place
    // leaves no entry in the log.
    logged_t& operator=(logged_t&& other) noexcept {
        value = other.value;
        live = std::exchange(other.live, false);
        return *this;
    }
    ~logged_t() {
        if (live) destroyed.push_back(value);
    }
    bool operator<(logged_t const& other) const noexcept { return value < other.value; }
};

// Clearing destroys each element in the tree exactly once, whether its node was carved fresh
// or reused from an erased one, and never again one already erased.
TEST(AvlTreeChanges, ClearDestroysEveryElementOnceAndFreesEveryChunk) {
    using logged_tree_t = basic_avl_tree<logged_t, std::less<>, failing_allocator<logged_t>>;
    std::int64_t const baseline = fault_injection::live_blocks();
    logged_tree_t tree;
    tree.clear();  // nothing to do on an empty tree
    EXPECT_TRUE(tree.empty());

    std::vector<std::int64_t> keys(40);
    std::iota(keys.begin(), keys.end(), 0);
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(3));
    for (std::int64_t key : keys) tree.upsert(logged_t(key));
    // Freed nodes, some of them taken again: the sweep meets free and reused slots.
    for (std::int64_t key = 0; key < 40; key += 3) ASSERT_TRUE(tree.erase(logged_t(key)));
    // Of the 14 keys erased (0, 3, ..., 39), the 7 multiples of 6 go back in. That leaves 33
    // elements and some free slots for the clear to pass over.
    for (std::int64_t key = 0; key < 40; key += 6) tree.upsert(logged_t(key));
    std::vector<std::int64_t> held;
    for (auto const& element : tree) held.push_back(element.value);

    // Earlier erases and their probe elements have already been logged, so the log is emptied here
    // and then holds just what the clear destroys.
    logged_t::destroyed.clear();
    tree.clear();
    // The log is copied and sorted because clearing need not follow key order, while the held
    // values were collected in ascending order.
    std::vector<std::int64_t> destroyed = logged_t::destroyed;
    std::sort(destroyed.begin(), destroyed.end());
    EXPECT_EQ(destroyed, held) << "each element once, and none freed before";
    EXPECT_EQ(tree.root(), nullptr);
    EXPECT_EQ(tree.size(), 0u);
    EXPECT_TRUE(tree.begin() == tree.end());
    // The tree object still exists at this point, so equal counts mean that the clear itself
    // returned the memory, not the destructor.
    EXPECT_EQ(fault_injection::live_blocks(), baseline);

    // The tree stays usable, and its destructor frees what it holds.
    {
        logged_tree_t again;
        again.upsert(logged_t(1));
        again.upsert(logged_t(2));
    }
    EXPECT_EQ(fault_injection::live_blocks(), baseline);
}

// ---- Randomized comparison -------------------------------------------------------------

// Every operation goes to the tree, to std::set and to the recursive node algorithms; the
// contents must match std::set and the shape must match the recursive algorithms exactly.
void run_differential(std::uint64_t seed, std::int64_t key_range, int operations, int check_every) {
    std::mt19937_64 random(seed);
    std::uniform_int_distribution<std::int64_t> any_key(0, key_range - 1);
    // A draw from 0 to 99 gives each operation its share: 45 in 100 upsert, 20 erase by key, 15
    // erase at a lower bound, 5 extract and 15 search. Insertions outweigh each kind of removal,
    // so wide key ranges grow deep trees.
    std::uniform_int_distribution<int> any_operation(0, 99);
    int_tree_t tree;
    std::set<std::int64_t> expected_keys;
    reference_tree_t reference;

    for (int step = 0; step < operations; ++step) {
        std::int64_t key = any_key(random);
        int operation = any_operation(random);
        if (operation < 45) {
            auto result = tree.upsert(std::int64_t{key});
            bool inserted = expected_keys.insert(key).second;
            reference.insert(key);
            ASSERT_EQ(result.placement, inserted ? node_placement_t::made_k : node_placement_t::matched_k);
            ASSERT_EQ(result.node->element, key);
        } else if (operation < 65) {
            ASSERT_EQ(tree.erase(key), expected_keys.erase(key) == 1);
            reference.erase(key);
        } else if (operation < 80) {
            auto position = tree.lower_bound(key);
            auto expected_position = expected_keys.lower_bound(key);
            ASSERT_EQ(position == tree.end(), expected_position == expected_keys.end());
            // The reference has to erase first, because it reads the key through the iterator,
            // which is no longer valid once the tree has erased its node.
            if (position != tree.end()) reference.erase(*position);
            auto result = tree.erase(position);
            ASSERT_EQ(result.status, success_k);
            // Unlike the tree, std::set does not allow erasing its end, so that case is skipped
            // and the expected position stays at the end.
            if (expected_position != expected_keys.end()) expected_position = expected_keys.erase(expected_position);
            ASSERT_EQ(result.next == tree.end(), expected_position == expected_keys.end());
            if (result.next != tree.end()) {
                ASSERT_EQ(*result.next, *expected_position);
            }
        } else if (operation < 85) {
            auto extracted = tree.extract(key);
            ASSERT_EQ(static_cast<bool>(extracted), expected_keys.erase(key) == 1);
            if (extracted) {
                ASSERT_EQ(*extracted, key);
            }
            reference.erase(key);
        } else {
            auto found = tree.find(key);
            ASSERT_EQ(found != tree.end(), expected_keys.count(key) == 1);
            auto lower = tree.lower_bound(key);
            auto upper = tree.upper_bound(key);
            auto expected_lower = expected_keys.lower_bound(key);
            auto expected_upper = expected_keys.upper_bound(key);
            // Keys start at 0, so -1 can stand for the end on both sides and a single comparison
            // covers the position and the value.
            ASSERT_EQ(lower == tree.end() ? -1 : *lower, expected_lower == expected_keys.end() ? -1 : *expected_lower);
            ASSERT_EQ(upper == tree.end() ? -1 : *upper, expected_upper == expected_keys.end() ? -1 : *expected_upper);
        }
        ASSERT_EQ(tree.size(), expected_keys.size());
        // These checks visit the whole tree, so they run every check_every steps to keep long runs
        // affordable. The last step is checked whatever the interval.
        if (step % check_every == 0 || step + 1 == operations) {
            ASSERT_TRUE(is_sound(tree)) << "after step " << step;
            ASSERT_TRUE(std::equal(tree.begin(), tree.end(), expected_keys.begin(), expected_keys.end()));
            ASSERT_TRUE(same_shape<int_node_t>(tree.root(), reference.root())) << "after step " << step;
        }
    }
}

TEST(AvlTreeDifferential, MatchesStdSetAndTheRecursiveAlgorithms) {
    // Few keys: constant collisions and emptying; many keys: deep trees.
    run_differential(1, 64, 20000, 1);
    run_differential(2, 1000, 30000, 7);
    // With 2^30 possible keys, random probes nearly always miss. Removals then come mostly from
    // the lower-bound branch, which erases whatever element follows the probe.
    run_differential(3, 1 << 30, 40000, 997);
}

// The stores' own element: text keys under the key order the containers use.
TEST(AvlTreeDifferential, TextEntriesMatchStdMap) {
    // The remainder keeps to 700 different keys, so replacing and erasing often hit. Text order
    // differs from number order, with "k10" before "k2", and std::map orders its strings in the
    // same way.
    auto text_key = [](std::uint64_t n) { return key_variant_t(utf8_t("k" + std::to_string(n % 700))); };
    std::mt19937_64 random(11);
    basic_avl_tree<entry_t, key_less_t> tree(key_less_t{&key_less_str});
    std::map<std::string, std::int64_t> expected_entries;
    for (std::int64_t step = 0; step < 6000; ++step) {
        std::uint64_t n = random();
        key_variant_t key = text_key(n);
        // The text is copied out now, because the upsert branch moves the key into the entry and
        // it cannot be read afterwards.
        std::string const text = key.run();
        // The top four bits choose the operation while the remainder by 700 chooses the key, so
        // one random number serves both. Of 16 values, 7 upsert, 4 erase and 5 search.
        std::uint64_t const operation = n >> 60;  // 0..15
        if (operation < 7) {
            auto result = tree.upsert(entry_t(std::move(key), value_variant_t(step)));
            bool inserted = expected_entries.insert_or_assign(text, step).second;
            ASSERT_EQ(result.placement, inserted ? node_placement_t::made_k : node_placement_t::matched_k);
        } else if (operation < 11) {
            ASSERT_EQ(tree.erase(key), expected_entries.erase(text) == 1);
        } else {
            auto lower = tree.lower_bound(key);
            auto expected_lower = expected_entries.lower_bound(text);
            ASSERT_EQ(lower == tree.end(), expected_lower == expected_entries.end());
            if (lower != tree.end()) {
                ASSERT_EQ(lower->key.run(), expected_lower->first);
                // The key is present exactly when its lower bound carries the same text, so this
                // one step checks find against the map for hits and misses.
                ASSERT_EQ(tree.find(key) != tree.end(), expected_lower->first == text);
            }
        }
        if (step % 500 == 0) {
            ASSERT_TRUE(is_sound(tree));
        }
    }
    ASSERT_TRUE(is_sound(tree));
    ASSERT_EQ(tree.size(), expected_entries.size());
    // The sizes were just found equal, so this second iterator can advance in step with the tree
    // without passing the end of the map.
    auto expected_entry = expected_entries.begin();
    for (entry_t const& entry : tree) {
        ASSERT_EQ(entry.key.run(), expected_entry->first);
        ASSERT_EQ(std::get<std::int64_t>(entry.mapped.value), expected_entry->second);
        ++expected_entry;
    }
}

// ---- Appending the greatest element ------------------------------------------------------

// Appends 0..n-1 (the caller's node for the greatest kept between appends).
int_tree_t appended(std::int64_t n) {
    int_tree_t tree;
    // Null stands for the greatest node of an empty tree. Afterwards each append returns the new
    // node, which the caller must hand in with the next, greater element.
    int_node_t* greatest = nullptr;
    for (std::int64_t key = 0; key < n; ++key) {
        greatest = tree.append_greatest(greatest, std::int64_t{key});
        EXPECT_NE(greatest, nullptr);
    }
    return tree;
}

// Every size up to a few hundred, and around powers of two beyond: the tree stays sound and
// takes the very shape of inserting the same keys in ascending order, so its height is an
// AVL tree's.
TEST(AvlTreeAppend, EverySizeIsSoundAndShapedAsAscendingInsertion) {
    std::vector<std::int64_t> sizes(300);
    std::iota(sizes.begin(), sizes.end(), 0);
    // Adds 18 sizes, from 511, 512 and 513 up to 16383, 16384 and 16385. Full levels end at one
    // less than a power of two, so these sizes lie on both sides of a new level.
    for (int bits = 9; bits <= 14; ++bits)
        for (std::int64_t delta : {-1, 0, 1}) sizes.push_back((std::int64_t{1} << bits) + delta);
    for (std::int64_t n : sizes) {
        int_tree_t tree = appended(n);
        ASSERT_TRUE(is_sound(tree)) << n;
        ASSERT_EQ(tree.size(), static_cast<std::uint64_t>(n));
        std::vector<std::int64_t> const contents(tree.begin(), tree.end());
        std::vector<std::int64_t> expected(static_cast<std::size_t>(n));
        std::iota(expected.begin(), expected.end(), 0);
        ASSERT_EQ(contents, expected);
        reference_tree_t reference;
        for (std::int64_t key = 0; key < n; ++key) reference.insert(key);
        ASSERT_TRUE(same_shape<int_node_t>(tree.root(), reference.root())) << n;
        // An AVL tree of n nodes is below 1.45 log2(n + 2) high.
        EXPECT_LT(static_cast<double>(int_node_t::get_height(tree.root())), 1.45 * std::log2(n + 2.0)) << n;
    }
}

TEST(AvlTreeAppend, AnAppendedTreeTakesOrdinaryChangesAfterwards) {
    int_tree_t tree = appended(1000);
    for (std::int64_t key = 0; key < 1000; key += 3) ASSERT_TRUE(tree.erase(key));
    // The keys from -50 in steps of 7 cover new keys below and above the range, present keys that
    // are replaced, such as 13, and erased keys that return, such as 6.
    for (std::int64_t key = -50; key < 1050; key += 7) ASSERT_FALSE(tree.upsert(std::int64_t{key}).failed());
    EXPECT_TRUE(is_sound(tree));
    std::set<std::int64_t> expected;
    for (std::int64_t key = 0; key < 1000; ++key)
        if (key % 3 != 0) expected.insert(key);
    for (std::int64_t key = -50; key < 1050; key += 7) expected.insert(key);
    EXPECT_EQ(std::vector<std::int64_t>(tree.begin(), tree.end()),
              std::vector<std::int64_t>(expected.begin(), expected.end()));
}

// A refused append leaves the tree and the element as they were, and the appends go on from
// the same greatest node once memory is back.
template <bool throws>
void refused_append_leaves_the_tree_as_it_was() {
    using tree_t = basic_avl_tree<std::string, std::less<>, failing_allocator<std::string, throws>>;
    std::int64_t const baseline = fault_injection::live_blocks();
    {
        tree_t tree;
        typename tree_t::node_t* greatest = nullptr;
        // Adding 1000 keeps the numbers at four digits, so text order is also number order and
        // each new key really is the greatest. Without it, "key-10" would sort before "key-9".
        auto const key_of = [](int i) { return "key-" + std::to_string(1000 + i) + " with a tail that owns a buffer"; };
        // At least 100, and on until the pool must allocate for the next node.
        int n = 0;
        for (; n < 100 || tree.nodes_spare() != 0; ++n) greatest = tree.append_greatest(greatest, key_of(n));
        std::vector<std::string> const contents(tree.begin(), tree.end());
        std::int64_t const blocks = fault_injection::live_blocks();
        std::string element = key_of(n);
        // The loop above ended with no spare node, so the append has to allocate and meets the
        // armed fault. With spare nodes left, it would succeed and the test would show nothing.
        fault_injection::arm(0);
        EXPECT_EQ(tree.append_greatest(greatest, std::move(element)), nullptr);
        EXPECT_TRUE(fault_injection::fired());
        fault_injection::disarm();
        EXPECT_EQ(element, key_of(n)) << "a refused element is not moved from";
        EXPECT_EQ(std::vector<std::string>(tree.begin(), tree.end()), contents);
        EXPECT_TRUE(is_sound(tree));
        EXPECT_EQ(fault_injection::live_blocks(), blocks);
        EXPECT_EQ(tree.nodes_live(), contents.size());
        EXPECT_EQ(tree.nodes_spare(), 0u);
        // The same greatest pointer is used again, which works because the refused append neither
        // moved nor replaced that node.
        EXPECT_NE(tree.append_greatest(greatest, std::move(element)), nullptr);
        EXPECT_EQ(tree.size(), contents.size() + 1);
        EXPECT_TRUE(is_sound(tree));
    }
    EXPECT_EQ(fault_injection::live_blocks(), baseline);
}

// The flag decides whether the allocator throws or returns null. The caller sees a null node in
// both cases, and no exception leaves the append.
TEST(AvlTreeAppend, RefusedAppendLeavesTheTreeAsItWas) {
    refused_append_leaves_the_tree_as_it_was<true>();
    refused_append_leaves_the_tree_as_it_was<false>();
}

// ---- Allocation failures ---------------------------------------------------------------

template <bool throws>
void refused_insertion_leaves_the_tree_as_it_was() {
    using tree_t = basic_avl_tree<std::string, std::less<>, failing_allocator<std::string, throws>>;
    std::int64_t const baseline = fault_injection::live_blocks();
    {
        tree_t tree;
        // At least 100, and on until the pool must allocate for the next node.
        for (int i = 0; i < 100 || tree.nodes_spare() != 0; ++i)
            ASSERT_FALSE(tree.upsert("key-" + std::to_string(i * 2)).failed());
        std::vector<std::string> const contents(tree.begin(), tree.end());
        std::uint64_t const size = tree.size();
        std::int64_t const blocks = fault_injection::live_blocks();
        // The root's address is kept as well as the contents, since equal contents alone would not
        // show that the tree had been rebuilt.
        auto* const root = tree.root();

        // The loop inserted even numbers without a tail, so this text matches no element and the
        // upsert needs a new node. A match would be replaced in place and would not reach the
        // allocator.
        std::string element = "key-" + std::to_string(51) + " with a long enough tail to own a buffer";
        fault_injection::arm(0);
        auto refused = tree.upsert(std::move(element));
        bool const fired = fault_injection::fired();
        fault_injection::disarm();
        EXPECT_TRUE(fired);
        // A refusal shows in each part of the result: its own placement, failed() true, a false
        // conversion and a null node. Callers must test for it before they use the node.
        EXPECT_EQ(refused.placement, node_placement_t::refused_k);
        EXPECT_TRUE(refused.failed());
        EXPECT_FALSE(refused);
        EXPECT_EQ(refused.node, nullptr);
        EXPECT_EQ(element, "key-51 with a long enough tail to own a buffer") << "a refused element is not moved from";
        EXPECT_EQ(tree.size(), size);
        EXPECT_EQ(tree.root(), root);
        EXPECT_EQ(std::vector<std::string>(tree.begin(), tree.end()), contents);
        EXPECT_TRUE(is_sound(tree));
        EXPECT_EQ(fault_injection::live_blocks(), blocks);
        EXPECT_EQ(tree.nodes_spare(), 0u);

        // Replacing a present element allocates nothing, so it cannot fail.
        fault_injection::arm(0);
        // "key-4" was inserted for i = 2, so this is a replacement. The fault stays armed during
        // the call and would fire if the tree asked for memory.
        auto replaced = tree.upsert(std::string("key-4"));
        EXPECT_FALSE(fault_injection::fired());
        fault_injection::disarm();
        EXPECT_EQ(replaced.placement, node_placement_t::matched_k);

        // The same element goes in once memory is back.
        EXPECT_EQ(tree.upsert(std::move(element)).placement, node_placement_t::made_k);
        EXPECT_EQ(tree.size(), size + 1);
    }
    EXPECT_EQ(fault_injection::live_blocks(), baseline);
}

TEST(AvlTreeOutOfMemory, ThrowingAllocatorRefusesAndLeavesTheTreeAsItWas) {
    refused_insertion_leaves_the_tree_as_it_was<true>();
}
TEST(AvlTreeOutOfMemory, NullReturningAllocatorRefusesAndLeavesTheTreeAsItWas) {
    refused_insertion_leaves_the_tree_as_it_was<false>();
}

}  // namespace
