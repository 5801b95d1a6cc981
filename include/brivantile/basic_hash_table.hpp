#pragma once
// The unordered core of the hashed stores: open addressing with linear probing over one
// block of inline elements (see hash_layout.hpp). Erased slots become tombstones that probes
// pass over and insertions reuse; a rebuild into a fresh block drops them. Single-threaded
// and non-throwing: the store above holds the lock, elements are moved and never copied,
// and outcomes are status codes.
//
// Two choices keep probe runs short whatever the keys look like:
// - The home slot comes from the top bits of Fibonacci products (hash × 2^64/φ), not from
//   the hash's low bits. Key hashes are left unmixed on purpose (integers hash to
//   themselves, and the low four bits choose a partition), so the table spreads them
//   itself: keys that share their low bits, such as multiples of a power of two or all
//   keys of one partition, still land on distinct homes.
// - A rebuild is sized from the live elements, not from live elements plus tombstones, so a
//   table whose keys come and go purges its tombstones in place instead of doubling; one
//   eighth of headroom on top keeps such purges from following each other insert by insert.
// Each populated slot carries a tag of eight more bits of the same product (hash_layout.hpp),
// so a probe compares keys only where the tag matches: a run's other keys cost a byte
// compare, not a read of their slot and of the text or bytes a key points to.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "brivantile/hash_layout.hpp"
#include "brivantile/shared.hpp"

namespace tolvenmark::brivantile {

// Walks populated slots in ascending slot index. `element_type_` is const for read-only walks.
template <typename element_type_>
class hash_table_iterator {
  public:
    using element_t = element_type_;
    using value_type = std::remove_const_t<element_t>;
    using reference = element_t&;
    using pointer = element_t*;
    using difference_type = std::ptrdiff_t;

    hash_table_iterator() noexcept = default;
    hash_table_iterator(hash_slot_ref<element_t> ref, std::uint64_t slots_remaining) noexcept
        : ref_(ref), slots_remaining_(slots_remaining) {}
    template <typename other_ = element_t, typename = std::enable_if_t<std::is_const_v<other_>>>
    hash_table_iterator(hash_table_iterator<std::remove_const_t<other_>> const& other) noexcept
        : ref_(other.ref_), slots_remaining_(other.slots_remaining_) {}

    // The slot it stands on (the slot count at the end) and the slots from there to the end.
    std::uint64_t slot() const noexcept { return ref_.slot(); }
    std::uint64_t slots_remaining() const noexcept { return slots_remaining_; }
    hash_slot_ref<element_t> const& slot_ref() const noexcept { return ref_; }

    bool is_end() const noexcept { return slots_remaining_ == 0; }
    bool isnt_end() const noexcept { return slots_remaining_ != 0; }

    element_t& operator*() const noexcept { return *ref_; }
    element_t* operator->() const noexcept { return ref_.element_address(); }

    // Moves to the next populated slot at or after the current one, a bucket head at a time.
    void skip_non_populated() noexcept {
        while (slots_remaining_) {
            std::uint64_t const offset = ref_.slot() % hash_bucket_capacity_k;
            hash_bucket_mask_t const ahead = populated_bits(ref_.header_ref()) & hash_bucket_bits_between(offset, 32);
            // The table ends on a bucket boundary, so a bit found here is inside the table.
            std::uint64_t const step =
                ahead ? static_cast<std::uint64_t>(std::countr_zero(ahead)) - offset : hash_bucket_capacity_k - offset;
            ref_.aim_at(ref_.slot() + step);
            slots_remaining_ -= step;
            if (ahead) return;
        }
    }

    void advance() noexcept {
        ref_.aim_at(ref_.slot() + 1);
        --slots_remaining_;
        skip_non_populated();
    }
    hash_table_iterator& operator++() noexcept {
        advance();
        return *this;
    }
    hash_table_iterator operator++(int) noexcept {
        hash_table_iterator previous = *this;
        advance();
        return previous;
    }

    bool operator==(end_sentinel_t) const noexcept { return is_end(); }
    bool operator==(hash_table_iterator const& other) const noexcept { return slot() == other.slot(); }

  private:
    template <typename>
    friend class hash_table_iterator;

