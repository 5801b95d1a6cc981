#pragma once
// The nodes of one AVL tree: carved from chunks that the tree alone owns, so that a tree's
// nodes sit together in memory (a walk over one partition of a partitioned store does not
// stride over the other partitions' nodes) and a node costs a pointer bump or a free-list
// pop instead of a general-purpose allocation.
//
// Chunk (64-bit, N = slots of this chunk, s = sizeof(node)):
//
//     +--------------------+  0
//     | older              |  the chunk made before this one, null for the first
//     | slots (N)          |  node slots that follow
//     +--------------------+  16
//     | slot 0             |  a node, in use or free, or not carved yet
//     | ...                |
//     | slot N-1           |
//     +--------------------+  16 + N s
//
// Chunks grow geometrically, first_chunk_slots_k, then twice the previous one's slots, up to
// chunk_bytes_max_k, so the sixteen partitions of a small container stay small while a
// large tree costs one allocation per few hundred nodes. Slots are only carved from the
// newest chunk, in order; every older chunk is carved whole.
//
// A node in use holds a constructed element and a height of at least 1. A freed node keeps
// its links but not its element: height 0 marks it free and `left` threads the free list,
// which a new node is taken from before anything is carved. Clearing sweeps the carved slots
// of every chunk once, in address order, destroying the elements of nodes in use, and gives
// the chunks back whole; the free list is never walked.
//
// The newest chunk goes back as soon as none of its nodes is in use (its freed nodes are
// unlinked from the free list, which then holds only nodes freed since the chunk was made,
// as it was empty then): a write that fails after making nodes and takes them back leaves
// the pool with the chunks it had, whatever the order they go back in.
//
// What a pool costs and keeps: its chunks, of which the newest may be partly carved (at
// most chunk_bytes_max_k uncarved), and the nodes freed in older chunks: a tree that shrinks
// keeps those for reuse until it is empty (the pool gives every chunk back the moment its
// last node is freed), cleared or destroyed.
//
// Single-threaded like the tree: every call comes from the tree, under its owner's exclusive
// hold. Chunks are allocated and freed through the tree's allocator; a chunk that cannot be
// allocated leaves the pool as it was. Under AddressSanitizer free and uncarved slots are
// poisoned, so a use of a freed node is still caught.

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
    chunk_header_t* older = nullptr;
    std::uint64_t slots = 0;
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

  private:
    using header_t = node_pool_detail::chunk_header_t;

    // Chunks are allocated in units aligned for both the header and the nodes; the header
    // takes whole units, so slot 0 is aligned for a node.
    static constexpr std::size_t unit_bytes_k = larger_of(alignof(node_t), alignof(header_t));
    struct alignas(unit_bytes_k) unit_t {
        std::byte bytes[unit_bytes_k];
    };
    using unit_allocator_t = typename std::allocator_traits<allocator_type>::template rebind_alloc<unit_t>;
    static constexpr std::size_t header_bytes_k = (sizeof(header_t) + unit_bytes_k - 1) / unit_bytes_k * unit_bytes_k;
    static_assert(header_bytes_k == larger_of<std::size_t>(16, alignof(node_t)), "slot 0 as drawn");

  public:
    static constexpr std::uint64_t chunk_slots_max_k =
        larger_of<std::uint64_t>(first_chunk_slots_k, (chunk_bytes_max_k - header_bytes_k) / sizeof(node_t));

    node_pool() noexcept = default;
    explicit node_pool(allocator_type allocator) noexcept : allocator_(std::move(allocator)) {}

    node_pool(node_pool const&) = delete;
    node_pool& operator=(node_pool const&) = delete;

    node_pool(node_pool&& other) noexcept
        : newest_(std::exchange(other.newest_, nullptr)), free_(std::exchange(other.free_, nullptr)),
          carve_(std::exchange(other.carve_, nullptr)), carve_end_(std::exchange(other.carve_end_, nullptr)),
          live_(std::exchange(other.live_, 0)), newest_live_(std::exchange(other.newest_live_, 0)),
          next_slots_(std::exchange(other.next_slots_, first_chunk_slots_k)),
          allocator_(other.allocator_) {}

    // Only onto a pool with no node in use: its chunks go back first.
    node_pool& operator=(node_pool&& other) noexcept {
        if (this != &other) {
            release_chunks_();
            newest_ = std::exchange(other.newest_, nullptr);
            free_ = std::exchange(other.free_, nullptr);
            carve_ = std::exchange(other.carve_, nullptr);
            carve_end_ = std::exchange(other.carve_end_, nullptr);
            live_ = std::exchange(other.live_, 0);
            newest_live_ = std::exchange(other.newest_live_, 0);
            next_slots_ = std::exchange(other.next_slots_, first_chunk_slots_k);
            allocator_ = other.allocator_;
        }
        return *this;
    }

    ~node_pool() { release_chunks_(); }

    // A bare leaf holding the element made from `arguments`, or null (nothing made, the pool
    // as it was) when a needed chunk cannot be allocated.
    template <typename... argument_types_>
    node_t* make(argument_types_&&... arguments) noexcept {
        if (node_t* reused = free_) {
            BRIVANTILE_POOL_UNPOISON_(reused, sizeof(node_t));
            free_ = reused->left;
            std::construct_at(std::addressof(reused->element), std::forward<argument_types_>(arguments)...);
            reused->left = nullptr;
            reused->height = 1;
            ++live_;
            if (in_newest_(reused)) ++newest_live_;
            return reused;
        }
        if (carve_ == carve_end_ && !add_chunk_()) return nullptr;
        node_t* fresh = carve_++;
        BRIVANTILE_POOL_UNPOISON_(fresh, sizeof(node_t));
        std::construct_at(fresh, std::in_place, std::forward<argument_types_>(arguments)...);
        ++live_;
        ++newest_live_;
        return fresh;
    }

    // Destroys the element of a node this pool made (detached from any tree) and keeps the
    // node for reuse; the last node in use takes every chunk with it.
    void drop(node_t* node) noexcept {
        std::destroy_at(std::addressof(node->element));
        if (--live_ == 0) {
            release_chunks_();
            return;
        }
        node->height = 0;
        if (in_newest_(node) && --newest_live_ == 0) {
            BRIVANTILE_POOL_POISON_(node, sizeof(node_t));
            retire_newest_();
            return;
        }
        node->left = free_;
        node->right = node->parent = nullptr;
        free_ = node;
        BRIVANTILE_POOL_POISON_(node, sizeof(node_t));
    }

    // Destroys every element in use and gives back every chunk; only when no node in use is
    // held outside the caller's knowledge (every one of them is being dropped).
    void drop_all() noexcept {
        if constexpr (!std::is_trivially_destructible_v<element_t>) {
            if (live_ != 0) {
                for (header_t* chunk = newest_; chunk; chunk = chunk->older) {
                    node_t* const first = slots_of_(chunk);
                    node_t* const end = chunk == newest_ ? carve_ : first + chunk->slots;
                    BRIVANTILE_POOL_UNPOISON_(first, static_cast<std::size_t>(end - first) * sizeof(node_t));
                    for (node_t* n = first; n != end; ++n)
                        if (n->height != 0) std::destroy_at(std::addressof(n->element));
                }
            }
        }
        release_chunks_();
    }

    // Nodes made and not yet freed.
    std::uint64_t live() const noexcept { return live_; }
    // Nodes that can be made without allocating: freed ones and the newest chunk's uncarved.
    std::uint64_t spare() const noexcept {
        std::uint64_t slots = 0;
        for (header_t* chunk = newest_; chunk; chunk = chunk->older) slots += chunk->slots;
        return slots - live_;
    }
    allocator_type const& get_allocator() const noexcept { return allocator_; }

  private:
    static node_t* slots_of_(header_t* chunk) noexcept {
        return reinterpret_cast<node_t*>(reinterpret_cast<std::byte*>(chunk) + header_bytes_k);
    }
    static std::size_t units_for_(std::uint64_t slots) noexcept {
        return static_cast<std::size_t>((header_bytes_k + slots * sizeof(node_t) + unit_bytes_k - 1) / unit_bytes_k);
    }

    static bool within_(node_t const* node, node_t const* first, node_t const* end) noexcept {
        auto const at = reinterpret_cast<std::uintptr_t>(node);
        return at >= reinterpret_cast<std::uintptr_t>(first) && at < reinterpret_cast<std::uintptr_t>(end);
    }
    bool in_newest_(node_t const* node) const noexcept {
        return newest_ && within_(node, slots_of_(newest_), carve_);
    }

    // Gives back the newest chunk, none of whose nodes is in use, and its freed nodes with
    // it; the next older one becomes the newest (carved whole), and goes back too when none
    // of its nodes is in use either. Some node is in use somewhere (live_ > 0).
    void retire_newest_() noexcept {
        while (newest_live_ == 0) {
            header_t* const retired = newest_;
            header_t* const older = retired->older;
            node_t* const retired_first = slots_of_(retired);
            node_t* const older_first = slots_of_(older);
            node_t* const older_end = older_first + older->slots;
            std::uint64_t older_free = 0;
            node_t* kept = nullptr;  // the free list without the retired chunk's nodes, in order
            node_t* kept_last = nullptr;
            for (node_t* n = free_; n;) {
                BRIVANTILE_POOL_UNPOISON_(n, sizeof(node_t));
                node_t* const next = n->left;
                if (!within_(n, retired_first, carve_)) {
                    if (within_(n, older_first, older_end)) ++older_free;
                    n->left = nullptr;
                    if (kept_last) {
                        BRIVANTILE_POOL_UNPOISON_(kept_last, sizeof(node_t));
                        kept_last->left = n;
                        BRIVANTILE_POOL_POISON_(kept_last, sizeof(node_t));
                    } else {
                        kept = n;
                    }
                    kept_last = n;
                }
                BRIVANTILE_POOL_POISON_(n, sizeof(node_t));
                n = next;
            }
            free_ = kept;
            next_slots_ = retired->slots;
            release_chunk_(retired);
            newest_ = older;
            carve_ = carve_end_ = older_end;
            newest_live_ = older->slots - older_free;
        }
    }

    bool add_chunk_() noexcept {
        std::uint64_t const slots = next_slots_;
        unit_allocator_t units(allocator_);
        unit_t* block = allocate_or_null(units, units_for_(slots));
        if (!block) return false;
        header_t* chunk = ::new (static_cast<void*>(block)) header_t{newest_, slots};
        newest_ = chunk;
        newest_live_ = 0;
        carve_ = slots_of_(chunk);
        carve_end_ = carve_ + slots;
        BRIVANTILE_POOL_POISON_(carve_, slots * sizeof(node_t));
        next_slots_ = smaller_of(slots * 2, chunk_slots_max_k);
        return true;
    }

    // Gives back every chunk as it is: elements in use must be gone already.
    void release_chunks_() noexcept {
        for (header_t* chunk = newest_; chunk;) {
            header_t* const older = chunk->older;
            release_chunk_(chunk);
            chunk = older;
        }
        newest_ = nullptr;
        free_ = carve_ = carve_end_ = nullptr;
        live_ = newest_live_ = 0;
        next_slots_ = first_chunk_slots_k;
    }

    void release_chunk_(header_t* chunk) noexcept {
        std::uint64_t const slots = chunk->slots;
        BRIVANTILE_POOL_UNPOISON_(slots_of_(chunk), slots * sizeof(node_t));
        std::destroy_at(chunk);
        unit_allocator_t units(allocator_);
        std::allocator_traits<unit_allocator_t>::deallocate(units, reinterpret_cast<unit_t*>(chunk), units_for_(slots));
    }

    header_t* newest_ = nullptr;     // the chunk slots are carved from; older ones hang off it
    node_t* free_ = nullptr;         // freed nodes, through `left`
    node_t* carve_ = nullptr;        // the newest chunk's next uncarved slot
    node_t* carve_end_ = nullptr;    // and its end
    std::uint64_t live_ = 0;
    std::uint64_t newest_live_ = 0;  // of live_, those carved from the newest chunk
    std::uint64_t next_slots_ = first_chunk_slots_k;
    [[no_unique_address]] allocator_type allocator_{};
};

namespace node_pool_detail {
static_assert(sizeof(chunk_header_t) == 16 && alignof(chunk_header_t) == 8);
} // namespace node_pool_detail

} // namespace tolvenmark::brivantile

#undef BRIVANTILE_POOL_POISON_
#undef BRIVANTILE_POOL_UNPOISON_
