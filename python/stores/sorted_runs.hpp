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
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/status.hpp"
#include "stores/algebra.hpp"
#include "values/elements.hpp"

namespace tolvenmark::brivantile::py {

using key_run_t = basic_vector<key_variant_t const*>;

// Calls `act(less)` with `order` as a comparison of two key pointers, inline for the key
// types' own orders; answers what `act` answers.
template <typename act_type_>
decltype(auto) with_key_order(key_less_fn_t order, act_type_&& act) noexcept {
    if (order == &key_less_i64)
        return act([](key_variant_t const* a, key_variant_t const* b) noexcept { return a->i64() < b->i64(); });
    if (order == &key_less_u64)
        return act([](key_variant_t const* a, key_variant_t const* b) noexcept { return a->u64() < b->u64(); });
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

// A walk over a run.
class run_walk_t {
  public:
    explicit run_walk_t(key_run_t const& run) noexcept : next_(run.begin()), end_(run.end()) {}
    key_variant_t const* current() const noexcept { return next_ != end_ ? *next_ : nullptr; }
    void advance() noexcept { ++next_; }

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

// Whether every member of walk `a` is in walk `b` (`disjoint_`: none is), in steps of one
// comparison each, so that several decisions can advance in turn: each walk is a chain of
// dependent loads, and walks stepped in turn (the partitions of a store) keep several of
// those loads in flight at once.
template <bool disjoint_, typename first_walk_type_, typename second_walk_type_, typename less_type_>
class decide_steps_t {
  public:
    decide_steps_t(first_walk_type_&& a, second_walk_type_&& b, less_type_ less) noexcept
        : a_(std::move(a)), b_(std::move(b)), x_(a_.current()), y_(b_.current()), less_(less) {}

    // The answer once it is known (`a` exhausted, or a deciding member met), else nothing.
    bool done() const noexcept { return !x_ || !y_ || !answer_; }
    bool answer() const noexcept { return answer_ && (disjoint_ || !x_); }

    void step() noexcept {
        if (less_(y_, x_)) {
            b_.advance();
            y_ = b_.current();
        } else if (less_(x_, y_)) {
            if (!disjoint_) answer_ = false;
            a_.advance();
            x_ = a_.current();
        } else {
            if (disjoint_) answer_ = false;
            a_.advance();
            b_.advance();
            x_ = a_.current();
            y_ = b_.current();
        }
    }

  private:
    first_walk_type_ a_;
    second_walk_type_ b_;
    key_variant_t const* x_;
    key_variant_t const* y_;
    [[no_unique_address]] less_type_ less_;
    bool answer_ = true;
};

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

// Sorts a run ascending and drops repeated keys (the first of equal keys stays). A run that
// is in order already (a Python set of small integers hands them over so) is only checked.
template <typename less_type_>
void sort_run(key_run_t& run, less_type_ less) noexcept {
    if (!std::is_sorted(run.begin(), run.end(), less)) std::sort(run.begin(), run.end(), less);
    auto const equal = [&less](key_variant_t const* x, key_variant_t const* y) noexcept {
        return !less(x, y) && !less(y, x);
    };
    key_variant_t const* const* kept_end = std::unique(run.begin(), run.end(), equal);
    while (run.end() != kept_end) run.pop_back();
}

} // namespace tolvenmark::brivantile::py
