// The snapshot clock: stamps, publication in stamp order, waiting for publication, leases
// and the low-water mark, single-threaded and with real racing threads.

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "brivantile/snapshot_clock.hpp"
#include "support/within_a_minute.hpp"

namespace {

using namespace tolvenmark::brivantile;
using clock_t_ = snapshot_clock_t;
using commit_t = snapshot_clock_t::commit_in_flight_t;
using lease_t = snapshot_clock_t::snapshot_lease_t;
using tolvenmark::brivantile::testing::within_a_minute;

// Runs n commits to completion, one after the other.
void commit_n(clock_t_& clock, int n) {
    for (int i = 0; i < n; ++i) {
        commit_t commit;
        clock.begin_commit(commit);
        clock.end_commit(commit);
    }
}

commit_stamp_t stamp_of(generation_t value) { return static_cast<commit_stamp_t>(value); }

TEST(SnapshotClock, FreshClockStartsAtZeroAndCountsFromOne) {
    clock_t_ clock;
    EXPECT_EQ(clock.published_stamp(), 0);
    EXPECT_EQ(clock.low_water_mark(), 0);
    EXPECT_EQ(clock.drawn_stamp(), 0);
    EXPECT_EQ(clock.open_snapshots(), 0u);
    EXPECT_EQ(clock.next_generation(), 1);
    EXPECT_EQ(clock.next_generation(), 2);

    lease_t lease;
    EXPECT_FALSE(lease.held());
    EXPECT_EQ(clock.take_snapshot(lease), 0);  // before any commit

    commit_t commit;
    clock.begin_commit(commit);
    EXPECT_EQ(static_cast<generation_t>(commit.stamp()), 1);  // independent of generations
    EXPECT_EQ(clock.drawn_stamp(), 1);
    EXPECT_EQ(clock.published_stamp(), 0);  // drawn, not yet published
    clock.end_commit(commit);
    EXPECT_EQ(clock.published_stamp(), 1);
    EXPECT_EQ(clock.low_water_mark(), 0);  // the lease still reads at 0
    lease.retire();
    EXPECT_EQ(clock.low_water_mark(), 1);  // no lease: the published stamp
}

TEST(SnapshotClock, AwaitOfAPublishedStampReturnsAtOnce) {
    clock_t_ clock;
    clock.await_published(stamp_of(0));
    commit_n(clock, 3);
    clock.await_published(stamp_of(2));
    clock.await_published(stamp_of(3));
    SUCCEED();
}

// Stamps 5 and 6 in flight: ending 6 first keeps the published stamp at 4 and a waiter on 6
// waiting; ending 5 publishes both and releases the waiter.
TEST(SnapshotClock, OutOfOrderEndPublishesOnlyOnceEveryEarlierCommitEnded) {
    clock_t_ clock;
    commit_n(clock, 4);
    commit_t five, six;
    clock.begin_commit(five);
    clock.begin_commit(six);
    ASSERT_EQ(static_cast<generation_t>(five.stamp()), 5);
    ASSERT_EQ(static_cast<generation_t>(six.stamp()), 6);

    std::atomic<bool> released{false};
    std::barrier start(2);
    std::thread waiter([&] {
        start.arrive_and_wait();
        clock.await_published(stamp_of(6));
        released.store(true);
        EXPECT_GE(clock.published_stamp(), 6);
    });
    start.arrive_and_wait();

    clock.end_commit(six);  // wakes the waiter, which must go back to waiting
    EXPECT_EQ(clock.published_stamp(), 4);
    EXPECT_EQ(clock.low_water_mark(), 4);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released.load());

    EXPECT_EQ(clock.departures(), 0u);

    clock.end_commit(five);
    waiter.join();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(clock.published_stamp(), 6);
    EXPECT_EQ(clock.low_water_mark(), 6);
    // Commit 6 pruned while readers stood at 4; they have moved past it now.
    EXPECT_EQ(clock.departures(), 1u);
}

