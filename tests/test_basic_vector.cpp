// The growable vector: growth rule, exact large reservations, and failures that change nothing.
#include <gtest/gtest.h>

#include <string>

#include "brivantile/basic_vector.hpp"
#include "support/fault_injection.hpp"

namespace brv = tolvenmark::brivantile;
using brv::testing::failing_allocator;
using brv::testing::fault_injection;

TEST(BasicVector, GrowsFourEightSixteen) {
    brv::basic_vector<int> v;
    EXPECT_EQ(v.capacity(), 0u);
    EXPECT_EQ(v.data(), nullptr);
    // Entry i is the capacity after append i + 1. The first append takes the empty vector to 4,
    // the fifth finds 4 full and doubles it to 8, and the ninth doubles 8 to 16.
    std::uint64_t seen[] = {4, 4, 4, 4, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(v.push_back(int(i)), brv::success_k);
        EXPECT_EQ(v.capacity(), seen[i]) << "after " << i + 1 << " appends";
    }
    // Checked after all nine appends, so the elements have been carried through both regrowths, 4
    // to 8 and 8 to 16.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(v[i], i);
}

TEST(BasicVector, ReserveIsExactAboveTheGrowthRule) {
    struct row { std::uint64_t request, capacity; };
    // Zero allocates nothing, 3 is raised to the first growth step of 4, and 10 and 100000 are
    // taken as they are, not rounded up to 16 or a higher power of two.
    for (auto [request, capacity] : {row{0, 0}, row{3, 4}, row{10, 10}, row{100000, 100000}}) {
        brv::basic_vector<std::string> v;
        EXPECT_EQ(v.reserve(request), brv::success_k);
        EXPECT_EQ(v.capacity(), capacity) << "reserve(" << request << ")";
    }
    auto made = brv::basic_vector<int>::make(7);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->capacity(), 7u);
    EXPECT_TRUE(made->empty());
}

TEST(BasicVector, RequestAboveTheLargestCountChangesNothing) {
    brv::basic_vector<std::string> v;
    ASSERT_EQ(v.push_back(std::string("kept")), brv::success_k);
    auto* data = v.data();
    // One request sits just past the limit; the other is the largest 64-bit value, for which count
    // times element size would wrap around to a smaller number of bytes.
    for (std::uint64_t n : {brv::basic_vector<std::string>::max_count_k + 1, ~std::uint64_t{0}}) {
        EXPECT_EQ(v.reserve(n), brv::out_of_memory_heap_k);
        EXPECT_EQ(v.size(), 1u);
        EXPECT_EQ(v.capacity(), 4u);
        EXPECT_EQ(v.data(), data);
        EXPECT_EQ(v[0], "kept");
    }
    EXPECT_EQ(brv::basic_vector<int>::make(brv::basic_vector<int>::max_count_k + 1).status(),
              brv::out_of_memory_heap_k);
}

// Both kinds of allocator failure (a null block, a thrown bad_alloc) come back as a status and
// leave elements, size and capacity as they were.
template <typename A>
void expect_failed_growth_changes_nothing() {
    brv::basic_vector<std::string, A> v;
    // Four appends fill the first array exactly, so the next append has to allocate and meets the
    // armed failure.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(v.push_back(std::to_string(i)), brv::success_k);
    auto* data = v.data();

    fault_injection::arm(0);
    std::string fifth = "fifth";
    // std::move is only a cast, so the string stays intact as long as push_back obtains the new
    // array before it constructs from its argument.
    EXPECT_EQ(v.push_back(std::move(fifth)), brv::out_of_memory_heap_k);
    EXPECT_TRUE(fault_injection::fired());
    EXPECT_EQ(fifth, "fifth");  // the element's source is untouched
    EXPECT_EQ(v.size(), 4u);
    EXPECT_EQ(v.capacity(), 4u);
    EXPECT_EQ(v.data(), data);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(v[i], std::to_string(i));

    fault_injection::arm(0);
    EXPECT_EQ(v.reserve(100), brv::out_of_memory_heap_k);
    EXPECT_EQ(v.capacity(), 4u);

    fault_injection::arm(0);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments. Rebinding gives the int vector the same failure kind as A.
    EXPECT_EQ((brv::basic_vector<int, typename std::allocator_traits<A>::template rebind_alloc<int>>::make(3).status()),
              brv::out_of_memory_heap_k);
    fault_injection::disarm();

    ASSERT_EQ(v.push_back(std::move(fifth)), brv::success_k);  // and it grows again afterwards
    EXPECT_EQ(v.capacity(), 8u);
    EXPECT_EQ(v[4], "fifth");
}

TEST(BasicVector, FailedGrowthChangesNothing) {
    expect_failed_growth_changes_nothing<failing_allocator<std::string, true>>();
    expect_failed_growth_changes_nothing<failing_allocator<std::string, false>>();
    // Read once both calls have returned and destroyed their vectors, so a block still counted
    // here was leaked, for instance on a failed growth.
    EXPECT_EQ(fault_injection::live_blocks(), 0);
}

TEST(BasicVector, ClearKeepsTheArrayAndMovesEmptyTheSource) {
    brv::basic_vector<std::string, failing_allocator<std::string>> v;
    for (int i = 0; i < 8; ++i) ASSERT_EQ(v.push_back(std::to_string(i)), brv::success_k);
    v.clear();
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), 8u);

    // Appending up to the old capacity allocates nothing: an armed failure never fires.
    fault_injection::arm(0);
    // Eight appends fit the kept capacity of 8 exactly; a ninth would allocate and trip the armed
    // failure.
    for (int i = 0; i < 8; ++i) ASSERT_EQ(v.push_back(std::to_string(i)), brv::success_k);
    EXPECT_FALSE(fault_injection::fired());
    fault_injection::disarm();

    auto moved = std::move(v);
    EXPECT_EQ(moved.size(), 8u);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), 0u);
    EXPECT_EQ(v.data(), nullptr);

    brv::basic_vector<std::string, failing_allocator<std::string>> target;
    // The target owns an array and an element before the assignment, so the move has to replace
    // existing contents rather than fill an empty vector.
    ASSERT_EQ(target.push_back(std::string("old")), brv::success_k);
    target = std::move(moved);
    EXPECT_EQ(target.size(), 8u);
    EXPECT_EQ(target[7], "7");

}

TEST(BasicVector, AppendIntoReservedRoom) {
    brv::basic_vector<std::string> v;
    ASSERT_EQ(v.reserve(2), brv::success_k);
    // This append relies on the room reserved above: reserve(2) gave 4 slots, and the two appends
    // use half of them.
    v.push_back(brv::assume_reserved_t{}, std::string("low"));
    v.push_back(brv::assume_reserved_t{}, std::string("high"));
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.capacity(), 4u);
    EXPECT_EQ(v.back(), "high");
}

// An element appended from the vector itself survives the growth that appending triggers.
TEST(BasicVector, AppendingAnElementOfTheSameVectorWhileFull) {
    brv::basic_vector<std::string> v;
    // Forty characters exceed the inline buffer of the common std::string implementations, so each
    // text has its own heap block and a read from a destroyed element is more likely to show.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(v.push_back(std::string(40, char('a' + i))), brv::success_k);
    ASSERT_EQ(v.size(), v.capacity());
    // The argument refers into the array being replaced, so the new element must be built from it
    // before the old elements are moved or destroyed; otherwise v[4] would not hold the 40 b's.
    ASSERT_EQ(v.push_back(std::move(v[1])), brv::success_k);
    EXPECT_EQ(v.size(), 5u);
    EXPECT_EQ(v[4], std::string(40, 'b'));
}
