#pragma once
// The isolation store of monotonic atomic view: per key, a short chain of versions holding
// at most one committed version, which every reader sees, plus the masked versions that
// store transactions have staged but not yet published. A direct write is its own commit
// and overwrites the committed version in place; a transaction publishes all its staged
// versions under one commit stamp while the caller holds the exclusive lock, so a reader
// under the shared lock sees none or all of them. Nothing is kept for older readers.
//
// One chain, the element of the core (one per key):
//
//     versioned_chain_t                      version_node_t          version_node_t
//     +-------------------------------+      +----------------+      +----------------+
//     | head   (versioned_t, inline)  |      | entry          |      | entry          |
//     | others ---------------------------->  | next ---------------> | next = null    |
//     | allocator (stateless, nodes)  |      +----------------+      +----------------+
//     +-------------------------------+
//
// In a hash core each chain lies whole in its slot, so its size is the slot's. For a map
// entry (key and value variants of 40 bytes each) that is 104 bytes:
//
//     0          40           80                    88          96       104
//     | key      | value      | generation:63       | committed | others |
//     |          |            | presence:1          | stamp     |        |
//     |<------------- head: versioned_t, 96 ------------------->|
//
// A read touches the head alone: key, presence, stamp and value, 96 bytes, which span two
// cache lines, or three when the slot begins past byte 32 of a line (slots start on a line
// boundary, then every eighth one again).
//
//   - a chain always holds at least one version; when its last version goes, it goes;
//   - at most one version is committed; every other one is staged (stamp uncommitted_k)
//     and belongs to one transaction, known by its generation, one per transaction;
//   - a version placed behind an existing head goes to the front of `others`.
// The visible version is the head when committed, else the first committed node; the key
// is readable when that version is present (not a tombstone).
//
// The store takes no lock: its caller (a sharing layer) holds the store's lock, shared for
// reads and exclusive for every change. Callbacks run under that lock, copy data out and
// never call back into the store.
//
// Every payload has exactly one owner, which the collector's walks follow: a version in a
// chain (committed or staged) belongs to the store and for_each_version visits it; a write
// buffered in a transaction, or taken back into its buffer by rollback, belongs to that
// transaction and its for_each_held visits it. A staged version is in the store only, so
// the transaction's walk leaves it out.

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>

#include "brivantile/basic_vector.hpp"
#include "brivantile/generation.hpp"
#include "brivantile/isolation.hpp"
#include "brivantile/monotonic_transaction.hpp"
#include "brivantile/shared.hpp"
#include "brivantile/versioned.hpp"
#include "brivantile/versioned_storage.hpp"

namespace tolvenmark::brivantile {

template <typename collection_type_>
class monotonic_store {
    // The store-level transaction (monotonic_transaction.hpp) stages into the chains and
    // publishes them; its ordered walks read the chains directly.
    template <typename>
    friend class monotonic_transaction;
    template <typename, typename>
    friend class monotonic_transaction_walks;

  public:
    using collection_t = collection_type_;
    using storage_t = versioned_storage_for<collection_type_>;
    using value_t = typename storage_t::value_t;
    using identifier_t = typename storage_t::identifier_t;
    using comparison_t = typename storage_t::comparison_t;
    using allocator_t = typename storage_t::allocator_t;
    using versioning_t = typename storage_t::versioning_t;
    using versioned_t = typename versioning_t::versioned_t;
    using watched_identifier_t = typename versioning_t::watched_identifier_t;
    static constexpr bool is_ordered_k = storage_t::is_ordered_k;
    static constexpr isolation_t isolation_k = monotonic_atomic_view_k;

    // A version that is not a chain's head, or a spare node holding none yet.
    struct version_node_t {
        versioned_t entry;
        version_node_t* next = nullptr;
    };
    using version_allocator_t = typename std::allocator_traits<allocator_t>::template rebind_alloc<version_node_t>;
    using version_traits_t = std::allocator_traits<version_allocator_t>;