// Ending an inner commit of three leaves the list linked correctly for the other two.
TEST(SnapshotClock, EndingCommitsInAnyOrderPublishesTheLastStampDrawn) {
    int const orders[][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (auto const& order : orders) {
        clock_t_ clock;
        commit_t commits[3];
        for (auto& commit : commits) clock.begin_commit(commit);
        generation_t expected_after[3];
        bool ended[3] = {false, false, false};
        for (int step = 0; step < 3; ++step) {
            ended[order[step]] = true;
            int first_open = 0;
            while (first_open < 3 && ended[first_open]) ++first_open;
            expected_after[step] = first_open;  // stamps are 1..3, so "oldest open - 1" is its index
        }
        for (int step = 0; step < 3; ++step) {
            clock.end_commit(commits[order[step]]);
            EXPECT_EQ(clock.published_stamp(), expected_after[step]) << "step " << step;
        }
        EXPECT_EQ(clock.published_stamp(), 3);
    }
}

// More commits in flight than the window holds: the ones that fit end at once, the next
// one waits until the oldest is published, and ending the oldest publishes them all.
TEST(SnapshotClock, CommitsBeyondTheWindowWaitForTheOldestToPublish) {
    constexpr int beyond_k = static_cast<int>(commit_window_t::window_k) + 4;
    clock_t_ clock;
    std::vector<commit_t> commits(beyond_k);
    for (auto& commit : commits) clock.begin_commit(commit);
    for (int i = 1; i < static_cast<int>(commit_window_t::window_k); ++i) clock.end_commit(commits[i]);
    EXPECT_EQ(clock.published_stamp(), 0);

    std::atomic<bool> ended{false};
    std::thread late([&] {
        for (int i = static_cast<int>(commit_window_t::window_k); i < beyond_k; ++i) clock.end_commit(commits[i]);
        ended.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(ended.load());
    EXPECT_EQ(clock.published_stamp(), 0);
    clock.end_commit(commits[0]);
    late.join();
    EXPECT_EQ(clock.published_stamp(), beyond_k);
    EXPECT_EQ(clock.drawn_stamp(), beyond_k);
    EXPECT_EQ(clock.full_window_waits(), 1u);  // the first late end only
}

// An overwrite nobody can watch joins the published stamp; a commit in flight or an open
// snapshot sends it to a stamp of its own.
TEST(SnapshotClock, JoiningThePublishedStampOnlyWhenNothingIsInFlightAndNoSnapshotOpen) {
    clock_t_ clock;
    commit_n(clock, 2);
    commit_stamp_t joined = uncommitted_k;
    ASSERT_TRUE(clock.join_published(joined));
    EXPECT_EQ(joined, stamp_of(2));
    EXPECT_EQ(clock.drawn_stamp(), 2);  // nothing drawn

    commit_t in_flight;
    clock.begin_commit(in_flight);
    EXPECT_FALSE(clock.join_published(joined));
    EXPECT_TRUE(clock.is_oldest(in_flight));  // stamp 3 follows 2 at once
    clock.end_commit(in_flight);
    ASSERT_TRUE(clock.join_published(joined));
    EXPECT_EQ(joined, stamp_of(3));

    lease_t lease;
    clock.take_snapshot(lease);
    EXPECT_TRUE(clock.snapshot_open());
    EXPECT_FALSE(clock.join_published(joined));
    lease.retire();
    EXPECT_FALSE(clock.snapshot_open());
    EXPECT_TRUE(clock.join_published(joined));

    commit_t older, newer;
    clock.begin_commit(older);
    clock.begin_commit(newer);
    EXPECT_FALSE(clock.is_oldest(newer));  // gives up while 4 is in flight
    clock.end_commit(older);
    EXPECT_TRUE(clock.is_oldest(newer));
    clock.end_commit(newer);
    EXPECT_EQ(clock.published_stamp(), 5);
}

// Beside a commit of another partition in flight, a write joins the published stamp once
// every commit drawn under its own partition's lock is published and its thread owes its
// reads nothing later on this clock; without that knowledge (no partition named) it does not.
TEST(SnapshotClock, JoiningBesideCommitsOfOtherPartitions) {
    clock_t_ clock;
    commit_n(clock, 2);
    commit_t elsewhere;
    clock.begin_commit(elsewhere);  // 3
    commit_stamp_t joined = uncommitted_k;
    EXPECT_FALSE(clock.join_published(joined));
    ASSERT_TRUE(clock.join_published(joined, 2));
    EXPECT_EQ(joined, stamp_of(2));
    EXPECT_FALSE(clock.join_published(joined, 3));  // the partition's own commit in flight

    commit_t own;
    clock.begin_commit(own);  // 4, ends behind 3
    clock.end_commit(own);
    EXPECT_EQ(clock.published_stamp(), 2);
    EXPECT_FALSE(clock.join_published(joined, 4));  // ended, not published
    clock.note_seen(4);                              // the thread's own write at 4
    EXPECT_FALSE(clock.join_published(joined, 2));  // would show before the thread's own
    clock.end_commit(elsewhere);
    ASSERT_TRUE(clock.join_published(joined, 4));
    EXPECT_EQ(joined, stamp_of(4));
    clock.await_seen();

    lease_t lease;
    clock.take_snapshot(lease);
    EXPECT_FALSE(clock.join_published(joined, 4));
}

// A clock taking over another's stamps forgets its own past: a stamp it once ended must not
// pass for the same stamp drawn again after the takeover.
TEST(SnapshotClock, AdoptStartsTheWindowAfresh) {
    clock_t_ target;
    commit_n(target, 3);
    clock_t_ source;
    commit_n(source, 1);
    target.adopt(source);
    EXPECT_EQ(target.published_stamp(), 1);
    commit_t two, three;
    target.begin_commit(two);
    target.begin_commit(three);
    target.end_commit(three);
    EXPECT_EQ(target.published_stamp(), 1);  // 2 is still in flight
    target.end_commit(two);
    EXPECT_EQ(target.published_stamp(), 3);
}

TEST(SnapshotClock, LowWaterMarkFollowsTheOldestLease) {
    clock_t_ clock;
    commit_n(clock, 3);
    lease_t at_three;
    EXPECT_EQ(clock.take_snapshot(at_three), 3);
    commit_n(clock, 4);
    lease_t at_seven;
    EXPECT_EQ(clock.take_snapshot(at_seven), 7);
    commit_n(clock, 2);
    EXPECT_EQ(clock.published_stamp(), 9);
    EXPECT_EQ(clock.low_water_mark(), 3);
    EXPECT_EQ(clock.open_snapshots(), 2u);
    EXPECT_EQ(clock.departures(), 0u);  // counts snapshots given up, not taken

    at_three.retire();
    EXPECT_FALSE(at_three.held());
    EXPECT_EQ(clock.low_water_mark(), 7);
    at_three.retire();  // not held: nothing happens
    EXPECT_EQ(clock.open_snapshots(), 1u);
    EXPECT_EQ(clock.departures(), 1u);

    at_seven.retire();
    EXPECT_EQ(clock.low_water_mark(), 9);
    EXPECT_EQ(clock.open_snapshots(), 0u);
    EXPECT_EQ(clock.departures(), 2u);
}

TEST(SnapshotClock, RenewingAHeldLeaseMovesItToTheNewestEnd) {
    clock_t_ clock;
    commit_n(clock, 2);
    lease_t first, second;
    clock.take_snapshot(first);   // 2
    commit_n(clock, 3);
    clock.take_snapshot(second);  // 5
    commit_n(clock, 1);
    EXPECT_EQ(clock.low_water_mark(), 2);

    EXPECT_EQ(clock.take_snapshot(first), 6);
    EXPECT_EQ(first.snapshot(), 6);
    EXPECT_EQ(clock.low_water_mark(), 5);  // `second` is now the oldest
    EXPECT_EQ(clock.open_snapshots(), 2u);
    EXPECT_EQ(clock.departures(), 1u);  // snapshot 2 was given up

    second.retire();
    EXPECT_EQ(clock.low_water_mark(), 6);
}

// Each closing, a lease retired or renewed away from its snapshot, is logged with the lease
// just older than it then (none for the oldest); a lease moved keeps its serial; the log
// holds the last closed_log_k closings, and asking for an older one says it is lost.
TEST(SnapshotClock, TheClosingLogNamesEachClosedLeaseAndTheOneBelowIt) {
    clock_t_ clock;
    lease_t a, b, c;
    commit_n(clock, 1);
    clock.take_snapshot(a);  // 1
    commit_n(clock, 1);
    clock.take_snapshot(b);  // 2
    commit_n(clock, 1);
    clock.take_snapshot(c);  // 3
    EXPECT_LT(a.serial(), b.serial());
    EXPECT_LT(b.serial(), c.serial());
    std::uint64_t const a_serial = a.serial();
    std::uint64_t const b_serial = b.serial();
    std::uint64_t const c_serial = c.serial();
    lease_t moved(std::move(c));
    EXPECT_EQ(moved.serial(), c_serial);

    std::uint64_t const start = clock.closings();
    b.retire();
    clock.take_snapshot(moved);  // renewed: snapshot 3 closes, `a` just below it
    a.retire();
    ASSERT_EQ(clock.closings(), start + 3);
    clock_t_::closed_lease_t closed[4];
    bool lost = true;
    EXPECT_EQ(clock.copy_closings(start, closed, 4, lost), start + 3);
    EXPECT_FALSE(lost);
    EXPECT_EQ(closed[0].serial, b_serial);
    EXPECT_EQ(closed[0].below.serial, a_serial);
    EXPECT_EQ(closed[0].below.snapshot, 1);
    EXPECT_EQ(closed[1].serial, c_serial);
    EXPECT_EQ(closed[1].below.serial, a_serial);
    EXPECT_EQ(closed[2].serial, a_serial);
    EXPECT_FALSE(closed[2].below.found());  // `a` was the oldest
    EXPECT_EQ(clock.copy_closings(start + 1, closed, 1, lost), start + 2);  // as much as there is room for

    for (std::uint64_t i = 0; i < clock_t_::closed_log_k; ++i) {
        lease_t passing;
        clock.take_snapshot(passing);
    }
    (void)clock.copy_closings(start, closed, 4, lost);
    EXPECT_TRUE(lost);
    std::uint64_t walked = 0;
    EXPECT_EQ(clock.youngest_lease_below(4, 0, walked).serial, moved.serial());
    EXPECT_EQ(clock.youngest_lease_below(4, 0, walked).snapshot, 3);
    moved.retire();
    EXPECT_FALSE(clock.youngest_lease_below(4, 0, walked).found());
}

// The youngest lease below a stamp is found past the leases taken at or above it, at most
// `past` of them: beyond, the next one stands for it (it is younger than every reader below).
TEST(SnapshotClock, TheYoungestLeaseBelowAStampIsFoundPastAFewNewerOnes) {
    clock_t_ clock;
    lease_t below, at_two, newer[3];
    commit_n(clock, 1);
    clock.take_snapshot(below);  // 1
    commit_n(clock, 1);
    clock.take_snapshot(at_two);  // 2
    for (lease_t& lease : newer) clock.take_snapshot(lease);  // 2 each
    std::uint64_t walked = 0;
    EXPECT_EQ(clock.youngest_lease_below(2, 8, walked).serial, below.serial());
    EXPECT_EQ(walked, 4u);  // the four leases at 2 passed
    walked = 0;
    EXPECT_EQ(clock.youngest_lease_below(3, 8, walked).serial, newer[2].serial());  // the newest reads below 3
    EXPECT_EQ(walked, 0u);
    EXPECT_EQ(clock.youngest_lease_below(2, 2, walked).serial, newer[0].serial());  // past two, the third
    EXPECT_FALSE(clock.youngest_lease_below(1, 8, walked).found());                 // nobody reads below 1
    below.retire();
    EXPECT_FALSE(clock.youngest_lease_below(2, 8, walked).found());
}

// Takers and retirers race a reader of the closing log's count, of the log and of the newest
// lease: every closing the reader copies and does not find lost is a whole one (the lease
// just below a closed one is older: a smaller serial), and the newest lease it reads never
// reads past the published stamp.
TEST(SnapshotClock, TheClosingLogAndTheNewestLeaseReadWholeBesideTakersAndRetirers) {
    clock_t_ clock;
    constexpr int writers = 3;
    constexpr int rounds = 4000;
    std::barrier start(writers + 1);
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            start.arrive_and_wait();
            lease_t leases[4];
            for (int i = 0; i < rounds; ++i) {
                if (i % 3 == w % 3) commit_n(clock, 1);
                lease_t& lease = leases[i % 4];
                if (i % 5 == 0) lease.retire();
                clock.take_snapshot(lease);
            }
        });
    }
    std::uint64_t whole = 0;
    threads.emplace_back([&] {
        start.arrive_and_wait();
        std::uint64_t from = 0;
        clock_t_::closed_lease_t closed[8];
        while (!done.load(std::memory_order_relaxed)) {
            bool lost = false;
            std::uint64_t const until = clock.copy_closings(from, closed, 8, lost);
            if (lost) {
                from = clock.closings();
                continue;
            }
            for (std::uint64_t i = 0; i != until - from; ++i) {
                ASSERT_NE(closed[i].serial, 0u);
                if (closed[i].below.found()) {
                    ASSERT_LT(closed[i].below.serial, closed[i].serial);
                }
                ++whole;
            }
            from = until;
            std::uint64_t walked = 0;
            clock_t_::open_lease_t const newest = clock.youngest_lease_below(clock.published_stamp() + 1, 0, walked);
            if (newest.found()) {
                ASSERT_LE(newest.snapshot, clock.published_stamp());
            }
        }
    });
    for (int w = 0; w < writers; ++w) threads[static_cast<std::size_t>(w)].join();
    done.store(true, std::memory_order_relaxed);
    threads.back().join();
    EXPECT_GT(clock.closings(), 0u);
    (void)whole;
}

