// The hash-table layout (slot counts, bucket heads, the slot walk) and the open-addressing
// table over it: probing past and into tombstones, growth and purging, replacement without
// growth, out-of-memory leaving the table untouched, and a randomized comparison with the
// standard containers under an invariant check.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brivantile/basic_hash_table.hpp"
#include "brivantile/hash_layout.hpp"
#include "support/fault_injection.hpp"
#include "values/elements.hpp"

namespace {

using namespace tolvenmark::brivantile;
using tolvenmark::brivantile::testing::failing_allocator;
using tolvenmark::brivantile::testing::fault_injection;

// ---------------------------------------------------------------------------------------
// Element types

// Counts live instances, so leaks and double destruction show.
struct tracked_t {
    // Signed, and shared by every test in the program, so the tests record it first and compare
    // differences; a second destruction pulls the count below that baseline.
    static inline std::int64_t live = 0;
    std::int64_t key = 0;
    std::int64_t value = 0;

    tracked_t(std::int64_t k, std::int64_t v = 0) noexcept : key(k), value(v) { ++live; }
    // Moving counts a new instance and leaves the source counted, so code that relocates an
    // element must also destroy the one it moved from, or live stays one too high.
    tracked_t(tracked_t&& other) noexcept : key(other.key), value(other.value) { ++live; }
    // Assignment neither starts nor ends a lifetime, so live stays put; a replacement made this
    // way keeps one instance per key.
    tracked_t& operator=(tracked_t&& other) noexcept {
        key = other.key;
        value = other.value;
        return *this;
    }
    // With copying deleted, a table operation used here that copied an element would not compile.
    tracked_t(tracked_t const&) = delete;
    tracked_t& operator=(tracked_t const&) = delete;
    ~tracked_t() { --live; }
};

// The overload for a bare key must return what the element overload returns for that key;
// otherwise a lookup by key would start from another home than the insertion did.
struct tracked_hash_t {
    std::size_t operator()(tracked_t const& t) const noexcept { return static_cast<std::size_t>(t.key); }
    std::size_t operator()(std::int64_t key) const noexcept { return static_cast<std::size_t>(key); }
};
// Only the key is compared, so an upsert with a known key and a new value is a replacement, not a
// second element.
struct tracked_equal_t {
    bool operator()(tracked_t const& a, tracked_t const& b) const noexcept { return a.key == b.key; }
    bool operator()(tracked_t const& a, std::int64_t key) const noexcept { return a.key == key; }
};

// Integer keys hash to themselves, as the stores' integer keys do.
struct identity_hash_t {
    // A negative key converts modulo the range of size_t, so -1 hashes to all ones.
    std::size_t operator()(std::int64_t key) const noexcept { return static_cast<std::size_t>(key); }
};

using int_map_t = basic_hash_table<mapping<std::int64_t, std::int64_t>, identity_hash_t, std::equal_to<>>;
mapping<std::int64_t, std::int64_t> entry(std::int64_t key, std::int64_t value) { return {std::move(key), std::move(value)}; }
using tracked_table_t = basic_hash_table<tracked_t, tracked_hash_t, tracked_equal_t>;
using string_table_t = basic_hash_table<std::string, std::hash<std::string_view>, std::equal_to<>>;

// The flag is handed on to the allocator; the tests run both instantiations and expect the same
// status codes from them.
template <bool throws>
using failing_table_t = basic_hash_table<tracked_t, tracked_hash_t, tracked_equal_t, failing_allocator<std::byte, throws>>;

// These overloads let expect_sound pass any element type used here back to find() as a key that
// the table's hash and equality accept.
std::int64_t key_of(std::int64_t key) { return key; }
std::int64_t key_of(tracked_t const& t) { return t.key; }
template <typename K, typename V>
K const& key_of(mapping<K, V> const& m) { return m.key; }
std::string const& key_of(std::string const& s) { return s; }
key_variant_t const& key_of(key_variant_t const& k) { return k; }

// ---------------------------------------------------------------------------------------
// The invariant checker: heads agree with the counters, no slot is both populated and
// deleted, and every element is reached by the probe from its home.

template <typename table_t>
void expect_sound(table_t const& table) {
    auto const& storage = table.storage();
    // A table without a block must have every counter at zero, and the return keeps the loops
    // below from reading heads that do not exist.
    if (!storage.memory) {
        EXPECT_EQ(table.slots_count(), 0u);
        EXPECT_EQ(table.size(), 0u);
        EXPECT_EQ(table.deleted_count(), 0u);
        return;
    }
    std::uint64_t const slots = table.slots_count();
    // Fatal, because the walk below wraps with slots - 1 as a mask, which visits every slot only
    // for a power of two.
    ASSERT_TRUE(std::has_single_bit(slots));
    ASSERT_GE(slots, 32u);
    EXPECT_EQ(table.growth_threshold(), slots * 3 / 4);
    std::uint64_t populated = 0, deleted = 0;
    for (std::uint64_t bucket = 0; bucket != table.bucket_count(); ++bucket) {
        // Recounting both lanes from the heads checks the counters against the slots themselves,
        // so a counter that drifted during erase, reuse or rebuild shows here.
        hash_bucket_head_t const head = storage.headers[bucket];
        EXPECT_EQ(head.populations & head.deletions, 0u) << "bucket " << bucket;
        populated += static_cast<std::uint64_t>(std::popcount(populated_bits(head)));
        deleted += static_cast<std::uint64_t>(std::popcount(deleted_bits(head)));
    }
    ASSERT_EQ(populated, table.size());
    ASSERT_EQ(deleted, table.deleted_count());
    // Tombstones count towards the limit too. That keeps at least a quarter of the slots free, 8
    // of 32, so a probe for an absent key meets a free slot and ends.
    EXPECT_LE(populated + deleted, table.growth_threshold());

    std::uint64_t walked = 0, previous_slot = 0;
    for (auto it = table.begin(); it != table.end(); ++it, ++walked) {
        // The first element has no predecessor; comparing it with the initial 0 would wrongly
        // reject an element in slot 0.
        if (walked) { EXPECT_GT(it.slot(), previous_slot); }
        previous_slot = it.slot();
        std::uint64_t const home = table.home_slot(*it);
        // Follows the probe with its wrap: for home 30 and an element in slot 1 of 32 it checks
        // 30, 31 and 0. Tombstones may lie on the way, but a free slot would end a lookup before
        // it reached the element.
        for (std::uint64_t slot = home; slot != it.slot(); slot = (slot + 1) & (slots - 1))
            ASSERT_FALSE(storage.slot_ref(slot).is_free()) << "a free slot cuts off slot " << it.slot();
        // Comparing slots, not just success, also catches duplicates: the later of two elements
        // with one key would find the earlier one's slot.
        ASSERT_EQ(table.find(key_of(*it)).slot(), it.slot());
    }
    EXPECT_EQ(walked, table.size());
}

// Where every element sits, to prove an operation changed nothing.
template <typename table_t>
std::vector<std::pair<std::uint64_t, std::int64_t>> layout_of(table_t const& table) {
    std::vector<std::pair<std::uint64_t, std::int64_t>> result;
    // Packs key and value into one number, key 13 with value 2 giving 13002. This is unambiguous
    // while values stay within 0 to 999.
    for (auto it = table.begin(); it != table.end(); ++it) result.emplace_back(it.slot(), it->key * 1000 + it->value);
    return result;
}

// Keys whose probe starts at `home` in a table of `slots` slots.
template <typename table_t>
std::vector<std::int64_t> keys_with_home(table_t const& table, std::uint64_t home, std::size_t count,
                                         std::int64_t first = 1) {
    std::vector<std::int64_t> keys;
    // The search has no upper limit, so `home` must be a slot of this table. The keys come out
    // ascending and distinct, and hold only for the table's present slot count, so callers insert
    // one element first to get a block.
    for (std::int64_t k = first; keys.size() != count; ++k)
        if (table.home_slot(k) == home) keys.push_back(k);
    return keys;
}

// ---------------------------------------------------------------------------------------
// Layout

TEST(HashLayout, SlotCountsForPlannedElements) {
    struct case_t {
        std::uint64_t planned, slots;
    };
    // The smallest table whose three quarters cover the plan: 24 is exactly 32 * 3 / 4, so 25
    // needs 64, and 96 fills 128, so 97 needs 256. Plans of 0 to 2 still get the minimum of 32.
    // From 2^62 planned elements on, the answer is the marker value and not a slot count.
    for (case_t c : {case_t{0, 32}, {1, 32}, {2, 32}, {24, 32}, {25, 64}, {48, 64}, {49, 128}, {96, 128},
                     {97, 256}, {(1ull << 62) - 1, 1ull << 63}, {1ull << 62, hash_slots_count_t::unrepresentable_k},
                     {~0ull, hash_slots_count_t::unrepresentable_k}})
        EXPECT_EQ(hash_slots_count_t::from_slots(c.planned).raw, c.slots) << "planned " << c.planned;
}

TEST(HashLayout, AddressableCountsArePowersOfTwoWhoseBlockFits) {
    EXPECT_TRUE(hash_slots_count_t{32}.is_addressable(8));
    EXPECT_TRUE(hash_slots_count_t{1ull << 40}.is_addressable(16));
    EXPECT_FALSE(hash_slots_count_t{48}.is_addressable(8));   // not a power of two
    EXPECT_FALSE(hash_slots_count_t{16}.is_addressable(8));   // not a whole bucket
    // The plan yields 2^63 slots, and at 16 bytes each the elements alone would take 2^67 bytes.
    EXPECT_FALSE(hash_slots_count_t::from_slots((1ull << 62) - 1).is_addressable(16));
    EXPECT_TRUE(hash_slots_count_t{1ull << 59}.is_addressable(16));   // 2^54 buckets × 520 bytes fit
    EXPECT_FALSE(hash_slots_count_t{1ull << 60}.is_addressable(16));  // 2^55 buckets × 520 bytes do not
    // 64 slots make two buckets, each with 32 elements of 16 bytes and an 8-byte head: 2 * 520 =
    // 1040 bytes.
    EXPECT_EQ(hash_slots_count_t{64}.memory_usage(16), 2u * (32 * 16 + 8));
}

TEST(HashLayout, FreshStorageIsFreeWithThreeQuarterThreshold) {
    for (std::uint64_t slots : {32ull, 64ull, 1024ull}) {
        auto storage = hash_storage<std::int64_t>::make(hash_slots_count_t{slots}, {});
        ASSERT_NE(storage.memory, nullptr);
        EXPECT_EQ(storage.growth_threshold, slots * 3 / 4);
        // Elements and heads share one block, heads last: with 32 slots of 8 bytes they start at
        // byte 256.
        EXPECT_EQ(reinterpret_cast<std::byte*>(storage.headers), storage.memory + slots * 8);
        for (std::uint64_t s = 0; s != slots; ++s) ASSERT_TRUE(storage.slot_ref(s).is_free());
    }
}

TEST(HashLayout, SlotStatesFollowTheTwoLanes) {
    auto storage = hash_storage<std::int64_t>::make(hash_slots_count_t{64}, {});
    // Slot 37 is bit 5 of bucket 1, as 37 = 32 + 5, which is why the checks below read headers[1]
    // and 1u << 5.
    auto ref = storage.slot_ref(37);
    ref.mark_populated();
    EXPECT_EQ(ref.state(), populated_k);
    EXPECT_EQ(storage.headers[1].populations, 1u << 5);
    // Deleting moves the bit from one lane to the other; leaving it in both would give the state
    // forced by hand below.
    ref.mark_deleted();
    EXPECT_EQ(ref.state(), deleted_k);
    EXPECT_EQ(storage.headers[1].populations, 0u);
    EXPECT_EQ(storage.headers[1].deletions, 1u << 5);
    storage.headers[1].populations |= 1u << 5;  // never produced by the table
    EXPECT_EQ(ref.state(), locked_k);
    EXPECT_FALSE(ref.is_populated() || ref.is_deleted() || ref.is_free());
}

TEST(HashLayout, IteratorVisitsPopulatedSlotsInOrder) {
    auto storage = hash_storage<tracked_t>::make(hash_slots_count_t{64}, {});
    // Filled from the higher slot down, so a walk in insertion order would fail. Without a table
    // around the storage, the test itself must construct the element, mark its slot and raise the
    // counter, as clear() destroys by the marks.
    for (std::uint64_t s : {40u, 3u}) {
        std::construct_at(storage.elements + s, static_cast<std::int64_t>(s));
        storage.slot_ref(s).mark_populated();
        ++storage.populated_count;
    }
    // No element was ever constructed in slot 10, so clear() must free this slot without running a
    // destructor; the count of two destructions below depends on it.
    storage.slot_ref(10).mark_deleted();  // tombstones are skipped
    ++storage.deleted_count;
    hash_table_iterator<tracked_t> it(storage.slot_ref(0), storage.slots_count);
    // Slot 0 is free, so the new iterator does not yet stand on an element and has to be moved to
    // the first populated slot, 3.
    it.skip_non_populated();
    ASSERT_TRUE(it.isnt_end());
    EXPECT_EQ(it.slot(), 3u);
    // Counted from the current slot to the end: 64 - 3 = 61.
    EXPECT_EQ(it.slots_remaining(), 61u);
    ++it;
    EXPECT_EQ(it.slot(), 40u);
    EXPECT_EQ(it->key, 40);
    ++it;
    EXPECT_TRUE(it == end_sentinel_t{});
    // At the end the position equals the slot count, one past the last slot, so it must not be
    // dereferenced.
    EXPECT_EQ(it.slot(), 64u);

    std::int64_t const before = tracked_t::live;
    storage.clear();  // destroys both elements once, frees every slot, keeps the block
    EXPECT_EQ(tracked_t::live, before - 2);
    EXPECT_EQ(storage.populated_count + storage.deleted_count, 0u);
    EXPECT_EQ(storage.slots_count, 64u);
    EXPECT_TRUE(storage.slot_ref(10).is_free());

    // Clearing storage that never got a block must be harmless and must not allocate one.
    hash_storage<tracked_t> blockless;
    blockless.clear();
    EXPECT_EQ(blockless.memory, nullptr);
}

// ---------------------------------------------------------------------------------------
// Probing

TEST(HashTable, EmptyTableFindsNothingWithoutHashing) {
    // Reports a failure as soon as it is called. With no slots there is no home to compute, so
    // lookups and erasures have to answer before they hash.
    struct refusing_hash_t {
        std::size_t operator()(std::int64_t) const noexcept {
            ADD_FAILURE() << "hashed";
            return 0;
        }
    };
    basic_hash_table<std::int64_t, refusing_hash_t, std::equal_to<>> table;
    EXPECT_TRUE(table.find(std::int64_t{5}) == table.end());
    EXPECT_FALSE(table.erase(std::int64_t{5}));
    EXPECT_TRUE(table.begin() == table.end());
    EXPECT_EQ(table.slots_count(), 0u);
}

TEST(HashTable, TombstonesArePassedOverAndReused) {
    int_map_t table;
    ASSERT_EQ(table.upsert(entry(-1, 0)), success_k);  // allocates the 32 slots
    // Eight slots on, the run of three keys built below cannot meet the first key, even if it
    // wraps, so the expected positions are exact.
    std::uint64_t const home = (table.find(std::int64_t{-1}).slot() + 8) % 32;  // clear of the first key
    auto const keys = keys_with_home(table, home, 4);
    for (std::int64_t k : {keys[0], keys[1], keys[2]}) ASSERT_EQ(table.upsert(entry(k, 1)), success_k);
    EXPECT_EQ(table.find(keys[0]).slot(), home);
    EXPECT_EQ(table.find(keys[1]).slot(), (home + 1) % 32);
    EXPECT_EQ(table.find(keys[2]).slot(), (home + 2) % 32);

    // Removes the middle of the run. Were its slot made free instead of deleted, the probe for
    // keys[2] would stop there and miss it.
    ASSERT_TRUE(table.erase(keys[1]));
    EXPECT_TRUE(table.storage().slot_ref((home + 1) % 32).is_deleted());
    EXPECT_EQ(table.deleted_count(), 1u);
    EXPECT_EQ(table.find(keys[2]).slot(), (home + 2) % 32);  // found past the tombstone
    EXPECT_TRUE(table.find(keys[1]) == table.end());
    EXPECT_FALSE(table.erase(keys[1]));
    // The failed second erase must not count the same tombstone twice.
    EXPECT_EQ(table.deleted_count(), 1u);

    ASSERT_EQ(table.upsert(entry(keys[3], 2)), success_k);  // lands on the tombstone
    EXPECT_EQ(table.find(keys[3]).slot(), (home + 1) % 32);
    EXPECT_EQ(table.deleted_count(), 0u);
    // The first key and keys 0, 2 and 3; the reused slot has left the deleted count and joined the
    // size.
    EXPECT_EQ(table.size(), 4u);

    // Re-inserting a key that sits behind a tombstone replaces it and does not duplicate it.
    ASSERT_TRUE(table.erase(keys[0]));
    ASSERT_EQ(table.upsert(entry(keys[2], 9)), success_k);
    // The tombstone now lies in the home slot, ahead of the key. The upsert has to probe on to the
    // equal element before it may settle for that tombstone, so the element keeps its slot.
    EXPECT_EQ(table.find(keys[2]).slot(), (home + 2) % 32);
    EXPECT_EQ(table.find(keys[2])->mapped, 9);
    EXPECT_EQ(table.size(), 3u);
    expect_sound(table);
}

TEST(HashTable, ProbesWrapFromTheLastSlotToTheFirst) {
    int_map_t table;
    ASSERT_EQ(table.upsert(entry(-1, 0)), success_k);
    // Only slots 30 and 31 remain before the end of 32, so four keys with this home must continue
    // at 0 and 1.
    auto const keys = keys_with_home(table, 30, 4);
    for (std::int64_t k : keys) ASSERT_EQ(table.upsert(entry(k, 0)), success_k);
    std::vector<std::uint64_t> slots;
    for (std::int64_t k : keys) slots.push_back(table.find(k).slot());
    std::uint64_t const skip = table.find(std::int64_t{-1}).slot();  // the first key may sit in the way
    std::vector<std::uint64_t> expected;
    // If the first key held slot 0, for example, the four keys would sit in 30, 31, 1 and 2.
    for (std::uint64_t s = 30; expected.size() != 4; s = (s + 1) % 32)
        if (s != skip) expected.push_back(s);
    EXPECT_EQ(slots, expected);
    // Leaves a tombstone inside the run, so that finding the last key needs both passing a
    // tombstone and wrapping.
    ASSERT_TRUE(table.erase(keys[1]));
    EXPECT_EQ(table.find(keys[3]).slot(), expected[3]);
    expect_sound(table);
}

TEST(HashTable, IterationGoesBySlotNotByInsertion) {
    int_map_t table;
    std::vector<std::int64_t> inserted;
    // 20 keys stay under the limit of 24, so no rebuild moves elements in between.
    for (std::int64_t k = 0; k != 20; ++k) {
        ASSERT_EQ(table.upsert(entry(k * 7919, k)), success_k);
        inserted.push_back(k * 7919);
    }
    std::vector<std::int64_t> walked;
    std::uint64_t previous = 0;
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (!walked.empty()) { EXPECT_GT(it.slot(), previous); }
        previous = it.slot();
        walked.push_back(it->key);
    }
    EXPECT_NE(walked, inserted);
    // The keys went in ascending, so sorting the walk must give back exactly the inserted list:
    // nothing lost and nothing visited twice.
    std::sort(walked.begin(), walked.end());
    EXPECT_EQ(walked, inserted);
}

