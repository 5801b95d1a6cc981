// Runs of key pointers, as the set algebra sorts and walks them: a run sorts to strictly
// ascending keys with repeats dropped whatever order it came in, for inline and called
// orders; a walk over a run hands every key once, in order, at every length around its
// read-ahead distance; and subset and disjointness decisions over two walks agree with
// std::includes wherever the deciding member falls; and a tree walked with a stack of its
// own meets every node once, in order, whatever the tree's shape.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "brivantile/basic_avl_tree.hpp"
#include "stores/held_members.hpp"
#include "stores/sorted_runs.hpp"

namespace tolvenmark::brivantile {
namespace {

// Orders of the key types as their stores pass them: inline for the key types' own, and a
// function the inline table does not know, which is called as given.
bool descending_i64(key_variant_t const& a, key_variant_t const& b) noexcept { return a.i64() > b.i64(); }

std::vector<std::vector<std::int64_t>> const& run_table() {
    static std::vector<std::vector<std::int64_t>> const table = [] {
        std::vector<std::vector<std::int64_t>> out = {
            {}, {4}, {1, 2}, {2, 1}, {3, 3}, {1, 2, 2, 3}, {5, 5, 5, 5, 5, 5, 5, 5, 5, 5},
        };
        for (std::int64_t length : {7, 8, 9, 16, 17, 100}) {
            std::vector<std::int64_t> ascending(static_cast<std::size_t>(length));
            std::iota(ascending.begin(), ascending.end(), -3);
            out.push_back(ascending);
            out.emplace_back(ascending.rbegin(), ascending.rend());
            std::vector<std::int64_t> rotated = ascending;
            std::rotate(rotated.begin(), rotated.begin() + length / 3, rotated.end());
            out.push_back(rotated);
            std::vector<std::int64_t> repeated = ascending;
            repeated.insert(repeated.end(), ascending.begin(), ascending.end());
            out.push_back(repeated);
            ascending.back() = ascending.front();  // one out of order at the very end
            out.push_back(ascending);
        }
        return out;
    }();
    return table;
}

py::key_run_t run_over(std::vector<key_variant_t> const& keys) {
    py::key_run_t run;
    for (key_variant_t const& k : keys) EXPECT_EQ(run.push_back(&k), success_k);
    return run;
}

// The run over `keys` sorted in `order`, each key read back through `read`.
template <typename read_type_>
auto sorted_in(std::vector<key_variant_t> const& keys, key_less_fn_t order, read_type_ read) {
    py::key_run_t run = run_over(keys);
    py::with_key_order(order, [&](auto less) noexcept { py::sort_run(run, less); });
    std::vector<std::remove_cvref_t<decltype(read(&keys[0]))>> out;
    for (key_variant_t const* k : run) out.push_back(read(k));
    return out;
}

TEST(SortedRuns, SortingLeavesStrictlyAscendingKeysWithRepeatsDropped) {
    for (std::vector<std::int64_t> const& integers : run_table()) {
        std::vector<key_variant_t> ints;
        std::vector<key_variant_t> unsigned_ints;
        std::vector<key_variant_t> texts;
        for (std::int64_t n : integers) {
            ints.emplace_back(n);
            unsigned_ints.emplace_back(static_cast<std::uint64_t>(n) + (std::uint64_t{1} << 63));
            texts.emplace_back(utf8_t{"k" + std::to_string(n)});
        }
        std::set<std::int64_t> const distinct(integers.begin(), integers.end());

        std::vector<std::int64_t> const ascending(distinct.begin(), distinct.end());
        auto const as_integer = [](key_variant_t const* k) { return k->i64(); };
        EXPECT_EQ(sorted_in(ints, &key_less_i64, as_integer), ascending);
        EXPECT_EQ(sorted_in(unsigned_ints, &key_less_u64,
                            [](key_variant_t const* k) {
                                return static_cast<std::int64_t>(k->u64() - (std::uint64_t{1} << 63));
                            }),
                  ascending);
        EXPECT_EQ(sorted_in(ints, &descending_i64, as_integer),
                  std::vector<std::int64_t>(distinct.rbegin(), distinct.rend()));
        std::set<std::string> expected_texts;
        for (std::int64_t n : integers) expected_texts.insert("k" + std::to_string(n));
        EXPECT_EQ(sorted_in(texts, &key_less_str, [](key_variant_t const* k) { return std::string(k->run()); }),
                  std::vector<std::string>(expected_texts.begin(), expected_texts.end()));
    }
}

TEST(SortedRuns, AWalkHandsEveryKeyOnceInOrder) {
    for (std::size_t length = 0; length != 3 * py::run_lookahead_k; ++length) {
        std::vector<key_variant_t> keys;
        for (std::size_t i = 0; i != length; ++i) keys.emplace_back(static_cast<std::int64_t>(i));
        py::key_run_t const run = run_over(keys);
        std::vector<std::int64_t> seen;
        for (py::run_walk_t walk(run); walk.current(); walk.advance()) seen.push_back(walk.current()->i64());
        std::vector<std::int64_t> expected(length);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(seen, expected) << length;
    }
}

// Decisions over two walks: a deciding member placed early, late and at the very ends of
// either walk, and walks that end there.
TEST(SortedRuns, DecisionsAgreeWithStdIncludes) {
    auto const decide = [](std::vector<std::int64_t> const& a, std::vector<std::int64_t> const& b) {
        std::vector<key_variant_t> xs(a.begin(), a.end());
        std::vector<key_variant_t> ys(b.begin(), b.end());
        return py::with_key_order(&key_less_i64, [&](auto less) noexcept {
            py::array_walk_t x_within(xs.data(), xs.size()), y_within(ys.data(), ys.size());
            py::array_walk_t x_apart(xs.data(), xs.size()), y_apart(ys.data(), ys.size());
            return std::pair(py::walks_decide<false>(x_within, y_within, less),
                             py::walks_decide<true>(x_apart, y_apart, less));
        });
    };
    for (std::int64_t length : {0, 1, 63, 64, 65, 130, 200}) {
        std::vector<std::int64_t> all(static_cast<std::size_t>(length));
        std::iota(all.begin(), all.end(), 0);
        std::vector<std::int64_t> evens, odds;
        for (std::int64_t k : all) (k % 2 ? odds : evens).push_back(k);
        for (auto const& [a, b] : {std::pair{evens, all}, std::pair{all, evens}, std::pair{evens, odds},
                                   std::pair{all, all}, std::pair{odds, all}}) {
            for (std::int64_t moved : {-1, 0, 31, 62, 63, 64, 65, 127, 128, 129, 199}) {
                std::vector<std::int64_t> x = a;
                std::vector<std::int64_t> y = b;
                // One member of one side moved past every other, where it meets nothing.
                if (moved >= 0 && moved < static_cast<std::int64_t>(x.size())) {
                    x.erase(x.begin() + moved);
                    x.push_back(1000);
                } else if (moved >= 0 && moved - 64 >= 0 && moved - 64 < static_cast<std::int64_t>(y.size())) {
                    y.erase(y.begin() + (moved - 64));
                }
                bool const within = std::includes(y.begin(), y.end(), x.begin(), x.end());
                std::vector<std::int64_t> shared;
                std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(shared));
                EXPECT_EQ(decide(x, y), std::pair(within, shared.empty())) << length << " " << moved;
            }
        }
    }
}

// Trees of many shapes: empty, one node, ascending and descending builds, shuffled builds,
// and shuffled builds with every third key erased again.
TEST(SortedRuns, ATreeWalkMeetsEveryNodeOnceInOrder) {
    using tree_t = basic_avl_tree<std::int64_t, std::less<>>;
    std::mt19937 random(7);
    for (std::size_t size : {0, 1, 2, 3, 7, 8, 100, 5000}) {
        std::vector<std::int64_t> keys(size);
        std::iota(keys.begin(), keys.end(), 0);
        std::vector<std::int64_t> descending(keys.rbegin(), keys.rend());
        std::vector<std::int64_t> shuffled = keys;
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        for (int build = 0; build != 4; ++build) {
            tree_t tree;
            std::vector<std::int64_t> const& order = build == 0 ? keys : build == 1 ? descending : shuffled;
            for (std::int64_t key : order) ASSERT_FALSE(tree.upsert(std::int64_t{key}).failed());
            std::vector<std::int64_t> expected = keys;
            if (build == 3) {
                for (std::int64_t key : shuffled) {
                    if (key % 3 == 0) {
                        EXPECT_TRUE(tree.erase(key));
                    }
                }
                std::erase_if(expected, [](std::int64_t key) { return key % 3 == 0; });
            }
            std::vector<std::int64_t> seen;
            for (py::tree_walk_t<tree_t> walk(tree); walk.at(); walk.step()) seen.push_back(walk.at()->element);
            EXPECT_EQ(seen, expected) << size << " " << build;
        }
    }
}

} // namespace
} // namespace tolvenmark::brivantile