// Of the departures, all but the oldest lease's leaving (retired or renewed) count as ones that
// may free a version above the mark, and so does the published stamp catching up.
TEST(SnapshotClock, SpanDeparturesAreThoseOfAnyButTheOldestLease) {
    clock_t_ clock;
    lease_t a, b, c;
    commit_n(clock, 1);
    clock.take_snapshot(a);
    commit_n(clock, 1);
    clock.take_snapshot(b);
    commit_n(clock, 1);
    clock.take_snapshot(c);
    struct expected_t {
        std::uint64_t departures, spans;
    };
    auto expect = [&](expected_t e, char const* step) {
        EXPECT_EQ(clock.departures(), e.departures) << step;
        EXPECT_EQ(clock.span_departures(), e.spans) << step;
    };
    expected_t const start{clock.departures(), clock.span_departures()};
    b.retire();  // a middle one
    expect({start.departures + 1, start.spans + 1}, "middle retired");
    clock.take_snapshot(a);  // the oldest renewed: c is the oldest now
    expect({start.departures + 2, start.spans + 1}, "oldest renewed");
    clock.take_snapshot(a);  // the newest renewed
    expect({start.departures + 3, start.spans + 2}, "newest renewed");
    c.retire();  // the oldest
    expect({start.departures + 4, start.spans + 2}, "oldest retired");

    commit_t first, second;
    clock.begin_commit(first);
    clock.begin_commit(second);
    clock.end_commit(second);  // waits for the first to publish
    expect({start.departures + 4, start.spans + 2}, "a later commit ended first");
    clock.end_commit(first);  // the published stamp catches up past the second
    expect({start.departures + 5, start.spans + 3}, "caught up");
    a.retire();
}

