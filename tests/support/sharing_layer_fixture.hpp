#pragma once
// A test fixture over a sharing layer (locked or partitioned store) that watches its locks and
// epochs from outside. A locked store has one lock covering every key and no epochs; a
// partitioned store one lock and one epoch per partition. Tests name keys, and the fixture
// finds the lock that guards each, so one test reads the same over both layers; epoch checks
// hold trivially over the locked store, which has none.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "support/store_testing.hpp"

namespace tolvenmark::brivantile::testing {

constexpr std::uint32_t writer_bit = spin_shared_mutex_t::writer_held_k;

template <typename S>
class SharingLayer : public ::testing::Test {
  public:
    using store_t = S;
    using value_t = typename S::value_t;
    static constexpr bool partitioned_k = requires { S::partitions_k; };
    using epochs_t = std::vector<epoch_t>;

    S store = make_store<S>();

    void put(std::int64_t k, std::int64_t v = 0) { ASSERT_EQ(store.upsert(element<value_t>(k, v)), success_k); }
    bool has(std::int64_t k) { return *store.contains(key(k)); }
    // The value of key k (sets: 0), or -1 when absent.
    std::int64_t value(std::int64_t k) {
        std::int64_t v = -1;
        store.find(key(k), [&](auto const& e) { v = value_of(e); });
        return v;
    }

    // ---- Locks ----

    static constexpr std::size_t locks_k() noexcept {
        if constexpr (partitioned_k)
            return S::partitions_k;
        else
            return 1;
    }
    // The index of the lock guarding key k.
    std::size_t lock_of(std::int64_t k) const {
        if constexpr (partitioned_k)
            return store.partition_of(key(k));
        else
            return 0;
    }
    auto& lock(std::size_t i) {
        if constexpr (partitioned_k) {
            return store.partition_lock(i);
        } else {
            static_cast<void>(i);
            return store.mutex();
        }
    }
    std::vector<std::uint32_t> lock_words() const {
        std::vector<std::uint32_t> words;
        if constexpr (partitioned_k)
            for (std::size_t i = 0; i != S::partitions_k; ++i) words.push_back(store.partition_lock(i).state());
        else
            words.push_back(store.mutex().state());
        return words;
    }
    bool all_unlocked() const {
        for (std::uint32_t w : lock_words())
            if (w) return false;
        return true;
    }
    // The lock of key k holds `word`; every other lock is free.
    void expect_only(std::int64_t k, std::uint32_t word) const {
        auto const words = lock_words();
        for (std::size_t i = 0; i < words.size(); ++i)
            EXPECT_EQ(words[i], i == lock_of(k) ? word : 0u) << "lock " << i << " (key " << k << ")";
    }

    // ---- Epochs (partitioned only) ----

    epochs_t epochs() const {
        epochs_t e;
        if constexpr (partitioned_k)
            for (std::size_t i = 0; i < S::partitions_k; ++i) e.push_back(store.epoch(i));
        return e;
    }
    // The epochs' growth since `before`.
    epochs_t grown_since(epochs_t const& before) const {
        epochs_t now = epochs();
        for (std::size_t i = 0; i < now.size(); ++i) now[i] -= before[i];
        return now;
    }
    // Growth 0 (or `everywhere`) in every partition except the listed ones.
    static epochs_t growth(std::initializer_list<std::pair<std::size_t, epoch_t>> nonzero, epoch_t everywhere = 0) {
        epochs_t e;
        if constexpr (partitioned_k) {
            e.assign(S::partitions_k, everywhere);
            for (auto [i, n] : nonzero) e[i] = n;
        }
        return e;
    }

    // A partitioned transaction's record of staged partitions matches what its inner
    // transactions say.
    template <typename transaction_type_>
    static void expect_staged_record(transaction_type_ const& transaction) {
        if constexpr (partitioned_k) {
            for (std::size_t i = 0; i < S::partitions_k; ++i) {
                EXPECT_EQ(transaction.staged().holds(i), transaction.partition(i).staging() == staged_k) << i;
            }
        }
    }
};

} // namespace tolvenmark::brivantile::testing