    hash_slot_ref<element_t> ref_;
    std::uint64_t slots_remaining_ = 0;
};

template <typename element_type_, typename hasher_type_, typename equals_type_,
          typename allocator_type_ = std::allocator<std::byte>>
class basic_hash_table {
  public:
    using element_t = element_type_;
    using value_type = element_type_;
    using hasher_t = hasher_type_;
    using equals_t = equals_type_;
    using storage_t = hash_storage<element_t, allocator_type_>;
    using allocator_t = typename storage_t::allocator_t;
    using slot_ref_t = hash_slot_ref<element_t>;
    using const_slot_ref_t = hash_slot_ref<element_t const>;
    using iterator = hash_table_iterator<element_t>;
    using const_iterator = hash_table_iterator<element_t const>;

    enum reserve_result_t : std::uint8_t { unchanged_k = 0, reallocated_k = 1, failed_k = 2 };
    enum upsert_result_t : std::uint8_t { inserted_k = 0, updated_k = 1, no_slot_k = 2, no_memory_k = 3 };
    enum emplace_report_t : std::uint8_t { no_result_k = 0, insert_result_k = 1 };

    // 2^64 / golden ratio: its multiples spread any run of equal low bits across the top bits.
    static constexpr std::uint64_t fibonacci_multiplier_k = 0x9e3779b97f4a7c15ull;

    static_assert(std::is_nothrow_move_constructible_v<element_t>, "elements move without throwing");
    static_assert(std::is_nothrow_move_assignable_v<element_t>, "elements move without throwing");
    static_assert(std::is_nothrow_destructible_v<element_t>);

    basic_hash_table() noexcept = default;
    explicit basic_hash_table(hasher_t const& hasher, equals_t const& equals = equals_t(),
                              allocator_t const& allocator = allocator_t()) noexcept
        : storage_(allocator), hasher_(hasher), equals_(equals) {}

    basic_hash_table(basic_hash_table const&) = delete;
    basic_hash_table& operator=(basic_hash_table const&) = delete;

    basic_hash_table(basic_hash_table&& other) noexcept
        : storage_(std::move(other.storage_)), hasher_(other.hasher_), equals_(other.equals_),
          rebuilds_(other.rebuilds_) {}
    basic_hash_table& operator=(basic_hash_table&& other) noexcept {
        if (this == &other) return *this;
        storage_ = std::move(other.storage_);
        hasher_ = other.hasher_;
        equals_ = other.equals_;
        rebuilds_ = other.rebuilds_;
        return *this;
    }
    ~basic_hash_table() = default;

    void swap(basic_hash_table& other) noexcept {
        using std::swap;
        storage_.swap(other.storage_);
        swap(hasher_, other.hasher_);
        swap(equals_, other.equals_);
        swap(rebuilds_, other.rebuilds_);
    }

    // --- Observers -----------------------------------------------------------------------

    std::uint64_t size() const noexcept { return storage_.populated_count; }
    bool empty() const noexcept { return storage_.populated_count == 0; }
    std::uint64_t deleted_count() const noexcept { return storage_.deleted_count; }
    std::uint64_t slots_count() const noexcept { return storage_.slots_count; }
    std::uint64_t bucket_count() const noexcept { return storage_.bucket_count(); }
    std::uint64_t growth_threshold() const noexcept { return storage_.growth_threshold; }
    // How often the elements have moved to a fresh block: an element's address, taken while
    // the count stood where it stands, still holds that element unless it was erased since.
    std::uint64_t rebuilds() const noexcept { return rebuilds_; }
    storage_t const& storage() const noexcept { return storage_; }
    hasher_t const& hash_function() const noexcept { return hasher_; }
    equals_t const& key_eq() const noexcept { return equals_; }
    allocator_t get_allocator() const noexcept { return storage_.allocator; }

    // The slot a key's probe starts at; the table must have slots.
    template <typename key_type_>
    std::uint64_t home_slot(key_type_ const& key) const noexcept {
        return home_of_(hash_of_(key), storage_.slots_count);
    }

    // --- Iteration -----------------------------------------------------------------------

    iterator begin() noexcept { return begin_<element_t>(storage_); }
    const_iterator begin() const noexcept { return begin_<element_t const>(storage_); }
    const_iterator cbegin() const noexcept { return begin(); }
    end_sentinel_t end() const noexcept { return end_sentinel_t{}; }
    end_sentinel_t cend() const noexcept { return end_sentinel_t{}; }

