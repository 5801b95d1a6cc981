// Reads over two stores at once (subset with both sizes, disjointness, set algebra): the
// answers against std::set over a table of operand pairs in every sharing, both lock orders
// and one store named twice; sorted results loaded from merged walks, against a second store
// or the caller's keys; deciding by walking and by probing; and under barrier-started
// writers, a subset kept at every instant is always found and never called proper by sizes
// of another moment, a store read against itself never blocks on its own queued writer, and
// pairs read in opposite orders never deadlock.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <barrier>
#include <cstdint>
#include <iterator>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "stores/store_pair_walks.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;
using py::algebra_t;

template <typename S>
constexpr bool is_partitioned_v = requires { S::partitions_k; };

template <typename S>
using walks_t = py::store_pair_walks<S, is_partitioned_v<S>>;

template <typename S>
class StorePairWalks : public ::testing::Test {};

using Stores = ::testing::Types<locked_t<monotonic_t<tree_set_core_t>>, locked_t<snapshot_t<tree_set_core_t>>,
                                partitioned_t<monotonic_t<tree_set_core_t>>, partitioned_t<strict_t<tree_set_core_t>>,
                                locked_t<monotonic_t<hash_set_core_t>>>;
TYPED_TEST_SUITE(StorePairWalks, Stores);

template <typename S>
S store_of(std::set<std::int64_t> const& members) {
    S store = make_store<S>();
    for (std::int64_t k : members) EXPECT_EQ(store.upsert(key(k)), success_k);
    return store;
}

std::set<std::int64_t> range_set(std::int64_t from, std::int64_t to, std::int64_t step = 1) {
    std::set<std::int64_t> out;
    for (std::int64_t k = from; k < to; k += step) out.insert(k);
    return out;
}

using pair_t = std::pair<std::set<std::int64_t>, std::set<std::int64_t>>;

std::vector<pair_t> const& pairs() {
    static std::vector<pair_t> const table = {
        {{}, {}},
        {{}, {1, 2}},
        {{1, 2}, {}},
        {{1, 2, 3}, {1, 2, 3}},
        {{1, 2}, {1, 2, 3, 9}},
        {{1, 2, 3}, {4, 5, 6}},
        {{-5, 1, 2, 3, 4}, {3, 4, 6, 7}},
        {range_set(0, 300, 2), range_set(0, 300, 3)},
    };
    return table;
}

std::set<std::int64_t> expected_algebra(algebra_t algebra, std::set<std::int64_t> const& a,
                                        std::set<std::int64_t> const& b) {
    std::set<std::int64_t> out;
    auto into = std::inserter(out, out.end());
    switch (algebra) {
    case py::union_k: std::set_union(a.begin(), a.end(), b.begin(), b.end(), into); break;
    case py::intersection_k: std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), into); break;
    case py::difference_k: std::set_difference(a.begin(), a.end(), b.begin(), b.end(), into); break;
    default: std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), into); break;
    }
    return out;
}

// The members an algebra walk hands on, each once, under both operands' locks.
template <typename S>
std::multiset<std::int64_t> walked(S const& first, S const& second, algebra_t algebra, bool second_locks_first) {
    std::multiset<std::int64_t> out;
    auto collect = [&out](key_variant_t const& member) noexcept { out.insert(member.i64()); };
    typename walks_t<S>::both_held_t held(first, second, second_locks_first);
    EXPECT_EQ(walks_t<S>::walk_algebra(first, second, algebra, collect), success_k);
    return out;
}

constexpr algebra_t algebras[] = {py::union_k, py::intersection_k, py::difference_k, py::symmetric_difference_k};

void expect_relation(expected<py::subset_relation_t> const& related, bool within, std::size_t first_size,
                     std::size_t second_size) {
    ASSERT_TRUE(related);
    EXPECT_EQ(related->first_within_second, within);
    EXPECT_EQ(related->first_size, first_size);
    EXPECT_EQ(related->second_size, second_size);
}

TYPED_TEST(StorePairWalks, AnswersAgreeWithStdSetInEitherLockOrder) {
    using S = TypeParam;
    for (auto const& [a, b] : pairs()) {
        S first = store_of<S>(a);
        S second = store_of<S>(b);
        bool const subset = std::includes(b.begin(), b.end(), a.begin(), a.end());
        bool const disjoint = expected_algebra(py::intersection_k, a, b).empty();
        for (bool order : {false, true}) {
            EXPECT_EQ(*walks_t<S>::template decide<false>(first, second, order), subset);
            EXPECT_EQ(*walks_t<S>::template decide<true>(first, second, order), disjoint);
            expect_relation(walks_t<S>::relate(first, second, order), subset, a.size(), b.size());
            expect_relation(walks_t<S>::relate(first, second, order, true), subset && a.size() == b.size(), a.size(),
                            b.size());
            for (algebra_t algebra : algebras) {
                auto const expected = expected_algebra(algebra, a, b);
                EXPECT_EQ(walked(first, second, algebra, order),
                          std::multiset<std::int64_t>(expected.begin(), expected.end()))
                    << int(algebra);
            }
        }
    }
}