TEST(SnapshotClock, MovingALeaseTakesOverItsPlaceInTheList) {
    clock_t_ clock;
    lease_t a, b, c;
    commit_n(clock, 3);
    clock.take_snapshot(a);  // 3
    commit_n(clock, 2);
    clock.take_snapshot(b);  // 5
    commit_n(clock, 2);
    clock.take_snapshot(c);  // 7

    lease_t moved(std::move(b));
    EXPECT_FALSE(b.held());
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(moved.snapshot(), 5);
    EXPECT_EQ(clock.open_snapshots(), 3u);
    b.retire();  // does nothing
    EXPECT_EQ(clock.open_snapshots(), 3u);

    EXPECT_EQ(clock.departures(), 0u);  // a move gives nothing up
    a.retire();
    EXPECT_EQ(clock.low_water_mark(), 5);  // the moved lease kept b's place
    {
        auto owner = std::make_unique<lease_t>(std::move(moved));
        EXPECT_FALSE(moved.held());
        EXPECT_EQ(clock.low_water_mark(), 5);
    }  // destroyed: retired
    EXPECT_EQ(clock.low_water_mark(), 7);

    lease_t target;
    clock.take_snapshot(target);  // 7, newest
    target = std::move(c);        // target's own lease is retired first
    EXPECT_EQ(clock.open_snapshots(), 1u);
    EXPECT_EQ(target.snapshot(), 7);
    EXPECT_EQ(clock.departures(), 3u);

    lease_t idle;
    lease_t still_idle(std::move(idle));  // a lease not held stays not held
    EXPECT_FALSE(still_idle.held());
    EXPECT_EQ(clock.open_snapshots(), 1u);
}

