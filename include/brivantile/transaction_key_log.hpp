#pragma once
// The key log of a store transaction, and the steps on it that the monotonic and the snapshot
// transaction take alike. Beside its buffer of changes (one version per key, under the
// transaction's generation) a transaction logs every key it writes, in write order with
// repeats kept: stage, publication, pruning and withdrawal go through the log.
//
// The steps are free functions over the transaction's own members: `storage_type_` is the
// versioned storage of the buffer, `log` a basic_vector of keys. Single-threaded; the caller
// holds whatever lock its step needs.

#include <cstdint>
#include <utility>

#include "brivantile/shared.hpp"
#include "brivantile/status.hpp"
#include "brivantile/versioned.hpp"

namespace tolvenmark::brivantile::key_log {

// Buffers one version under `generation` and logs its key. On failure nothing changes but
// the log's capacity; the version is dropped.
template <typename storage_type_, typename changes_type_, typename log_type_, typename identifier_type_,
          typename versioned_type_>
status_t buffer_and_log(changes_type_& changes, log_type_& log, generation_t generation,
                        identifier_type_&& identifier, versioned_type_&& version) noexcept {
    if (failed(log.reserve(log.size() + 1))) return out_of_memory_heap_k;
    version.generation = generation;
    if (failed(storage_type_::upsert(changes, std::move(version)))) return out_of_memory_heap_k;
    log.push_back(assume_reserved_t{}, std::move(identifier));
    return success_k;
}

// Removes the logged key at `index` and its later repeats (it has no earlier ones: the first
// occurrence is where a key is met).
template <typename log_type_, typename same_key_type_>
void forget_from(log_type_& log, std::uint64_t index, same_key_type_&& same_key) noexcept {
    auto const forgotten = std::move(log[index]);
    std::uint64_t kept = index;
    for (std::uint64_t read = index + 1; read < log.size(); ++read) {
        if (same_key(log[read], forgotten)) continue;
        if (kept != read) log[kept] = std::move(log[read]);
        ++kept;
    }
    while (log.size() > kept) log.pop_back();
}

// The loop of a rollback: takes each logged key's staged version back into the buffer under
// the `fresh` generation. `recover(key, version)` moves the key's staged version out of the
// store into `version`, or answers false when it is missing. A key whose version is missing
// (consistency_k) or that the buffer cannot take back (out_of_memory_heap_k) leaves the log
// too, so that no later stage places (and a commit publishes) it. The last failure is
// answered.
template <typename storage_type_, typename versioned_type_, typename changes_type_, typename log_type_,
          typename recover_type_, typename same_key_type_>
status_t take_back_staged(changes_type_& changes, log_type_& log, generation_t fresh, recover_type_&& recover,
                          same_key_type_&& same_key) noexcept {
    status_t result = success_k;
    for (std::uint64_t i = 0; i < log.size();) {
        auto const& key = log[i];
        if (storage_type_::find(changes, key)) {  // a repeat: already taken back
            ++i;
            continue;
        }
        versioned_type_ version;
        if (!recover(key, version)) {
            result = consistency_k;
            forget_from(log, i, same_key);
            continue;
        }
        version.generation = fresh;
        if (failed(storage_type_::upsert(changes, std::move(version)))) {
            result = out_of_memory_heap_k;
            forget_from(log, i, same_key);
            continue;
        }
        ++i;
    }
    return result;
}

// The collector's walk over a transaction: `visit(payload)` once for every version in its
// buffer (tombstones too), which is everything the transaction owns outside the store, since
// a rollback takes its staged versions back into the buffer. A version it has staged is in
// the store only, where the store's for_each_version meets it; the log holds key copies, and
// a key never owns a Python object.
template <typename changes_type_, typename visitor_type_>
void visit_buffered(changes_type_ const& changes, visitor_type_& visit) noexcept {
    for (auto const& version : changes) visit(std::as_const(version.payload));
}

// A range erasure inside a transaction: copies into `keys` the key of every element (of
// type `element_type_`) that `walk` hands to the collector it is given, then erases them in
// that order through `erase`. A failed copy erases nothing; a failed erase stops with the
// earlier ones still buffered.
template <typename element_type_, typename keys_type_, typename walk_type_, typename erase_type_>
status_t erase_walked(keys_type_& keys, walk_type_&& walk, erase_type_&& erase) noexcept {
    status_t status = success_k;
    auto collector = [&](element_type_ const& element) noexcept {
        if (failed(status)) return;
        auto key = copy_safely(identifier_of(element));
        if (!key) {
            status = key.status();
            return;
        }
        if (failed(keys.push_back(std::move(*key)))) status = out_of_memory_heap_k;
    };
    walk(collector);
    if (failed(status)) return status;
    for (auto const& key : keys)
        if (status_t erased = erase(key); failed(erased)) return erased;
    return success_k;
}

} // namespace tolvenmark::brivantile::key_log