// Tables whose equality tells versions of one key apart keep them all on the key's run.
TEST(HashTable, VisitsEveryVersionOfAKey) {
    struct version_t {
        std::int64_t key, generation;
    };
    struct dated_t {
        std::int64_t key, generation;
    };
    // The generation is left out of the hash, so all versions of a key share one home and one
    // probe from there can reach them all.
    struct by_key_hash_t {
        std::size_t operator()(version_t const& v) const noexcept { return static_cast<std::size_t>(v.key); }
        std::size_t operator()(dated_t const& d) const noexcept { return static_cast<std::size_t>(d.key); }
        std::size_t operator()(std::int64_t key) const noexcept { return static_cast<std::size_t>(key); }
    };
    // Against another version or a dated_t, equality needs key and generation; against a bare key
    // it ignores the generation, so one bare key matches several elements.
    struct per_version_equal_t {
        bool operator()(version_t const& a, version_t const& b) const noexcept {
            return a.key == b.key && a.generation == b.generation;
        }
        bool operator()(version_t const& a, dated_t const& b) const noexcept {
            return a.key == b.key && a.generation == b.generation;
        }
        bool operator()(version_t const& a, std::int64_t key) const noexcept { return a.key == key; }
    };
    basic_hash_table<version_t, by_key_hash_t, per_version_equal_t> table;
    // The three versions of a key go in 40 insertions apart and the table grows in between, so the
    // visit also shows that rebuilds keep every version reachable.
    for (std::int64_t g = 1; g <= 3; ++g)
        for (std::int64_t k = 0; k != 40; ++k) ASSERT_EQ(table.upsert({k << 4, g}), success_k);
    ASSERT_EQ(table.size(), 120u);
    std::vector<std::int64_t> generations;
    table.probe_to_visit(std::int64_t{7 << 4}, [&](version_t const& v) {
        EXPECT_EQ(v.key, 7 << 4);
        generations.push_back(v.generation);
    });
    // Versions are visited in probe order, which need not be the order of insertion, so they are
    // sorted before comparing.
    std::sort(generations.begin(), generations.end());
    EXPECT_EQ(generations, (std::vector<std::int64_t>{1, 2, 3}));

    // Erasing by dated_t removes generation 2 alone; the probes afterwards must still get past its
    // tombstone to the others.
    EXPECT_TRUE(table.erase(dated_t{7 << 4, 2}));
    EXPECT_FALSE(table.erase(dated_t{7 << 4, 2}));
    generations.clear();
    table.probe_to_visit(std::int64_t{7 << 4}, [&](version_t const& v) { generations.push_back(v.generation); });
    std::sort(generations.begin(), generations.end());
    EXPECT_EQ(generations, (std::vector<std::int64_t>{1, 3}));
    int found = 0;
    table.probe_to_find(dated_t{7 << 4, 3}, [&](auto slot) {
        EXPECT_EQ(slot->generation, 3);
        ++found;
    });
    EXPECT_EQ(found, 1);
}

