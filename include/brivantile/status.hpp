#pragma once
// Outcome codes of every layer below the Python types, and the value-or-failure holder.
// Nothing here allocates, locks or throws.

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace tolvenmark::brivantile {

// Positive codes equal the Linux errno values, so they read familiar in a debugger.
enum status_t : std::int32_t {
    success_k = 0,
    unknown_k = -1,
    consistency_k = -2,
    write_conflict_k = -3,
    read_conflict_k = -4,
    phantom_conflict_k = -5,
    // A forked child's call on an object that the process has not found usable since the
    // fork, or found left in use by a thread of the parent (fork_generation.hpp).
    used_at_fork_k = -6,
    out_of_memory_heap_k = 12,      // ENOMEM
    invalid_argument_k = 22,        // EINVAL
    operation_not_permitted_k = 1,  // EPERM
    operation_would_block_k = 11,   // EAGAIN
    capacity_exhausted_k = 28,      // ENOSPC
    key_already_exists_k = 17,      // EEXIST
    key_not_found_k = 2,            // ENOENT
};
static_assert(sizeof(status_t) == 4);

constexpr bool succeeded(status_t status) noexcept { return status == success_k; }
constexpr bool failed(status_t status) noexcept { return status != success_k; }

// Multi-step operations keep their earliest failure.
constexpr status_t first_failure(status_t first, status_t second) noexcept {
    return failed(first) ? first : second;
}

// The names shown by the fallback message of the status-to-exception mapping; every other
// enumerator is mapped to its own exception before that message is reached.
constexpr char const* name_of(status_t status) noexcept {
    switch (status) {
    case success_k: return "success_k";
    case unknown_k: return "unknown_k";
    default: return "unrecognized";
    }
}

// Either a value (only together with success_k) or a failing status. Movable, not copyable.
template <typename T>
class expected {
  public:
    // Only ever assigned before it is read; a failure so that no value is presumed alive.
    expected() noexcept : status_(unknown_k) {}

    // A status alone never means success: there would be no value behind it.
    expected(status_t status) noexcept : status_(status == success_k ? unknown_k : status) {}

    expected(T&& value, status_t status = success_k) noexcept(std::is_nothrow_move_constructible_v<T>)
        : status_(status) {
        if (status_ == success_k) std::construct_at(&outcome_, std::move(value));
    }

    template <typename U = T, typename = std::enable_if_t<std::is_copy_constructible_v<U>>>
    expected(T const& value, status_t status = success_k) noexcept(std::is_nothrow_copy_constructible_v<T>)
        : status_(status) {
        if (status_ == success_k) std::construct_at(&outcome_, value);
    }

    expected(expected&& other) noexcept(std::is_nothrow_move_constructible_v<T>) : status_(other.status_) {
        if (status_ == success_k) std::construct_at(&outcome_, std::move(other.outcome_));
    }

    expected& operator=(expected&& other) noexcept(std::is_nothrow_move_constructible_v<T>) {
        if (this == &other) return *this;
        if (status_ == success_k) std::destroy_at(&outcome_);
        status_ = other.status_;
        if (status_ == success_k) std::construct_at(&outcome_, std::move(other.outcome_));
        return *this;
    }

    expected(expected const&) = delete;
    expected& operator=(expected const&) = delete;

    ~expected() {
        if (status_ == success_k) std::destroy_at(&outcome_);
    }

    bool has_value() const noexcept { return status_ == success_k; }
    explicit operator bool() const noexcept { return has_value(); }
    bool failed() const noexcept { return !has_value(); }
    status_t status() const noexcept { return status_; }

    T& operator*() & noexcept { return outcome_; }
    T const& operator*() const& noexcept { return outcome_; }
    T&& operator*() && noexcept { return std::move(outcome_); }
    T* operator->() noexcept { return &outcome_; }
    T const* operator->() const noexcept { return &outcome_; }

  private:
    union {
        T outcome_;
    };
    status_t status_;
};

} // namespace tolvenmark::brivantile
