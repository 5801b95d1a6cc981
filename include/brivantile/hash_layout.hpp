#pragma once
// The memory under the open-addressing hash table: one block per table holding every slot's
// element inline and, behind the slots, one 8-byte head per bucket of 32 slots that says
// which slots are populated and which are tombstones, then one tag byte per slot. Also the
// rule that turns a planned element count into a slot count, and a reference to one slot.
// Nothing here hashes or compares keys; that is the table's business.
//
// Block of S slots (S a power of two, at least 32) for elements of e bytes:
//
//   memory ─► ┌──────────────┬──────────────┬─────┬────────────────┐
//             │ slot 0       │ slot 1       │ ... │ slot S-1       │   S × e bytes
//             ├──────────────┴──┬───────────┴─────┴──┬─────────────┤
//   headers ► │ head 0          │ head 1             │ ... S/32    │   (S/32) × 8 bytes
//             │ populations:32  │ (slots 32..63)     │  heads      │
//             │ deletions:32    │                    │             │
//             ├─────────────────┴────────────────────┴─────────────┤
//   tags ───► │ tag 0, tag 1, ... tag S-1                           │   S bytes
//             └─────────────────────────────────────────────────────┘
//
// Bit (slot mod 32) of a head's two lanes gives the slot's state; only populated slots hold
// a constructed element. A fresh or cleared block has every head zero: every slot free.
// A populated slot's tag holds eight bits of its element's hash, written by the table with the
// element; a probe compares keys only in slots whose tag matches, so it reads the slots (and
// whatever their keys point to) of other keys in its run one time in 256. The tags of slots
// that hold no element are never read and never initialised. A block of a megabyte or more
// starts on a 2 MiB boundary so that it can lie in large pages (see hash_storage).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#include "brivantile/shared.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tolvenmark::brivantile {

inline constexpr std::uint64_t hash_bucket_capacity_k = 32;

// Per bucket: bit i of `populations` and of `deletions` describe slot 32j + i.
struct hash_bucket_head_t {
    std::uint32_t populations;
    std::uint32_t deletions;
};
static_assert(sizeof(hash_bucket_head_t) == 8 && alignof(hash_bucket_head_t) <= 8);

using hash_bucket_mask_t = std::uint32_t;
// Eight bits of a populated slot's hash.
using hash_slot_tag_t = std::uint8_t;

// 2 × populations bit + deletions bit.
enum hash_slot_state_t : std::uint8_t {
    free_k = 0,       // never used since the last rebuild or clear: ends every probe
    deleted_k = 1,    // tombstone: probes pass over it, insertions may reuse it
    populated_k = 2,  // holds a live element
    locked_k = 3,     // never produced; a probe stops at it as at a free slot
};
static_assert(sizeof(hash_slot_state_t) == 1);

// A slot count, and the rule that sizes a table for a planned number of elements.
struct hash_slots_count_t {
    static constexpr std::uint64_t unrepresentable_k = std::numeric_limits<std::uint64_t>::max();
    // Beyond this, 4n would overflow.
    static constexpr std::uint64_t largest_plannable_k = (std::uint64_t{1} << 62) - 1;

    std::uint64_t raw = 0;

    constexpr operator std::uint64_t() const noexcept { return raw; }

    // Slots for n elements at a load of at most three quarters: a power of two, at least 32.
    static constexpr hash_slots_count_t from_slots(std::uint64_t n) noexcept {
        if (n > largest_plannable_k) return {unrepresentable_k};
        if (n <= 1) return {hash_bucket_capacity_k};
        return {larger_of<std::uint64_t>(hash_bucket_capacity_k, roundup_to_pow2(n * 4 / 3))};
    }

    // Bytes of the slots and heads for this many slots of `element_bytes` each (the tags add
    // one byte per slot).
    constexpr std::uint64_t memory_usage(std::uint64_t element_bytes) const noexcept {
        return raw / hash_bucket_capacity_k * (hash_bucket_capacity_k * element_bytes + sizeof(hash_bucket_head_t));
    }

    // A power of two (of whole buckets) whose block size, tags included, fits a 64-bit byte count.
    constexpr bool is_addressable(std::uint64_t element_bytes) const noexcept {
        if (raw < hash_bucket_capacity_k || !std::has_single_bit(raw)) return false;
        std::uint64_t const bucket_bytes =
            hash_bucket_capacity_k * (element_bytes + sizeof(hash_slot_tag_t)) + sizeof(hash_bucket_head_t);
        std::uint64_t const byte_limit = std::numeric_limits<std::size_t>::max();
        return raw / hash_bucket_capacity_k <= byte_limit / bucket_bytes;
    }
};

