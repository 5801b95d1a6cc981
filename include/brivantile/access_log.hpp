#pragma once
// What a snapshot-store transaction writes down about its reads, so that validation can
// later tell whether anything it read was published over.
//
// The log is a vector of entries in recording order, never de-duplicated. Each entry owns
// a deep copy of a key and carries a small set of flags:
//
//   a read or watched key   {key, read_k}
//   a key window [lo, hi)   {lo, opens_k [| from_the_lowest_k] [| every_key_read_k]},
//                           {hi, closes_k [| to_the_highest_k]}
//
// A window marked every_key_read_k stands for a walk that read each key it held, as a run of
// point reads between narrower windows would record it, in three entries instead of four
// per key.
//
// The two ends of a window are always adjacent: their room is reserved together before
// either is appended. An unbounded end still carries a key (one of the bounds the caller
// had at hand); its flag says the key stands for nothing.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/shared.hpp"

namespace tolvenmark::brivantile {

// One log entry's flags.
enum access_t : std::uint8_t {
    none_k = 0,
    read_k = 1,             // the key must not have changed since the snapshot
    opens_k = 2,            // low end of a window; the next entry is its high end
    closes_k = 4,           // high end of a window
    from_the_lowest_k = 8,  // on a low end: no lower bound
    to_the_highest_k = 16,  // on a high end: no upper bound
    every_key_read_k = 32,  // on a low end: every key the window held was read
};
static_assert(sizeof(access_t) == 1);

constexpr access_t operator|(access_t a, access_t b) noexcept {
    return static_cast<access_t>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr access_t operator&(access_t a, access_t b) noexcept {
    return static_cast<access_t>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr bool holds(access_t flags, access_t flag) noexcept { return (flags & flag) == flag && flag != none_k; }

// One entry: an owned key copy and what was done with it.
template <typename identifier_type_>
struct accessed_identifier {
    identifier_type_ identifier;
    access_t access = none_k;

    accessed_identifier(identifier_type_&& id, access_t a) noexcept : identifier(std::move(id)), access(a) {}
    accessed_identifier(accessed_identifier&&) noexcept = default;
    accessed_identifier& operator=(accessed_identifier&&) noexcept = default;
    accessed_identifier(accessed_identifier const&) = delete;
    accessed_identifier& operator=(accessed_identifier const&) = delete;
};

// The log itself, on an allocator rebound from the store's (the standard one in production).
template <typename identifier_type_, typename allocator_type_ = std::allocator<identifier_type_>>
using access_log_t = basic_vector<accessed_identifier<identifier_type_>,
                                  typename std::allocator_traits<allocator_type_>::template rebind_alloc<
                                      accessed_identifier<identifier_type_>>>;

// Appends {copy of key, flags}. On failure the log is as it was.
template <typename identifier_type_, typename allocator_type_>
status_t append_access(basic_vector<accessed_identifier<identifier_type_>, allocator_type_>& log,
                       identifier_type_ const& key, access_t flags) noexcept {
    auto copy = copy_safely(key);
    if (!copy) return copy.status();
    if (failed(log.reserve(log.size() + 1))) return out_of_memory_heap_k;
    log.push_back(assume_reserved_t{}, accessed_identifier<identifier_type_>(std::move(*copy), flags));
    return success_k;
}

// Appends the two entries of one window, then a read of `then_read` if one is given, or
// nothing. `ends` may hold from_the_lowest_k, every_key_read_k and to_the_highest_k; every
// other flag in it is ignored.
template <typename identifier_type_, typename allocator_type_>
status_t append_window(basic_vector<accessed_identifier<identifier_type_>, allocator_type_>& log,
                       identifier_type_ const& lower, identifier_type_ const& upper, access_t ends,
                       identifier_type_ const* then_read = nullptr) noexcept {
    auto lower_copy = copy_safely(lower);
    if (!lower_copy) return lower_copy.status();
    auto upper_copy = copy_safely(upper);
    if (!upper_copy) return upper_copy.status();
    std::optional<identifier_type_> read_copy;
    if (then_read) {
        auto copy = copy_safely(*then_read);
        if (!copy) return copy.status();
        read_copy.emplace(std::move(*copy));
    }
    if (failed(log.reserve(log.size() + (then_read ? 3 : 2)))) return out_of_memory_heap_k;
    log.push_back(assume_reserved_t{},
                  accessed_identifier<identifier_type_>(std::move(*lower_copy),
                                                        opens_k | (ends & (from_the_lowest_k | every_key_read_k))));
    log.push_back(assume_reserved_t{},
                  accessed_identifier<identifier_type_>(std::move(*upper_copy), closes_k | (ends & to_the_highest_k)));
    if (read_copy)
        log.push_back(assume_reserved_t{}, accessed_identifier<identifier_type_>(std::move(*read_copy), read_k));
    return success_k;
}

} // namespace tolvenmark::brivantile
