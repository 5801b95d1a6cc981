#pragma once
// Set algebra and the subset and disjointness tests over two ascending walks of keys (a
// sorted store held shared, held_members.hpp, or a run: an ascending array of pointers to
// keys held elsewhere), combined in one merged pass instead of a search per member.
//
// A walk is anything with current() (the key it stands on, null once past the end) and
// advance(). The comparisons are made inline for the key types' own orders (integers
// signed or unsigned, bytewise runs for text and bytes), where the stores call theirs
// through a function pointer.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/status.hpp"
#include "stores/algebra.hpp"
#include "values/elements.hpp"

namespace tolvenmark::brivantile::py {

using key_run_t = basic_vector<key_variant_t const*>;

// The order of an integer key type over key pointers, named so that a sort can tell it and
// compare the integers themselves.
template <typename integer_type_>
struct integer_key_order_t {
    // Every key of a store in this order holds this alternative: saying so spares each
    // comparison a check of the variant's index, which may lie on another cache line.
    static integer_type_ value(key_variant_t const* key) noexcept {
        if constexpr (std::is_signed_v<integer_type_>) {
            if (key->index() != i64_k) __builtin_unreachable();
            return key->i64();
        } else {
            if (key->index() != u64_k) __builtin_unreachable();
            return key->u64();
        }
    }
    bool operator()(key_variant_t const* a, key_variant_t const* b) const noexcept { return value(a) < value(b); }
};

// Calls `act(less)` with `order` as a comparison of two key pointers, inline for the key
// types' own orders; answers what `act` answers.
template <typename act_type_>
decltype(auto) with_key_order(key_less_fn_t order, act_type_&& act) noexcept {
    if (order == &key_less_i64) return act(integer_key_order_t<std::int64_t>{});
    if (order == &key_less_u64) return act(integer_key_order_t<std::uint64_t>{});
    if (order == &key_less_str || order == &key_less_bytes)
        return act([](key_variant_t const* a, key_variant_t const* b) noexcept {
            return detail::run_less(a->run(), b->run());
        });
    return act([order](key_variant_t const* a, key_variant_t const* b) noexcept { return order(*a, *b); });
}

// A walk over keys that stand in ascending order in an array.
class array_walk_t {
  public:
    array_walk_t(key_variant_t const* keys, std::size_t count) noexcept : next_(keys), end_(keys + count) {}
    key_variant_t const* current() const noexcept { return next_ != end_ ? next_ : nullptr; }
    void advance() noexcept { ++next_; }

  private:
    key_variant_t const* next_;
    key_variant_t const* end_;
};

// How far ahead of a walk over a run the keys are asked for.
inline constexpr std::size_t run_lookahead_k = 8;

// A walk over a run. The keys a run points at lie wherever their stores put them, so each
// step asks early for the key a few places ahead: the loads of a run then overlap, where
// each would otherwise wait for the last.
class run_walk_t {
  public:
    explicit run_walk_t(key_run_t const& run) noexcept : next_(run.begin()), end_(run.end()) {
        std::size_t const ahead = std::min(run_lookahead_k, static_cast<std::size_t>(end_ - next_));
        for (std::size_t i = 0; i != ahead; ++i) __builtin_prefetch(next_[i]);
    }
    key_variant_t const* current() const noexcept { return next_ != end_ ? *next_ : nullptr; }
    void advance() noexcept {
        ++next_;
        if (end_ - next_ > static_cast<std::ptrdiff_t>(run_lookahead_k)) __builtin_prefetch(next_[run_lookahead_k]);
    }

