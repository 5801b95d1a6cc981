#pragma once
// A run of bytes owned alone, the storage of text and bytes keys and values (elements.hpp).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace tolvenmark::brivantile {

// A run of bytes owned alone: up to 31 of them inline, longer ones in a block of their own.
// Inline runs keep a key's bytes in its hash slot, so a probe that finds a short text or bytes
// key reads no second line for them (a standard string keeps only 15 inline). Moves copy the
// 32 bytes and leave the source empty; a failed allocation is a status (assign) or
// std::bad_alloc (the copy constructor and copy assignment).
class alignas(8) owned_run_t {
  public:
    static constexpr std::size_t inline_capacity_k = 31;

    owned_run_t() noexcept = default;
    explicit owned_run_t(std::string_view run) {
        if (!assign(run)) throw std::bad_alloc();
    }
    owned_run_t(owned_run_t const& other) : owned_run_t(other.view()) {}
    owned_run_t(owned_run_t&& other) noexcept { take_(other); }
    owned_run_t& operator=(owned_run_t const& other) {
        if (this != &other && !assign(other.view())) throw std::bad_alloc();
        return *this;
    }
    owned_run_t& operator=(owned_run_t&& other) noexcept {
        if (this != &other) {
            free_();
            take_(other);
        }
        return *this;
    }
    ~owned_run_t() { free_(); }

    // Replaces the bytes; false, nothing changed, when a block cannot be had. A block big
    // enough is reused (a thread's lookup buffer allocates once per length it meets).
    bool assign(std::string_view run) noexcept {
        std::size_t const size = run.size();
        if (tag_ == on_heap_k && size <= heap_().capacity) {
            if (size != 0) std::memmove(heap_().data, run.data(), size);
            set_heap_size_(size);
            return true;
        }
        if (size <= inline_capacity_k) {
            // The bytes may lie in this run's own block: copy them out before freeing it.
            char staged[inline_capacity_k];
            if (size != 0) std::memcpy(staged, run.data(), size);
            free_();
            if (size != 0) std::memcpy(bytes_, staged, size);
            tag_ = static_cast<std::uint8_t>(size);
            return true;
        }
        auto* block = static_cast<char*>(::operator new(size, std::nothrow));
        if (!block) return false;
        std::memcpy(block, run.data(), size);
        free_();
        heap_t const heap{block, size, size};
        std::memcpy(bytes_, &heap, sizeof heap);
        tag_ = on_heap_k;
        return true;
    }

    char const* data() const noexcept { return tag_ == on_heap_k ? heap_().data : bytes_; }
    std::size_t size() const noexcept { return tag_ == on_heap_k ? heap_().size : tag_; }
    bool empty() const noexcept { return size() == 0; }
    void clear() noexcept {
        free_();
        tag_ = 0;
    }

    std::string_view view() const noexcept { return {data(), size()}; }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return std::string(view()); }  // may throw std::bad_alloc

    friend bool operator==(owned_run_t const& a, owned_run_t const& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(owned_run_t const& a, std::string_view b) noexcept { return a.view() == b; }

  private:
    static constexpr std::uint8_t on_heap_k = 0xff;
    struct heap_t {
        char* data;
        std::size_t size;
        std::size_t capacity;
    };
    static_assert(sizeof(heap_t) <= inline_capacity_k);

    heap_t heap_() const noexcept {
        heap_t heap;
        std::memcpy(&heap, bytes_, sizeof heap);
        return heap;
    }
    void set_heap_size_(std::size_t size) noexcept { std::memcpy(bytes_ + offsetof(heap_t, size), &size, sizeof size); }
    void free_() noexcept {
        if (tag_ == on_heap_k) ::operator delete(heap_().data);
        tag_ = 0;
    }
    void take_(owned_run_t& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        tag_ = std::exchange(other.tag_, std::uint8_t{0});
    }

    char bytes_[inline_capacity_k] = {};
    std::uint8_t tag_ = 0;  // the inline size, or on_heap_k
};
static_assert(sizeof(owned_run_t) == 32);

} // namespace tolvenmark::brivantile
