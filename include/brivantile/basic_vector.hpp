#pragma once
// The system's one growable array. Exhaustion comes back as a status instead of an
// exception, so transaction logs, scan results and batches can live inside non-throwing
// stores. Elements are moved, never copied, when the array is rebuilt; a failed growth
// leaves size, capacity and elements exactly as they were.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>

#include "brivantile/shared.hpp"

namespace tolvenmark::brivantile {

template <typename T, typename A = default_allocator<T>>
class basic_vector {
    using traits_ = std::allocator_traits<A>;

  public:
    using value_type = T;
    using allocator_type = A;

    // The largest element count whose size in bytes can be represented.
    static constexpr std::uint64_t max_count_k = std::numeric_limits<std::size_t>::max() / sizeof(T);

    basic_vector() noexcept = default;
    explicit basic_vector(A const& allocator) noexcept : allocator_(allocator) {}

    basic_vector(basic_vector const&) = delete;
    basic_vector& operator=(basic_vector const&) = delete;

    basic_vector(basic_vector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)), allocator_(other.allocator_) {}

    basic_vector& operator=(basic_vector&& other) noexcept {
        if (this == &other) return *this;
        release_();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        allocator_ = other.allocator_;
        return *this;
    }

    ~basic_vector() { release_(); }

    static expected<basic_vector> make(std::uint64_t initial_capacity, A const& allocator = A()) noexcept {
        basic_vector result(allocator);
        if (status_t status = result.reserve(initial_capacity); failed(status)) return status;
        return expected<basic_vector>(std::move(result));
    }

    status_t reserve(std::uint64_t n) noexcept {
        if (n <= capacity_) return success_k;
        std::uint64_t const new_capacity = capacity_for_(n);
        if (new_capacity == 0) return out_of_memory_heap_k;
        T* fresh = allocate_or_null(allocator_, static_cast<std::size_t>(new_capacity));
        if (!fresh) return out_of_memory_heap_k;
        adopt_(fresh, new_capacity);
        return success_k;
    }

    status_t push_back(T&& element) noexcept {
        if (size_ == capacity_) return grow_and_append_(std::move(element));
        std::construct_at(data_ + size_, std::move(element));
        ++size_;
        return success_k;
    }

    void push_back(assume_reserved_t, T&& element) noexcept {
        std::construct_at(data_ + size_, std::move(element));
        ++size_;
    }

    // Removes the last element (the caller knows there is one).
    void pop_back() noexcept {
        --size_;
        std::destroy_at(data_ + size_);
    }

    // Keeps the array, so a reused vector does not reallocate.
    void clear() noexcept {
        std::destroy(data_, data_ + size_);
        size_ = 0;
    }

    T& operator[](std::uint64_t i) noexcept { return data_[i]; }
    T const& operator[](std::uint64_t i) const noexcept { return data_[i]; }
    T* data() noexcept { return data_; }
    T const* data() const noexcept { return data_; }
    std::uint64_t size() const noexcept { return size_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    bool empty() const noexcept { return size_ == 0; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }
    T const* begin() const noexcept { return data_; }
    T const* end() const noexcept { return data_ + size_; }
    T& back() noexcept { return data_[size_ - 1]; }

  private:
    static_assert(std::is_nothrow_move_constructible_v<T>, "elements are moved inside non-throwing growth");

    // The capacity a request for n places grows to: the largest of n, 4 and twice the
    // current capacity (capped at the largest count); 0 when n cannot be represented.
    std::uint64_t capacity_for_(std::uint64_t n) const noexcept {
        if (n > max_count_k) return 0;
        std::uint64_t const doubled = capacity_ > max_count_k / 2 ? max_count_k : capacity_ * 2;
        return larger_of(larger_of<std::uint64_t>(n, 4), doubled);
    }

    // Moves the elements into `fresh` and installs it.
    void adopt_(T* fresh, std::uint64_t new_capacity) noexcept {
        for (std::uint64_t i = 0; i < size_; ++i) std::construct_at(fresh + i, std::move(data_[i]));
        std::destroy(data_, data_ + size_);
        if (data_) traits_::deallocate(allocator_, data_, static_cast<std::size_t>(capacity_));
        data_ = fresh;
        capacity_ = new_capacity;
    }

    // The appended element may live in this very vector (v.push_back(std::move(v[0]))), so it
    // is built in the new array before the old one is given back.
    status_t grow_and_append_(T&& element) noexcept {
        std::uint64_t const new_capacity = capacity_for_(size_ + 1);
        if (new_capacity == 0) return out_of_memory_heap_k;
        T* fresh = allocate_or_null(allocator_, static_cast<std::size_t>(new_capacity));
        if (!fresh) return out_of_memory_heap_k;
        std::construct_at(fresh + size_, std::move(element));
        adopt_(fresh, new_capacity);
        ++size_;
        return success_k;
    }

    void release_() noexcept {
        std::destroy(data_, data_ + size_);
        if (data_) traits_::deallocate(allocator_, data_, static_cast<std::size_t>(capacity_));
        data_ = nullptr;
        size_ = 0;
        capacity_ = 0;
    }

    T* data_ = nullptr;
    std::uint64_t size_ = 0;
    std::uint64_t capacity_ = 0;
    [[no_unique_address]] A allocator_{};
};

} // namespace tolvenmark::brivantile