TEST(SnapshotClock, AdoptCopiesCountersButNotLists) {
    clock_t_ source;
    source.next_generation();
    source.next_generation();
    commit_n(source, 4);
    { lease_t given_up; source.take_snapshot(given_up); }
    clock_t_ target;
    target.adopt(source);
    EXPECT_EQ(target.next_generation(), 3);
    EXPECT_EQ(target.departures(), 1u);
    EXPECT_EQ(target.drawn_stamp(), 4);
    EXPECT_EQ(target.published_stamp(), 4);
    EXPECT_EQ(target.low_water_mark(), 4);
    EXPECT_EQ(target.open_snapshots(), 0u);
    commit_t commit;
    target.begin_commit(commit);
    EXPECT_EQ(static_cast<generation_t>(commit.stamp()), 5);
    target.end_commit(commit);
    // The lease changes go past both clocks' counts, whichever is the greater: a count either
    // stood at before never comes back.
    EXPECT_EQ(target.lease_changes(), 3u);
    for (int i = 0; i < 3; ++i) {
        lease_t passing;
        target.take_snapshot(passing);
    }
    EXPECT_EQ(target.lease_changes(), 9u);
    clock_t_ behind;
    target.adopt(behind);
    EXPECT_EQ(target.lease_changes(), 10u);
}