// Keys that differ only in high bits (strides of a power of two), or that share their low
// four bits (one partition of a partitioned store), still get short probe runs.
TEST(HashTable, KeysSharingLowBitsSpreadOverHomes) {
    struct shape_t {
        char const* name;
        std::int64_t (*key)(std::int64_t);
    };
    // The last shape multiplies as unsigned, where overflow wraps and is well defined, then clears
    // the low four bits and sets them to 5.
    for (shape_t shape : {shape_t{"i<<4", [](std::int64_t i) { return i << 4; }},
                          shape_t{"i<<16", [](std::int64_t i) { return i << 16; }},
                          shape_t{"i<<20", [](std::int64_t i) { return i << 20; }},
                          shape_t{"i<<32", [](std::int64_t i) { return i << 32; }},
                          shape_t{"i<<44", [](std::int64_t i) { return i << 44; }},
                          shape_t{"low4=5", [](std::int64_t i) { return static_cast<std::int64_t>(
                                                                   (static_cast<std::uint64_t>(i) * 0x2545f4914f6cdd1dull) & ~15ull) | 5; }}}) {
        int_map_t table;
        for (std::int64_t i = 0; i != 20000; ++i) ASSERT_EQ(table.upsert(entry(shape.key(i), i)), success_k);
        std::uint64_t displacement = 0;
        // The distance is masked so that a wrapped element counts properly: slot 1 with home 30 in
        // 32 slots gives (1 - 30) & 31 = 3.
        for (auto it = table.begin(); it != table.end(); ++it)
            displacement += (it.slot() - table.home_slot(*it)) & (table.slots_count() - 1);
        // The mean divides by the table's size, not by 20000, so it stays right even if a shape
        // yields the same key twice.
        EXPECT_LT(static_cast<double>(displacement) / static_cast<double>(table.size()), 1.0) << shape.name;
    }
}

