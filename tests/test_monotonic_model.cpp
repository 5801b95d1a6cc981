// The monotonic store against a plain reference: a std::map of committed state plus, per
// transaction, a map of buffered writes and one of staged writes. Random operations over
// a small key range on both cores, sets and maps; after every operation the store's
// contents, counts, chains and every transaction's view must agree with the reference.
// Then threads: readers under the shared lock never see half of a transaction.

#include <barrier>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brivantile/spin_shared_mutex.hpp"
#include "support/monotonic_checks.hpp"

namespace {

using namespace monotonic_testing;
using brv::no_op;
using brv::status_t;

// ---- The reference ------------------------------------------------------------------------

struct reference_t {
    // The reference keeps a version next to the value because a watch follows commits, not values:
    // rewriting a key with the value it already has must still break a watch.
    struct committed_t {
        std::int64_t value;
        std::int64_t version;  // changes with every commit that reaches the key
    };
    using writes_t = std::map<std::int64_t, std::optional<std::int64_t>>;  // nullopt: erased
    struct transaction_t {
        // At most one of the two maps holds writes. Staging moves buffered into staged, writes are
        // refused while staged, and a rollback moves them back.
        writes_t buffered, staged;
        // A list rather than a map, so a key watched twice keeps both sightings. If the key
        // changed between them, no later state can satisfy both until a reset drops them.
        std::vector<std::pair<std::int64_t, std::int64_t>> watches;  // key, version seen (0: absent)
        bool is_staged = false;
    };

    std::map<std::int64_t, committed_t> committed;
    // One counter for all keys, never set back, not even by a clear. A key written (version 1),
    // erased and written again gets version 2, so a watch that saw 1 still fails.
    std::int64_t versions = 0;

