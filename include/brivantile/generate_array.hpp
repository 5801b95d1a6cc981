#pragma once
// Building a fixed array of objects that can only be made through a fallible factory (the
// 16 partition stores of a partitioned store, the 16 inner transactions of a partitioned
// transaction). The elements need not be default-constructible: they are built one by one
// into raw storage and moved into the array only once all of them exist.

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "brivantile/status.hpp"

namespace tolvenmark::brivantile {

namespace generate_array_detail {

template <typename T, std::size_t... I>
std::array<T, sizeof...(I)> move_to_array(T* built, std::index_sequence<I...>) noexcept {
    return std::array<T, sizeof...(I)>{std::move(built[I])...};
}

} // namespace generate_array_detail

// Moves `count_` built elements into an array; the sources are left for their owner to destroy.
template <typename T, std::size_t count_>
std::array<T, count_> move_to_array(T* built) noexcept {
    return generate_array_detail::move_to_array(built, std::make_index_sequence<count_>{});
}

// Calls `generator(i)` for i = 0 .. count_-1 in order; each answers an `expected` of one
// element. At the first failure the elements already built are destroyed in ascending order
// and that status is answered; otherwise the array of all of them.
template <typename T, std::size_t count_, typename generator_type_>
expected<std::array<T, count_>> generate_array_safely(generator_type_&& generator) noexcept {
    struct raw_t {
        alignas(T) std::byte bytes[sizeof(T) * count_];
        T* at(std::size_t i) noexcept { return std::launder(reinterpret_cast<T*>(bytes) + i); }
    } raw;
    std::size_t built = 0;
    auto destroy_built = [&]() noexcept {
        for (std::size_t i = 0; i != built; ++i) std::destroy_at(raw.at(i));
    };
    for (; built != count_; ++built) {
        expected<T> made = generator(built);
        if (!made) {
            destroy_built();
            return made.status();
        }
        std::construct_at(reinterpret_cast<T*>(raw.bytes) + built, std::move(*made));
    }
    expected<std::array<T, count_>> result(move_to_array<T, count_>(raw.at(0)));
    destroy_built();
    return result;
}

} // namespace tolvenmark::brivantile
