#pragma once
// The nodes of one AVL tree: carved from chunks that the tree alone owns, so that a tree's
// nodes sit together in memory (a walk over one partition of a partitioned store does not
// stride over the other partitions' nodes) and a node costs a pointer bump or a free-list
// pop instead of a general-purpose allocation.
//
// Chunk (64-bit, N = slots of this chunk, s = sizeof(node)):
//
//     +--------------------+  0
//     | slots (N)          |  node slots that follow
//     | live               |  of them, nodes in use
//     +--------------------+  16
//     | slot 0             |  a node, in use or free, or not carved yet
//     | ...                |
//     | slot N-1           |
//     +--------------------+  16 + N s
//
// Chunks grow geometrically, first_chunk_slots_k, then twice the previous one's slots, up to
// chunk_bytes_max_k, so the sixteen partitions of a small container stay small while a
// large tree costs one allocation per few hundred nodes. Slots are only carved from the
// newest chunk, in order; every older chunk is carved whole. Once the newest has gone back,
// nothing is carved until a chunk is made again, as large as the one that went.
//
// A node in use holds a constructed element and a height of at least 1. A freed node keeps
// no element: height 0 marks it free, `left` and `right` link it into the free list (to the
// node freed before it and the one freed after it) and `parent` holds its chunk. A new node
// is the last one freed, taken before anything is carved. Clearing sweeps the carved slots of
// every chunk once, in address order, destroying the elements of nodes in use, and gives the
// chunks back whole; the free list is never walked.
//
// Every chunk goes back as soon as none of its nodes is in use: its carved slots, all free,
// are unlinked from the free list one by one, which costs the chunk's own slots and nothing
// of the rest of the pool. A freed node finds its chunk by one range check when it is in the
// newest, otherwise by a binary search of the directory, the chunks in address order (its
// first directory_inline_k entries sit in the pool, so a small tree needs no block for it).
// So whatever the order nodes go back in, one release costs at most a search over the chunks
// and one chunk's slots, however large the tree. Every chunk holds a node in use: a write
// that fails after making nodes and takes them back leaves the pool with the chunks it had.
//
// What a pool costs and keeps: its chunks, of which the newest may be partly carved (at
// most chunk_bytes_max_k uncarved), the nodes freed in them, kept for reuse, and while it
// has more than directory_inline_k chunks a directory block.
//
// Single-threaded like the tree: every call comes from the tree, under its owner's exclusive
// hold. Chunks and the directory's block are allocated and freed through the tree's
// allocator; a chunk (or a larger directory) that cannot be allocated leaves the pool as it
// was. Under AddressSanitizer free and uncarved slots are poisoned, so a use of a freed node
// is still caught.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "brivantile/shared.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define BRIVANTILE_POOL_POISON_(address, bytes) ASAN_POISON_MEMORY_REGION((address), (bytes))
#define BRIVANTILE_POOL_UNPOISON_(address, bytes) ASAN_UNPOISON_MEMORY_REGION((address), (bytes))
#else
#define BRIVANTILE_POOL_POISON_(address, bytes) ((void)(address), (void)(bytes))
#define BRIVANTILE_POOL_UNPOISON_(address, bytes) ((void)(address), (void)(bytes))
#endif

namespace tolvenmark::brivantile {

namespace node_pool_detail {

struct chunk_header_t {
    std::uint64_t slots = 0;
    std::uint64_t live = 0;
};

} // namespace node_pool_detail

// `node_type_` has the AVL node's `left`, `right`, `parent`, `height` and `element`.
template <typename node_type_, typename allocator_type_>
class node_pool {
  public:
    using node_t = node_type_;
    using allocator_type = allocator_type_;
    using element_t = decltype(std::declval<node_t&>().element);

    static constexpr std::uint64_t first_chunk_slots_k = 4;
    static constexpr std::uint64_t chunk_bytes_max_k = 64 << 10;
    // The first eight chunks (4 to 512 slots) are listed without a block of their own.
    static constexpr std::size_t directory_inline_k = 8;

  private:
    using header_t = node_pool_detail::chunk_header_t;

    // Chunks are allocated in units aligned for both the header and the nodes; the header
    // takes whole units, so slot 0 is aligned for a node.
    static constexpr std::size_t unit_bytes_k = larger_of(alignof(node_t), alignof(header_t));
    struct alignas(unit_bytes_k) unit_t {
        std::byte bytes[unit_bytes_k];
    };
    using unit_allocator_t = typename std::allocator_traits<allocator_type>::template rebind_alloc<unit_t>;
    using directory_allocator_t = typename std::allocator_traits<allocator_type>::template rebind_alloc<header_t*>;
    static constexpr std::size_t header_bytes_k = (sizeof(header_t) + unit_bytes_k - 1) / unit_bytes_k * unit_bytes_k;
    static_assert(header_bytes_k == larger_of<std::size_t>(16, alignof(node_t)), "slot 0 as drawn");

