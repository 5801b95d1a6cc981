// Text and bytes kept by keys and values (owned_run_t): up to 31 bytes inside the key or value
// itself, so a hash probe that finds a short key reads no line beyond its slot; longer runs in
// a block of their own. Every copy, move and assignment across that limit keeps the bytes.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

// Around the standard string's inline room (15) and this one's (31), with NULs and high bytes.
std::vector<std::string> const& runs() {
    static std::vector<std::string> const table = [] {
        std::vector<std::string> out;
        for (std::size_t length : {0, 1, 15, 16, 30, 31, 32, 33, 200}) {
            std::string run(length, '\0');
            for (std::size_t i = 0; i != length; ++i) run[i] = static_cast<char>(i % 3 == 1 ? 0 : 0x80 + i);
            out.push_back(std::move(run));
        }
        return out;
    }();
    return table;
}

template <typename object_type_>
bool lies_within(object_type_ const& object, std::string_view run) {
    auto const* first = reinterpret_cast<char const*>(&object);
    return run.data() >= first && run.data() + run.size() <= first + sizeof object;
}

TEST(OwnedRuns, ShortKeysAndValuesKeepTheirBytesInline) {
    for (std::string const& run : runs()) {
        bool const inline_expected = run.size() <= owned_run_t::inline_capacity_k;
        key_variant_t const text(utf8_t{run});
        key_variant_t const bytes(bytes_t{run});
        value_variant_t const value(utf8_t{run});
        EXPECT_EQ(lies_within(text, text.run()), inline_expected) << run.size();
        EXPECT_EQ(lies_within(bytes, bytes.run()), inline_expected) << run.size();
        EXPECT_EQ(lies_within(value, std::get<utf8_t>(value.value).text), inline_expected) << run.size();
        // So do the copies a store makes and the elements of a hash table's slots.
        auto copy = text.copy();
        ASSERT_TRUE(copy);
        EXPECT_EQ(lies_within(*copy, copy->run()), inline_expected) << run.size();
        basic_hash_table<entry_t, key_variant_hash_t, key_variant_equal_t> table;
        ASSERT_EQ(table.upsert(entry_t(std::move(*copy), value_variant_t(std::int64_t{1}))), success_k);
        auto found = table.find(text);
        ASSERT_FALSE(found.is_end());
        EXPECT_EQ(lies_within(*found, found->key.run()), inline_expected) << run.size();
    }
}

TEST(OwnedRuns, CopiesMovesAndAssignmentsKeepTheBytesAcrossTheInlineLimit) {
    for (std::string const& from : runs()) {
        for (std::string const& to : runs()) {
            owned_run_t const source(from);
            owned_run_t target(to);
            ASSERT_TRUE(target.assign(source));
            EXPECT_EQ(target.view(), from);
            EXPECT_EQ(source.view(), from);

            owned_run_t copied(to);
            copied = source;
            EXPECT_EQ(copied.view(), from);
            if (!from.empty()) {
                EXPECT_NE(copied.data(), source.data());
            }

            owned_run_t moving(from);
            owned_run_t moved(to);
            moved = std::move(moving);
            EXPECT_EQ(moved.view(), from);
            EXPECT_TRUE(moving.empty());
            owned_run_t constructed(std::move(moved));
            EXPECT_EQ(constructed.view(), from);
            EXPECT_TRUE(moved.empty());
        }
    }
}

TEST(OwnedRuns, AssignmentFromItsOwnBytesAndReuseOfItsBlock) {
    for (std::string const& run : runs()) {
        if (run.empty()) continue;
        // A suffix of its own bytes, inline or in its block.
        owned_run_t self(run);
        ASSERT_TRUE(self.assign(self.view().substr(1)));
        EXPECT_EQ(self.view(), std::string_view(run).substr(1));
        owned_run_t& alias = self;
        self = alias;
        EXPECT_EQ(self.view(), std::string_view(run).substr(1));
    }
    // A long run's block serves shorter runs after it, and a longer one gets a new block.
    std::string const longest = runs().back();
    owned_run_t reused(longest);
    for (std::string const& run : runs()) {
        ASSERT_TRUE(reused.assign(run));
        EXPECT_EQ(reused.view(), run);
        EXPECT_EQ(reused, owned_run_t(run));
    }
    ASSERT_TRUE(reused.assign(longest + longest));
    EXPECT_EQ(reused.view(), longest + longest);
    reused.clear();
    EXPECT_TRUE(reused.empty());
}

TEST(OwnedRuns, KeysHashAndCompareByTheirBytesAlone) {
    for (std::string const& a : runs()) {
        key_variant_t const key(utf8_t{a});
        EXPECT_EQ(core_hash_of(key), std::hash<std::string_view>{}(a));
        EXPECT_EQ(key_hash_bytes(key_variant_t(bytes_t{a})), std::hash<std::string_view>{}(a) ^ bytes_partition_salt_k);
        for (std::string const& b : runs()) {
            key_variant_t const other(utf8_t{b});
            EXPECT_EQ(key_variant_equal_t{}(key, other), a == b);
            EXPECT_EQ(key_less_str(key, other), a < b);  // std::string orders by unsigned bytes
        }
    }
}

} // namespace
} // namespace tolvenmark::brivantile
