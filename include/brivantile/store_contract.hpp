#pragma once
// What the composed stores promise the code above them, written as concepts: an isolation
// store and its store-level transaction, a sharing layer and its transaction, and the
// ordered cursor of sorted stores. The module reaches 32 composed types (two cores, maps and
// sets, four isolation levels, two sharings) through one set of slots, so they all answer
// one shape of each operation.
//
// One read signature. An operation that hands out one element takes `found` and `missing`
// callbacks, calls exactly one of them (found with the element, under the lock that protects
// it; missing with nothing) and answers a status_t:
//
//   find(key, found, missing)          lower_bound(bound, found, missing)
//   smallest(found, missing)           upper_bound(bound, found, missing)
//   erase(key, found, missing)         pop_smallest(found, missing), cursor.next(found, missing)
//   insert_if_missing(element, inserted, existing)
//
// Where the store lets go of the element once the callback returns (pop_smallest removes
// it, a cursor step moves past it), `found` copies it out and answers that copy's status_t;
// a failed copy leaves the store or the cursor as it was and is answered, so the caller can
// try again. Walks take one `callback` called with each element; range erasures take one
// that their callers always pass as no_op. Callbacks copy what they keep and never call back
// in.
//
// The ordered concepts hold only over the AVL core; the hash-table forms have no ordered
// operation at all.

#include <concepts>
#include <cstddef>
#include <iterator>
#include <utility>

#include "brivantile/generation.hpp"
#include "brivantile/isolation.hpp"
#include "brivantile/shared.hpp"