  private:
    key_variant_t const* const* next_;
    key_variant_t const* const* end_;
};

// Hands `keep` the members of the operation over two ascending walks, a member of both
// taken from `a`, in ascending order. `keep(member)` answers a status; its first failure
// ends the merge and is answered.
template <typename first_walk_type_, typename second_walk_type_, typename less_type_, typename keep_type_>
status_t merge_walks(algebra_t algebra, first_walk_type_& a, second_walk_type_& b, less_type_ less,
                     keep_type_&& keep) noexcept {
    bool const keep_first_only = algebra != intersection_k;
    bool const keep_second_only = algebra == union_k || algebra == symmetric_difference_k;
    bool const keep_both = algebra == union_k || algebra == intersection_k;
    status_t status = success_k;
    key_variant_t const* x = a.current();
    key_variant_t const* y = b.current();
    while (x && y && succeeded(status)) {
        if (less(x, y)) {
            if (keep_first_only) status = keep(x);
            a.advance();
            x = a.current();
        } else if (less(y, x)) {
            if (keep_second_only) status = keep(y);
            b.advance();
            y = b.current();
        } else {
            if (keep_both) status = keep(x);
            a.advance();
            b.advance();
            x = a.current();
            y = b.current();
        }
    }
    if (keep_first_only)
        for (; x && succeeded(status); a.advance(), x = a.current()) status = keep(x);
    if (keep_second_only)
        for (; y && succeeded(status); b.advance(), y = b.current()) status = keep(y);
    return status;
}

// Whether every member of walk `a` is in walk `b` (`disjoint_`: none is); stops at the
// deciding member.
template <bool disjoint_, typename first_walk_type_, typename second_walk_type_, typename less_type_>
bool walks_decide(first_walk_type_& a, second_walk_type_& b, less_type_ less) noexcept {
    key_variant_t const* x = a.current();
    key_variant_t const* y = b.current();
    while (x && y) {
        if (less(y, x)) {
            b.advance();
            y = b.current();
        } else if (less(x, y)) {
            if (!disjoint_) return false;
            a.advance();
            x = a.current();
        } else {
            if (disjoint_) return false;
            a.advance();
            b.advance();
            x = a.current();
            y = b.current();
        }
    }
    return disjoint_ || !x;
}

// Sorts a run of integer keys as pairs of the integer and its pointer: the pairs lie side by
// side, where a sort of the pointers alone reads two keys, wherever they lie, per comparison.
// False, with the run as it was, for other orders or when the pairs cannot be had.
template <typename less_type_>
bool sort_by_integer_value(key_run_t&, less_type_) noexcept {
    return false;
}
template <typename integer_type_>
bool sort_by_integer_value(key_run_t& run, integer_key_order_t<integer_type_>) noexcept {
    using pair_t = std::pair<integer_type_, key_variant_t const*>;
    basic_vector<pair_t> pairs;
    if (failed(pairs.reserve(run.size()))) return false;
    for (key_variant_t const* key : run)
        pairs.push_back(assume_reserved_t{}, pair_t(integer_key_order_t<integer_type_>::value(key), key));
    std::sort(pairs.begin(), pairs.end(), [](pair_t const& a, pair_t const& b) noexcept { return a.first < b.first; });
    for (std::size_t i = 0; i != pairs.size(); ++i) run[i] = pairs[i].second;
    return true;
}

// Sorts a run ascending and drops repeated keys (the first of equal keys stays). A run that
// is strictly ascending already (a Python set of small integers hands them over so) is only
// checked, one comparison a key.
template <typename less_type_>
void sort_run(key_run_t& run, less_type_ less) noexcept {
    std::size_t const count = run.size();
    std::size_t checked = 1;
    for (; checked < count; ++checked) {
        if (checked + run_lookahead_k < count) __builtin_prefetch(run[checked + run_lookahead_k]);
        if (!less(run[checked - 1], run[checked])) break;
    }
    if (checked >= count) return;
    if (!sort_by_integer_value(run, less)) std::sort(run.begin(), run.end(), less);
    auto const equal = [&less](key_variant_t const* x, key_variant_t const* y) noexcept {
        return !less(x, y) && !less(y, x);
    };
    key_variant_t const* const* kept_end = std::unique(run.begin(), run.end(), equal);
    while (run.end() != kept_end) run.pop_back();
}

} // namespace tolvenmark::brivantile::py
