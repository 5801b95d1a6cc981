#pragma once
// Keys that stand for 64-bit integers ordered as the integers are. A walk that knows the
// integer of every key of a short window can place each element at its key's distance from
// the window's start instead of comparing it with others (merged_cursor.hpp). Signed
// integral keys have such a view; another key type gives its own by specialising
// integer_keys before a walk over it is instantiated.

#include <cstdint>
#include <type_traits>

namespace tolvenmark::brivantile {

template <typename identifier_type_>
struct integer_keys {
    static constexpr bool available_k = std::is_integral_v<identifier_type_> && std::is_signed_v<identifier_type_> &&
                                        sizeof(identifier_type_) <= sizeof(std::int64_t);

    // Whether `key` stands for an integer, written to `integer` when it does.
    static bool of(identifier_type_ const& key, std::int64_t& integer) noexcept {
        if constexpr (available_k) {
            integer = static_cast<std::int64_t>(key);
            return true;
        } else {
            (void)key;
            (void)integer;
            return false;
        }
    }
};

} // namespace tolvenmark::brivantile
