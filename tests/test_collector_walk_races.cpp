// The collector's walks racing writers: one thread walks the store (for_each_version, under
// the store's shared locks), one walks the writers' transaction buffers (for_each_held,
// under each transaction's owner lock and no store lock), while writers make direct writes
// and take transactions through stage, commit, rollback and reset. Every walk must meet
// whole payloads only; ThreadSanitizer reports any read the locks do not order.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

constexpr int writers_k = 3;
constexpr int rounds_k = 1500;
constexpr std::int64_t keys_k = 64;

// A value written for key k never divides down to another key; a tombstone's value is 0.
std::int64_t value_for(std::int64_t k, int round) { return k * 1000 + round % 999 + 1; }

// A writer's transaction behind the lock its owner holds around every use of it (the
// module's Transaction lock), which the buffer walker takes too.
template <typename S>
struct owned_transaction {
    std::mutex lock;
    std::optional<typename S::transaction_t> transaction;
};

template <typename S>
class CollectorWalkRaces : public ::testing::Test {};

using racing_compositions =
    ::testing::Types<partitioned_t<snapshot_t<tree_map_core_t>>, partitioned_t<strict_t<hash_map_core_t>>,
                     partitioned_t<monotonic_t<hash_map_core_t>>, locked_t<serializable_t<hash_map_core_t>>,
                     locked_t<monotonic_t<tree_map_core_t>>>;
TYPED_TEST_SUITE(CollectorWalkRaces, racing_compositions);

TYPED_TEST(CollectorWalkRaces, WalksMeetWholePayloadsWhileWritersRun) {
    using S = TypeParam;
    using value_t = typename S::value_t;
    auto store = make_store<S>();
    std::array<owned_transaction<S>, writers_k> owned;
    std::barrier start(writers_k + 2);
    std::atomic<int> writers_left{writers_k};
    std::atomic<bool> torn{false};
    std::atomic<long> store_walks{0}, buffer_walks{0};

    auto check = [&](value_t const& payload) {
        std::int64_t const v = value_of(payload);
        if (v != 0 && v / 1000 != key_of(payload)) torn = true;
    };

    auto writer = [&](int w) {
        owned_transaction<S>& mine = owned[w];
        start.arrive_and_wait();
        for (int round = 0; round < rounds_k; ++round) {
            std::int64_t const k = (w * 7 + round * 13) % keys_k;
            (void)store.upsert(element<value_t>(k, value_for(k, round)));
            if (round % 3 == 0) (void)store.erase(key((k + 5) % keys_k));
            {
                std::lock_guard held(mine.lock);
                mine.transaction.emplace(std::move(*store.transaction()));
                for (std::int64_t j = 1; j <= 3; ++j) {
                    std::int64_t const other = (k + j * 11) % keys_k;
                    (void)mine.transaction->upsert(element<value_t>(other, value_for(other, round)));
                }
                (void)mine.transaction->erase(key((k + 1) % keys_k));
            }
            {
                std::lock_guard held(mine.lock);
                (void)mine.transaction->stage();
            }
            {
                std::lock_guard held(mine.lock);
                switch (round % 3) {
                case 0: (void)mine.transaction->commit(); break;  // a refused one stays staged
                case 1: (void)mine.transaction->rollback(); break;
                default: (void)mine.transaction->reset(); break;
                }
            }
            if (round % 2 == 0) {
                std::lock_guard held(mine.lock);
                mine.transaction.reset();  // a staged one withdraws its versions
            }
        }
        {
            std::lock_guard held(mine.lock);
            mine.transaction.reset();
        }
        --writers_left;
    };

    std::vector<std::thread> threads;
    for (int w = 0; w < writers_k; ++w) threads.emplace_back(writer, w);
    threads.emplace_back([&] {
        start.arrive_and_wait();
        do {
            store.for_each_version(check);
            ++store_walks;
        } while (writers_left.load() > 0);
    });
    threads.emplace_back([&] {
        start.arrive_and_wait();
        do {
            for (owned_transaction<S>& slot : owned) {
                std::lock_guard held(slot.lock);
                if (slot.transaction) slot.transaction->for_each_held(check);
            }
            ++buffer_walks;
        } while (writers_left.load() > 0);
    });
    for (std::thread& t : threads) t.join();

    EXPECT_FALSE(torn.load());
    EXPECT_GT(store_walks.load(), 0);
    EXPECT_GT(buffer_walks.load(), 0);
}

} // namespace
} // namespace tolvenmark::brivantile