    // Zero can stand for an absent key because write increments the counter before using it, which
    // makes 1 the lowest version a present key can have.
    std::int64_t shape(std::int64_t k) const {
        auto it = committed.find(k);
        return it == committed.end() ? 0 : it->second.version;
    }
    void write(std::int64_t k, std::int64_t v) { committed[k] = {v, ++versions}; }
    // Compares each watch with the committed state as it is now. With no watches the loop does not
    // run and the answer is true.
    bool watches_hold(transaction_t const& t) const {
        for (auto const& [k, seen] : t.watches)
            if (shape(k) != seen) return false;
        return true;
    }
    contents_t contents() const {
        contents_t all;
        for (auto const& [k, c] : committed) all[k] = c.value;
        return all;
    }
    // Lays the buffered writes over the committed contents. Staged writes are left out on purpose:
    // once staged, a transaction reads committed data until it commits or rolls back. With 5
    // committed as 50 and 51 buffered the view holds 51, and after staging it holds 50 again.
    contents_t view(transaction_t const& t) const {
        contents_t seen = contents();
        for (auto const& [k, w] : t.buffered) {
            if (w)
                seen[k] = *w;
            else
                seen.erase(k);
        }
        return seen;
    }
    // Turns staged writes into committed ones, each under a new version. The watches stay, so a
    // transaction that publishes a key it watches has outdated its own watch: seen 0, now version
    // 1, and its next stage is a read conflict unless it is reset first.
    void publish(transaction_t& t) {
        for (auto const& [k, w] : t.staged) {
            if (w)
                write(k, *w);
            else
                committed.erase(k);
        }
        t.staged.clear();
        t.is_staged = false;
    }
};

// The fixture holds no state. The test builds its own store for each seed, so the runs cannot
// influence one another.
template <typename config_type_>
class MonotonicModel : public ::testing::Test {};

using configurations = ::testing::Types<hash_set_t, hash_map_t, tree_set_t, tree_map_t>;
TYPED_TEST_SUITE(MonotonicModel, configurations);

// Each step draws an operation, applies it to the store and to the reference, compares the
// returned status, and then compares the whole state. Checking after every step makes a failure
// point at the operation that caused it, not at a later one that stumbled over the damage.
TYPED_TEST(MonotonicModel, RandomOperationsAgreeWithTheReference) {
    using C = TypeParam;
    using transaction_t = typename C::transaction_t;
    constexpr int transactions_k = 3;
    // Few keys against 2500 steps make the transactions and the direct writes meet on the same
    // chains again and again.
    constexpr std::int64_t keys_k = 24;

    for (std::uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // Gives 0 to n - 1, so n must be positive. A plain remainder keeps the sequence the same
        // on every platform, which the standard distributions do not promise.
        auto pick = [&](std::int64_t n) { return static_cast<std::int64_t>(random() % static_cast<std::uint32_t>(n)); };
        // Sets have no value, and the reference stores 0 for them to match what the helpers read
        // back. For sets nothing is drawn here, so the same seed leads sets and maps through
        // different sequences.
        auto value = [&] { return C::is_map ? pick(1000) : 0; };

        auto store = make_store<typename C::store_t>();
        reference_t reference;
        // Optional, so that one transaction can be destroyed and opened again in its place while
        // the others live on.
        std::vector<std::optional<transaction_t>> transactions(transactions_k);
        std::vector<reference_t::transaction_t> expected(transactions_k);
        for (auto& t : transactions) t.emplace(std::move(*store.transaction()));

        for (int step = 0; step < 2500; ++step) {
            std::int64_t const k = pick(keys_k);
            // Upsert and commit each own two of the 17 numbers and so come up twice as often as
            // the rest.
            int const op = static_cast<int>(pick(17));
            int const i = static_cast<int>(pick(transactions_k));
            transaction_t& t = *transactions[i];
            auto& e = expected[i];
            SCOPED_TRACE(::testing::Message() << "step " << step << " op " << op << " key " << k << " txn " << i);
            switch (op) {
            case 0: {
                std::int64_t const v = value();
                ASSERT_EQ(store.upsert(element<C>(k, v)), brv::success_k);
                reference.write(k, v);
                break;
            }
            case 1: {
                // Presence has to be read before the reference is changed, since the expected
                // status describes the state before the erasure.
                bool const present = reference.committed.count(k) != 0;
                ASSERT_EQ(store.erase(key(k), no_op<>{}, no_op<>{}), present ? brv::success_k : brv::key_not_found_k);
                reference.committed.erase(k);
                break;
            }
            case 2: {
                std::int64_t const v = value();
                ASSERT_EQ(store.insert_if_missing(element<C>(k, v), no_op<>{}, no_op<>{}), brv::success_k);
                // The call succeeds for a present key too but writes nothing. The reference must
                // then leave the version alone, or watches on that key would wrongly be expected
                // to fail.
                if (!reference.committed.count(k)) reference.write(k, v);
                break;
            }
            case 3: {
                // One in eight of this case, about 18 of 2500 steps. Clearing more often would
                // keep the store too empty for the other operations to collide.
                if (pick(8) != 0) break;  // rare
                bool refused = false;
                // Being staged is not enough to block a clear: a transaction staged with no writes
                // has put no version into the store.
                for (auto const& x : expected) refused |= x.is_staged && !x.staged.empty();
                ASSERT_EQ(store.clear(), refused ? brv::operation_not_permitted_k : brv::success_k);
                if (!refused) reference.committed.clear();
                break;
            }
            case 4: {
                if constexpr (C::ordered) {
                    if (pick(2)) {
                        bool const empty = reference.committed.empty();
                        std::optional<std::int64_t> popped;
                        ASSERT_EQ(store.pop_smallest(
                                      [&](auto const& x) {
                                          popped = key_of(x);
                                          return brv::success_k;
                                      },
                                      no_op<>{}),
                                  empty ? brv::key_not_found_k : brv::success_k);
                        if (!empty) {
                            // The reference map is ordered by key, so its first entry is the one
                            // that must have been popped.
                            EXPECT_EQ(popped, reference.committed.begin()->first);
                            reference.committed.erase(reference.committed.begin());
                        }
                    } else {
                        // The upper bound is exclusive and may be 24, which takes in the last key,
                        // 23. It may also lie at or below k, for instance 10 and 3: an empty
                        // range, which must succeed and erase nothing.
                        std::int64_t const upper = pick(keys_k + 1);
                        ASSERT_EQ(store.erase_range(key(k), key(upper)), brv::success_k);
                        for (std::int64_t x = k; x < upper; ++x) reference.committed.erase(x);
                    }
                }
                break;
            }
            case 5:
            case 6: {
                std::int64_t const v = value();
                ASSERT_EQ(t.upsert(element<C>(k, v)), e.is_staged ? brv::operation_not_permitted_k : brv::success_k);
                if (!e.is_staged) e.buffered[k] = v;
                break;
            }
            case 7: {
                // Presence is judged in the transaction's own view: a key it has only buffered can
                // be erased, and one it has already erased is not found.
                bool const seen = reference.view(e).count(k) != 0;
                status_t const wanted =
                    e.is_staged ? brv::operation_not_permitted_k : seen ? brv::success_k : brv::key_not_found_k;
                ASSERT_EQ(t.erase(key(k)), wanted);
                // The erasure is kept as an entry instead of dropping the write. If someone else
                // commits the key before this transaction does, publishing must still remove it.
                if (wanted == brv::success_k) e.buffered[k] = std::nullopt;
                break;
            }
            case 8: {
                ASSERT_EQ(t.watch(key(k)), brv::success_k);
                // Watches record the committed version and ignore the transaction's own buffered
                // write. They are accepted while staged as well.
                e.watches.emplace_back(k, reference.shape(k));
                break;
            }
            case 9: {
                // The state is tested before the watches, so a transaction that is already staged
                // gets operation_not_permitted_k even when a watch is broken too.
                status_t const wanted = e.is_staged                     ? brv::operation_not_permitted_k
                                        : !reference.watches_hold(e) ? brv::read_conflict_k
                                                                      : brv::success_k;
                ASSERT_EQ(t.stage(), wanted);
                if (wanted == brv::success_k) {
                    e.staged = std::move(e.buffered);
                    // A moved-from map is only promised to be in some valid state, so it is
                    // emptied explicitly.
                    e.buffered.clear();
                    e.is_staged = true;
                }
                break;
            }
            case 10:
            case 11: {
                // The watches are tested again at commit, because direct writes and other commits
                // may have come in since staging. On a conflict the reference changes nothing, so
                // the transaction stays staged.
                status_t const wanted = !e.is_staged                    ? brv::operation_not_permitted_k
                                        : !reference.watches_hold(e) ? brv::read_conflict_k
                                                                      : brv::success_k;
                ASSERT_EQ(t.commit(), wanted);
                if (wanted == brv::success_k) reference.publish(e);
                break;
            }
            case 12: {
                // A rollback does not look at the watches and does not drop them: if one is
                // broken, the next stage is refused until a reset.
                ASSERT_EQ(t.rollback(), e.is_staged ? brv::success_k : brv::operation_not_permitted_k);
                if (e.is_staged) {
                    e.buffered = std::move(e.staged);
                    e.staged.clear();
                    e.is_staged = false;
                }
                break;
            }
            case 13: {
                if (pick(3) != 0) break;
                ASSERT_EQ(t.reset(), brv::success_k);
                e = {};
                break;
            }
            case 14: {
                if (pick(3) != 0) break;
                // Without this line emplace would open the new transaction first and only then
                // destroy the old one.
                transactions[i].reset();  // destruction withdraws staged versions
                transactions[i].emplace(std::move(*store.transaction()));
                e = {};
                break;
            }
            case 15: {
                if constexpr (C::ordered) {
                    std::int64_t const upper = pick(keys_k + 1);
                    ASSERT_EQ(t.erase_range(key(k), key(upper)),
                              e.is_staged ? brv::operation_not_permitted_k : brv::success_k);
                    // Only keys the transaction can see get a tombstone. The view is a copy, so
                    // changing the buffer inside the loop does not disturb the walk.
                    if (!e.is_staged)
                        for (auto const& [x, v] : reference.view(e))
                            if (x >= k && x < upper) e.buffered[x] = std::nullopt;
                }
                break;
            }
            case 16: {
                contents_t const seen = reference.view(e);
                auto it = seen.find(k);
                EXPECT_EQ(read_in(t, k), it == seen.end() ? std::nullopt : std::optional<std::int64_t>(it->second));
                EXPECT_EQ(*t.contains(key(k)), it != seen.end());
                break;
            }
            }

            // The store and every view against the reference.
            ASSERT_EQ(contents(store), reference.contents());
            ASSERT_EQ(store.size(), reference.committed.size());
            // Keys that must own a chain: the committed ones and those with a staged write, staged
            // erasures included. A key committed and staged by two transactions still counts once.
            std::map<std::int64_t, bool> chained;
            for (auto const& [x, c] : reference.committed) chained[x] = true;
            for (auto const& x : expected)
                for (auto const& [y, w] : x.staged) chained[y] = true;
            ASSERT_EQ(check_chains(store), chained.size());
            ASSERT_EQ(store.spare_count(), 0u);
            for (int j = 0; j < transactions_k; ++j) {
                // Comparing all views costs a full walk each, so the two transactions not used in
                // this step are compared only on every eighth one.
                if (j != i && step % 8 != 0) continue;  // every view now and then, the one used always
                auto const walk = walked(*transactions[j]);
                contents_t const wanted = reference.view(expected[j]);
                // Copying the walk into a map removes the order of a hash core, but it would also
                // swallow a key visited twice. The size check below catches that for ordered
                // cores.
                ASSERT_EQ(contents_t(walk.begin(), walk.end()), wanted) << "view of txn " << j;
                if constexpr (C::ordered) {
                    ASSERT_TRUE(std::is_sorted(walk.begin(), walk.end()));
                    ASSERT_EQ(walk.size(), wanted.size());
                }
            }
        }
    }
}

// ---- Threads ------------------------------------------------------------------------------

// Writers publish a key pair (k, k + 100) with one value per transaction under the
// exclusive lock; readers under the shared lock, directly and through transactions of
// their own, never see the pair split.
template <typename config_type_>
class MonotonicThreads : public ::testing::Test {};

using map_configurations = ::testing::Types<hash_map_t, tree_map_t>;
// Maps only, since a split pair shows in the values and a set has none to compare.
TYPED_TEST_SUITE(MonotonicThreads, map_configurations);

TYPED_TEST(MonotonicThreads, ReadersNeverSeeHalfATransaction) {
    using C = TypeParam;
    {
        using transaction_t = typename C::transaction_t;
        constexpr int writers_k = 2, readers_k = 2, rounds_k = 1500;
        constexpr std::int64_t pairs_k = 8;
        auto store = make_store<typename C::store_t>();
        brv::spin_shared_mutex_t lock;
        // Each of the four threads arrives exactly once. One returning before it arrived would
        // leave the others waiting.
        std::barrier start(writers_k + readers_k);
        std::atomic<int> writers_left{writers_k};
        std::atomic<std::int64_t> split{0}, reads{0};

        // One round per transaction: open it under the exclusive lock, buffer a pair, then stage
        // and finish within a single exclusive hold. Releasing the lock between stage and commit
        // would let other threads work on the store in between.
        auto writer = [&](int w) {
            std::mt19937 random(static_cast<std::uint32_t>(w));
            start.arrive_and_wait();
            for (int round = 0; round < rounds_k; ++round) {
                std::int64_t const k = static_cast<std::int64_t>(random() % pairs_k);
                std::optional<transaction_t> transaction;
                {
                    brv::unique_lock guard(lock);
                    transaction.emplace(std::move(*store.transaction()));
                }
                bool const erase = random() % 4 == 0;
                if (erase) {
                    // Erasing looks the key up in the store as well as in the buffer, so it needs
                    // the shared lock. The upserts below only buffer and run without it.
                    brv::shared_lock guard(lock);
                    (void)transaction->erase(key(k));
                    (void)transaction->erase(key(k + 100));
                } else {
                    // Unique for each writer and round: writer 1 in round 7 writes 1000007, and
                    // the 1500 rounds never reach the next million. Equal halves therefore come
                    // from the same transaction.
                    std::int64_t const v = w * 1000000 + round;
                    (void)transaction->upsert(element<C>(k, v));
                    (void)transaction->upsert(element<C>(k + 100, v));
                }
                brv::unique_lock guard(lock);
                if (transaction->stage() != brv::success_k) continue;
                // About one staged pair in five is withdrawn, so readers also run against versions
                // that were staged and never published.
                if (random() % 5 == 0)
                    (void)transaction->rollback();
                else
                    EXPECT_EQ(transaction->commit(), brv::success_k);
                // The guard is declared after the transaction and would be destroyed first, so
                // leaving this to the end of the scope would run the destructor without the lock.
                transaction.reset();  // under the lock: it may still be staged
            }
            writers_left.fetch_sub(1);
        };
        auto reader = [&] {
            std::optional<transaction_t> own;
            {
                brv::unique_lock guard(lock);
                own.emplace(std::move(*store.transaction()));
            }
            start.arrive_and_wait();
            // Reads at least 100 times even when the writers finish first, so the test cannot pass
            // without having read anything.
            for (int read = 0; writers_left.load() > 0 || read < 100; ++read) {
                // One hold covers both looks at the store. Taking the lock twice would let a
                // commit fall between them and report a difference that is no error.
                brv::shared_lock guard(lock);
                contents_t seen = contents(store);
                for (std::int64_t k = 0; k < pairs_k; ++k) {
                    auto low = seen.find(k), high = seen.find(k + 100);
                    // A pair is whole when both keys are missing or both are present with the same
                    // value.
                    bool const same = (low == seen.end() && high == seen.end()) ||
                                      (low != seen.end() && high != seen.end() && low->second == high->second);
                    if (!same) split.fetch_add(1);
                }
                (void)own->watch(key(0));
                if (view(*own) != seen) split.fetch_add(1);  // no own writes: the view is the store
                reads.fetch_add(1);
            }
            brv::unique_lock guard(lock);
            own.reset();
        };
        std::vector<std::thread> threads;
        for (int w = 0; w < writers_k; ++w) threads.emplace_back(writer, w);
        for (int r = 0; r < readers_k; ++r) threads.emplace_back(reader);
        // The counters and the store are read without the lock below, which needs every thread to
        // have ended.
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(split.load(), 0);
        EXPECT_GT(reads.load(), 0);
        EXPECT_FALSE(store.holds_staged_versions());
        check_chains(store);
    }
}

} // namespace