  public:
    static constexpr std::uint64_t chunk_slots_max_k =
        larger_of<std::uint64_t>(first_chunk_slots_k, (chunk_bytes_max_k - header_bytes_k) / sizeof(node_t));

    node_pool() noexcept = default;
    explicit node_pool(allocator_type allocator) noexcept : allocator_(std::move(allocator)) {}

    node_pool(node_pool const&) = delete;
    node_pool& operator=(node_pool const&) = delete;

    node_pool(node_pool&& other) noexcept : allocator_(other.allocator_) { take_(other); }

    // Only onto a pool with no node in use: its chunks go back first.
    node_pool& operator=(node_pool&& other) noexcept {
        if (this != &other) {
            release_chunks_();
            allocator_ = other.allocator_;
            take_(other);
        }
        return *this;
    }

    ~node_pool() { release_chunks_(); }

    // A bare leaf holding the element made from `arguments`, or null (nothing made, the pool
    // as it was) when a needed chunk cannot be allocated, or the directory cannot grow for it.
    template <typename... argument_types_>
    node_t* make(argument_types_&&... arguments) noexcept {
        if (node_t* reused = free_) {
            BRIVANTILE_POOL_UNPOISON_(reused, sizeof(node_t));
            free_ = reused->left;
            if (free_) link_newer_(free_, nullptr);
            ++chunk_held_in_(reused)->live;
            std::construct_at(std::addressof(reused->element), std::forward<argument_types_>(arguments)...);
            reused->left = reused->parent = nullptr;
            reused->height = 1;
            ++live_;
            return reused;
        }
        if (carve_ == carve_end_ && !add_chunk_()) return nullptr;
        node_t* fresh = carve_++;
        BRIVANTILE_POOL_UNPOISON_(fresh, sizeof(node_t));
        std::construct_at(fresh, std::in_place, std::forward<argument_types_>(arguments)...);
        ++newest_->live;
        ++live_;
        return fresh;
    }

    // Destroys the element of a node this pool made (detached from any tree) and keeps the
    // node for reuse; the last node in use of a chunk takes the chunk with it, the last of
    // the pool every chunk.
    void drop(node_t* node) noexcept {
        std::destroy_at(std::addressof(node->element));
        if (--live_ == 0) {
            release_chunks_();
            return;
        }
        header_t* const chunk = chunk_of_(node);
        node->height = 0;
        node->left = free_;
        node->right = nullptr;
        node->parent = reinterpret_cast<node_t*>(chunk);
        if (free_) link_newer_(free_, node);
        free_ = node;
        BRIVANTILE_POOL_POISON_(node, sizeof(node_t));
        if (--chunk->live == 0) retire_(chunk);
    }

    // Destroys every element in use and gives back every chunk; only when no node in use is
    // held outside the caller's knowledge (every one of them is being dropped).
    void drop_all() noexcept {
        if constexpr (!std::is_trivially_destructible_v<element_t>) {
            header_t* const* const chunks = directory_();
            for (std::size_t i = 0; live_ != 0 && i != chunk_count_; ++i) {
                node_t* const first = slots_of_(chunks[i]);
                node_t* const end = carved_end_(chunks[i]);
                BRIVANTILE_POOL_UNPOISON_(first, static_cast<std::size_t>(end - first) * sizeof(node_t));
                for (node_t* n = first; n != end; ++n)
                    if (n->height != 0) std::destroy_at(std::addressof(n->element));
            }
        }
        release_chunks_();
    }

    // Nodes made and not yet freed.
    std::uint64_t live() const noexcept { return live_; }
    // Nodes that can be made without allocating: freed ones and the newest chunk's uncarved.
    std::uint64_t spare() const noexcept {
        std::uint64_t slots = 0;
        header_t* const* const chunks = directory_();
        for (std::size_t i = 0; i != chunk_count_; ++i) slots += chunks[i]->slots;
        return slots - live_;
    }
    allocator_type const& get_allocator() const noexcept { return allocator_; }

    // ---- Observers for tests and diagnostics ---------------------------------------------

    // Chunks held now.
    std::size_t chunks() const noexcept { return chunk_count_; }
    // Free slots that giving chunks back has unlinked from the free list since the pool was
    // made: all the work of retirements, each bounded by its chunk's slots.
    std::uint64_t retirement_steps() const noexcept { return retirement_steps_; }

