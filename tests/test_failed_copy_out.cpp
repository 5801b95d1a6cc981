// pop_smallest and ordered cursor steps whose caller cannot copy the element out. The
// caller's copy needs memory (here a list node from the failing allocator, as the module's
// copy into Python objects does), and its callback answers whether it got it. A failed copy
// must cost nothing: pop_smallest removes no entry, a cursor step does not move, and the
// same call tried again hands out the same element.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "support/fault_injection.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

using pair_t = std::pair<std::int64_t, std::int64_t>;
using pairs_t = std::vector<pair_t>;

// The caller's side: every element handed out is copied into a list whose nodes come from
// the failing allocator.
template <typename value_type_>
struct copy_out_t {
    std::list<pair_t, failing_allocator<pair_t>> copies;

    status_t operator()(value_type_ const& e) noexcept {
        try {
            copies.emplace_back(key_of(e), value_of(e));
        } catch (std::bad_alloc const&) {
            return out_of_memory_heap_k;
        }
        return success_k;
    }
    pairs_t taken() const { return pairs_t(copies.begin(), copies.end()); }
};

template <typename S>
class FailedCopyOut : public ::testing::Test {
  public:
    using value_t = typename S::value_t;
    S& store() { return *store_; }

    void put(std::int64_t k) { ASSERT_EQ(store().upsert(element<value_t>(k, k * 10)), success_k); }
    // What a reader sees, and what the store counts.
    std::map<std::int64_t, std::int64_t> contents() {
        std::map<std::int64_t, std::int64_t> seen;
        (void)store().for_each([&](value_t const& e) { seen.emplace(key_of(e), value_of(e)); });
        return seen;
    }
    static pair_t handed(std::int64_t k) { return {k, is_map_v<value_t> ? k * 10 : 0}; }

    // Runs `call` with the caller's next copy failing; whether that copy was reached.
    template <typename call_type_>
    static bool with_the_copy_failing(call_type_&& call) {
        fault_injection::arm(0);
        call();
        bool const fired = fault_injection::fired();
        fault_injection::disarm();
        return fired;
    }

  private:
    std::unique_ptr<S> store_ = std::make_unique<S>(make_store<S>());
};

// Every sorted composition: both sharings, every isolation level, sets and maps.
using sorted_compositions = ::testing::Types<
    locked_t<monotonic_t<tree_map_core_t>>, locked_t<monotonic_t<tree_set_core_t>>,
    partitioned_t<monotonic_t<tree_map_core_t>>, partitioned_t<monotonic_t<tree_set_core_t>>
    ,
    locked_t<snapshot_t<tree_map_core_t>>, locked_t<snapshot_t<tree_set_core_t>>,
    locked_t<serializable_t<tree_map_core_t>>, locked_t<serializable_t<tree_set_core_t>>,
    locked_t<strict_t<tree_map_core_t>>, locked_t<strict_t<tree_set_core_t>>,
    partitioned_t<snapshot_t<tree_map_core_t>>, partitioned_t<snapshot_t<tree_set_core_t>>,
    partitioned_t<serializable_t<tree_map_core_t>>, partitioned_t<serializable_t<tree_set_core_t>>,
    partitioned_t<strict_t<tree_map_core_t>>, partitioned_t<strict_t<tree_set_core_t>>
    >;
TYPED_TEST_SUITE(FailedCopyOut, sorted_compositions);

// Each pop is first tried with the copy failing: out_of_memory_heap_k, and the store exactly
// as it was; the retry then takes that same smallest entry.
TYPED_TEST(FailedCopyOut, PopSmallestRemovesNothingWhenTheCopyFails) {
    auto& store = this->store();
    for (std::int64_t k = 40; k >= 0; k -= 4) this->put(k);  // keys in several partitions
    copy_out_t<typename TestFixture::value_t> out;
    pairs_t expected;
    for (std::int64_t k = 0; k <= 40; k += 4) {
        auto const before = this->contents();
        std::size_t const size = store.size();
        status_t refused = success_k;
        EXPECT_TRUE(TestFixture::with_the_copy_failing([&] { refused = store.pop_smallest(out); })) << k;
        EXPECT_EQ(refused, out_of_memory_heap_k) << k;
        EXPECT_EQ(this->contents(), before) << k;
        EXPECT_EQ(store.size(), size) << k;
        EXPECT_TRUE(out.copies.empty() || out.taken().back() != TestFixture::handed(k)) << k;

        EXPECT_EQ(store.pop_smallest(out), success_k) << k;
        expected.push_back(TestFixture::handed(k));
    }
    EXPECT_EQ(out.taken(), expected);
    EXPECT_EQ(store.pop_smallest(out), key_not_found_k);
    EXPECT_EQ(store.size(), 0u);
}