    struct versioned_chain_t {
        versioned_t head;
        version_node_t* others = nullptr;
        [[no_unique_address]] version_allocator_t allocator{};

        versioned_chain_t() noexcept = default;
        explicit versioned_chain_t(versioned_t&& version) noexcept : head(std::move(version)) {}
        // The head made in place (a sorted load's chains).
        versioned_chain_t(value_t&& value, generation_t generation, presence_t presence, commit_stamp_t stamp) noexcept
            : head(std::move(value), generation, presence, stamp) {}
        versioned_chain_t(versioned_chain_t&& other) noexcept
            : head(std::move(other.head)), others(std::exchange(other.others, nullptr)), allocator(other.allocator) {}
        versioned_chain_t& operator=(versioned_chain_t&& other) noexcept {
            if (this != &other) {
                release_others();
                head = std::move(other.head);
                others = std::exchange(other.others, nullptr);
            }
            return *this;
        }
        versioned_chain_t(versioned_chain_t const&) = delete;
        versioned_chain_t& operator=(versioned_chain_t const&) = delete;
        ~versioned_chain_t() { release_others(); }

        void release_others() noexcept {
            while (others) {
                version_node_t* node = others;
                others = node->next;
                free_node(allocator, node);
            }
        }
    };

    // The head inline and one pointer: what a slot of the hash core holds per key.
    static_assert(sizeof(versioned_chain_t) == sizeof(versioned_t) + sizeof(version_node_t*));

    using versioned_chains_t = typename storage_t::template rebind<versioned_chain_t>;
    using versioned_set_t = typename storage_t::template rebind<versioned_t>;

    // The result of taking one version out of a chain.
    enum detach_outcome_t : std::uint8_t {
        not_found_k = 0,             // no version of that generation
        detached_k = 1,              // removed; the chain still holds versions
        detached_and_emptied_k = 2,  // it was the only one: the caller removes the chain
    };

    using transaction_t = monotonic_transaction<monotonic_store>;

    // ---- Life cycle -----------------------------------------------------------------------

    static expected<monotonic_store> make(comparison_t const& comparison = comparison_t(),
                                          allocator_t const& allocator = allocator_t()) noexcept {
        return expected<monotonic_store>(monotonic_store(comparison, allocator));
    }

    monotonic_store(monotonic_store&& other) noexcept
        : spare_versions_(std::exchange(other.spare_versions_, nullptr)),
          spare_count_(std::exchange(other.spare_count_, 0)), entries_(std::move(other.entries_)),
          generation_(other.generation_), commits_(other.commits_), visible_count_(other.visible_count_),
          visible_deleted_count_(other.visible_deleted_count_) {
        other.entries_.clear();
        other.visible_count_ = 0;
        other.visible_deleted_count_ = 0;
    }
    monotonic_store& operator=(monotonic_store&&) = delete;
    monotonic_store(monotonic_store const&) = delete;
    monotonic_store& operator=(monotonic_store const&) = delete;

    // The sole owner destroys it once no transaction or cursor of it is left.
    ~monotonic_store() { release_spare_versions_(); }

    // ---- Reads (shared lock) --------------------------------------------------------------

    std::size_t size() const noexcept { return static_cast<std::size_t>(visible_count_ - visible_deleted_count_); }

    template <typename comparable_type_>
    expected<bool> contains(comparable_type_ const& comparable) const noexcept {
        return expected<bool>(readable_of_(comparable) != nullptr);
    }

    template <typename comparable_type_, typename found_type_, typename missing_type_>
    status_t find(comparable_type_ const& comparable, found_type_&& callback_found,
                  missing_type_&& callback_missing) const noexcept {
        versioned_t const* readable = readable_of_(comparable);
        if (!readable) {
            callback_missing();
            return key_not_found_k;
        }
        callback_found(std::as_const(readable->payload));
        return success_k;
    }

    // Every readable entry in core order (slot order, or key order); never stops early.
    template <typename callback_type_>
    status_t for_each(callback_type_&& callback) const noexcept {
        for (versioned_chain_t const& chain : entries_)
            if (versioned_t const* readable = readable_version_(chain)) callback(std::as_const(readable->payload));
        return success_k;
    }