  private:
    static node_t* slots_of_(header_t* chunk) noexcept {
        return reinterpret_cast<node_t*>(reinterpret_cast<std::byte*>(chunk) + header_bytes_k);
    }
    static std::size_t units_for_(std::uint64_t slots) noexcept {
        return static_cast<std::size_t>((header_bytes_k + slots * sizeof(node_t) + unit_bytes_k - 1) / unit_bytes_k);
    }
    static std::uintptr_t address_(void const* at) noexcept { return reinterpret_cast<std::uintptr_t>(at); }
    static header_t* chunk_held_in_(node_t const* free_node) noexcept {
        return reinterpret_cast<header_t*>(free_node->parent);
    }
    // Points a free node at the node freed after it, `newer` (null: it heads the list).
    static void link_newer_(node_t* node, node_t* newer) noexcept {
        BRIVANTILE_POOL_UNPOISON_(node, sizeof(node_t));
        node->right = newer;
        BRIVANTILE_POOL_POISON_(node, sizeof(node_t));
    }
    static void link_older_(node_t* node, node_t* older) noexcept {
        BRIVANTILE_POOL_UNPOISON_(node, sizeof(node_t));
        node->left = older;
        BRIVANTILE_POOL_POISON_(node, sizeof(node_t));
    }

    node_t* carved_end_(header_t* chunk) const noexcept {
        return chunk == newest_ ? carve_ : slots_of_(chunk) + chunk->slots;
    }

    header_t** directory_() noexcept { return spilled_ ? spilled_ : inline_directory_; }
    header_t* const* directory_() const noexcept { return spilled_ ? spilled_ : inline_directory_; }

    // The index of the last chunk at or below `at` (the first when none is): the chunk that
    // holds `at`, if any does. Some chunk is listed.
    std::size_t index_at_or_below_(void const* at) const noexcept {
        header_t* const* const chunks = directory_();
        std::uintptr_t const address = address_(at);
        std::size_t index = 0;
        // Without a branch on the comparison, which a random release would mispredict.
        for (std::size_t count = chunk_count_; count > 1;) {
            std::size_t const half = count / 2;
            index += address_(chunks[index + half]) <= address ? half : 0;
            count -= half;
        }
        return index;
    }

    header_t* chunk_of_(node_t const* node) const noexcept {
        if (newest_ && address_(node) >= address_(slots_of_(newest_)) && address_(node) < address_(carve_))
            return newest_;
        return directory_()[index_at_or_below_(node)];
    }

    // Lists a new chunk in address order; false (nothing changed) when a larger directory
    // cannot be allocated.
    bool list_(header_t* chunk) noexcept {
        if (chunk_count_ == directory_capacity_) {
            std::size_t const capacity = directory_capacity_ * 2;
            directory_allocator_t entries(allocator_);
            header_t** block = allocate_or_null(entries, capacity);
            if (!block) return false;
            std::copy_n(directory_(), chunk_count_, block);
            free_spilled_();
            spilled_ = block;
            directory_capacity_ = capacity;
        }
        header_t** const chunks = directory_();
        std::size_t at = 0;
        if (chunk_count_ != 0) {
            at = index_at_or_below_(chunk);
            if (address_(chunks[at]) < address_(chunk)) ++at;
        }
        std::copy_backward(chunks + at, chunks + chunk_count_, chunks + chunk_count_ + 1);
        chunks[at] = chunk;
        ++chunk_count_;
        return true;
    }

    // Takes a chunk off the directory; once the pool is small again the directory moves back
    // into it and its block goes.
    void unlist_(header_t* chunk) noexcept {
        header_t** const chunks = directory_();
        std::size_t const at = index_at_or_below_(chunk);
        std::copy(chunks + at + 1, chunks + chunk_count_, chunks + at);
        if (--chunk_count_ == directory_inline_k) {
            std::copy_n(spilled_, chunk_count_, inline_directory_);
            free_spilled_();
            spilled_ = nullptr;
            directory_capacity_ = directory_inline_k;
        }
    }