static_assert(hash_slots_count_t::from_slots(0) == 32 && hash_slots_count_t::from_slots(1) == 32);
static_assert(hash_slots_count_t::from_slots(24) == 32 && hash_slots_count_t::from_slots(25) == 64);
static_assert(hash_slots_count_t::from_slots(96) == 128 && hash_slots_count_t::from_slots(97) == 256);

// The bits of a bucket lane from `low` (inclusive) to `high` (exclusive), 0 <= low <= high <= 32.
constexpr hash_bucket_mask_t hash_bucket_bits_between(std::uint64_t low, std::uint64_t high) noexcept {
    return static_cast<hash_bucket_mask_t>(((std::uint64_t{1} << high) - 1) & ~((std::uint64_t{1} << low) - 1));
}

// Populated slots of a bucket: populations without deletions (both bits set is `locked_k`).
constexpr hash_bucket_mask_t populated_bits(hash_bucket_head_t head) noexcept {
    return head.populations & ~head.deletions;
}
constexpr hash_bucket_mask_t deleted_bits(hash_bucket_head_t head) noexcept {
    return head.deletions & ~head.populations;
}
// Free and locked slots: where a probe ends.
constexpr hash_bucket_mask_t stopping_bits(hash_bucket_head_t head) noexcept {
    return ~(populated_bits(head) | deleted_bits(head));
}

template <typename element_type_>
class hash_table_iterator;

// A reference to one slot of a block. `element_type_` may be const for read-only walks.
template <typename element_type_>
class hash_slot_ref {
  public:
    using element_t = element_type_;
    using head_t = std::conditional_t<std::is_const_v<element_t>, hash_bucket_head_t const, hash_bucket_head_t>;

    hash_slot_ref() noexcept = default;
    hash_slot_ref(element_t* elements, head_t* headers, std::uint64_t slot) noexcept
        : elements_(elements), headers_(headers), slot_(slot) {}
    // A mutable reference reads as a const one.
    template <typename other_ = element_t, typename = std::enable_if_t<std::is_const_v<other_>>>
    hash_slot_ref(hash_slot_ref<std::remove_const_t<other_>> const& other) noexcept
        : elements_(other.elements_), headers_(other.headers_), slot_(other.slot_) {}

    std::uint64_t slot() const noexcept { return slot_; }
    void aim_at(std::uint64_t slot) noexcept { slot_ = slot; }

    head_t& header_ref() const noexcept { return headers_[slot_ / hash_bucket_capacity_k]; }
    hash_bucket_mask_t mask_in_bucket() const noexcept {
        return hash_bucket_mask_t{1} << (slot_ % hash_bucket_capacity_k);
    }

    element_t* element_address() const noexcept { return elements_ + slot_; }
    element_t& element() const noexcept { return elements_[slot_]; }
    element_t& operator*() const noexcept { return elements_[slot_]; }
    element_t* operator->() const noexcept { return elements_ + slot_; }

    hash_slot_state_t state() const noexcept {
        head_t const& head = header_ref();
        hash_bucket_mask_t const mask = mask_in_bucket();
        return static_cast<hash_slot_state_t>(((head.populations & mask) ? 2 : 0) | ((head.deletions & mask) ? 1 : 0));
    }
    bool is_free() const noexcept { return state() == free_k; }
    bool is_deleted() const noexcept { return state() == deleted_k; }
    bool is_populated() const noexcept { return state() == populated_k; }

    void mark_populated() const noexcept {
        head_t& head = header_ref();
        head.populations |= mask_in_bucket();
        head.deletions &= ~mask_in_bucket();
    }
    void mark_deleted() const noexcept {
        head_t& head = header_ref();
        head.populations &= ~mask_in_bucket();
        head.deletions |= mask_in_bucket();
    }

    bool operator==(hash_slot_ref const& other) const noexcept { return slot_ == other.slot_; }

  private:
    template <typename>
    friend class hash_slot_ref;
    template <typename>
    friend class hash_table_iterator;

    element_t* elements_ = nullptr;
    head_t* headers_ = nullptr;
    std::uint64_t slot_ = 0;
};

// Calls `callback(ref)` for each populated slot of the bucket that holds `ref`'s slot, lowest
// first, with `ref` re-aimed there. The bits are read once up front, so the callback may
// destroy the element it is handed (and mark its slot).
template <typename element_type_, typename callback_type_>
void for_each_in_hash_bucket(hash_slot_ref<element_type_> ref, callback_type_&& callback) noexcept {
    std::uint64_t const first = ref.slot() - ref.slot() % hash_bucket_capacity_k;
    for (hash_bucket_mask_t bits = populated_bits(ref.header_ref()); bits; bits &= bits - 1) {
        ref.aim_at(first + static_cast<std::uint64_t>(std::countr_zero(bits)));
        callback(ref);
    }
}