// Committers end their commits in a shuffled order while waiters await their own stamps,
// readers watch the published stamp and the low-water mark, and lease holders renew and
// retire. Every thread starts at one barrier.
TEST(SnapshotClock, RacingCommittersWaitersAndLeases) {
    constexpr int committers_k = 4;
    constexpr int leasers_k = 2;
    constexpr int rounds_k = 2000;
    clock_t_ clock;
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::barrier start(committers_k + leasers_k + 1);

    std::vector<std::thread> threads;
    for (int t = 0; t < committers_k; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t));
            start.arrive_and_wait();
            for (int round = 0; round < rounds_k; ++round) {
                // Two commits of our own, ended in random order; other threads interleave.
                commit_t first, second;
                clock.begin_commit(first);
                clock.begin_commit(second);
                if (random() & 1) {
                    clock.end_commit(second);
                    clock.end_commit(first);
                } else {
                    clock.end_commit(first);
                    clock.end_commit(second);
                }
                clock.await_published(second.stamp());
                if (clock.published_stamp() < static_cast<generation_t>(second.stamp())) ++failures;
                clock.next_generation();
            }
        });
    }
    for (int t = 0; t < leasers_k; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            lease_t lease;
            while (!done.load()) {
                generation_t snapshot = clock.take_snapshot(lease);
                // The mark never passes an open snapshot, nor the published stamp.
                generation_t mark = clock.low_water_mark();
                if (mark > snapshot) ++failures;
                if (mark > clock.published_stamp()) ++failures;
                lease_t moved(std::move(lease));
                if (lease.held() || !moved.held()) ++failures;
                lease = std::move(moved);
                if (clock.open_snapshots() == 0) ++failures;
                lease.retire();
            }
        });
    }
    start.arrive_and_wait();
    generation_t last = 0;
    while (clock.drawn_stamp() < committers_k * rounds_k * 2) {
        generation_t now = clock.published_stamp();
        if (now < last) ++failures;  // never decreases
        last = now;
        std::this_thread::yield();
    }
    for (int t = 0; t < committers_k; ++t) threads[static_cast<std::size_t>(t)].join();
    done.store(true);
    for (std::size_t t = committers_k; t < threads.size(); ++t) threads[t].join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(clock.published_stamp(), committers_k * rounds_k * 2);
    EXPECT_EQ(clock.low_water_mark(), clock.published_stamp());
    EXPECT_EQ(clock.open_snapshots(), 0u);
    EXPECT_EQ(clock.next_generation(), committers_k * rounds_k + 1);
}