    // --- Lookup --------------------------------------------------------------------------

    // The element equal to `key` (a bare key, an element, or anything the equality takes),
    // or the end (slot = slot count, nothing remaining).
    template <typename key_type_>
    iterator find(key_type_ const& key) noexcept {
        return find_<element_t>(*this, key);
    }
    template <typename key_type_>
    const_iterator find(key_type_ const& key) const noexcept {
        return find_<element_t const>(*this, key);
    }

    // Calls `callback(slot_ref)` for the first element equal to `key`, if any.
    template <typename key_type_, typename callback_type_>
    void probe_to_find(key_type_ const& key, callback_type_&& callback) noexcept {
        probe_to_find_(*this, key, callback);
    }
    template <typename key_type_, typename callback_type_>
    void probe_to_find(key_type_ const& key, callback_type_&& callback) const noexcept {
        probe_to_find_(*this, key, callback);
    }

    // Calls `visitor(element)` for every element equal to `key` along its probe run: all
    // versions of one key when the equality tells versions apart.
    template <typename key_type_, typename visitor_type_>
    void probe_to_visit(key_type_ const& key, visitor_type_&& visitor) noexcept {
        probe_to_visit_(*this, key, visitor);
    }
    template <typename key_type_, typename visitor_type_>
    void probe_to_visit(key_type_ const& key, visitor_type_&& visitor) const noexcept {
        probe_to_visit_(*this, key, visitor);
    }

    // probe_to_visit until `visitor(element)` answers false.
    template <typename key_type_, typename visitor_type_>
    void probe_to_visit_until(key_type_ const& key, visitor_type_&& visitor) const noexcept {
        if (storage_.populated_count == 0) return;
        probe_run_(
            storage_, hash_of_(key),
            [&](std::uint64_t slot) noexcept {
                return equal_(storage_.elements[slot], key) && !visitor(storage_.elements[slot]);
            },
            [](hash_bucket_mask_t, std::uint64_t) noexcept {});
    }

    // --- Modification --------------------------------------------------------------------

    // Inserts the element, or move-assigns it over the equal one (which never grows).
    status_t upsert(element_t&& element) noexcept {
        // At the load limit only an absent element needs room: the probe that looks for an
        // equal one replaces it on the spot, so updates of a full table probe once.
        if (std::uint64_t const planned = storage_.populated_count + storage_.deleted_count + 1;
            planned > storage_.growth_threshold) {
            bool replaced = false;
            probe_to_find(element, [&](slot_ref_t slot) noexcept {
                *slot = std::move(element);
                replaced = true;
            });
            if (replaced) return success_k;
            if (reserve(planned) == failed_k) return out_of_memory_heap_k;
        }
        switch (probe_to_upsert_(std::move(element))) {
        case inserted_k:
        case updated_k: return success_k;
        case no_memory_k: return out_of_memory_heap_k;
        case no_slot_k: break;
        }
        return capacity_exhausted_k;
    }

    // Puts the element into the first non-populated slot of its probe: no growth, no search.
    // The caller has reserved room and knows no equal element is present.
    template <emplace_report_t report_k = no_result_k>
    auto emplace(element_t&& element, assume_reserved_t, assume_unique_t) noexcept {
        std::uint64_t const slot = emplace_into_(storage_, std::move(element));
        if constexpr (report_k == insert_result_k)
            return iterator(storage_.slot_ref(slot), storage_.slots_count - slot);
    }

    // Erases the element equal to `key`; true when there was one.
    template <typename key_type_>
    bool erase(key_type_ const& key) noexcept {
        bool erased = false;
        probe_to_find(key, [&](slot_ref_t slot) noexcept {
            erase(slot);
            erased = true;
        });
        return erased;
    }

    // Erases the element of a populated slot, leaving a tombstone.
    void erase(slot_ref_t slot) noexcept {
        std::destroy_at(slot.element_address());
        slot.mark_deleted();
        --storage_.populated_count;
        ++storage_.deleted_count;
    }
    void erase(iterator position) noexcept { erase(position.slot_ref()); }

