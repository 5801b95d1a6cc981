// Where a hash table's block lies: a block of a megabyte or more from the standard heap
// starts on a 2 MiB page and reaches the end of its last large page only when that page is at
// least half used; smaller blocks, and blocks from any other allocator, are laid out as
// before. Tables growing and shrinking across that size keep their elements and give every
// block back the way it came (ASan tells a mismatched aligned delete).

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "brivantile/basic_hash_table.hpp"

namespace {

using namespace tolvenmark::brivantile;

constexpr std::uint64_t large_page = std::uint64_t{2} << 20;

struct identity_hash_t {
    std::size_t operator()(std::int64_t key) const noexcept { return static_cast<std::size_t>(key); }
};
struct equal_t {
    bool operator()(std::int64_t a, std::int64_t b) const noexcept { return a == b; }
};

// 80 bytes, the size of a map slot of the Python stores.
struct wide_t {
    std::int64_t key;
    std::int64_t payload[9];
};
static_assert(sizeof(wide_t) == 80);

// Remembers the size of every block it hands out, so a block given back with another size, or
// one it never handed out, fails the test.
struct recording_allocator_t {
    using value_type = std::byte;
    static inline std::map<std::byte*, std::size_t> live;

    recording_allocator_t() noexcept = default;
    template <typename other_>
    recording_allocator_t(other_ const&) noexcept {}

    std::byte* allocate(std::size_t n) {
        std::byte* block = std::allocator<std::byte>().allocate(n);
        live[block] = n;
        return block;
    }
    void deallocate(std::byte* block, std::size_t n) noexcept {
        auto const found = live.find(block);
        EXPECT_NE(found, live.end());
        if (found != live.end()) {
            EXPECT_EQ(found->second, n);
            live.erase(found);
        }
        std::allocator<std::byte>().deallocate(block, n);
    }
    template <typename other_>
    struct rebind {
        using other = recording_allocator_t;
    };
    bool operator==(recording_allocator_t const&) const noexcept { return true; }
};

template <typename element_type_, typename allocator_type_>
void expect_layout(std::uint64_t slots, bool paged) {
    using storage_t = hash_storage<element_type_, allocator_type_>;
    std::uint64_t const used = storage_t::memory_usage(slots) + slots;
    storage_t storage = storage_t::make(hash_slots_count_t{slots}, typename storage_t::allocator_t());
    ASSERT_NE(storage.memory, nullptr);
    auto const first = reinterpret_cast<std::uintptr_t>(storage.elements);
    std::byte* const end_of_tags = reinterpret_cast<std::byte*>(storage.tags) + slots;
    EXPECT_EQ(reinterpret_cast<std::byte*>(storage.headers), reinterpret_cast<std::byte*>(storage.elements) + slots * sizeof(element_type_));
    EXPECT_LE(end_of_tags, storage.memory + storage_t::block_bytes(slots));
    if (paged) {
        EXPECT_EQ(first % large_page, 0u) << slots << " slots";
        EXPECT_EQ(reinterpret_cast<std::byte*>(storage.elements), storage.memory);
        // The last page is filled up only when at least half of it is used.
        std::uint64_t const tail = used % large_page;
        std::uint64_t const expected = tail >= large_page / 2 ? used - tail + large_page : used;
        EXPECT_EQ(storage_t::block_bytes(slots), expected) << slots << " slots";
    } else {
        EXPECT_EQ(first % (sizeof(element_type_) >= 64 ? 64 : alignof(element_type_)), 0u);
        EXPECT_LT(storage_t::block_bytes(slots), used + 64 + 1);
    }
    // Every byte of the layout is writable.
    for (std::uint64_t slot = 0; slot < slots; slot += 4096) storage.tags[slot] = 1;
    *(end_of_tags - 1) = std::byte{1};
}

TEST(HashLargePages, BlocksOfAMegabyteOrMoreFromTheHeapStartOnALargePage) {
    // 16-byte slots: 2^15 slots take 0.53 MiB, 2^16 1.06 MiB (a half-used page, filled up),
    // 2^17 2.1 MiB (a page and a sliver), 2^18 4.25 MiB.
    using narrow_t = mapping<std::int64_t, std::int64_t>;
    expect_layout<narrow_t, std::allocator<std::byte>>(std::uint64_t{1} << 15, false);
    for (unsigned bits = 16; bits <= 18; ++bits)
        expect_layout<narrow_t, std::allocator<std::byte>>(std::uint64_t{1} << bits, true);
    // 80-byte slots: 2^13 slots take 0.66 MiB, 2^14 1.3 MiB, 2^15 2.6 MiB, 2^16 5.3 MiB.
    expect_layout<wide_t, default_allocator<std::byte>>(std::uint64_t{1} << 13, false);
    for (unsigned bits = 14; bits <= 16; ++bits)
        expect_layout<wide_t, default_allocator<std::byte>>(std::uint64_t{1} << bits, true);
    // Any other allocator gets its blocks as it always did.
    for (unsigned bits = 13; bits <= 16; ++bits)
        expect_layout<wide_t, recording_allocator_t>(std::uint64_t{1} << bits, false);
    EXPECT_TRUE(recording_allocator_t::live.empty());
}

// Growth through small and large blocks, then a shrink back under a megabyte: every element
// is found after each move and every block goes back to where it came from.
template <typename allocator_type_>
void grow_and_shrink() {
    using table_t = basic_hash_table<mapping<std::int64_t, std::int64_t>, identity_hash_t, equal_t, allocator_type_>;
    constexpr std::int64_t count = 200'000;
    auto key_of = [](std::int64_t i) { return static_cast<std::int64_t>(static_cast<std::uint64_t>(i) * 0x9e3779b97f4a7c15ull); };
    {
        table_t table;
        for (std::int64_t i = 0; i != count; ++i) ASSERT_EQ(table.upsert({key_of(i), std::int64_t{i}}), success_k);
        ASSERT_GE(table.slots_count(), std::uint64_t{1} << 18);
        for (std::int64_t i = 0; i != count; ++i) {
            auto found = table.find(key_of(i));
            ASSERT_FALSE(found.is_end());
            ASSERT_EQ(found->mapped, i);
        }
        // Down to a few thousand: the next reservation rebuilds the table small.
        for (std::int64_t i = 2000; i != count; ++i) ASSERT_TRUE(table.erase(key_of(i)));
        ASSERT_NE(table.reserve(table.size() + table.deleted_count()), table_t::failed_k);
        EXPECT_LT(table.slots_count(), std::uint64_t{1} << 15);
        for (std::int64_t i = 0; i != count; ++i) ASSERT_EQ(table.find(key_of(i)).is_end(), i >= 2000);
    }
}

TEST(HashLargePages, TablesGrowAndShrinkAcrossTheLargePageSize) {
    grow_and_shrink<std::allocator<std::byte>>();
    grow_and_shrink<recording_allocator_t>();
    EXPECT_TRUE(recording_allocator_t::live.empty());
}

} // namespace