// A commit held open by one thread blocks the publication of every later stamp; many
// waiters on later stamps are all released when it ends.
TEST(SnapshotClock, ManyWaitersReleasedWhenTheBlockingCommitEnds) {
    for (int iteration = 0; iteration < 50; ++iteration) {
        clock_t_ clock;
        commit_t blocking;
        clock.begin_commit(blocking);  // stamp 1
        constexpr int waiters_k = 4;
        std::atomic<int> released{0};
        std::barrier start(waiters_k + 1);
        std::vector<std::thread> waiters;
        for (int t = 0; t < waiters_k; ++t) {
            waiters.emplace_back([&] {
                commit_t own;
                clock.begin_commit(own);
                clock.end_commit(own);
                start.arrive_and_wait();
                clock.await_published(own.stamp());
                released.fetch_add(1);
            });
        }
        start.arrive_and_wait();
        EXPECT_EQ(clock.published_stamp(), 0);
        EXPECT_EQ(released.load(), 0);
        clock.end_commit(blocking);
        for (auto& waiter : waiters) waiter.join();
        EXPECT_EQ(released.load(), waiters_k);
        EXPECT_EQ(clock.published_stamp(), waiters_k + 1);
    }
}

// ---- The window underneath: targeted wake-ups and what a thread owes its own reads ----------

// A waiter for a later stamp sleeps on while earlier stamps are published: only the advance
// that reaches its stamp wakes its slot (one wake call at most), and no advance wakes anyone
// while nobody sleeps.
TEST(CommitWindow, AnAdvanceWakesOnlyTheWaitersOfTheStampsItReached) {
    commit_window_t window;
    generation_t const first = window.draw();
    generation_t const second = window.draw();
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        window.await(second);
        released.store(true, std::memory_order_release);
    });
    within_a_minute([&] { return window.awaiting() != 0; }, "the waiter to sleep past its spinning");
    window.end(first);
    EXPECT_EQ(window.published(), first);
    EXPECT_EQ(window.wake_calls(), 0u) << "the stamp reached is not the one awaited";
    EXPECT_FALSE(released.load(std::memory_order_acquire));
    window.end(second);
    waiter.join();
    EXPECT_TRUE(released.load());
    EXPECT_LE(window.wake_calls(), 1u);
    std::uint64_t const wakes = window.wake_calls();
    window.end(window.draw());  // nobody waits
    EXPECT_EQ(window.wake_calls(), wakes);
}

// What a thread notes is owed to that thread's next await_seen on that window only: another
// window, and another thread, do not wait for it; a stamp published already is owed to nobody.
TEST(CommitWindow, AThreadOwesItsNotedStampToItsOwnNextReadOfThatWindow) {
    commit_window_t window;
    commit_window_t other;
    generation_t const held = window.draw();
    generation_t const mine = window.draw();
    window.end(mine);  // ended, held back by `held`
    window.note_seen(mine);
    other.await_seen();  // owes nothing there
    std::thread stranger([&] { window.await_seen(); });
    stranger.join();  // owes nothing either
    std::atomic<bool> read{false};
    std::thread reader([&] {
        window.note_seen(mine);
        window.await_seen();
        read.store(true, std::memory_order_release);
        window.await_seen();  // forgotten once paid
    });
    within_a_minute([&] { return window.awaiting() != 0; }, "the reader to wait for its noted stamp");
    EXPECT_FALSE(read.load(std::memory_order_acquire));
    window.end(held);
    reader.join();
    EXPECT_TRUE(read.load());
    window.await_seen();  // the main thread's note: published meanwhile
    window.note_seen(mine);  // published: nothing owed
    window.await_seen();
}