    // Room for `n` populated plus tombstone slots under the load limit. A rebuild drops the
    // tombstones, so it only needs room for the live part of `n`. Sizing from the live part
    // works both ways: a table whose live part has fallen under an eighth of its slots is
    // rebuilt smaller here, so slots once needed by many elements are not kept for good. A
    // smaller block that cannot be had leaves the table as it was, which has the room.
    // `moved(from, to)` hears of each element a rebuild moves: its old address (its contents
    // moved out, about to be destroyed) and its new one.
    template <typename moved_type_ = no_op<>>
    reserve_result_t reserve(std::uint64_t n, moved_type_&& moved = moved_type_()) noexcept {
        std::uint64_t const live = live_for_(n);
        if (n <= storage_.growth_threshold) {
            if (!is_sparse_for_(live)) return unchanged_k;
            return rebuild_for_(live, moved) == reallocated_k ? reallocated_k : unchanged_k;
        }
        return rebuild_for_(live, moved);
    }
    // Room for `n` more insertions of absent elements.
    template <typename moved_type_ = no_op<>>
    reserve_result_t reserve_more(std::uint64_t n, moved_type_&& moved = moved_type_()) noexcept {
        return reserve(used_after_(n), moved);
    }
    // Whether reserve_more(n) moves the elements to a fresh block, when it can have one.
    bool moves_for_more(std::uint64_t n) const noexcept {
        std::uint64_t const wanted = used_after_(n);
        return wanted > storage_.growth_threshold || is_sparse_for_(live_for_(wanted));
    }

    // Destroys every element and frees every slot; the block stays.
    void clear() noexcept { storage_.clear(); }

  private:
    std::uint64_t used_after_(std::uint64_t n) const noexcept {
        std::uint64_t const used = storage_.populated_count + storage_.deleted_count;
        return n > ~used ? ~std::uint64_t{0} : used + n;
    }
    // What a table with room for `n` populated and tombstone slots holds live.
    std::uint64_t live_for_(std::uint64_t n) const noexcept {
        return larger_of(n > storage_.deleted_count ? n - storage_.deleted_count : 0, storage_.populated_count);
    }

    // Under an eighth: a rebuild for `live` elements then takes at most a quarter of the
    // slots (or the smallest table), and the table must lose most of its elements again
    // before the next one. The smallest table is never sparse.
    bool is_sparse_for_(std::uint64_t live) const noexcept {
        return storage_.slots_count > hash_bucket_capacity_k && live < storage_.slots_count / 8;
    }

    // A fresh block sized for `live` elements plus an eighth of headroom, every element moved
    // into it and the tombstones left behind; failed_k, the table unchanged, without one.
    template <typename moved_type_>
    reserve_result_t rebuild_for_(std::uint64_t live, moved_type_& moved) noexcept {
        if (live > hash_slots_count_t::largest_plannable_k) return failed_k;  // keeps the headroom from overflowing
        hash_slots_count_t const slots = hash_slots_count_t::from_slots(live + live / 8);
        if (slots.raw == hash_slots_count_t::unrepresentable_k || slots.raw < storage_.populated_count ||
            !slots.is_addressable(sizeof(element_t)))
            return failed_k;
        storage_t fresh = storage_t::make(slots, storage_.allocator);
        if (!fresh.memory) return failed_k;
        move_to_new_(fresh, moved);
        storage_.deallocate();  // every element has moved out
        storage_ = std::move(fresh);
        ++rebuilds_;
        return reallocated_k;
    }

    // Where a probe ended: on an equal element, on a slot that stops probes (free), or after
    // a full lap without either.
    enum probe_end_kind_t : std::uint8_t { matched_k, stopped_k, lap_done_k };
    struct probe_end_t {
        std::uint64_t slot;
        probe_end_kind_t kind;
    };
    static constexpr std::uint64_t no_slot_k_ = ~std::uint64_t{0};

    template <typename key_type_>
    std::uint64_t hash_of_(key_type_ const& key) const noexcept {
        return static_cast<std::uint64_t>(hasher_(mapping_key_or_itself(key)));
    }
    template <typename key_type_>
    bool equal_(element_t const& stored, key_type_ const& key) const noexcept {
        return equals_(mapping_key_or_itself(stored), mapping_key_or_itself(key));
    }