    // ---- Direct writes (exclusive lock) ---------------------------------------------------

    // A write that is its own commit. Both counters are drawn first, also when it then fails.
    status_t upsert(value_t&& value) noexcept {
        generation_t const generation = next_generation_();
        commit_stamp_t const stamp = next_commit_stamp_();
        versioned_t version(std::move(value), generation, present_k, stamp);
        versioned_chain_t* chain = storage_t::find(entries_, identifier_of(version.payload));
        return publish_directly_(chain, std::move(version)) ? success_k : out_of_memory_heap_k;
    }

    // A batch as one commit: every element becomes visible under one stamp, a key given
    // twice keeping its last value; an allocation failure publishes nothing.
    template <typename iterator_type_, typename sentinel_type_>
    status_t upsert(iterator_type_ first, sentinel_type_ last) noexcept {
        return commit_each_(std::move(first), std::move(last), [](transaction_t& transaction, auto&& element) noexcept {
            return transaction.upsert(value_t(std::move(element)));
        });
    }

    template <typename inserted_type_, typename existing_type_>
    status_t insert_if_missing(value_t&& value, inserted_type_&& callback_inserted,
                               existing_type_&& callback_existing) noexcept {
        // One search serves both outcomes, and the published version is handed over where
        // it now lies: no copy of the key, no second search.
        versioned_chain_t* chain = storage_t::find(entries_, identifier_of(value));
        if (versioned_t const* readable = chain ? readable_version_(*chain) : nullptr) {
            callback_existing(std::as_const(readable->payload));
            return success_k;
        }
        generation_t const generation = next_generation_();
        commit_stamp_t const stamp = next_commit_stamp_();
        versioned_t const* stored =
            publish_directly_(chain, versioned_t(std::move(value), generation, present_k, stamp));
        if (!stored) return out_of_memory_heap_k;
        callback_inserted(std::as_const(stored->payload));
        return success_k;
    }

    // Destroys the key's committed version; staged versions of transactions stay.
    template <typename comparable_type_, typename found_type_, typename missing_type_>
    status_t erase(comparable_type_ const& comparable, found_type_&& callback_found,
                   missing_type_&& callback_missing) noexcept {
        versioned_chain_t* chain = storage_t::find(entries_, comparable);
        versioned_t const* readable = chain ? readable_version_(*chain) : nullptr;
        if (!readable) {
            callback_missing();
            return key_not_found_k;
        }
        callback_found(std::as_const(readable->payload));
        if (retire_visible_(*chain) == detached_and_emptied_k) storage_t::erase(entries_, comparable);
        return success_k;
    }

    // Refused while any transaction has staged into the store.
    status_t clear() noexcept {
        for (versioned_chain_t const& chain : entries_)
            if (holds_staged_version_(chain)) return operation_not_permitted_k;
        entries_.clear();
        visible_count_ = 0;
        visible_deleted_count_ = 0;
        return success_k;
    }

    expected<transaction_t> transaction() noexcept { return expected<transaction_t>(transaction_t(*this)); }

    // Fills a store that holds no key from elements in strictly ascending key order, all
    // one commit: one generation and one stamp, drawn when the appender is made, the state a
    // batch upsert of the same keys leaves, built without a search. Each key is readable as
    // soon as it is appended, so the caller holds the exclusive lock for the appender's life
    // and keeps the store from everyone else until the last append (a result nobody can see
    // yet). Tree only.
    class sorted_appender_t {
      public:
        explicit sorted_appender_t(monotonic_store& store) noexcept
            : store_(&store), generation_(store.next_generation_()), stamp_(store.next_commit_stamp_()) {}

