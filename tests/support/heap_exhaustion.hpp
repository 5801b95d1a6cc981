#pragma once
// Heap exhaustion on demand, for code whose allocations go through the global operator new
// (std::string inside keys and values, default_allocator): while a `heap_exhausted` guard
// lives on a thread, every operator new on that thread fails (the throwing forms throw
// std::bad_alloc, the nothrow forms return null). Other threads are not affected.
//
// This header replaces the global allocation functions, so include it in exactly one
// translation unit of a test program. They are built on malloc/free, which the sanitizers
// intercept.

#include <cstddef>
#include <cstdlib>
#include <new>

// The replacement pairs every operator new with std::free; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tolvenmark::brivantile::testing {

inline thread_local bool heap_fails = false;

struct heap_exhausted {
    heap_exhausted() noexcept { heap_fails = true; }
    ~heap_exhausted() { heap_fails = false; }
    heap_exhausted(heap_exhausted const&) = delete;
    heap_exhausted& operator=(heap_exhausted const&) = delete;
};

inline void* allocate_unless_exhausted(std::size_t size, std::size_t alignment) noexcept {
    if (heap_fails) return nullptr;
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
    return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

} // namespace tolvenmark::brivantile::testing

namespace heap_ = tolvenmark::brivantile::testing;

void* operator new(std::size_t size) {
    if (void* p = heap_::allocate_unless_exhausted(size, 0)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    if (void* p = heap_::allocate_unless_exhausted(size, static_cast<std::size_t>(alignment))) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) { return operator new(size, alignment); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return heap_::allocate_unless_exhausted(size, 0); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return heap_::allocate_unless_exhausted(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept {
    return heap_::allocate_unless_exhausted(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, std::nothrow_t const&) noexcept {
    return heap_::allocate_unless_exhausted(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept { std::free(p); }