// A thread that has noted stamps on more windows than its record holds waits for the stamp
// at once instead of losing it.
TEST(CommitWindow, ANoteWithNoRoomLeftWaitsAtOnce) {
    constexpr int windows_k = thread_seen_stamps_t::slots_k + 1;
    std::vector<std::unique_ptr<commit_window_t>> windows;
    std::vector<generation_t> held;
    for (int i = 0; i < windows_k; ++i) {
        windows.push_back(std::make_unique<commit_window_t>());
        held.push_back(windows.back()->draw());
    }
    std::atomic<int> noted{0};
    std::thread writer([&] {
        for (auto& window : windows) {
            generation_t const mine = window->draw();
            window->end(mine);
            window->note_seen(mine);
            noted.fetch_add(1, std::memory_order_release);
        }
        for (auto& window : windows) window->await_seen();
    });
    commit_window_t& last = *windows.back();
    within_a_minute([&] { return last.awaiting() != 0; }, "the note with no room left to wait");
    EXPECT_EQ(noted.load(std::memory_order_acquire), windows_k - 1) << "the last note waits";
    for (int i = 0; i < windows_k; ++i) windows[static_cast<std::size_t>(i)]->end(held[static_cast<std::size_t>(i)]);
    writer.join();
    EXPECT_EQ(noted.load(), windows_k);
}

// A window that dies frees what every thread owed it: a thread that noted stamps on many
// more windows than its record holds and dropped them unread keeps no slot for them, so its
// next note on a living window has room and does not wait; another thread's slot for a
// dropped window goes too, and a thread that exits leaves its record empty for the next.
TEST(CommitWindow, ADroppedWindowFreesItsSlotInEveryThreadsRecord) {
    constexpr int dropped_k = 4 * thread_seen_stamps_t::slots_k;
    auto note_unpublished = [](commit_window_t& window) {
        generation_t const held = window.draw();
        generation_t const mine = window.draw();
        window.end(mine);
        window.note_seen(mine);  // owed: `held` keeps it back
        window.end(held);        // published now, but never read
    };
    std::thread([&] {
        EXPECT_EQ(thread_seen_stamps_t::slots_in_use(), 0);
        for (int i = 0; i != dropped_k; ++i) {
            commit_window_t window;
            note_unpublished(window);
            ASSERT_EQ(thread_seen_stamps_t::slots_in_use(), 1);  // else a full record waits
        }
        EXPECT_EQ(thread_seen_stamps_t::slots_in_use(), 0) << "dropped windows keep slots";

        auto shared = std::make_unique<commit_window_t>();
        note_unpublished(*shared);
        std::thread([&] { note_unpublished(*shared); }).join();  // that thread exits owing
        std::atomic<int> other_slots{-1};
        std::atomic<bool> noted{false};
        std::atomic<bool> dropped{false};
        std::thread other([&] {
            note_unpublished(*shared);
            noted.store(true, std::memory_order_release);
            while (!dropped.load(std::memory_order_acquire)) std::this_thread::yield();
            other_slots.store(thread_seen_stamps_t::slots_in_use());
        });
        within_a_minute([&] { return noted.load(std::memory_order_acquire); }, "the other thread's note");
        EXPECT_EQ(thread_seen_stamps_t::slots_in_use(), 1);
        shared.reset();
        dropped.store(true, std::memory_order_release);
        other.join();
        EXPECT_EQ(other_slots.load(), 0) << "another thread kept its slot for a dropped window";
        EXPECT_EQ(thread_seen_stamps_t::slots_in_use(), 0);

        commit_window_t living;
        generation_t const held = living.draw();
        generation_t const mine = living.draw();
        living.end(mine);
        living.note_seen(mine);  // a slot is free: owed, not waited for
        EXPECT_EQ(thread_seen_stamps_t::slots_in_use(), 1);
        EXPECT_EQ(living.published(), 0);
        living.end(held);
        living.await_seen();
        EXPECT_EQ(thread_seen_stamps_t::slots_in_use(), 0);
    }).join();
}

} // namespace
