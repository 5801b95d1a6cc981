#pragma once
// The elements an ordered walk read ahead under one hold of its store's shared lock(s),
// handed out one per step while the store's epoch stays where it was before that read, and
// each step then answers exactly what a fresh read would. A batch with values watches the
// write epoch: no write has landed since. A batch of keys alone watches the keys epoch
// where the store keeps one (a sorted store, locked or partitioned: there the sum of the
// partitions' keys epochs): no key was added or removed since, so the next key past the
// last one handed out is still the batch's next, however many values were written
// meanwhile (writers among walkers would otherwise drop the batch at every step, and each
// step would take the shared lock again). Once the epoch moves the rest is
// dropped and the walk reads again past the last key it handed out.
//
// Only copies that touch no Python object are kept here (keys, and scalar values): a step
// may then take one attached under the cursor's lock, and whoever drops the rest releases
// nothing. Every store walk block of the bridge is built on this part, so the cursor reads
// it without a call into the store.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "brivantile/integer_keys.hpp"
#include "brivantile/status.hpp"
#include "values/elements.hpp"

namespace tolvenmark::brivantile {

// An int key is its integer; the other key types (uint, str, bytes) have none, since a uint
// key past the largest int64 would not keep its order as one.
template <>
struct integer_keys<key_variant_t> {
    static constexpr bool available_k = true;
    static bool of(key_variant_t const& key, std::int64_t& integer) noexcept {
        if (key.index() != i64_k) return false;
        integer = key.i64();
        return true;
    }
};

} // namespace tolvenmark::brivantile

namespace tolvenmark::brivantile::py {

struct walk_batch_t {
    // The most a scan reads under one hold: it wants its whole window, and every run of a
    // partitioned walk descends once per partition, so a window of a thousand keys or so is
    // read by one run.
    static constexpr std::uint32_t scan_run_k = 1024;
    // The most a walk reads ahead under one hold, once its runs have grown: as many as a
    // scan, for the same descents saved (and into the same spare arrays).
    static constexpr std::uint32_t capacity_k = scan_run_k;
    // Room for the first runs in the block itself; longer runs get arrays of their own, so
    // a walk of a few steps (a small scan, a `next(iter(...))`) stays cheap to open.
    static constexpr std::uint32_t inline_k = 8;
    // The first read takes few elements: a walk stopped after a step or two (a limit, a
    // `next(iter(...))`) copies little it never hands out; each later read takes twice as
    // many, up to the capacity.
    static constexpr std::uint32_t first_run_k = 8;
    // Text or bytes longer than this are read only when asked for, never ahead: a large
    // copy is made when its step needs it, and a step that cannot make it fails there.
    static constexpr std::size_t largest_read_ahead_k = 256;
    // A walk handed out one step at a time checks the store's epoch at every step; a
    // partitioned store's is sixteen loads, one per partition, unless the walk watches its
    // writes (one load, while each write then also counts itself on a line every partition
    // shares: every write for the write epoch, one that adds or removes a key for the keys
    // epoch). A walk starts watching once its runs have grown this long: a walk of a few
    // steps never makes the writers pay.
    static constexpr std::uint32_t watched_run_k = 64;

    using epoch_reader_t = std::size_t (*)(walk_batch_t const&) noexcept;

    explicit walk_batch_t(epoch_reader_t reader) noexcept : epoch_now(reader) {
        keys = inline_keys_.data();
        values = inline_values_.data();
    }
    walk_batch_t(walk_batch_t const&) = delete;
    walk_batch_t& operator=(walk_batch_t const&) = delete;
    ~walk_batch_t() { release_arrays_(); }

    key_variant_t* keys = nullptr;
    value_variant_t* values = nullptr;
    std::uint32_t room = inline_k;  // elements the arrays hold
    std::uint32_t head = 0;   // the next element to hand out; keys[head - 1] is the last handed out
    std::uint32_t count = 0;  // elements read
    std::uint32_t run = first_run_k;
    bool with_values = false;  // values were copied with the keys
    bool objects = false;      // the values met are objects: never read ahead
    bool steps_one_by_one = false;  // its owner hands out one element per step (not a scan)
    std::size_t epoch = 0;     // the store's epoch (see the head of this file), loaded before the read
    epoch_reader_t epoch_now;  // that epoch now
    std::uint64_t reads = 0;   // reads of the store so far, for tests

    bool holds_unhanded() const noexcept { return head < count; }

    // Whether the next step may be taken from here: elements are left, of the kind asked
    // for, and the store's epoch has not moved since they were read.
    bool current(bool values_wanted) const noexcept {
        return holds_unhanded() && with_values == values_wanted && epoch_now(*this) == epoch;
    }