// A run of consecutive integer keys, the commonest keys, sits nearly one key per home, so
// almost every lookup reads a single slot; spreading that scatters keys like random ones
// leaves about a quarter of them away from home. Runs near zero (where range() puts them)
// and far from it, of sizes that leave the table half and three quarters full; some runs
// far from zero fold less evenly, yet stay well under random.
TEST(HashTable, ConsecutiveKeysSitInTheirHomes) {
    struct run_t {
        std::int64_t first;
        double most_away;
    };
    // most_away is the share of keys allowed outside their home slot. The run from -70'000 ends at
    // -4'465 in the longer case, so it covers negative keys only.
    for (run_t const run : {run_t{0, 0.05}, run_t{1, 0.05}, run_t{1000, 0.05}, run_t{-70'000, 0.05},
                            run_t{std::int64_t{1} << 40, 0.05}, run_t{5'000'000, 0.15}})
        for (std::int64_t const count : {std::int64_t{1} << 16, std::int64_t{49'000}}) {
            int_map_t table;
            for (std::int64_t k = run.first; k != run.first + count; ++k)
                ASSERT_EQ(table.upsert(entry(k, k)), success_k);
            std::uint64_t away = 0;
            // The comparison adds 1 for each element outside its home, however far away it sits.
            for (auto it = table.begin(); it != table.end(); ++it) away += it.slot() != table.home_slot(*it);
            EXPECT_LT(static_cast<double>(away) / static_cast<double>(table.size()), run.most_away)
                << "first " << run.first << ", count " << count;
        }
}

// The stores' own elements: map entries and bare keys, hashed and compared by key alone.
TEST(HashTable, HoldsTheStoresElements) {
    basic_hash_table<entry_t, key_variant_hash_t, key_variant_equal_t> map;
    for (int i = 0; i != 100; ++i)
        ASSERT_EQ(map.upsert(entry_t(key_variant_t(utf8_t("k" + std::to_string(i))), value_variant_t(std::int64_t{i}))),
                  success_k);
    // The new value has another type than the old one, yet equality looks at the key only, so this
    // replaces the entry and the size stays 100.
    ASSERT_EQ(map.upsert(entry_t(key_variant_t(utf8_t("k7")), value_variant_t(utf8_t("seven")))), success_k);
    EXPECT_EQ(map.size(), 100u);
    auto seven = map.find(key_variant_t(utf8_t("k7")));
    ASSERT_TRUE(seven.isnt_end());
    EXPECT_EQ(std::get<utf8_t>(seven->mapped.value).text, "seven");
    EXPECT_TRUE(map.find(key_variant_t(utf8_t("k100"))).is_end());
    EXPECT_TRUE(map.erase(key_variant_t(utf8_t("k3"))));
    EXPECT_FALSE(map.erase(key_variant_t(utf8_t("k3"))));
    EXPECT_EQ(map.size(), 99u);
    expect_sound(map);

    basic_hash_table<key_variant_t, key_variant_hash_t, key_variant_equal_t> set;
    // The shifted keys share their low four bits, all zero.
    for (std::int64_t i = 0; i != 100; ++i) ASSERT_EQ(set.upsert(key_variant_t(i << 4)), success_k);
    EXPECT_TRUE(set.find(key_variant_t(std::int64_t{16})).isnt_end());
    EXPECT_TRUE(set.find(key_variant_t(std::uint64_t{16})).is_end());  // another alternative is another key
    expect_sound(set);
}

// ---------------------------------------------------------------------------------------
// Growth

TEST(HashTable, FirstInsertionAllocatesAndTheTwentyFifthKeyGrows) {
    tracked_table_t table;
    ASSERT_EQ(table.upsert(tracked_t(0)), success_k);
    EXPECT_EQ(table.slots_count(), 32u);
    EXPECT_EQ(table.growth_threshold(), 24u);
    for (std::int64_t k = 1; k != 24; ++k) ASSERT_EQ(table.upsert(tracked_t(k)), success_k);
    EXPECT_EQ(table.slots_count(), 32u);
    // The 24 elements meet the limit of 24 exactly, which is still allowed; this one would exceed
    // it, so the table moves to 64 slots first.
    ASSERT_EQ(table.upsert(tracked_t(24)), success_k);
    EXPECT_EQ(table.slots_count(), 64u);
    EXPECT_EQ(table.growth_threshold(), 48u);
    EXPECT_EQ(table.size(), 25u);
    expect_sound(table);
}

TEST(HashTable, ReplacementAtTheThresholdDoesNotGrow) {
    tracked_table_t table;
    for (std::int64_t k = 0; k != 24; ++k) ASSERT_EQ(table.upsert(tracked_t(k, 1)), success_k);
    // The argument of the upsert below is a temporary that is gone by the check, so an equal count
    // means that the replacement left exactly one instance for the key.
    std::int64_t const live = tracked_t::live;
    ASSERT_EQ(table.upsert(tracked_t(13, 2)), success_k);
    EXPECT_EQ(table.slots_count(), 32u);
    EXPECT_EQ(table.size(), 24u);
    EXPECT_EQ(table.find(std::int64_t{13})->value, 2);
    EXPECT_EQ(tracked_t::live, live);
}

// A table filled to its limit and then only updated (a steady workload) probes once per
// update: the probe that checks for an equal element also replaces it.
TEST(HashTable, UpdateAtTheThresholdProbesOnce) {
    // Static, because a local class cannot use an automatic variable of the enclosing function.
    static std::int64_t hashes = 0;
    struct counting_hash_t {
        std::size_t operator()(std::int64_t key) const noexcept {
            ++hashes;
            return static_cast<std::size_t>(key);
        }
    };
    basic_hash_table<mapping<std::int64_t, std::int64_t>, counting_hash_t, std::equal_to<>> table;
    for (std::int64_t k = 0; k != 24; ++k) ASSERT_EQ(table.upsert(entry(k, 1)), success_k);
    // The table must be exactly full, as only then does an upsert have to decide between replacing
    // and rebuilding.
    ASSERT_EQ(table.size(), table.growth_threshold());
    hashes = 0;
    ASSERT_EQ(table.upsert(entry(13, 2)), success_k);
    // One hash means one probe. The check has to precede the find() below, which hashes again.
    EXPECT_EQ(hashes, 1);
    EXPECT_EQ(table.find(std::int64_t{13})->mapped, 2);
    EXPECT_EQ(table.slots_count(), 32u);
}

// A rebuild that meets tombstones purges them; it is sized from the live elements, so a
// table of few keys that come and go stays small.
TEST(HashTable, RebuildPurgesTombstonesWithoutGrowing) {
    tracked_table_t table;
    for (std::int64_t k = 0; k != 24; ++k) ASSERT_EQ(table.upsert(tracked_t(k)), success_k);
    for (std::int64_t k = 0; k != 4; ++k) ASSERT_TRUE(table.erase(k));
    EXPECT_EQ(table.size(), 20u);
    EXPECT_EQ(table.deleted_count(), 4u);
    ASSERT_EQ(table.upsert(tracked_t(100)), success_k);  // 20 + 4 + 1 > 24: rebuild
    // 21 live elements fit the limit of 24. Sizing by the 25 slots in use and asked for would have
    // doubled the table.
    EXPECT_EQ(table.slots_count(), 32u);
    EXPECT_EQ(table.deleted_count(), 0u);
    EXPECT_EQ(table.size(), 21u);
    expect_sound(table);

    int_map_t churned;
    for (std::int64_t k = 0; k != 10; ++k) ASSERT_EQ(churned.upsert(entry(k, 0)), success_k);
    std::uint64_t largest = 0;
    for (std::int64_t k = 10; k != 100010; ++k) {
        ASSERT_EQ(churned.upsert(entry(k, 0)), success_k);
        ASSERT_TRUE(churned.erase(k));
        largest = larger_of(largest, churned.slots_count());
    }
    // At most 11 elements are ever alive here, however many of the 100,000 keys have passed
    // through.
    EXPECT_LE(largest, 64u);
    EXPECT_EQ(churned.size(), 10u);
    expect_sound(churned);
}

// Counts block allocations, to show how often a table rebuilds.
template <typename T>
struct counting_allocator {
    using value_type = T;
    // Each instantiation has its own counter, so the test resets and reads the one for std::byte,
    // the type it gives the table.
    static inline std::int64_t allocations = 0;
    counting_allocator() noexcept = default;
    // Allocators must be convertible between value types so that a container can rebind them.
    template <typename U>
    counting_allocator(counting_allocator<U> const&) noexcept {}
    T* allocate(std::size_t n) {
        ++allocations;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    // The allocator has no state, so memory from one instance may be released through any other.
    template <typename U>
    bool operator==(counting_allocator<U> const&) const noexcept { return true; }
};

// Churn at a live count that just fits a table must not rebuild on every insertion.
TEST(HashTable, ChurnAtTheThresholdRebuildsRarely) {
    basic_hash_table<std::int64_t, identity_hash_t, std::equal_to<>, counting_allocator<std::byte>> table;
    // 767 is one below the limit of 1024 slots, 768. Each round below adds an element and erases
    // it again, so tombstones soon use up the last free place.
    for (std::int64_t k = 0; k != 767; ++k) ASSERT_EQ(table.upsert(std::int64_t(k)), success_k);
    ASSERT_EQ(table.slots_count(), 1024u);
    // Reset after filling, so that only blocks taken during the churn are counted.
    counting_allocator<std::byte>::allocations = 0;
    for (std::int64_t k = 1000; k != 21000; ++k) {
        ASSERT_EQ(table.upsert(std::int64_t(k)), success_k);
        ASSERT_TRUE(table.erase(k));
    }
    // 20,000 insertions with fewer than 100 allocations is under one rebuild in 200. A rebuild
    // that kept a size with no slack would run out of room again almost at once.
    EXPECT_LT(counting_allocator<std::byte>::allocations, 100);
    EXPECT_LE(table.slots_count(), 2048u);
    expect_sound(table);
}

// A table that lost most of its elements is rebuilt smaller when room is next asked for,
// sized from its live elements as growth is; without a smaller block it keeps its own,
// which has the room.
TEST(HashTable, ASparseTableIsRebuiltSmallerAtTheNextReservation) {
    int_map_t table;
    for (std::int64_t k = 0; k != 4096; ++k) ASSERT_EQ(table.upsert(entry(k, k)), success_k);
    // 4096 elements exceed 3072, the limit of 4096 slots.
    ASSERT_EQ(table.slots_count(), 8192u);
    for (std::int64_t k = 1100; k != 4096; ++k) ASSERT_TRUE(table.erase(k));
    // An eighth of 8192 is 1024, and 1100 elements plus the requested one lie above it.
    EXPECT_EQ(table.reserve_more(1), int_map_t::unchanged_k);  // 1101 of 8192: not under an eighth
    for (std::int64_t k = 1000; k != 1100; ++k) ASSERT_TRUE(table.erase(k));
    // Now 1000 + 1 = 1001 lies below 1024, so the table is rebuilt.
    EXPECT_EQ(table.reserve_more(1), int_map_t::reallocated_k);
    EXPECT_EQ(table.slots_count(), 2048u);  // 1001 and an eighth, at three quarters
    EXPECT_EQ(table.deleted_count(), 0u);
    EXPECT_EQ(table.size(), 1000u);
    for (std::int64_t k = 0; k != 1000; ++k) ASSERT_EQ(table.find(k)->mapped, k);
    expect_sound(table);
    // Far from an eighth of the smaller table: no rebuild back and forth.
    for (std::int64_t k = 300; k != 1000; ++k) ASSERT_TRUE(table.erase(k));
    // 300 + 1 elements against 2048 / 8 = 256: not sparse enough for another rebuild.
    EXPECT_EQ(table.reserve_more(1), int_map_t::unchanged_k);
    EXPECT_EQ(table.slots_count(), 2048u);
    // The smallest table stays, however empty.
    for (std::int64_t k = 0; k != 300; ++k) ASSERT_TRUE(table.erase(k));
    EXPECT_EQ(table.reserve_more(1), int_map_t::reallocated_k);
    EXPECT_EQ(table.slots_count(), 32u);
    EXPECT_EQ(table.reserve_more(0), int_map_t::unchanged_k);

    for (bool throws : {true, false}) {
        // Takes the table by value as a generic parameter, so one body serves both allocator
        // types. A failed ASSERT leaves only this lambda, not the test.
        auto check = [](auto table) {
            for (std::int64_t k = 0; k != 200; ++k) ASSERT_EQ(table.upsert(tracked_t(k, 1)), success_k);
            for (std::int64_t k = 10; k != 200; ++k) ASSERT_TRUE(table.erase(k));
            auto const before = layout_of(table);
            fault_injection::arm(0);
            // Shrinking is optional: the present block already has room for one more, so a failed
            // allocation is reported as unchanged and not as failed.
            EXPECT_EQ(table.reserve_more(1), decltype(table)::unchanged_k);
            // Shows that a smaller block was really asked for; without this check, a table that
            // never tried to shrink would pass as well.
            EXPECT_TRUE(fault_injection::fired());
            fault_injection::disarm();
            EXPECT_EQ(layout_of(table), before);
            ASSERT_EQ(table.upsert(tracked_t(500, 1)), success_k);
            expect_sound(table);
        };
        // The allocator type is a template argument and needs a constant, so the runtime flag has
        // to choose between two instantiations.
        if (throws)
            check(failing_table_t<true>());
        else
            check(failing_table_t<false>());
    }
}

TEST(HashTable, ReservedRoomTakesEmplacementsWithoutGrowth) {
    tracked_table_t table;
    for (std::int64_t k = 0; k != 20; ++k) ASSERT_EQ(table.upsert(tracked_t(k)), success_k);
    // The 20 present elements count as well: room for 220 needs 512 slots, because 256 stop at
    // 192.
    ASSERT_NE(table.reserve_more(200), tracked_table_t::failed_k);
    std::uint64_t const slots = table.slots_count();
    EXPECT_GE(table.growth_threshold(), 220u);
    EXPECT_EQ(table.reserve_more(200), tracked_table_t::unchanged_k);
    // The tags are the caller's promises that room is reserved and the key is absent. Both hold
    // here: keys 20 to 219 are new, and there are exactly 200 of them.
    for (std::int64_t k = 20; k != 220; ++k) table.emplace(tracked_t(k), assume_reserved_t{}, assume_unique_t{});
    EXPECT_EQ(table.slots_count(), slots);
    EXPECT_EQ(table.size(), 220u);
    expect_sound(table);
}

TEST(HashTable, EmplaceOntoATombstoneCountsIt) {
    tracked_table_t table;
    ASSERT_EQ(table.upsert(tracked_t(-1)), success_k);
    auto const keys = keys_with_home(table, 9, 2);
    ASSERT_EQ(table.upsert(tracked_t(keys[0])), success_k);
    // The slot is looked up rather than taken to be 9, since the first key may already sit there.
    std::uint64_t const slot = table.find(keys[0]).slot();
    ASSERT_TRUE(table.erase(keys[0]));
    ASSERT_EQ(table.deleted_count(), 1u);
    auto it = table.emplace<tracked_table_t::insert_result_k>(tracked_t(keys[1]), assume_reserved_t{}, assume_unique_t{});
    EXPECT_EQ(it.slot(), slot);
    EXPECT_EQ(it->key, keys[1]);
    // The reused tombstone must leave the deleted count; otherwise the table would think itself
    // fuller than it is and rebuild too early.
    EXPECT_EQ(table.deleted_count(), 0u);
    EXPECT_EQ(table.size(), 2u);
    expect_sound(table);
}

TEST(HashTable, EraseDuringIterationAndClearKeepTheBlock) {
    std::int64_t const live = tracked_t::live;
    {
        tracked_table_t table;
        for (std::int64_t k = 0; k != 100; ++k) ASSERT_EQ(table.upsert(tracked_t(k)), success_k);
        // Erasing through the iterator only turns its slot into a tombstone and moves no element,
        // so the iterator can step on from there.
        for (auto it = table.begin(); it != table.end(); ++it)
            if (it->key % 2) table.erase(it);
        EXPECT_EQ(table.size(), 50u);
        EXPECT_EQ(table.deleted_count(), 50u);
        // Erased elements are destroyed at once and not kept until the next rebuild.
        EXPECT_EQ(tracked_t::live, live + 50);
        expect_sound(table);
        std::uint64_t const slots = table.slots_count();
        table.clear();
        EXPECT_EQ(tracked_t::live, live);
        EXPECT_EQ(table.slots_count(), slots);
        EXPECT_EQ(table.size() + table.deleted_count(), 0u);
        EXPECT_TRUE(table.begin() == table.end());
        ASSERT_EQ(table.upsert(tracked_t(5)), success_k);
        EXPECT_EQ(table.slots_count(), slots);
    }
    EXPECT_EQ(tracked_t::live, live);
}

TEST(HashTable, MoveAndSwapHandOverTheBlock) {
    tracked_table_t first;
    for (std::int64_t k = 0; k != 30; ++k) ASSERT_EQ(first.upsert(tracked_t(k)), success_k);
    tracked_table_t second(std::move(first));
    // The moved-from table must be back in the state without a block, with zero counters and an
    // empty range, so that it can be used again; it is assigned to further down.
    EXPECT_EQ(first.slots_count(), 0u);
    EXPECT_EQ(first.size(), 0u);
    EXPECT_TRUE(first.begin() == first.end());
    EXPECT_EQ(second.size(), 30u);
    tracked_table_t third;
    ASSERT_EQ(third.upsert(tracked_t(-5)), success_k);
    swap(second, third);
    EXPECT_EQ(second.size(), 1u);
    EXPECT_EQ(third.size(), 30u);
    EXPECT_TRUE(third.find(std::int64_t{29}).isnt_end());
    first = std::move(third);
    EXPECT_EQ(first.size(), 30u);
    expect_sound(first);
}

// ---------------------------------------------------------------------------------------
// Out of memory: a failed growth leaves every element, slot and counter as it was.

template <typename table_t>
void expect_failed_growth_changes_nothing() {
    // Baseline for the block count. The inner scope destroys the table before the final
    // comparison, so a leaked block shows there.
    std::int64_t const blocks = fault_injection::live_blocks();
    {
        table_t table;
        // Makes the next allocation fail. Checking fired() afterwards proves that the status came
        // from that failure.
        fault_injection::arm(0);
        EXPECT_EQ(table.upsert(tracked_t(1)), out_of_memory_heap_k);
        EXPECT_TRUE(fault_injection::fired());
        fault_injection::disarm();
        EXPECT_EQ(table.slots_count(), 0u);
        EXPECT_EQ(table.size(), 0u);

        for (std::int64_t k = 0; k != 30; ++k) ASSERT_EQ(table.upsert(tracked_t(k, 1)), success_k);
        // Leaves 16 live elements and 14 tombstones in 64 slots, whose limit is 48.
        for (std::int64_t k = 0; k != 14; ++k) ASSERT_TRUE(table.erase(k));
        // An insertion onto a tombstone leaves the sum unchanged, so the number of keys needed is
        // not fixed. The sum starts at 30 and rises by at most one per key, so at least keys 30 to
        // 47 go in.
        for (std::int64_t k = 30; table.size() + table.deleted_count() < table.growth_threshold(); ++k)
            ASSERT_EQ(table.upsert(tracked_t(k, 1)), success_k);
        ASSERT_EQ(table.slots_count(), 64u);  // full: the next absent key rebuilds
        ASSERT_GT(table.deleted_count(), 0u);

        auto const before = layout_of(table);
        std::uint64_t const deleted = table.deleted_count();
        std::int64_t const live = tracked_t::live;

        fault_injection::arm(0);
        EXPECT_EQ(table.upsert(tracked_t(1000, 7)), out_of_memory_heap_k);
        EXPECT_TRUE(fault_injection::fired());
        // Armed again, because the failure set above has already been used up.
        fault_injection::arm(0);
        EXPECT_EQ(table.reserve(1000), table_t::failed_k);
        EXPECT_TRUE(fault_injection::fired());
        fault_injection::disarm();
        EXPECT_EQ(table.reserve(1ull << 61), table_t::failed_k);  // not addressable
        EXPECT_EQ(table.reserve(1ull << 62), table_t::failed_k);  // not representable
        // Added to the size without a check, this count would wrap round to one less than the size
        // and seem to fit.
        EXPECT_EQ(table.reserve_more(~0ull), table_t::failed_k);
        // Compares slots as well as contents, so a failed attempt that moved elements about would
        // show.
        EXPECT_EQ(layout_of(table), before);
        EXPECT_EQ(table.deleted_count(), deleted);
        EXPECT_EQ(table.slots_count(), 64u);
        EXPECT_EQ(tracked_t::live, live);
        expect_sound(table);

        // Replacing a present key needs no memory, even when the table is full.
        fault_injection::arm(0);
        // Key 40 is certainly present, as the filling loop above inserts at least up to 47.
        EXPECT_EQ(table.upsert(tracked_t(40, 9)), success_k);
        // The armed failure is still waiting, so the replacement never asked for memory.
        EXPECT_FALSE(fault_injection::fired());
        fault_injection::disarm();
        EXPECT_EQ(table.find(std::int64_t{40})->value, 9);

        ASSERT_EQ(table.upsert(tracked_t(1000, 7)), success_k);
        // Inserting the absent key forces the rebuild that failed before, and it drops the
        // tombstones.
        EXPECT_EQ(table.deleted_count(), 0u);
        expect_sound(table);
        // One block more than at the start: the rebuild released the old block after moving to the
        // new one.
        EXPECT_EQ(fault_injection::live_blocks(), blocks + 1);
    }
    EXPECT_EQ(fault_injection::live_blocks(), blocks);
}

TEST(HashTable, FailedGrowthLeavesTheTableAsItWas) {
    expect_failed_growth_changes_nothing<failing_table_t<true>>();
    expect_failed_growth_changes_nothing<failing_table_t<false>>();
}

// ---------------------------------------------------------------------------------------
// Randomized comparison with the standard containers

TEST(HashTable, MatchesUnorderedMapUnderRandomOperations) {
    std::int64_t const live_at_start = tracked_t::live;
    // The seed is fixed and the standard defines this generator's output, so a failing run can be
    // repeated exactly.
    std::mt19937_64 random(20240611);
    tracked_table_t table;
    std::unordered_map<std::int64_t, std::int64_t> model;
    // Keys come from a small range, 1500 numbers in three shapes, so that replacements, successful
    // erasures and reused tombstones are frequent.
    auto random_key = [&] {
        std::int64_t const k = static_cast<std::int64_t>(random() % 1500);
        switch (random() % 3) {
        case 0: return k;
        case 1: return (k << 4) | 3;  // shares its low bits
        default: return k << 32;      // differs only in high bits
        }
    };
    for (int step = 0; step != 200000; ++step) {
        std::int64_t const key = random_key();
        std::uint64_t const op = random() % 100;
        // Of 100 steps about 45 upsert, 35 erase, 15 look up and 4 insert a batch. The rest clears
        // once in 20 times, so about one step in 2000 empties both containers.
        if (op < 45) {
            std::int64_t const value = static_cast<std::int64_t>(random() % 1000);
            ASSERT_EQ(table.upsert(tracked_t(key, value)), success_k);
            model[key] = value;
        } else if (op < 80) {
            ASSERT_EQ(table.erase(key), model.erase(key) == 1);
        } else if (op < 95) {
            auto found = table.find(key);
            auto expected = model.find(key);
            ASSERT_EQ(found.isnt_end(), expected != model.end());
            if (found.isnt_end()) { ASSERT_EQ(found->value, expected->second); }
        } else if (op < 99) {
            // A batch of absent keys into reserved room.
            std::vector<std::int64_t> batch;
            for (int i = 0; i != 20; ++i) {
                std::int64_t const k = random_key();
                // Drops keys already in the model or earlier in the batch, because emplacing with
                // assume_unique_t does not look for an equal element and would store a duplicate.
                if (!model.count(k) && std::find(batch.begin(), batch.end(), k) == batch.end()) batch.push_back(k);
            }
            ASSERT_NE(table.reserve_more(batch.size()), tracked_table_t::failed_k);
            // Read after the reservation, which may itself rebuild the table; only the
            // emplacements that follow must leave the size alone.
            std::uint64_t const slots = table.slots_count();
            for (std::int64_t k : batch) {
                table.emplace(tracked_t(k, k % 1000), assume_reserved_t{}, assume_unique_t{});
                model[k] = k % 1000;
            }
            ASSERT_EQ(table.slots_count(), slots);
        } else if (random() % 20 == 0) {
            table.clear();
            model.clear();
        }
        ASSERT_EQ(table.size(), model.size());
        // The full check walks the whole table, so it runs on every 4096th step only. The wrapper
        // is needed because a fatal failure inside the helper returns from the helper alone.
        if (step % 4096 == 0) { ASSERT_NO_FATAL_FAILURE(expect_sound(table)); }
    }
    expect_sound(table);
    std::unordered_map<std::int64_t, std::int64_t> walked;
    // The insertion fails if the walk meets a key twice.
    for (auto it = table.cbegin(); it != table.cend(); ++it) ASSERT_TRUE(walked.emplace(it->key, it->value).second);
    EXPECT_EQ(walked, model);
    // The table is still alive here, so exactly one instance per element must exist above the
    // starting count; leftovers of erased, replaced or moved elements would add to it.
    EXPECT_EQ(tracked_t::live, live_at_start + static_cast<std::int64_t>(model.size()));
}

TEST(HashTable, MatchesUnorderedSetWithStringKeys) {
    std::mt19937_64 random(7);
    string_table_t table;
    std::unordered_set<std::string> model;
    for (int step = 0; step != 60000; ++step) {
        std::string key = "key-" + std::to_string(random() % 3000);
        if (random() % 2) {
            // The model copies the key first, since the upsert below moves the string away.
            model.insert(key);
            ASSERT_EQ(table.upsert(std::move(key)), success_k);
        } else {
            // Looks up by view without building a string; the standard guarantees that a string
            // and a view of it hash alike.
            ASSERT_EQ(table.erase(std::string_view(key)), model.erase(key) == 1);
        }
        ASSERT_EQ(table.size(), model.size());
        if (step % 4096 == 0) { ASSERT_NO_FATAL_FAILURE(expect_sound(table)); }
    }
    expect_sound(table);
    std::unordered_set<std::string> walked;
    // The set would swallow a repeated key, but the table's size matches the model's, so a repeat
    // would leave another key missing and the comparison would fail.
    for (std::string const& key : table) walked.insert(key);
    EXPECT_EQ(walked, model);
}

} // namespace