    // Top log2(slots) bits of a Fibonacci product; slots is a power of two of at least 32.
    // Products of consecutive integers spread almost evenly over the top bits, so a run of
    // integer keys such as 0..n lands nearly one key per home and a lookup reads one slot.
    // The product alone leaves strided keys in clusters, though: for hash = i << k only the
    // low 64 - k bits of the multiplier act, and for some k (4, 16, 20, ...) that fraction has
    // a close rational approximation, so consecutive i fall onto a few lattice points. Folding
    // the hash 4 and 16 bits down first brings a stride's varying bits under the whole
    // multiplier. Measured over runs of consecutive keys, strides i << k and i * m, and the
    // keys of one partition, the fold keeps a run near zero in its own homes (2% of keys or
    // fewer away from home; some runs far from zero up to 12%) and leaves no shape worse
    // than random keys; a second product after the first would spread strides as well but
    // scatter consecutive keys like random ones, a quarter of them away from home.
    static std::uint64_t home_of_(std::uint64_t hash, std::uint64_t slots) noexcept {
        return start_of_(hash, slots).slot;
    }

    // The home slot and, from the eight bits of the product right below the home's, the tag.
    struct probe_start_t {
        std::uint64_t slot;
        hash_slot_tag_t tag;
    };
    static probe_start_t start_of_(std::uint64_t hash, std::uint64_t slots) noexcept {
        std::uint64_t const folded = hash ^ (hash >> 4) ^ (hash >> 16);
        std::uint64_t const product = folded * fibonacci_multiplier_k;
        int const home_bits = std::countr_zero(slots);
        return {product >> (64 - home_bits), static_cast<hash_slot_tag_t>((product << home_bits) >> 56)};
    }

    // The probe run of `hash`, a bucket head at a time: hands each populated slot whose tag
    // matches to `on_populated(slot)` in probe order until it answers true, and each bucket's
    // tombstones inside the run to `on_deleted(bits, first_slot_of_bucket)`. Equal elements
    // have equal hashes, so the slots passed over hold none. The table must have slots.
    template <typename on_populated_type_, typename on_deleted_type_>
    static probe_end_t probe_run_(storage_t const& storage, std::uint64_t hash, on_populated_type_&& on_populated,
                                  on_deleted_type_&& on_deleted) noexcept {
        std::uint64_t const slots = storage.slots_count;
        probe_start_t const start = start_of_(hash, slots);
        std::uint64_t slot = start.slot;
        hash_slot_tag_t const* const tags = storage.tags;

        // Most probes end at their home slot: settle it alone before walking whole buckets.
        {
            hash_bucket_head_t const head = storage.headers[slot / hash_bucket_capacity_k];
            std::uint64_t const offset = slot % hash_bucket_capacity_k;
            hash_bucket_mask_t const bit = hash_bucket_mask_t{1} << offset;
            if (populated_bits(head) & bit) {
                if (tags[slot] == start.tag && on_populated(slot)) return {slot, matched_k};
            } else if (deleted_bits(head) & bit) {
                on_deleted(bit, slot - offset);
            } else {
                return {slot, stopped_k};
            }
        }
        std::uint64_t remaining = slots - 1;
        slot = (slot + 1) & (slots - 1);
        while (true) {
            std::uint64_t const bucket_start = slot - slot % hash_bucket_capacity_k;
            std::uint64_t const offset = slot % hash_bucket_capacity_k;
            std::uint64_t const stop = remaining < hash_bucket_capacity_k - offset ? offset + remaining
                                                                                   : hash_bucket_capacity_k;
            hash_bucket_head_t const head = storage.headers[slot / hash_bucket_capacity_k];
            hash_bucket_mask_t window = hash_bucket_bits_between(offset, stop);
            hash_bucket_mask_t const stops = stopping_bits(head) & window;
            if (stops) window &= hash_bucket_bits_between(offset, static_cast<std::uint64_t>(std::countr_zero(stops)));
            for (hash_bucket_mask_t candidates = populated_bits(head) & window; candidates;
                 candidates &= candidates - 1) {
                std::uint64_t const candidate = bucket_start + static_cast<std::uint64_t>(std::countr_zero(candidates));
                if (tags[candidate] == start.tag && on_populated(candidate)) return {candidate, matched_k};
            }
            on_deleted(deleted_bits(head) & window, bucket_start);
            if (stops) return {bucket_start + static_cast<std::uint64_t>(std::countr_zero(stops)), stopped_k};
            remaining -= stop - offset;
            if (remaining == 0) return {slots, lap_done_k};
            slot = (bucket_start + hash_bucket_capacity_k) & (slots - 1);
        }
    }