// Cursor walks over a table of windows, with the caller's copy failing on chosen steps: a
// failed step answers out_of_memory_heap_k and hands out nothing, and the walk still hands
// out every key of its window once, in order.
TYPED_TEST(FailedCopyOut, CursorStepsWhoseCopyFailsSkipNothing) {
    auto& store = this->store();
    std::vector<std::int64_t> stored;
    for (std::int64_t k = 0; k < 120; k += 3) {
        this->put(k);
        stored.push_back(k);
    }
    auto window = [&](std::int64_t from, std::int64_t upper) {
        pairs_t keys;
        for (std::int64_t k : stored)
            if (k >= from && k < upper) keys.push_back(TestFixture::handed(k));
        return keys;
    };
    struct case_t {
        char const* name;
        std::optional<std::int64_t> from, upper;
        std::function<bool(int)> fails;  // by step number, retries counted
        pairs_t expected;
    };
    std::int64_t const end = 1 << 20;
    std::vector<case_t> const cases = {
        {"every other step", {}, {}, [](int n) { return n % 2 == 0; }, window(0, end)},
        {"the first step of a walk from an absent key", 31, {}, [](int n) { return n == 0; }, window(31, end)},
        {"two steps in a row, then some", 10, 80, [](int n) { return n % 7 < 2; }, window(10, 80)},
        {"the last key before the bound, twice", {}, 30, [](int n) { return n == 9 || n == 10; }, window(0, 30)},
    };
    for (case_t const& c : cases) {
        auto cursor = c.from && c.upper ? store.cursor_range(key(*c.from), key(*c.upper))
                      : c.from          ? store.cursor_from(key(*c.from))
                      : c.upper         ? store.cursor_up_to(key(*c.upper))
                                        : store.cursor();
        copy_out_t<typename TestFixture::value_t> out;
        int refusals = 0;
        for (int n = 0; !cursor.exhausted() && n < 1000; ++n) {
            std::size_t const before = out.copies.size();
            status_t status = success_k;
            bool fired = false;
            if (c.fails(n))
                fired = TestFixture::with_the_copy_failing([&] { status = cursor.next(out); });
            else
                status = cursor.next(out);
            if (fired) {
                EXPECT_EQ(status, out_of_memory_heap_k) << c.name << ", step " << n;
                ++refusals;
                continue;
            }
            EXPECT_EQ(status, success_k) << c.name << ", step " << n;
            if (out.copies.size() == before) break;  // nothing handed out: the walk has ended
        }
        EXPECT_GT(refusals, 0) << c.name;
        EXPECT_EQ(out.taken(), c.expected) << c.name;
        EXPECT_TRUE(cursor.exhausted()) << c.name;
    }
}

// A retry reads the store again: a key written between the position and the refused key
// comes out first, and the refused key after it.
TYPED_TEST(FailedCopyOut, ARetriedCursorStepSeesWhatWasWrittenMeanwhile) {
    for (std::int64_t k : {1, 33, 70}) this->put(k);  // 1 and 33 share a partition
    auto cursor = this->store().cursor();
    copy_out_t<typename TestFixture::value_t> out;
    EXPECT_EQ(cursor.next(out), success_k);
    status_t refused = success_k;
    EXPECT_TRUE(TestFixture::with_the_copy_failing([&] { refused = cursor.next(out); }));
    EXPECT_EQ(refused, out_of_memory_heap_k);
    this->put(17);
    while (!cursor.exhausted() && out.copies.size() < 10)
        if (std::size_t const before = out.copies.size(); succeeded(cursor.next(out)) && out.copies.size() == before)
            break;
    EXPECT_EQ(out.taken(), (pairs_t{TestFixture::handed(1), TestFixture::handed(17), TestFixture::handed(33),
                                    TestFixture::handed(70)}));
}

} // namespace
} // namespace tolvenmark::brivantile