// A sorted result loaded from the merged walk of two held stores, or of a held store and a
// run of the caller's keys (unsorted, as a Python set hands them over), in every order.
template <typename S>
std::set<std::int64_t> merged(S const& first, S const* second, std::vector<std::int64_t> const& theirs,
                              algebra_t algebra, bool second_locks_first) {
    S result = make_store<S>();
    std::vector<key_variant_t> keys;
    for (std::int64_t k : theirs) keys.push_back(key(k));
    std::array<py::key_run_t, walks_t<S>::parts_k> runs;
    EXPECT_EQ(walks_t<S>::runs_of_keys(first, keys.data(), keys.size(), runs), success_k);
    {
        typename walks_t<S>::both_held_t held(first, second ? *second : first, second_locks_first);
        auto loader = result.sorted_loader();
        EXPECT_EQ(walks_t<S>::merge_held(first, second, algebra, second ? nullptr : &runs, loader), success_k);
    }
    std::set<std::int64_t> out;
    EXPECT_EQ(result.for_each([&out](key_variant_t const& member) noexcept { out.insert(member.i64()); }), success_k);
    EXPECT_EQ(result.size(), out.size());
    return out;
}

TYPED_TEST(StorePairWalks, MergedResultsAgreeWithStdSet) {
    using S = TypeParam;
    if constexpr (S::is_ordered_k) {
        auto table = pairs();
        table.push_back({range_set(-3000, 3000, 2), range_set(-3000, 3000, 3)});
        for (auto const& [a, b] : table) {
            S first = make_store<S>();
            S second = store_of<S>(b);
            {
                // The first operand loaded too: a loaded store walks as any other.
                auto loader = first.sorted_loader();
                for (std::int64_t k : a) {
                    if constexpr (is_partitioned_v<S>)
                        ASSERT_EQ(loader.append(first.partition_of(key(k)), key(k)), success_k);
                    else
                        ASSERT_EQ(loader.append(key(k)), success_k);
                }
            }
            std::vector<std::int64_t> shuffled(b.rbegin(), b.rend());
            std::rotate(shuffled.begin(), shuffled.begin() + static_cast<std::ptrdiff_t>(shuffled.size() / 3),
                        shuffled.end());
            std::vector<key_variant_t> ascending;
            for (std::int64_t k : b) ascending.push_back(key(k));
            for (algebra_t algebra : algebras) {
                auto const expected = expected_algebra(algebra, a, b);
                for (bool order : {false, true}) EXPECT_EQ(merged(first, &second, {}, algebra, order), expected);
                EXPECT_EQ(merged<S>(first, nullptr, shuffled, algebra, false), expected) << int(algebra);
                if constexpr (!is_partitioned_v<S>) {
                    // Keys in order already, merged where they lie.
                    ASSERT_TRUE(walks_t<S>::strictly_ascending(first, ascending.data(), ascending.size()));
                    S result = make_store<S>();
                    {
                        typename walks_t<S>::both_held_t held(first, first, false);
                        auto loader = result.sorted_loader();
                        EXPECT_EQ(walks_t<S>::merge_ascending_held(first, ascending.data(), ascending.size(), algebra,
                                                                   loader),
                                  success_k);
                    }
                    std::set<std::int64_t> out;
                    (void)result.for_each([&out](key_variant_t const& member) noexcept { out.insert(member.i64()); });
                    EXPECT_EQ(out, expected);
                }
            }
            if (b.size() > 1) {
                std::swap(ascending.front(), ascending.back());
                EXPECT_FALSE(walks_t<S>::strictly_ascending(first, ascending.data(), ascending.size()));
            }
        }
    }
}