namespace tolvenmark::brivantile {

namespace contract_detail {

// Stand-ins for the callers' callbacks: each takes exactly what the convention hands it.
template <typename element_type_>
struct element_callback {
    void operator()(element_type_ const&) const noexcept {}
};
struct empty_callback {
    void operator()() const noexcept {}
};
// A `found` that copies the element out and answers whether it could.
template <typename element_type_>
struct taking_callback {
    status_t operator()(element_type_ const&) const noexcept { return success_k; }
};

// A batch of elements, moved from, as the bulk upserts take it.
template <typename element_type_>
using batch_iterator = std::move_iterator<element_type_*>;

} // namespace contract_detail

// ---------------------------------------------------------------------------------------
// Pieces shared by stores, layers and transactions. `value_type_` is the element (a key
// for sets, a mapping for maps), `key_type_` its key.

// A point read and a presence test.
template <typename reader_type_, typename key_type_, typename value_type_>
concept point_reader = requires(reader_type_ const& reader, key_type_ const& key,
                                contract_detail::element_callback<value_type_> found,
                                contract_detail::empty_callback missing) {
    { reader.find(key, found, missing) } -> std::same_as<status_t>;
    { reader.contains(key) } -> std::same_as<expected<bool>>;
};

// A visit of everything in view, which cannot be stopped early.
template <typename reader_type_, typename value_type_>
concept whole_walker = requires(reader_type_ const& reader, contract_detail::element_callback<value_type_> callback) {
    { reader.for_each(callback) } -> std::same_as<status_t>;
};

// The collector's walks: every payload a store holds in any version (committed, kept for
// snapshots, staged), and every payload a transaction holds outside its store (its
// buffered writes). Each payload has one owner, so each is visited once.
template <typename store_type_, typename value_type_>
concept version_walker = requires(store_type_ const& store, contract_detail::element_callback<value_type_> visit) {
    store.for_each_version(visit);
};
template <typename transaction_type_, typename value_type_>
concept holding_walker =
    requires(transaction_type_ const& transaction, contract_detail::element_callback<value_type_> visit) {
        transaction.for_each_held(visit);
    };

// The first element in key order, at or after a bound, or past a bound. Each is its own
// concept because the merged walks of a partitioned store name them one by one.
template <typename reader_type_, typename value_type_>
concept names_its_smallest = requires(reader_type_ const& reader,
                                      contract_detail::element_callback<value_type_> found,
                                      contract_detail::empty_callback missing) {
    { reader.smallest(found, missing) } -> std::same_as<status_t>;
};
template <typename reader_type_, typename key_type_, typename value_type_>
concept lower_bounds = requires(reader_type_ const& reader, key_type_ const& bound,
                                contract_detail::element_callback<value_type_> found,
                                contract_detail::empty_callback missing) {
    { reader.lower_bound(bound, found, missing) } -> std::same_as<status_t>;
};
template <typename reader_type_, typename key_type_, typename value_type_>
concept upper_bounds = requires(reader_type_ const& reader, key_type_ const& bound,
                                contract_detail::element_callback<value_type_> found,
                                contract_detail::empty_callback missing) {
    { reader.upper_bound(bound, found, missing) } -> std::same_as<status_t>;
};
template <typename reader_type_, typename key_type_, typename value_type_>
concept ordered_reader = names_its_smallest<reader_type_, value_type_> &&
                         lower_bounds<reader_type_, key_type_, value_type_> &&
                         upper_bounds<reader_type_, key_type_, value_type_>;

// Erasure of the keys in [lower, upper), [lower, end) and [smallest, upper).
template <typename writer_type_, typename key_type_>
concept range_eraser = requires(writer_type_& writer, key_type_ const& lower, key_type_ const& upper,
                                no_op<> callback) {
    { writer.erase_range(lower, upper, callback) } -> std::same_as<status_t>;
    { writer.erase_from(lower, callback) } -> std::same_as<status_t>;
    { writer.erase_up_to(upper, callback) } -> std::same_as<status_t>;
};

// Ordered walks of a transaction's view over [lower, upper), [lower, end), [smallest, upper).
template <typename reader_type_, typename key_type_, typename value_type_>
concept range_walker = requires(reader_type_ const& reader, key_type_ const& lower, key_type_ const& upper,
                                contract_detail::element_callback<value_type_> callback) {
    { reader.range(lower, upper, callback) } -> std::same_as<status_t>;
    { reader.range_from(lower, callback) } -> std::same_as<status_t>;
    { reader.range_up_to(upper, callback) } -> std::same_as<status_t>;
};

// ---------------------------------------------------------------------------------------
// Transactions: buffered writes, reads through them, watches, and two phases. What the
// store-level transactions and the sharing layers' transactions have alike.

template <typename transaction_type_>
concept buffering_transaction =
    std::move_constructible<transaction_type_> &&
    requires(transaction_type_& transaction, typename transaction_type_::value_t&& element,
             typename transaction_type_::identifier_t const& key,
             contract_detail::element_callback<typename transaction_type_::value_t> found,
             contract_detail::empty_callback missing) {
        { transaction.upsert(std::move(element)) } -> std::same_as<status_t>;
        { transaction.erase(key, found, missing) } -> std::same_as<status_t>;
        { transaction.watch(key) } -> std::same_as<status_t>;
        { transaction.stage() } -> std::same_as<status_t>;
        { transaction.commit() } -> std::same_as<status_t>;
        { transaction.rollback() } -> std::same_as<status_t>;
        { transaction.reset() } -> std::same_as<status_t>;
    } &&
    point_reader<transaction_type_, typename transaction_type_::identifier_t, typename transaction_type_::value_t> &&
    whole_walker<transaction_type_, typename transaction_type_::value_t> &&
    holding_walker<transaction_type_, typename transaction_type_::value_t>;

// A store-level transaction also tells its phase and generation, and validates on its own;
// its sharing layer composes a commit from that and one of the publishing steps below.
template <typename transaction_type_>
concept store_transaction = buffering_transaction<transaction_type_> &&
                            requires(transaction_type_ const& observed) {
                                { observed.validate_for_commit() } -> std::same_as<status_t>;
                                { observed.staging() } -> std::same_as<staging_t>;
                                { observed.generation() } -> std::same_as<generation_t>;
                            };

// The second commit phase of a store with counters of its own (monotonic): it draws its own
// stamp, so partitions commit together but each under a stamp of its own.
template <typename transaction_type_>
concept publishes_on_its_own = store_transaction<transaction_type_> &&
                               requires(transaction_type_& transaction) { transaction.publish_under(); };

// The second commit phase of a store that shares a clock (snapshot levels): it takes the
// caller's stamp, follows the caller's snapshot and prunes once the caller has published.
template <typename transaction_type_>
concept publishes_under_a_shared_stamp =
    store_transaction<transaction_type_> &&
    requires(transaction_type_& transaction, commit_stamp_t stamp, generation_t snapshot) {
        transaction.publish_under(stamp);
        transaction.adopt_snapshot(snapshot);
        transaction.prune_committed(stamp);
        { transaction.reset_at(snapshot) } -> std::same_as<status_t>;
    };

template <typename transaction_type_>
concept ordered_store_transaction =
    store_transaction<transaction_type_> &&
    ordered_reader<transaction_type_, typename transaction_type_::identifier_t, typename transaction_type_::value_t> &&
    range_walker<transaction_type_, typename transaction_type_::identifier_t, typename transaction_type_::value_t> &&
    range_eraser<transaction_type_, typename transaction_type_::identifier_t>;

// ---------------------------------------------------------------------------------------
// Stores: what an isolation store and a sharing layer offer alike.

template <typename store_type_>
concept keyed_store =
    std::move_constructible<store_type_> &&
    requires(store_type_& store, store_type_ const& observed, typename store_type_::value_t&& element,
             typename store_type_::identifier_t const& key,
             contract_detail::batch_iterator<typename store_type_::value_t> first,
             contract_detail::element_callback<typename store_type_::value_t> found,
             contract_detail::empty_callback missing) {
        { store_type_::is_ordered_k } -> std::convertible_to<bool>;
        { store_type_::isolation_k } -> std::convertible_to<isolation_t>;
        { observed.size() } -> std::same_as<std::size_t>;
        { store.upsert(std::move(element)) } -> std::same_as<status_t>;
        { store.upsert(first, first) } -> std::same_as<status_t>;
        { store.insert_if_missing(std::move(element), found, found) } -> std::same_as<status_t>;
        { store.erase(key, found, missing) } -> std::same_as<status_t>;
        { store.clear() } -> std::same_as<status_t>;
        { store.transaction() } -> std::same_as<expected<typename store_type_::transaction_t>>;
    } &&
    point_reader<store_type_, typename store_type_::identifier_t, typename store_type_::value_t> &&
    whole_walker<store_type_, typename store_type_::value_t> && version_walker<store_type_, typename store_type_::value_t>;

// Isolation stores take no lock of their own: the sharing layer holds theirs.
template <typename store_type_>
concept isolation_store =
    keyed_store<store_type_> &&
    requires(typename store_type_::comparison_t const& comparison, typename store_type_::allocator_t const& allocator) {
        { store_type_::make(comparison, allocator) } -> std::same_as<expected<store_type_>>;
    } &&
    store_transaction<typename store_type_::transaction_t>;

template <typename store_type_>
concept ordered_isolation_store =
    isolation_store<store_type_> && store_type_::is_ordered_k &&
    ordered_reader<store_type_, typename store_type_::identifier_t, typename store_type_::value_t> &&
    range_eraser<store_type_, typename store_type_::identifier_t> &&
    requires(store_type_& store, store_type_ const& observed,
             contract_detail::element_callback<typename store_type_::value_t> found,
             contract_detail::taking_callback<typename store_type_::value_t> taken,
             contract_detail::empty_callback missing) {
        // The key pop_smallest would take: a partitioned store merges its partitions' answers.
        { observed.smallest_committed(found, missing) } -> std::same_as<status_t>;
        { store.pop_smallest(taken, missing) } -> std::same_as<status_t>;
    } &&
    ordered_store_transaction<typename store_type_::transaction_t>;

// A multiversion store keeps versions for open snapshots and gives them back in steps
// (snapshot_reclaim.hpp): at its own writes, and when its sharing layer, holding the store's
// lock exclusively, tells it that a transaction has ended. `may_hold_kept_versions` is read
// without the lock, as a hint of where such steps are worth taking.
template <typename store_type_>
concept reclaims_kept_versions = requires(store_type_& store, store_type_ const& observed) {
    { store.reclaim() } -> std::same_as<bool>;
    { observed.may_hold_kept_versions() } -> std::same_as<bool>;
};

// ---------------------------------------------------------------------------------------
// Sharing layers.

// What a publish leaves its transaction for: more work, at a snapshot past the commit, or
// its end, when the caller destroys it next, so the snapshot is given up at once instead of
// moved. A transaction used after all the same takes a snapshot again at its next operation.
enum class after_publish_t : std::uint8_t { continues_k, ends_k };

// A sharing layer's transaction commits in one call, or in two steps for a commit across
// several containers: `prepare_commit` locks and validates, `publish` publishes and unlocks,
// and dropping the prepared commit unlocks and leaves the transaction staged.
template <typename transaction_type_>
concept layer_transaction =
    buffering_transaction<transaction_type_> &&
    requires(transaction_type_& transaction, typename transaction_type_::prepared_commit_t&& prepared) {
        { transaction.prepare_commit() } -> std::same_as<expected<typename transaction_type_::prepared_commit_t>>;
        { transaction.publish(std::move(prepared)) } -> std::same_as<status_t>;
        { transaction.publish(std::move(prepared), after_publish_t::ends_k) } -> std::same_as<status_t>;
    };

// Its whole view in ascending key order, whichever layer: a partitioned one merges its 16.
template <typename transaction_type_>
concept ordered_layer_transaction =
    layer_transaction<transaction_type_> &&
    range_walker<transaction_type_, typename transaction_type_::identifier_t, typename transaction_type_::value_t> &&
    range_eraser<transaction_type_, typename transaction_type_::identifier_t> &&
    requires(transaction_type_ const& observed, contract_detail::element_callback<typename transaction_type_::value_t> found) {
        { observed.for_each_in_order(found) } -> std::same_as<status_t>;
    };

// A walk in key order that holds no lock and no snapshot between its steps.
template <typename cursor_type_, typename value_type_>
concept ordered_cursor = std::move_constructible<cursor_type_> &&
                         requires(cursor_type_& cursor, cursor_type_ const& observed,
                                  contract_detail::taking_callback<value_type_> found,
                                  contract_detail::empty_callback missing) {
                             { observed.exhausted() } -> std::same_as<bool>;
                             { cursor.next(found, missing) } -> std::same_as<status_t>;
                         };

// Sharing layers: one isolation store behind one lock, or 16 behind 16.
template <typename layer_type_>
concept sharing_layer = keyed_store<layer_type_> && isolation_store<typename layer_type_::inner_store_t> &&
                        layer_transaction<typename layer_type_::transaction_t>;

template <typename layer_type_>
concept ordered_sharing_layer =
    sharing_layer<layer_type_> && layer_type_::is_ordered_k &&
    range_eraser<layer_type_, typename layer_type_::identifier_t> &&
    requires(layer_type_& layer, layer_type_ const& observed, typename layer_type_::identifier_t&& from,
             typename layer_type_::identifier_t&& upper,
             contract_detail::taking_callback<typename layer_type_::value_t> taken,
             contract_detail::empty_callback missing) {
        { layer.pop_smallest(taken, missing) } -> std::same_as<status_t>;
        { observed.cursor() } -> std::same_as<typename layer_type_::ordered_cursor_t>;
        { observed.cursor_from(std::move(from)) } -> std::same_as<typename layer_type_::ordered_cursor_t>;
        { observed.cursor_up_to(std::move(upper)) } -> std::same_as<typename layer_type_::ordered_cursor_t>;
        { observed.cursor_range(std::move(from), std::move(upper)) } -> std::same_as<typename layer_type_::ordered_cursor_t>;
    } &&
    ordered_cursor<typename layer_type_::ordered_cursor_t, typename layer_type_::value_t> &&
    ordered_layer_transaction<typename layer_type_::transaction_t>;

} // namespace tolvenmark::brivantile
