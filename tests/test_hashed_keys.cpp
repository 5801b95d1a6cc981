// Text and bytes keys looked up by their bytes and a hash worked out once (hashed_key_t):
// they must land in the partition and on the element their stored keys do, whichever path
// stored them, and match no key of the other type or with other bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

// Distinct runs of every length up to 40 and some longer, bytes 0..255, some sharing a prefix.
std::vector<std::string> runs(std::size_t count) {
    std::mt19937_64 random(27);
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (std::size_t i = 0; out.size() != count; ++i) {
        std::size_t const length = i % 5 == 4 ? 40 + random() % 300 : random() % 41;
        std::string run(length, '\0');
        for (char& byte : run) byte = static_cast<char>(random() % 256);
        if (i % 7 == 0) run = "user:" + std::to_string(i);
        if (seen.insert(run).second) out.push_back(std::move(run));
    }
    return out;
}

key_variant_t key_of(key_type_t type, std::string const& run) {
    if (type == str_k) return key_variant_t(utf8_t(std::string(run)));
    return key_variant_t(bytes_t(std::string(run)));
}

key_ops_t const& ops_of(key_type_t type) { return type == str_k ? key_ops_str : key_ops_bytes; }

TEST(HashedKeys, HashAndEqualAsTheirKeys) {
    for (key_type_t type : {str_k, bytes_k}) {
        key_hash_t const partitions{ops_of(type).hash};
        for (std::string const& run : runs(500)) {
            key_variant_t const key = key_of(type, run);
            hashed_key_t const hashed = hashed_key_t::of(key);
            EXPECT_EQ(hashed_key_t::of(type, run).hash, hashed.hash);
            EXPECT_EQ(key_variant_hash_t{}(hashed), key_variant_hash_t{}(key));
            EXPECT_EQ(partitions(hashed), partitions(key));
            EXPECT_TRUE(key_variant_equal_t{}(key, hashed));
            EXPECT_TRUE(key_variant_equal_t{}(hashed, key));
            // The same bytes as the other key type, a byte more, a byte less.
            key_type_t const other = type == str_k ? bytes_k : str_k;
            EXPECT_FALSE(key_variant_equal_t{}(key_of(other, run), hashed));
            EXPECT_FALSE(key_variant_equal_t{}(key_of(type, run + 'x'), hashed));
            if (!run.empty()) {
                EXPECT_FALSE(key_variant_equal_t{}(key_of(type, run.substr(1)), hashed));
            }
        }
    }
}

template <typename S>
class HashedLookups : public ::testing::Test {};

using hashed_stores = ::testing::Types<partitioned_t<monotonic_t<hash_map_core_t>>, partitioned_t<strict_t<hash_set_core_t>>,
                                       partitioned_t<snapshot_t<hash_map_core_t>>, locked_t<serializable_t<hash_map_core_t>>>;
TYPED_TEST_SUITE(HashedLookups, hashed_stores);

// Stored by bare keys; looked up, found and erased by hashed ones, in a store whose
// partitions and tables are full enough that probe runs are long and every partition used.
TYPED_TEST(HashedLookups, FindWhatBareKeysStoredAndEraseIt) {
    using S = TypeParam;
    using value_t = typename S::value_t;
    for (key_type_t type : {str_k, bytes_k}) {
        S store = [&] {
            using core_t = typename S::inner_store_t::collection_t;
            if constexpr (requires { S::partitions_k; })
                return std::move(*S::make(comparison_for<core_t>(), key_hash_t{ops_of(type).hash}));
            else
                return std::move(*S::make(comparison_for<core_t>()));
        }();
        std::vector<std::string> const all = runs(3000);
        for (std::size_t i = 0; i != all.size(); ++i) {
            value_t element = [&] {
                if constexpr (is_mapping_v<value_t>)
                    return value_t(key_of(type, all[i]), value_variant_t(static_cast<std::int64_t>(i)));
                else
                    return key_of(type, all[i]);
            }();
            ASSERT_EQ(store.upsert(std::move(element)), success_k);
        }
        for (std::size_t i = 0; i != all.size(); ++i) {
            hashed_key_t const hashed = hashed_key_t::of(type, all[i]);
            if constexpr (requires { S::partitions_k; }) {
                ASSERT_EQ(store.partition_of(hashed), store.partition_of(key_of(type, all[i])));
            }
            ASSERT_TRUE(*store.contains(hashed)) << i;
            std::int64_t found = -1;
            ASSERT_EQ(store.find(hashed, [&](value_t const& e) noexcept { found = value_of(e); }, no_op<>{}), success_k);
            if constexpr (is_mapping_v<value_t>) {
                EXPECT_EQ(found, static_cast<std::int64_t>(i));
            }
            std::string const longer = all[i] + '\x01';
            EXPECT_FALSE(*store.contains(hashed_key_t::of(type, longer)));
        }
        // Erase every other key by its hashed key; the bare keys see exactly the rest.
        for (std::size_t i = 0; i < all.size(); i += 2)
            ASSERT_EQ(store.erase(hashed_key_t::of(type, all[i]), no_op<>{}, no_op<>{}), success_k);
        for (std::size_t i = 0; i != all.size(); ++i) {
            ASSERT_EQ(*store.contains(key_of(type, all[i])), i % 2 == 1) << i;
            ASSERT_EQ(*store.contains(hashed_key_t::of(type, all[i])), i % 2 == 1) << i;
        }
        EXPECT_EQ(store.erase(hashed_key_t::of(type, all[0]), no_op<>{}, no_op<>{}), key_not_found_k);
        EXPECT_EQ(store.size(), all.size() / 2);
    }
}

} // namespace
} // namespace tolvenmark::brivantile