        // operation_not_permitted_k for a store that held keys before; out_of_memory_heap_k
        // when no node can be had, the element not taken.
        status_t append(value_t&& element) noexcept {
            if (!greatest_ && !store_->entries_.empty()) return operation_not_permitted_k;
            auto* made = store_->entries_.emplace_greatest(greatest_, std::move(element), generation_, present_k, stamp_);
            if (!made) return out_of_memory_heap_k;
            greatest_ = made;
            ++store_->visible_count_;
            return success_k;
        }

      private:
        monotonic_store* store_;
        storage_node_of_t<versioned_chains_t>* greatest_ = nullptr;
        generation_t generation_;
        commit_stamp_t stamp_;
    };

    sorted_appender_t sorted_appender() noexcept
        requires is_ordered_k
    {
        return sorted_appender_t(*this);
    }

    // ---- Ordered reads and erasures (tree only) -------------------------------------------

    template <typename found_type_, typename missing_type_>
    status_t smallest(found_type_&& callback_found, missing_type_&& callback_missing) const noexcept
        requires is_ordered_k
    {
        return hand_first_readable_(entries_.begin(), callback_found, callback_missing);
    }

    template <typename comparable_type_, typename found_type_, typename missing_type_>
    status_t lower_bound(comparable_type_ const& comparable, found_type_&& callback_found,
                         missing_type_&& callback_missing) const noexcept
        requires is_ordered_k
    {
        return hand_first_readable_(entries_.lower_bound(comparable), callback_found, callback_missing);
    }

    template <typename comparable_type_, typename found_type_, typename missing_type_>
    status_t upper_bound(comparable_type_ const& comparable, found_type_&& callback_found,
                         missing_type_&& callback_missing) const noexcept
        requires is_ordered_k
    {
        return hand_first_readable_(entries_.upper_bound(comparable), callback_found, callback_missing);
    }

    // Readable elements in key order from the first key not less than `*comparable` (greater
    // than it when `past`; from the smallest when null), each handed to `callback` until it
    // answers false: the batched steps of an ordered cursor, one descent for many keys.
    template <typename comparable_type_, typename callback_type_>
    void walk_readable(comparable_type_ const* comparable, bool past, callback_type_&& callback) const noexcept
        requires is_ordered_k
    {
        auto it = !comparable ? entries_.begin()
                  : past      ? entries_.upper_bound(*comparable)
                              : entries_.lower_bound(*comparable);
        for (; it != entries_.end(); ++it)
            if (versioned_t const* readable = readable_version_(*it))
                if (!callback(std::as_const(readable->payload))) return;
    }

    // The same walk stepped by its caller, under the lock the caller holds: walks of several
    // stores stepped in turn overlap their reads of memory. Null once past the last key.
    class readable_walk_t {
      public:
        readable_walk_t() noexcept = default;
        value_t const* element() const noexcept { return readable_; }
        void advance() noexcept {
            ++at_;
            settle_();
        }

      private:
        friend monotonic_store;
        using position_t = typename versioned_chains_t::const_iterator;
        readable_walk_t(versioned_chains_t const& entries, position_t at) noexcept : entries_(&entries), at_(at) {
            settle_();
        }
        void settle_() noexcept {
            for (; at_ != entries_->end(); ++at_)
                if (versioned_t const* readable = readable_version_(*at_)) {
                    readable_ = &readable->payload;
                    return;
                }
            readable_ = nullptr;
        }
        versioned_chains_t const* entries_ = nullptr;
        position_t at_{};
        value_t const* readable_ = nullptr;
    };

    template <typename comparable_type_>
    readable_walk_t readable_walk(comparable_type_ const& comparable, bool past) const noexcept
        requires is_ordered_k
    {
        return readable_walk_t(entries_, past ? entries_.upper_bound(comparable) : entries_.lower_bound(comparable));
    }

    // The same, its descent comparing keys by `order`, which orders them as the store does.
    template <typename comparable_type_, typename order_type_>
    readable_walk_t readable_walk(comparable_type_ const& comparable, bool past, order_type_ order) const noexcept
        requires is_ordered_k
    {
        auto by_key = [&order](auto const& a, auto const& b) noexcept {
            return order(versioned_key_of(a), versioned_key_of(b));
        };
        return readable_walk_t(entries_, past ? entries_.upper_bound(comparable, by_key)
                                              : entries_.lower_bound(comparable, by_key));
    }

