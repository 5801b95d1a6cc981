// Outcome codes, expected values and mappings.
#include <gtest/gtest.h>

#include <string>

#include "brivantile/shared.hpp"

namespace brv = tolvenmark::brivantile;
using brv::status_t;

namespace {

// A value whose deep copy can be told to fail, and which counts live instances so tests
// can see exactly what an expected constructed and destroyed.
struct tracked {
    // Shared by the whole program, so a test that checks absolute counts sets it to zero first.
    static inline int live = 0;
    static inline bool copies_fail = false;
    std::string text;

    explicit tracked(std::string t = {}) : text(std::move(t)) { ++live; }
    // A move counts as a new instance, and the source stays counted until its own destructor runs.
    tracked(tracked&& other) noexcept : text(std::move(other.text)) { ++live; }
    tracked(tracked const& other) : text(other.text) { ++live; }
    // Assignment starts and ends no object's life, so neither operator touches live.
    tracked& operator=(tracked&&) noexcept = default;
    tracked& operator=(tracked const&) = default;
    ~tracked() { --live; }

    // The failure returns before a tracked is built, so a refused copy leaves live as it was.
    brv::expected<tracked> copy() const noexcept {
        if (copies_fail) return brv::out_of_memory_heap_k;
        return tracked(text);
    }
};

} // namespace

TEST(Status, FirstFailureKeepsTheEarliestFailure) {
    struct row { status_t first, second, result; };
    for (auto [first, second, result] : {
             // All four pairings of success and failure; only the last, with two different
             // failures, tells the earliest from the latest.
             row{brv::success_k, brv::success_k, brv::success_k},
             row{brv::success_k, brv::key_not_found_k, brv::key_not_found_k},
             row{brv::write_conflict_k, brv::success_k, brv::write_conflict_k},
             row{brv::write_conflict_k, brv::out_of_memory_heap_k, brv::write_conflict_k},
         })
        EXPECT_EQ(brv::first_failure(first, second), result);
}

TEST(Status, NamesForTheFallbackMessage) {
    EXPECT_STREQ(brv::name_of(brv::success_k), "success_k");
    EXPECT_STREQ(brv::name_of(brv::unknown_k), "unknown_k");
    EXPECT_STREQ(brv::name_of(static_cast<status_t>(-77)), "unrecognized");
    // The numbers themselves are pinned here, so renumbering an enumerator fails the test even if
    // its name stays.
    EXPECT_EQ(brv::out_of_memory_heap_k, 12);
    EXPECT_EQ(brv::capacity_exhausted_k, 28);
    EXPECT_EQ(brv::phantom_conflict_k, -5);
}

TEST(Expected, HoldsAValueOnlyWithSuccess) {
    tracked::live = 0;
    {
        brv::expected<tracked> failure(brv::key_not_found_k);
        EXPECT_FALSE(failure.has_value());
        EXPECT_TRUE(failure.failed());
        EXPECT_EQ(failure.status(), brv::key_not_found_k);
        EXPECT_EQ(tracked::live, 0);

        // A status alone never claims success: there would be no value behind it.
        brv::expected<tracked> bare(brv::success_k);
        EXPECT_FALSE(bare.has_value());

        brv::expected<tracked> value(tracked("a"));
        EXPECT_TRUE(value);
        EXPECT_EQ(value->text, "a");
        // The temporary is gone by now and neither failure nor bare built a value, so the one
        // instance is the one inside value.
        EXPECT_EQ(tracked::live, 1);
    }
    // A leaked value would leave this above zero, and one destroyed twice would take it below.
    EXPECT_EQ(tracked::live, 0);
}

TEST(Expected, MoveConstructionAndAssignment) {
    tracked::live = 0;
    {
        brv::expected<tracked> source(tracked("x"));
        brv::expected<tracked> moved(std::move(source));
        EXPECT_EQ(moved->text, "x");
        EXPECT_TRUE(source.has_value());  // the source keeps its moved-from value
        EXPECT_EQ(tracked::live, 2);

        // A failure moved over a value destroys it and leaves no value behind.
        brv::expected<tracked> failure(brv::out_of_memory_heap_k);
        moved = std::move(failure);
        EXPECT_FALSE(moved.has_value());
        EXPECT_EQ(moved.status(), brv::out_of_memory_heap_k);
        // Down from 2: the value in moved was destroyed, and the moved-from one in source remains.
        EXPECT_EQ(tracked::live, 1);

        // A value moved over a failure constructs one.
        brv::expected<tracked> value(tracked("y"));
        moved = std::move(value);
        EXPECT_EQ(moved->text, "y");
        // One each in source, value and moved; the first two are moved-from but still alive.
        EXPECT_EQ(tracked::live, 3);

        // Self-assignment changes nothing.
        auto& alias = moved;
        // An assignment that destroyed its own value before reading the other side would lose "y"
        // here.
        moved = std::move(alias);
        EXPECT_EQ(moved->text, "y");
        EXPECT_EQ(moved.status(), brv::success_k);
        EXPECT_EQ(tracked::live, 3);
    }
    EXPECT_EQ(tracked::live, 0);
}

TEST(Mapping, CopyReportsTheFirstFailingPart) {
    using entry = brv::mapping<tracked, tracked>;
    entry element(tracked("k"), tracked("v"));

    auto copy = element.copy();
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->key.text, "k");
    EXPECT_EQ(copy->mapped.text, "v");
    // A mapping converts to a reference to its key.
    EXPECT_EQ(static_cast<tracked const&>(*copy).text, "k");
    EXPECT_EQ(brv::mapping_key_or_itself(*copy).text, "k");

    tracked::copies_fail = true;
    int before = tracked::live;
    auto failed = brv::copy_safely(element);
    // Cleared right after the call because the flag is static and would make copies fail in later
    // tests too.
    tracked::copies_fail = false;
    EXPECT_EQ(failed.status(), brv::out_of_memory_heap_k);
    // Compared with before, not zero, because element and copy are still alive; a half-built
    // mapping left behind would raise the count.
    EXPECT_EQ(tracked::live, before);
}

TEST(Helpers, ArithmeticAndAtomics) {
    EXPECT_EQ(brv::larger_of(3, 7), 7);
    EXPECT_EQ(brv::smaller_of(3, 7), 3);
    EXPECT_EQ(brv::bits_to_hold(0), 0u);
    // 32 is 100000 in binary, six digits, whereas 31 would fit in five.
    EXPECT_EQ(brv::bits_to_hold(32), 6u);
    EXPECT_EQ(brv::roundup_to_pow2(33), 64u);
    // An exact power of two stays as it is, while 33 goes up to 64.
    EXPECT_EQ(brv::roundup_to_pow2(64), 64u);

    std::uint64_t counter = 0;
    // The result is the value after the operation: 0 + 5 gives 5, then 5 - 2 gives 3.
    EXPECT_EQ(brv::atomic_add_fetch(counter, std::uint64_t{5}), 5u);
    EXPECT_EQ(brv::atomic_sub_fetch(counter, std::uint64_t{2}), 3u);
    brv::atomic_store(counter, std::uint64_t{9});
    EXPECT_EQ(brv::atomic_load(counter), 9u);
    // No other thread changes counter, so a wait that blocked here would hang the test.
    brv::atomic_wait(counter, std::uint64_t{8});  // differs already: returns at once
}