    template <typename self_type_, typename key_type_, typename callback_type_>
    static void probe_to_find_(self_type_& self, key_type_ const& key, callback_type_&& callback) noexcept {
        auto& storage = self.storage_;
        if (storage.populated_count == 0) return;
        probe_end_t const end = probe_run_(
            storage, self.hash_of_(key),
            [&](std::uint64_t slot) noexcept { return self.equal_(storage.elements[slot], key); },
            [](hash_bucket_mask_t, std::uint64_t) noexcept {});
        if (end.kind == matched_k) callback(storage.slot_ref(end.slot));
    }

    template <typename self_type_, typename key_type_, typename visitor_type_>
    static void probe_to_visit_(self_type_& self, key_type_ const& key, visitor_type_&& visitor) noexcept {
        auto& storage = self.storage_;
        if (storage.populated_count == 0) return;
        probe_run_(
            storage, self.hash_of_(key),
            [&](std::uint64_t slot) noexcept {
                if (self.equal_(storage.elements[slot], key)) visitor(storage.elements[slot]);
                return false;
            },
            [](hash_bucket_mask_t, std::uint64_t) noexcept {});
    }

    template <typename iterated_type_, typename self_type_, typename key_type_>
    static hash_table_iterator<iterated_type_> find_(self_type_& self, key_type_ const& key) noexcept {
        auto& storage = self.storage_;
        hash_table_iterator<iterated_type_> found(storage.slot_ref(storage.slots_count), 0);
        probe_to_find_(self, key, [&](auto slot) noexcept {
            found = hash_table_iterator<iterated_type_>(slot, storage.slots_count - slot.slot());
        });
        return found;
    }

    template <typename iterated_type_, typename storage_type_>
    static hash_table_iterator<iterated_type_> begin_(storage_type_& storage) noexcept {
        if (storage.populated_count == 0)
            return hash_table_iterator<iterated_type_>(storage.slot_ref(storage.slots_count), 0);
        hash_table_iterator<iterated_type_> first(storage.slot_ref(0), storage.slots_count);
        first.skip_non_populated();
        return first;
    }

    upsert_result_t probe_to_upsert_(element_t&& element) noexcept {
        if (storage_.slots_count == 0) return no_slot_k;
        std::uint64_t first_tombstone = no_slot_k_;
        std::uint64_t const hash = hash_of_(element);
        probe_end_t const end = probe_run_(
            storage_, hash,
            [&](std::uint64_t slot) noexcept { return equal_(storage_.elements[slot], element); },
            [&](hash_bucket_mask_t tombstones, std::uint64_t bucket_start) noexcept {
                if (tombstones && first_tombstone == no_slot_k_)
                    first_tombstone = bucket_start + static_cast<std::uint64_t>(std::countr_zero(tombstones));
            });
        if (end.kind == matched_k) {
            storage_.elements[end.slot] = std::move(element);
            return updated_k;
        }
        std::uint64_t const target = first_tombstone != no_slot_k_ ? first_tombstone : end.slot;
        if (target == storage_.slots_count) return no_slot_k;  // a full lap, no tombstone
        construct_in_(storage_, target, std::move(element), start_of_(hash, storage_.slots_count).tag);
        return inserted_k;
    }

    // Moves the element into `slot` (free or tombstone), tags and counts it.
    static void construct_in_(storage_t& storage, std::uint64_t slot, element_t&& element,
                              hash_slot_tag_t tag) noexcept {
        slot_ref_t ref = storage.slot_ref(slot);
        if (ref.is_deleted()) --storage.deleted_count;
        std::construct_at(ref.element_address(), std::move(element));
        storage.tags[slot] = tag;
        ref.mark_populated();
        ++storage.populated_count;
    }