    // The key pop_smallest takes. Here every reader already sees each key's newest committed
    // version, so it is the smallest readable key; the snapshot store's differs.
    template <typename found_type_, typename missing_type_>
    status_t smallest_committed(found_type_&& callback_found, missing_type_&& callback_missing) const noexcept
        requires is_ordered_k
    {
        return smallest(callback_found, callback_missing);
    }

    // Removes the smallest readable key. `callback_found` copies the entry out and answers
    // whether it could: the entry is removed only after a copy that succeeded, so a failed
    // one leaves the store as it was and is answered.
    template <typename found_type_, typename missing_type_>
    status_t pop_smallest(found_type_&& callback_found, missing_type_&& callback_missing) noexcept
        requires is_ordered_k
    {
        auto it = entries_.begin();
        while (it != entries_.end() && !readable_version_(*it)) ++it;
        if (it == entries_.end()) {
            callback_missing();
            return key_not_found_k;
        }
        if (status_t const copied = callback_found(std::as_const(readable_version_(*it)->payload)); failed(copied))
            return copied;
        if (retire_visible_(*it) == detached_and_emptied_k) entries_.erase(it);
        return success_k;
    }

    // Retire the visible versions (tombstones included) of the keys in [lower, upper); an
    // empty or reversed window erases nothing. Staged versions stay.
    template <typename callback_type_ = no_op<>>
    status_t erase_range(identifier_t const& lower, identifier_t const& upper,
                         callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        if (!key_less_(lower, upper)) return success_k;
        retire_between_(entries_.lower_bound(lower), entries_.lower_bound(upper), callback);
        return success_k;
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_from(identifier_t const& lower, callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        retire_between_(entries_.lower_bound(lower), entries_.end(), callback);
        return success_k;
    }

    template <typename callback_type_ = no_op<>>
    status_t erase_up_to(identifier_t const& upper, callback_type_&& callback = callback_type_()) noexcept
        requires is_ordered_k
    {
        retire_between_(entries_.begin(), entries_.lower_bound(upper), callback);
        return success_k;
    }

    // ---- Observers for layers above and for tests ------------------------------------------

    versioned_chains_t const& entries() const noexcept { return entries_; }
    std::uint64_t visible_count() const noexcept { return visible_count_; }
    std::uint64_t visible_deleted_count() const noexcept { return visible_deleted_count_; }
    std::uint64_t spare_count() const noexcept { return spare_count_; }
    generation_t generations_drawn() const noexcept { return atomic_load(generation_); }
    generation_t commits_drawn() const noexcept { return atomic_load(commits_); }

    // What a reader sees of one chain of entries(): its visible payload, or null when the
    // key is absent (only staged versions, or a tombstone). For walks over entries() that
    // step through the core themselves, under the caller's lock.
    static value_t const* readable_payload(versioned_chain_t const& chain) noexcept {
        versioned_t const* readable = readable_version_(chain);
        return readable ? &readable->payload : nullptr;
    }

    // The key's visible version (tombstones included), or null; what watches compare.
    template <typename comparable_type_>
    versioned_t const* visible_of(comparable_type_ const& comparable) const noexcept {
        versioned_chain_t const* chain = storage_t::find(entries_, comparable);
        return chain ? visible_version_(*chain) : nullptr;
    }

    // ---- Collector walk (lock held by the caller, shared at least) --------------------------
    //
    // `visit(payload)` once for every version the store holds, whatever its state: the
    // committed version of each key (a tombstone too: its payload holds the key alone) and
    // every version a transaction has staged. Each version owns its payload, so the
    // collector meets every reference the store owns exactly once. Buffered writes are not
    // here: the transaction that holds them visits them (for_each_held). Spare nodes hold
    // empty versions and are passed over.
    template <typename visitor_type_>
    void for_each_version(visitor_type_&& visit) const noexcept {
        for (versioned_chain_t const& chain : entries_) {
            visit(std::as_const(chain.head.payload));
            for (version_node_t const* node = chain.others; node; node = node->next)
                visit(std::as_const(node->entry.payload));
        }
    }

    // Whether any chain still holds a version no reader sees.
    bool holds_staged_versions() const noexcept {
        for (versioned_chain_t const& chain : entries_)
            if (holds_staged_version_(chain)) return true;
        return false;
    }

  private:
    monotonic_store(comparison_t const& comparison, allocator_t const& allocator) noexcept
        : entries_(storage_t::template build<versioned_chain_t>(comparison, allocator)) {}

    // ---- Counters -------------------------------------------------------------------------

    generation_t next_generation_() noexcept { return atomic_add_fetch(generation_, generation_t{1}); }
    commit_stamp_t next_commit_stamp_() noexcept {
        return static_cast<commit_stamp_t>(atomic_add_fetch(commits_, generation_t{1}));
    }

    // ---- Nodes ----------------------------------------------------------------------------

    static version_node_t* make_node(version_allocator_t& allocator) noexcept {
        version_node_t* node = allocate_or_null(allocator, 1);
        if (node) std::construct_at(node);
        return node;
    }
    static void free_node(version_allocator_t& allocator, version_node_t* node) noexcept {
        std::destroy_at(node);
        version_traits_t::deallocate(allocator, node, 1);
    }

    // Makes sure `count` spare nodes are on the list; on failure the list is as it was.
    status_t reserve_spare_versions_(std::uint64_t count) noexcept {
        std::uint64_t const before = spare_count_;
        while (spare_count_ < count) {
            version_node_t* node = make_node(version_allocator_);
            if (!node) {
                while (spare_count_ > before) free_node(version_allocator_, take_spare_version_());
                return out_of_memory_heap_k;
            }
            node->next = spare_versions_;
            spare_versions_ = node;
            ++spare_count_;
        }
        return success_k;
    }
    version_node_t* take_spare_version_() noexcept {
        version_node_t* node = spare_versions_;
        spare_versions_ = node->next;
        node->next = nullptr;
        --spare_count_;
        return node;
    }
    void release_spare_versions_() noexcept {
        while (spare_versions_) free_node(version_allocator_, take_spare_version_());
    }

    // ---- Visibility -----------------------------------------------------------------------

    template <typename chain_type_>
    static auto* visible_version_(chain_type_& chain) noexcept {
        using pointer_t = decltype(&chain.head);
        if (chain.head.is_committed()) return &chain.head;
        for (version_node_t* node = chain.others; node; node = node->next)
            if (node->entry.is_committed()) return pointer_t{&node->entry};
        return pointer_t{nullptr};
    }
    template <typename chain_type_>
    static auto* readable_version_(chain_type_& chain) noexcept {
        auto* visible = visible_version_(chain);
        return visible && visible->is_present() ? visible : nullptr;
    }
    static bool holds_staged_version_(versioned_chain_t const& chain) noexcept {
        if (!chain.head.is_committed()) return true;
        for (version_node_t const* node = chain.others; node; node = node->next)
            if (!node->entry.is_committed()) return true;
        return false;
    }
    template <typename comparable_type_>
    versioned_t const* readable_of_(comparable_type_ const& comparable) const noexcept {
        versioned_chain_t const* chain = storage_t::find(entries_, comparable);
        return chain ? readable_version_(*chain) : nullptr;
    }

    // The key's visible version, tombstones included (watches take and check these).
    template <typename comparable_type_>
    versioned_t const* find_visible_entry_(comparable_type_ const& comparable) const noexcept {
        return visible_of(comparable);
    }
    template <typename comparable_type_>
    versioned_t const* find_committed_entry_(comparable_type_ const& comparable) const noexcept {
        return visible_of(comparable);
    }

    // ---- Chain steps ----------------------------------------------------------------------

    // Makes `version` the committed version of its key, whose chain the caller has looked
    // up (null: the key has none, and an absent key is placed without a second search).
    // Returns where the version now lies, or null when out of memory.
    versioned_t* publish_directly_(versioned_chain_t* chain, versioned_t&& version) noexcept {
        if (!chain) {
            versioned_chain_t* made = storage_t::insert_absent(entries_, versioned_chain_t(std::move(version)));
            if (!made) return nullptr;
            ++visible_count_;
            return &made->head;
        }
        if (versioned_t* visible = visible_version_(*chain)) {
            if (!visible->is_present()) --visible_deleted_count_;
            *visible = std::move(version);  // in place; the displaced payload leaves with `version`
            return visible;
        }
        // Only staged versions: the committed one goes right behind the head.
        version_node_t* node = spare_versions_ ? take_spare_version_() : make_node(version_allocator_);
        if (!node) return nullptr;
        node->entry = std::move(version);
        node->next = chain->others;
        chain->others = node;
        ++visible_count_;
        return &node->entry;
    }

    // Takes the version of `generation` out of the chain, into `destination` when given. When
    // it is the only version, nothing moves: the chain still holds its key, so the caller can
    // find it in the core, remove it and take the head out of it exactly once.
    static detach_outcome_t chain_detach_(versioned_chain_t& chain, generation_t generation,
                                          versioned_t* destination) noexcept {
        for (version_node_t** link = &chain.others; *link; link = &(*link)->next) {
            version_node_t* node = *link;
            if (node->entry.generation != generation) continue;
            *link = node->next;
            if (destination) *destination = std::move(node->entry);
            free_node(chain.allocator, node);
            return detached_k;
        }
        if (chain.head.generation != generation) return not_found_k;
        if (!chain.others) return detached_and_emptied_k;
        if (destination) *destination = std::move(chain.head);
        version_node_t* node = chain.others;
        chain.head = std::move(node->entry);
        chain.others = node->next;
        free_node(chain.allocator, node);
        return detached_k;
    }

    // Withdraws a staged version of `generation` from the key's chain, removing the chain
    // when that leaves it empty, or when all that is left is a committed tombstone (a
    // missing key reads, counts and watches the same, and keeps no memory).
    template <typename comparable_type_>
    detach_outcome_t chain_discard_(comparable_type_ const& identifier, generation_t generation,
                                    versioned_t* destination) noexcept {
        versioned_chain_t* chain = storage_t::find(entries_, identifier);
        if (!chain) return not_found_k;
        detach_outcome_t const outcome = chain_detach_(*chain, generation, destination);
        if (outcome == detached_and_emptied_k) {
            if (destination)
                storage_t::extract_payload(entries_, identifier, *destination);
            else
                storage_t::erase(entries_, identifier);
        } else if (outcome == detached_k) {
            drop_if_lone_tombstone_(*chain, identifier);
        }
        return outcome;
    }

    template <typename comparable_type_>
    void drop_if_lone_tombstone_(versioned_chain_t& chain, comparable_type_ const& identifier) noexcept {
        if (chain.others || !chain.head.is_committed() || chain.head.is_present()) return;
        --visible_count_;
        --visible_deleted_count_;
        storage_t::erase(entries_, identifier);
    }

    detach_outcome_t retire_visible_(versioned_chain_t& chain) noexcept {
        versioned_t const* visible = visible_version_(chain);
        if (!visible) return not_found_k;
        --visible_count_;
        if (!visible->is_present()) --visible_deleted_count_;
        return chain_detach_(chain, visible->generation, nullptr);
    }

    // Stage's move pass: the placeholder of this generation takes the version, or a node of
    // it, or else a spare node goes to the front of `others`. Allocates nothing.
    template <typename comparable_type_>
    void chain_attach_(comparable_type_ const& identifier, versioned_t&& version) noexcept {
        versioned_chain_t* chain = storage_t::find(entries_, identifier);
        if (chain->head.generation == version.generation) {
            chain->head = std::move(version);
            return;
        }
        for (version_node_t* node = chain->others; node; node = node->next)
            if (node->entry.generation == version.generation) {
                node->entry = std::move(version);
                return;
            }
        version_node_t* node = take_spare_version_();
        node->entry = std::move(version);
        node->next = chain->others;
        chain->others = node;
    }

    // Publishes the staged version of `generation` in the key's chain under `stamp`; the
    // committed version it supersedes is destroyed.
    template <typename comparable_type_>
    unmask_outcome_t unmask_and_compact_(comparable_type_ const& identifier, generation_t generation,
                                         commit_stamp_t stamp) noexcept {
        versioned_chain_t* chain = storage_t::find(entries_, identifier);
        if (!chain) return version_missing_k;
        versioned_t* own = version_of_(*chain, generation);
        if (!own) return version_missing_k;
        if (own->is_committed()) return already_published_k;
        while (versioned_t const* visible = visible_version_(*chain)) {
            --visible_count_;
            if (!visible->is_present()) --visible_deleted_count_;
            chain_detach_(*chain, visible->generation, nullptr);
        }
        own = version_of_(*chain, generation);  // may have moved into the head
        own->committed = stamp;
        ++visible_count_;
        if (!own->is_present()) {
            ++visible_deleted_count_;
            drop_if_lone_tombstone_(*chain, identifier);
        }
        return unmasked_k;
    }

    static versioned_t* version_of_(versioned_chain_t& chain, generation_t generation) noexcept {
        if (chain.head.generation == generation) return &chain.head;
        for (version_node_t* node = chain.others; node; node = node->next)
            if (node->entry.generation == generation) return &node->entry;
        return nullptr;
    }

    template <typename iterator_type_, typename found_type_, typename missing_type_>
    status_t hand_first_readable_(iterator_type_ it, found_type_& callback_found,
                                  missing_type_& callback_missing) const noexcept {
        for (; it != entries_.end(); ++it)
            if (versioned_t const* readable = readable_version_(*it)) {
                callback_found(std::as_const(readable->payload));
                return success_k;
            }
        callback_missing();
        return key_not_found_k;
    }

    template <typename a_type_, typename b_type_>
    bool key_less_(a_type_ const& a, b_type_ const& b) const noexcept
        requires is_ordered_k
    {
        return entries_.key_comp().per_key_compare(a, b);
    }

    // Walks [cursor, stop) retiring visible versions; a chain emptied so is unlinked, and
    // the walk goes on at its successor. `stop` is never one of the erased nodes.
    template <typename iterator_type_, typename callback_type_>
    void retire_between_(iterator_type_ cursor, iterator_type_ stop, callback_type_& callback) noexcept {
        while (cursor != stop) {
            versioned_chain_t& chain = *cursor;
            if (versioned_t const* readable = readable_version_(chain)) callback(std::as_const(readable->payload));
            if (retire_visible_(chain) == detached_and_emptied_k) {
                cursor = entries_.erase(cursor).next;
                continue;
            }
            ++cursor;
        }
    }

    // The bulk write: one internal transaction, staged and published at once.
    template <typename iterator_type_, typename sentinel_type_, typename stage_one_type_>
    status_t commit_each_(iterator_type_ first, sentinel_type_ last, stage_one_type_&& stage_one) noexcept {
        if (first == last) return success_k;
        transaction_t transaction(*this);
        for (; first != last; ++first)
            if (failed(stage_one(transaction, *first))) return out_of_memory_heap_k;
        if (status_t status = transaction.stage(); failed(status)) return status;
        if (status_t status = transaction.validate_for_commit(); failed(status)) return status;
        transaction.publish_under();
        return success_k;
    }

    version_node_t* spare_versions_ = nullptr;
    std::uint64_t spare_count_ = 0;
    versioned_chains_t entries_;
    generation_t generation_ = 0;
    generation_t commits_ = 0;
    std::uint64_t visible_count_ = 0;
    std::uint64_t visible_deleted_count_ = 0;
    [[no_unique_address]] version_allocator_t version_allocator_{};
};

} // namespace tolvenmark::brivantile