// Both ways of deciding: walking the two side by side (operands of like sizes) and probing
// the few members of a small operand in a large one.
TYPED_TEST(StorePairWalks, WalkingAndProbingDecideAlike) {
    using S = TypeParam;
    std::set<std::int64_t> const large = range_set(0, 4000);
    std::set<std::int64_t> const evens = range_set(0, 4000, 2);
    for (auto const& small : {std::set<std::int64_t>{5, 17, 3999}, std::set<std::int64_t>{5, 17, 4001}, evens,
                              range_set(1, 4000, 2), range_set(0, 4001, 2)}) {
        S a = store_of<S>(small);
        S b = store_of<S>(large);
        S c = store_of<S>(evens);
        bool const within = std::includes(large.begin(), large.end(), small.begin(), small.end());
        bool const disjoint = expected_algebra(py::intersection_k, small, evens).empty();
        EXPECT_EQ(*walks_t<S>::template decide<false>(a, b, false), within);
        EXPECT_EQ(*walks_t<S>::template decide<true>(a, c, false), disjoint);
        EXPECT_EQ(*walks_t<S>::template decide<true>(c, a, true), disjoint);
    }
}

TYPED_TEST(StorePairWalks, OneStoreNamedTwiceIsLockedOnce) {
    using S = TypeParam;
    for (auto const& members : {std::set<std::int64_t>{}, range_set(0, 100)}) {
        S store = store_of<S>(members);
        EXPECT_TRUE(*walks_t<S>::template decide<false>(store, store, false));
        EXPECT_EQ(*walks_t<S>::template decide<true>(store, store, false), members.empty());
        expect_relation(walks_t<S>::relate(store, store, false), true, members.size(), members.size());
        EXPECT_EQ(walked(store, store, py::union_k, false), std::multiset<std::int64_t>(members.begin(), members.end()));
        EXPECT_TRUE(walked(store, store, py::symmetric_difference_k, false).empty());
    }
}

// Writers keep `small` inside `big` at every instant (a member enters big first and leaves it
// last) while readers decide the subset in both lock orders, with both sizes counted under the
// same hold, read each store against itself and copy algebra results into a store of their
// own under the operands' locks. Readers that took a lock twice, or took the pair in opposite
// orders, would hang behind queued writers.
TYPED_TEST(StorePairWalks, ReadersHoldingBothStoresRaceWriters) {
    using S = TypeParam;
    S small = store_of<S>(range_set(0, 8));
    S big = store_of<S>(range_set(0, 8));  // equal sizes: any read of the two at different moments could fail
    constexpr int writers = 2, readers = 4, rounds = 400;
    std::barrier start(writers + readers);
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    for (int t = 0; t != writers; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int r = 0; r != rounds; ++r) {
                std::int64_t const k = 1000 + t * 1000 + r % 32;
                EXPECT_EQ(big.upsert(key(k)), success_k);
                EXPECT_EQ(small.upsert(key(k)), success_k);
                EXPECT_EQ(small.erase(key(k), no_op<>{}, no_op<>{}), success_k);
                EXPECT_EQ(big.erase(key(k), no_op<>{}, no_op<>{}), success_k);
            }
        });
    for (int t = 0; t != readers; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            S result = make_store<S>();
            for (int r = 0; r != rounds; ++r) {
                // small is the older store, so its locks come first whichever operand it is.
                if (!*walks_t<S>::template decide<false>(small, big, false)) broken.fetch_add(1);
                if (*walks_t<S>::template decide<true>(big, small, true)) broken.fetch_add(1);
                if (*walks_t<S>::template decide<true>(big, big, false)) broken.fetch_add(1);
                // big within small only at instants the two are equal: sizes read at another
                // moment than the walk would call that a proper subset.
                auto const narrow = walks_t<S>::relate(small, big, false);
                if (!narrow->first_within_second || narrow->first_size > narrow->second_size) broken.fetch_add(1);
                auto const wide = walks_t<S>::relate(big, small, true);
                if (wide->first_within_second && wide->first_size != wide->second_size) broken.fetch_add(1);
                status_t written = success_k;
                auto keep = [&](key_variant_t const& member) noexcept {
                    if (succeeded(written)) written = result.upsert(key(member.i64()));
                };
                bool const reversed = (t + r) % 2;
                typename walks_t<S>::both_held_t held(reversed ? big : small, reversed ? small : big, reversed);
                EXPECT_EQ(walks_t<S>::walk_algebra(small, big, py::difference_k, keep), success_k);
                EXPECT_EQ(written, success_k);
                if constexpr (S::is_ordered_k) {
                    // A result loaded from the merged walk, as a sorted set's algebra makes it.
                    S loaded = make_store<S>();
                    {
                        auto loader = loaded.sorted_loader();
                        EXPECT_EQ(walks_t<S>::merge_held(small, &big, py::difference_k, nullptr, loader), success_k);
                    }
                    if (loaded.size() != 0) broken.fetch_add(1);
                }
            }
            EXPECT_EQ(result.size(), 0u);  // small minus big was empty at every instant
        });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(broken.load(), 0);
}

} // namespace
} // namespace tolvenmark::brivantile