// The single allocation of a table and its counters. `allocator_type_` is any standard-style
// allocator; it is rebound to bytes.
template <typename element_type_, typename allocator_type_ = std::allocator<std::byte>>
class hash_storage {
  public:
    using element_t = element_type_;
    using allocator_t = typename std::allocator_traits<allocator_type_>::template rebind_alloc<std::byte>;
    using byte_traits_t = std::allocator_traits<allocator_t>;

    // Heads follow S × sizeof(element) bytes with S a multiple of 32, so they stay 8-aligned;
    // the elements themselves rely on the allocator's default alignment.
    static_assert(alignof(element_t) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned elements are not supported");

    // Elements of a cache line or more start on a line boundary (the block is that much
    // larger, and `memory` is where it begins), so slots whose size is a multiple of a
    // quarter line keep to as few lines as their size allows: a 96-byte slot spans two lines,
    // never three. Smaller elements stay where the block begins.
    static constexpr std::uint64_t cache_line_k = 64;
    static constexpr std::uint64_t alignment_slack_k = sizeof(element_t) >= cache_line_k ? cache_line_k : 0;

    // A block of a megabyte or more from the standard heap starts on a 2 MiB boundary, and its
    // whole 2 MiB pages, the last one too when at least half of it is used, are asked to be
    // large pages. A lookup reads one slot at random: in 4 KiB pages nearly every lookup also
    // misses the address-translation cache once the slots span some megabytes. A partitioned
    // container spreads them over 16 blocks (1.3 MiB each at 100k keys), and no whole large
    // page lies inside such a block unless the block starts on one. Filling up a half-used
    // last page costs under a megabyte per block; a last page less than half used stays small.
    static constexpr std::uint64_t large_page_k = std::uint64_t{2} << 20;
    static constexpr bool standard_heap_k = std::is_same_v<allocator_t, std::allocator<std::byte>> ||
                                            std::is_same_v<allocator_t, default_allocator<std::byte>>;

    std::byte* memory = nullptr;
    element_t* elements = nullptr;
    void* values = nullptr;  // no separate value region: every element lies whole in its slot
    hash_bucket_head_t* headers = nullptr;
    hash_slot_tag_t* tags = nullptr;
    std::uint64_t slots_count = 0;
    std::uint64_t growth_threshold = 0;
    std::uint64_t populated_count = 0;
    std::uint64_t deleted_count = 0;
    [[no_unique_address]] allocator_t allocator;

    hash_storage() noexcept = default;
    explicit hash_storage(allocator_t const& a) noexcept : allocator(a) {}

    hash_storage(hash_storage const&) = delete;
    hash_storage& operator=(hash_storage const&) = delete;

    hash_storage(hash_storage&& other) noexcept : allocator(other.allocator) { take_fields_(other); }
    hash_storage& operator=(hash_storage&& other) noexcept {
        if (this == &other) return *this;
        destroy_elements();
        deallocate();
        allocator = other.allocator;
        take_fields_(other);
        return *this;
    }

    ~hash_storage() {
        destroy_elements();
        deallocate();
    }

    void swap(hash_storage& other) noexcept {
        using std::swap;
        swap(memory, other.memory);
        swap(elements, other.elements);
        swap(values, other.values);
        swap(headers, other.headers);
        swap(tags, other.tags);
        swap(slots_count, other.slots_count);
        swap(growth_threshold, other.growth_threshold);
        swap(populated_count, other.populated_count);
        swap(deleted_count, other.deleted_count);
        swap(allocator, other.allocator);
    }

    static constexpr std::uint64_t memory_usage(std::uint64_t slots) noexcept {
        return hash_slots_count_t{slots}.memory_usage(sizeof(element_t));
    }
    // What the block takes from the allocator: the slots, heads and tags, and the slack that
    // lets large elements start on a line, or for a paged block the rest of its last page.
    static constexpr std::uint64_t block_bytes(std::uint64_t slots) noexcept {
        std::uint64_t const used = used_bytes_(slots);
        std::uint64_t const paged = paged_bytes_(slots);
        return paged != 0 ? larger_of(used, paged) : used + alignment_slack_k;
    }

    // A storage of `slots` slots, every one free. On failure the result has no block; the
    // caller checks `memory`. The count must be addressable.
    static hash_storage make(hash_slots_count_t slots, allocator_t const& a) noexcept {
        hash_storage result(a);
        if (memory_usage(slots) > std::numeric_limits<std::size_t>::max() - large_page_k - slots.raw) return result;
        std::uint64_t const paged = paged_bytes_(slots);
        std::byte* block = allocate_block_(result.allocator, block_bytes(slots), paged != 0);
        if (!block) return result;
        result.memory = block;
        std::byte* first = block;
        if (paged != 0) {
            advise_large_pages_(block, paged);
        } else if constexpr (alignment_slack_k != 0) {
            auto const address = reinterpret_cast<std::uintptr_t>(block);
            first = block + ((cache_line_k - address % cache_line_k) % cache_line_k);
        }
        result.elements = reinterpret_cast<element_t*>(first);
        result.headers = reinterpret_cast<hash_bucket_head_t*>(first + slots.raw * sizeof(element_t));
        result.tags = reinterpret_cast<hash_slot_tag_t*>(result.headers + slots.raw / hash_bucket_capacity_k);
        result.slots_count = slots.raw;
        result.growth_threshold = slots.raw * 3 / 4;
        result.zero_heads_();
        return result;
    }

    std::uint64_t bucket_count() const noexcept { return slots_count / hash_bucket_capacity_k; }

    // Destroys every live element in place, bucket by bucket, lowest slot first. Heads and
    // counts stay as they are.
    void destroy_elements() noexcept {
        if (!memory) return;
        if constexpr (!std::is_trivially_destructible_v<element_t>) {
            for (std::uint64_t bucket = 0; bucket != bucket_count(); ++bucket)
                for (hash_bucket_mask_t bits = populated_bits(headers[bucket]); bits; bits &= bits - 1)
                    std::destroy_at(elements + bucket * hash_bucket_capacity_k + std::countr_zero(bits));
        }
    }

    // Empties the table but keeps its block and size.
    void clear() noexcept {
        if (!memory) return;
        destroy_elements();
        zero_heads_();
        populated_count = 0;
        deleted_count = 0;
    }

    // Frees the block without destroying elements (callers destroy them first).
    void deallocate() noexcept {
        if (memory) deallocate_block_(allocator, memory, block_bytes(slots_count), paged_bytes_(slots_count) != 0);
        memory = nullptr;
        elements = nullptr;
        values = nullptr;
        headers = nullptr;
        tags = nullptr;
        slots_count = 0;
        growth_threshold = 0;
        populated_count = 0;
        deleted_count = 0;
    }

    hash_slot_ref<element_t> slot_ref(std::uint64_t slot) noexcept { return {elements, headers, slot}; }
    hash_slot_ref<element_t const> slot_ref(std::uint64_t slot) const noexcept { return {elements, headers, slot}; }

  private:
    // Slots, heads and tags.
    static constexpr std::uint64_t used_bytes_(std::uint64_t slots) noexcept {
        return memory_usage(slots) + slots * sizeof(hash_slot_tag_t);
    }
    // The bytes from the block's start that go in large pages; 0 for a block of small pages.
    static constexpr std::uint64_t paged_bytes_(std::uint64_t slots) noexcept {
        if constexpr (!standard_heap_k) {
            return 0;
        } else {
            std::uint64_t const used = used_bytes_(slots);
            std::uint64_t const whole = used / large_page_k * large_page_k;
            return whole + (used - whole >= large_page_k / 2 ? large_page_k : 0);
        }
    }

    // A paged block comes on a page boundary straight from the heap, which gives back what
    // aligning it skips; any other block from the allocator.
    static std::byte* allocate_block_(allocator_t& allocator, std::uint64_t bytes, bool paged) noexcept {
        if (paged)
            return static_cast<std::byte*>(
                ::operator new(static_cast<std::size_t>(bytes), std::align_val_t{large_page_k}, std::nothrow));
        return allocate_or_null(allocator, static_cast<std::size_t>(bytes));
    }
    static void deallocate_block_(allocator_t& allocator, std::byte* block, std::uint64_t bytes, bool paged) noexcept {
        if (paged)
            ::operator delete(static_cast<void*>(block), std::align_val_t{large_page_k}, std::nothrow);
        else
            byte_traits_t::deallocate(allocator, block, static_cast<std::size_t>(bytes));
    }

    // A hint: nothing changes when the system refuses it.
    static void advise_large_pages_(std::byte* block, std::uint64_t paged) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        (void)::madvise(static_cast<void*>(block), static_cast<std::size_t>(paged), MADV_HUGEPAGE);
#else
        (void)block;
        (void)paged;
#endif
    }

    // Only the heads carry state; the bytes of slots that hold no element are never read,
    // so zeroing the heads is enough to make every slot free.
    void zero_heads_() noexcept { std::memset(static_cast<void*>(headers), 0, bucket_count() * sizeof(hash_bucket_head_t)); }

    void take_fields_(hash_storage& other) noexcept {
        memory = std::exchange(other.memory, nullptr);
        elements = std::exchange(other.elements, nullptr);
        values = std::exchange(other.values, nullptr);
        headers = std::exchange(other.headers, nullptr);
        tags = std::exchange(other.tags, nullptr);
        slots_count = std::exchange(other.slots_count, 0);
        growth_threshold = std::exchange(other.growth_threshold, 0);
        populated_count = std::exchange(other.populated_count, 0);
        deleted_count = std::exchange(other.deleted_count, 0);
    }
};

} // namespace tolvenmark::brivantile