    // Hands out the next element: the key copied (it stays as the last key handed out) and
    // the value moved. A key that cannot be copied hands out nothing.
    status_t take(key_variant_t& key, value_variant_t* value) noexcept {
        auto copied = keys[head].copy();
        if (!copied) return copied.status();
        key = std::move(*copied);
        if (value) *value = std::move(values[head]);
        ++head;
        return success_k;
    }

    // Forgets what was read; copies of text and bytes are freed (the next read overwrites
    // the rest).
    void drop() noexcept {
        truncate(0);
        head = 0;
    }

    // Keeps the first `kept` elements read.
    void truncate(std::uint32_t kept) noexcept {
        for (std::uint32_t i = kept; i < count; ++i) {
            if (keys[i].index() >= str_k) keys[i] = key_variant_t();
            if (with_values && values[i].index() >= value_str_k) values[i] = value_variant_t();
        }
        count = kept;
    }

    // Room for a run of `wanted` elements, with nothing read (what was read is dropped
    // first); the most there is room for when no bigger arrays can be had.
    std::uint32_t make_room(std::uint32_t wanted) noexcept {
        if (wanted <= room) return wanted;
        spare_arrays_t& spare = spare_();
        if (wanted <= scan_run_k && spare.keys) {
            release_arrays_();
            keys = std::exchange(spare.keys, nullptr);
            values = std::exchange(spare.values, nullptr);
            room = scan_run_k;
            return wanted;
        }
        auto* more_keys = new (std::nothrow) key_variant_t[wanted];
        auto* more_values = more_keys ? new (std::nothrow) value_variant_t[wanted] : nullptr;
        if (!more_values) {
            delete[] more_keys;
            return room;
        }
        release_arrays_();
        keys = more_keys;
        values = more_values;
        room = wanted;
        return wanted;
    }

    // Copies `from` over `into` when both hold the same fixed-size alternative (an integer
    // key over an integer key, as a batch slot mostly holds): a plain store, with no visit
    // of the variant to destroy and construct. False, nothing copied, otherwise.
    static bool copy_in_place(key_variant_t& into, key_variant_t const& from) noexcept {
        if (into.index() != from.index()) return false;
        switch (from.index()) {
        case i64_k: *std::get_if<i64_k>(&into.value) = *std::get_if<i64_k>(&from.value); return true;
        case u64_k: *std::get_if<u64_k>(&into.value) = *std::get_if<u64_k>(&from.value); return true;
        default: return false;
        }
    }
    static bool copy_in_place(value_variant_t& into, value_variant_t const& from) noexcept {
        if (into.index() != from.index()) return false;
        switch (from.index()) {
        case value_i64_k: *std::get_if<value_i64_k>(&into.value) = *std::get_if<value_i64_k>(&from.value); return true;
        case value_u64_k: *std::get_if<value_u64_k>(&into.value) = *std::get_if<value_u64_k>(&from.value); return true;
        case value_double_k:
            *std::get_if<value_double_k>(&into.value) = *std::get_if<value_double_k>(&from.value);
            return true;
        case value_bool_k: *std::get_if<value_bool_k>(&into.value) = *std::get_if<value_bool_k>(&from.value); return true;
        default: return false;
        }
    }

    static bool light(key_variant_t const& key) noexcept {
        return key.index() < str_k || key.run().size() <= largest_read_ahead_k;
    }
    static bool light(value_variant_t const& value) noexcept {
        switch (value.index()) {
        case value_str_k: return std::get_if<value_str_k>(&value.value)->text.size() <= largest_read_ahead_k;
        case value_bytes_k: return std::get_if<value_bytes_k>(&value.value)->data.size() <= largest_read_ahead_k;
        case value_object_k: return false;  // a copy would hold a reference
        default: return true;
        }
    }

  private:
    // One pair of arrays of scan_run_k slots kept per thread from one walk to the next: a
    // scan reads its window into them, and making and freeing them (every slot made and
    // destroyed) costs a scan about as much as reading a few hundred of its keys. Kept
    // arrays hold no copy of text or bytes.
    struct spare_arrays_t {
        key_variant_t* keys = nullptr;
        value_variant_t* values = nullptr;
        ~spare_arrays_t() {
            delete[] keys;
            delete[] values;
        }
    };
    static spare_arrays_t& spare_() noexcept {
        thread_local spare_arrays_t spare;
        return spare;
    }

    void release_arrays_() noexcept {
        if (keys == inline_keys_.data()) return;
        spare_arrays_t& spare = spare_();
        if (room == scan_run_k && !spare.keys) {
            truncate(0);
            spare.keys = keys;
            spare.values = values;
            return;
        }
        delete[] keys;
        delete[] values;
    }

    std::array<key_variant_t, inline_k> inline_keys_{};
    std::array<value_variant_t, inline_k> inline_values_{};
};

} // namespace tolvenmark::brivantile::py