    // Gives back a chunk none of whose nodes is in use: each of its carved slots is on the
    // free list and leaves it. Some node is in use in another chunk (live_ > 0).
    void retire_(header_t* chunk) noexcept {
        node_t* const first = slots_of_(chunk);
        node_t* const end = carved_end_(chunk);
        for (node_t* n = first; n != end; ++n) {
            BRIVANTILE_POOL_UNPOISON_(n, sizeof(node_t));
            node_t* const older = n->left;
            node_t* const newer = n->right;
            if (newer)
                link_older_(newer, older);
            else
                free_ = older;
            if (older) link_newer_(older, newer);
        }
        retirement_steps_ += static_cast<std::uint64_t>(end - first);
        if (chunk == newest_) {
            // The next chunk is as large as this one was, not twice that.
            next_slots_ = chunk->slots;
            newest_ = nullptr;
            carve_ = carve_end_ = nullptr;
        }
        unlist_(chunk);
        release_chunk_(chunk);
    }

    bool add_chunk_() noexcept {
        std::uint64_t const slots = next_slots_;
        unit_allocator_t units(allocator_);
        unit_t* block = allocate_or_null(units, units_for_(slots));
        if (!block) return false;
        header_t* chunk = ::new (static_cast<void*>(block)) header_t{slots, 0};
        if (!list_(chunk)) {
            std::destroy_at(chunk);
            std::allocator_traits<unit_allocator_t>::deallocate(units, block, units_for_(slots));
            return false;
        }
        newest_ = chunk;
        carve_ = slots_of_(chunk);
        carve_end_ = carve_ + slots;
        BRIVANTILE_POOL_POISON_(carve_, slots * sizeof(node_t));
        next_slots_ = smaller_of(slots * 2, chunk_slots_max_k);
        return true;
    }

    // Gives back every chunk as it is, and the directory's block: elements in use must be
    // gone already.
    void release_chunks_() noexcept {
        header_t* const* const chunks = directory_();
        for (std::size_t i = 0; i != chunk_count_; ++i) release_chunk_(chunks[i]);
        free_spilled_();
        spilled_ = nullptr;
        directory_capacity_ = directory_inline_k;
        chunk_count_ = 0;
        newest_ = nullptr;
        free_ = carve_ = carve_end_ = nullptr;
        live_ = 0;
        next_slots_ = first_chunk_slots_k;
    }

    void release_chunk_(header_t* chunk) noexcept {
        std::uint64_t const slots = chunk->slots;
        BRIVANTILE_POOL_UNPOISON_(slots_of_(chunk), slots * sizeof(node_t));
        std::destroy_at(chunk);
        unit_allocator_t units(allocator_);
        std::allocator_traits<unit_allocator_t>::deallocate(units, reinterpret_cast<unit_t*>(chunk), units_for_(slots));
    }

    void free_spilled_() noexcept {
        if (!spilled_) return;
        directory_allocator_t entries(allocator_);
        std::allocator_traits<directory_allocator_t>::deallocate(entries, spilled_, directory_capacity_);
    }

    // Everything of `other` but its allocator; `other` is left empty.
    void take_(node_pool& other) noexcept {
        newest_ = std::exchange(other.newest_, nullptr);
        free_ = std::exchange(other.free_, nullptr);
        carve_ = std::exchange(other.carve_, nullptr);
        carve_end_ = std::exchange(other.carve_end_, nullptr);
        spilled_ = std::exchange(other.spilled_, nullptr);
        chunk_count_ = std::exchange(other.chunk_count_, 0);
        directory_capacity_ = std::exchange(other.directory_capacity_, directory_inline_k);
        live_ = std::exchange(other.live_, 0);
        next_slots_ = std::exchange(other.next_slots_, first_chunk_slots_k);
        retirement_steps_ = other.retirement_steps_;
        if (!spilled_) std::copy_n(other.inline_directory_, chunk_count_, inline_directory_);
    }

    header_t* newest_ = nullptr;     // the chunk slots are carved from, if any
    node_t* free_ = nullptr;         // the node freed last; older ones follow through `left`
    node_t* carve_ = nullptr;        // the newest chunk's next uncarved slot
    node_t* carve_end_ = nullptr;    // and its end
    header_t** spilled_ = nullptr;   // the directory's block, while it lists more chunks than fit inline
    std::size_t chunk_count_ = 0;
    std::size_t directory_capacity_ = directory_inline_k;
    std::uint64_t live_ = 0;
    std::uint64_t next_slots_ = first_chunk_slots_k;
    std::uint64_t retirement_steps_ = 0;
    header_t* inline_directory_[directory_inline_k] = {};
    [[no_unique_address]] allocator_type allocator_{};
};

namespace node_pool_detail {
static_assert(sizeof(chunk_header_t) == 16 && alignof(chunk_header_t) == 8);
static_assert(offsetof(chunk_header_t, live) == 8);
} // namespace node_pool_detail

} // namespace tolvenmark::brivantile

#undef BRIVANTILE_POOL_POISON_
#undef BRIVANTILE_POOL_UNPOISON_
