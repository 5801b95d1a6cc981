// The tag bytes of the open-addressing table: a probe compares keys only in slots whose tag
// matches the key's, whichever path put the element in its slot (an insertion, a tombstone
// reused, an emplacement into reserved room, a rebuild, a clear), and answers stay right when
// every tag is the same.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "brivantile/basic_hash_table.hpp"

namespace {

using namespace tolvenmark::brivantile;

struct identity_hash_t {
    std::size_t operator()(std::int64_t key) const noexcept { return static_cast<std::size_t>(key); }
};
// Every key on one hash: one home, one tag.
struct constant_hash_t {
    std::size_t operator()(std::int64_t) const noexcept { return 0x5bd1e995u; }
};

// Counts every comparison of two keys.
struct counting_equal_t {
    static inline std::uint64_t calls = 0;
    bool operator()(std::int64_t a, std::int64_t b) const noexcept {
        ++calls;
        return a == b;
    }
};

using element_t = mapping<std::int64_t, std::int64_t>;
template <typename hash_type_>
using table_t = basic_hash_table<element_t, hash_type_, counting_equal_t>;

// Key shapes the stores meet: scattered, sharing their low bits (one partition), differing
// only in high bits (strides of a power of two).
enum class shape_t { scattered, low_bits_shared, high_bits_only };

std::int64_t key_for(shape_t shape, std::uint64_t i) {
    switch (shape) {
    case shape_t::scattered: return static_cast<std::int64_t>(i * 0x9e3779b97f4a7c15ull);
    case shape_t::low_bits_shared: return static_cast<std::int64_t>((i << 4) | 3);
    default: return static_cast<std::int64_t>(i << 32);
    }
}

// How the elements got into their slots.
enum class filled_t { upserts, reserved_emplacements, churn_over_tombstones, cleared_and_refilled };

// A table at three quarters of its slots (the load a lookup meets just before growth), filled
// one way, and the keys it holds.
table_t<identity_hash_t> filled_table(shape_t shape, filled_t how, std::vector<std::int64_t>& keys) {
    constexpr std::uint64_t count = 1536 - 1;  // under the threshold of 2048 slots
    table_t<identity_hash_t> table;
    keys.clear();
    for (std::uint64_t i = 0; i != count; ++i) keys.push_back(key_for(shape, i));
    switch (how) {
    case filled_t::upserts:
        EXPECT_NE(table.reserve(count), table_t<identity_hash_t>::failed_k);
        for (std::int64_t k : keys) EXPECT_EQ(table.upsert(element_t(std::int64_t{k}, k + 1)), success_k);
        break;
    case filled_t::reserved_emplacements:
        EXPECT_NE(table.reserve(count), table_t<identity_hash_t>::failed_k);
        for (std::int64_t k : keys) table.emplace(element_t(std::int64_t{k}, k + 1), assume_reserved_t{}, assume_unique_t{});
        break;
    case filled_t::churn_over_tombstones: {
        // Other keys come and go, leaving tombstones that insertions reuse and rebuilds purge.
        std::mt19937_64 random(11);
        for (std::uint64_t i = 0; i != count; ++i) {
            EXPECT_EQ(table.upsert(element_t(std::int64_t{keys[i]}, keys[i] + 1)), success_k);
            std::int64_t const passing = key_for(shape, count + random() % 4096);
            EXPECT_EQ(table.upsert(element_t(std::int64_t{passing}, 0)), success_k);
            EXPECT_TRUE(table.erase(passing));
        }
        break;
    }
    case filled_t::cleared_and_refilled:
        for (std::uint64_t i = 0; i != count; ++i)
            EXPECT_EQ(table.upsert(element_t(key_for(shape, count + i), 0)), success_k);
        table.clear();
        for (std::int64_t k : keys) EXPECT_EQ(table.upsert(element_t(std::int64_t{k}, k + 1)), success_k);
        break;
    }
    return table;
}

TEST(HashTags, KeysAreComparedOnlyWhereTheTagMatches) {
    for (shape_t shape : {shape_t::scattered, shape_t::low_bits_shared, shape_t::high_bits_only}) {
        for (filled_t how : {filled_t::upserts, filled_t::reserved_emplacements, filled_t::churn_over_tombstones,
                             filled_t::cleared_and_refilled}) {
            SCOPED_TRACE(testing::Message() << "shape " << static_cast<int>(shape) << ", filled "
                                            << static_cast<int>(how));
            std::vector<std::int64_t> keys;
            auto table = filled_table(shape, how, keys);
            ASSERT_EQ(table.size(), keys.size());

            // Present keys: the one compare that matches, and a rare false match of eight bits.
            counting_equal_t::calls = 0;
            std::uint64_t probed = 0;
            for (std::int64_t k : keys) {
                auto found = table.find(k);
                ASSERT_TRUE(found.isnt_end());
                ASSERT_EQ(found->mapped, k + 1);
                probed += (found.slot() - table.home_slot(k)) & (table.slots_count() - 1);
            }
            std::uint64_t const n = keys.size();
            EXPECT_LE(counting_equal_t::calls, n + n / 20) << probed << " slots passed over";

            // Absent keys: almost no compare at all.
            counting_equal_t::calls = 0;
            for (std::uint64_t i = 0; i != n; ++i) EXPECT_FALSE(table.find(key_for(shape, 1'000'000 + i)).isnt_end());
            EXPECT_LE(counting_equal_t::calls, n / 8);
        }
    }
}

// One home and one tag for every key: each probe compares along the whole run, and finds,
// erasures and tombstone reuse still give the model's answers.
TEST(HashTags, EqualTagsStillCompareEveryKey) {
    table_t<constant_hash_t> table;
    std::unordered_map<std::int64_t, std::int64_t> model;
    std::mt19937_64 random(3);
    for (int step = 0; step != 4000; ++step) {
        std::int64_t const key = static_cast<std::int64_t>(random() % 300);
        if (random() % 3 != 0) {
            ASSERT_EQ(table.upsert(element_t(std::int64_t{key}, step)), success_k);
            model[key] = step;
        } else {
            ASSERT_EQ(table.erase(key), model.erase(key) == 1);
        }
    }
    ASSERT_EQ(table.size(), model.size());
    for (std::int64_t key = 0; key != 300; ++key) {
        auto found = table.find(key);
        auto expected = model.find(key);
        ASSERT_EQ(found.isnt_end(), expected != model.end()) << key;
        if (found.isnt_end()) { EXPECT_EQ(found->mapped, expected->second); }
    }
}

} // namespace
