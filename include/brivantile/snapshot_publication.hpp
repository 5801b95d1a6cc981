#pragma once
// A batch of erasures to a sorted snapshot store that become visible together under one
// commit stamp: each erase stages a tombstone (key, generation_, erased_k, uncommitted_k)
// in the store, where no reader sees it; publish stamps them all at once; rollback, or the
// destruction of an unpublished batch, removes them. It has no snapshot, lease or
// validation of its own: it writes over whatever versions exist.
//
//   empty --erase--> staging --publish--> empty (new generation)
//                            --rollback-> empty (same generation)
//   any --moved from--> detached (every operation refuses or does nothing)
//
// The caller holds the store's lock exclusively from the first erase until publish or
// rollback has returned.

#include <cstdint>
#include <utility>

#include "brivantile/generation.hpp"
#include "brivantile/isolation.hpp"
#include "brivantile/shared.hpp"

namespace tolvenmark::brivantile {

template <typename store_type_>
class snapshot_publication {
  public:
    using store_t = store_type_;
    using identifier_t = typename store_t::identifier_t;
    using identifiers_t = typename store_t::identifiers_t;
    using storage_t = typename store_t::storage_t;
    using versioned_t = typename store_t::versioned_t;

    snapshot_publication(snapshot_publication&& other) noexcept
        : store_(std::exchange(other.store_, nullptr)), staged_identifiers_(std::move(other.staged_identifiers_)),
          generation_(other.generation_) {}
    snapshot_publication& operator=(snapshot_publication&& other) noexcept {
        if (this != &other) {
            rollback();
            store_ = std::exchange(other.store_, nullptr);
            staged_identifiers_ = std::move(other.staged_identifiers_);
            generation_ = other.generation_;
        }
        return *this;
    }
    snapshot_publication(snapshot_publication const&) = delete;
    snapshot_publication& operator=(snapshot_publication const&) = delete;
    // Staged tombstones never outlive the batch that made them.
    ~snapshot_publication() { rollback(); }

    // Room for `count` more staged keys.
    status_t reserve(std::uint64_t count) noexcept {
        if (!store_) return operation_not_permitted_k;
        if (count > identifiers_t::max_count_k - staged_identifiers_.size()) return out_of_memory_heap_k;
        return staged_identifiers_.reserve(staged_identifiers_.size() + count);
    }

    // Stages a tombstone for the key, present or not. A failure stages nothing.
    status_t erase(identifier_t const& identifier) noexcept {
        if (!store_) return operation_not_permitted_k;
        auto listed = copy_safely(identifier);
        if (!listed) return out_of_memory_heap_k;
        auto payload = store_t::tombstone_payload_(identifier);
        if (!payload) return out_of_memory_heap_k;
        return stage_(std::move(*listed), versioned_t(std::move(*payload), 0, erased_k, uncommitted_k));
    }

    // Stamps every staged tombstone with one new commit stamp (at level 4, returning once it
    // is published), prunes the keys and starts a new batch under a fresh generation.
    // Nothing staged: nothing drawn.
    status_t publish() noexcept {
        if (!store_) return operation_not_permitted_k;
        if (staged_identifiers_.empty()) return success_k;
        commit_stamp_t const stamp =
            store_->stamp_as_one_commit_(staged_identifiers_.data(), staged_identifiers_.size(), generation_);
        // Its caller holds every lock under which the clock's commits draw (the store's, or all
        // 16 partitions): nothing earlier is in flight, so this wait ends at once.
        if constexpr (store_t::isolation_k == strict_serializable_k) store_->clock_->await_published(stamp);
        store_->prune_each_(staged_identifiers_.data(), staged_identifiers_.size(), stamp);
        store_->reclaim_after_writing_(staged_identifiers_.size());
        staged_identifiers_.clear();
        generation_ = store_->next_generation_();
        return success_k;
    }

    // Removes every staged tombstone; the generation stays.
    void rollback() noexcept {
        if (!store_) return;
        for (identifier_t const& identifier : staged_identifiers_) store_->drop_version_(identifier, generation_);
        staged_identifiers_.clear();
    }

    bool attached() const noexcept { return store_ != nullptr; }
    generation_t generation() const noexcept { return generation_; }
    std::uint64_t staged_count() const noexcept { return staged_identifiers_.size(); }

  private:
    friend store_t;

    snapshot_publication(store_t& store, generation_t generation) noexcept
        : store_(&store), staged_identifiers_(store.identifiers_allocator_()), generation_(generation) {}

    // Puts one version into the store and lists its key. A key erased twice in one batch
    // meets its own tombstone (same key and generation) and is assigned over it.
    status_t stage_(identifier_t&& identifier, versioned_t&& versioned) noexcept {
        if (!store_) return operation_not_permitted_k;
        if (failed(staged_identifiers_.reserve(staged_identifiers_.size() + 1))) return out_of_memory_heap_k;
        versioned.generation = generation_;
        // The room made first: the store hears of a rebuild before it moves every version.
        if (failed(store_->prepare_entries_(1))) return out_of_memory_heap_k;
        if (failed(storage_t::upsert(store_->entries_, std::move(versioned)))) return out_of_memory_heap_k;
        staged_identifiers_.push_back(assume_reserved_t{}, std::move(identifier));
        return success_k;
    }

    store_t* store_;
    identifiers_t staged_identifiers_;
    generation_t generation_;
};

} // namespace tolvenmark::brivantile