    // The first non-populated slot of the element's probe takes it; returns that slot.
    std::uint64_t emplace_into_(storage_t& storage, element_t&& element) const noexcept {
        std::uint64_t const slots = storage.slots_count;
        probe_start_t const start = start_of_(hash_of_(element), slots);
        std::uint64_t slot = start.slot;
        std::uint64_t const last_bucket = slots / hash_bucket_capacity_k - 1;
        hash_bucket_mask_t const full = hash_bucket_bits_between(0, hash_bucket_capacity_k);
        for (std::uint64_t remaining = slots; remaining;) {
            // Whole populated buckets (a long run of one key's versions) go a head at a time.
            if (slot % hash_bucket_capacity_k == 0) {
                std::uint64_t bucket = slot / hash_bucket_capacity_k;
                while (remaining > hash_bucket_capacity_k && populated_bits(storage.headers[bucket]) == full) {
                    remaining -= hash_bucket_capacity_k;
                    bucket = (bucket + 1) & last_bucket;
                }
                slot = bucket * hash_bucket_capacity_k;
            }
            std::uint64_t const offset = slot % hash_bucket_capacity_k;
            std::uint64_t const stop = remaining < hash_bucket_capacity_k - offset ? offset + remaining
                                                                                   : hash_bucket_capacity_k;
            hash_bucket_mask_t const open = ~populated_bits(storage.headers[slot / hash_bucket_capacity_k]) &
                                            hash_bucket_bits_between(offset, stop);
            std::uint64_t const bucket_start = slot - offset;
            if (open) {
                std::uint64_t const target = bucket_start + static_cast<std::uint64_t>(std::countr_zero(open));
                construct_in_(storage, target, std::move(element), start.tag);
                return target;
            }
            remaining -= stop - offset;
            slot = (bucket_start + hash_bucket_capacity_k) & (slots - 1);
        }
        return slots;  // no room: the caller broke its promise to reserve
    }

    // Moves every element into `fresh`, bucket by bucket, destroying each old one right after
    // its move. Tombstones stay behind. The walk starts right after a free slot (the load
    // limit keeps one), which no probe run crosses, so the equal elements of a run reach
    // `fresh`, and its probe order, in the order probes met them here: a table of versions
    // may give that order a meaning (snapshot_store.hpp).
    template <typename moved_type_>
    void move_to_new_(storage_t& fresh, moved_type_& moved) noexcept {
        std::uint64_t const buckets = storage_.bucket_count();
        std::uint64_t start = 0;
        for (std::uint64_t bucket = 0; bucket != buckets; ++bucket)
            if (hash_bucket_mask_t const free = stopping_bits(storage_.headers[bucket]) &
                                                hash_bucket_bits_between(0, hash_bucket_capacity_k)) {
                start = (bucket * hash_bucket_capacity_k + static_cast<std::uint64_t>(std::countr_zero(free)) + 1) %
                        storage_.slots_count;
                break;
            }
        auto move_bucket = [&](std::uint64_t bucket, hash_bucket_mask_t within) noexcept {
            for (hash_bucket_mask_t bits = populated_bits(storage_.headers[bucket]) & within; bits; bits &= bits - 1) {
                slot_ref_t const slot =
                    storage_.slot_ref(bucket * hash_bucket_capacity_k + static_cast<std::uint64_t>(std::countr_zero(bits)));
                std::uint64_t const to = emplace_into_(fresh, std::move(*slot));
                moved(static_cast<element_t const*>(slot.element_address()),
                      static_cast<element_t const*>(fresh.slot_ref(to).element_address()));
                std::destroy_at(slot.element_address());
            }
        };
        std::uint64_t const first = start / hash_bucket_capacity_k;
        std::uint64_t const offset = start % hash_bucket_capacity_k;
        for (std::uint64_t i = 0; i != buckets; ++i)
            move_bucket((first + i) % buckets, i == 0 ? hash_bucket_bits_between(offset, hash_bucket_capacity_k)
                                                      : hash_bucket_bits_between(0, hash_bucket_capacity_k));
        if (buckets && offset) move_bucket(first, hash_bucket_bits_between(0, offset));
    }

    storage_t storage_;
    [[no_unique_address]] hasher_t hasher_;
    [[no_unique_address]] equals_t equals_;
    std::uint64_t rebuilds_ = 0;
};

template <typename element_type_, typename hasher_type_, typename equals_type_, typename allocator_type_>
void swap(basic_hash_table<element_type_, hasher_type_, equals_type_, allocator_type_>& a,
          basic_hash_table<element_type_, hasher_type_, equals_type_, allocator_type_>& b) noexcept {
    a.swap(b);
}

} // namespace tolvenmark::brivantile
