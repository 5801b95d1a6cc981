#pragma once
// Partition bookkeeping of a partitioned store: the write counter (epoch) of each partition,
// the count of writes of all of them kept for the walks that watch it, the set of
// partitions a transaction has marked, and the scope guards that lock partitions in the
// system's one order (ascending index).
//
// A partition is reached through its lane: its lock, its epoch and (in the store) the
// partition's isolation store. The guards below need only `mutex` and `epoch` of a lane.
//
//   writing_part_lock     one partition exclusively; epoch + 1 (and keys epoch + 1 unless
//                         the holder says the keys stay), then unlock
//   touched_parts_lock    the marked partitions exclusively, ascending; on release each
//                         gets epoch + 1 (and keys epoch + 1 where the holder noted it) and
//                         is unlocked, ascending
//   every_part_lock       all partitions shared or exclusively, ascending; unlocked
//                         descending; never touches an epoch
//
// Epochs only grow, by exactly 1 per release of a write lock, whether or not anything
// changed; keys epochs by at most 1 per release, and by 1 whenever the keys may have changed.
// Ordered cursors load them without a lock to notice that a partition may have changed since
// they last read it.

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "brivantile/shared.hpp"
#include "brivantile/spin_shared_mutex.hpp"
#include "brivantile/striped_shared_mutex.hpp"

namespace tolvenmark::brivantile {

// The write counter of one partition.
using epoch_t = std::size_t;
static_assert(sizeof(epoch_t) == 8 && std::is_unsigned_v<epoch_t>);

// How a loop over partitions treats a failing partition.
enum refusal_policy_t : std::uint8_t {
    stop_at_first_k = 0,  // stop and answer its status
    attempt_every_k = 1,  // visit every partition; answer the last failure
};

// How a loop over partitions holds their locks.
enum locking_policy_t : std::uint8_t {
    one_at_a_time_k = 0,  // lock, work and unlock each partition in turn
    all_at_once_k = 1,    // hold every lock for the whole operation
};

// The answer of a scan over a set of partitions: one partition, or none.
enum marked_presence_t : std::uint8_t {
    none_marked_k = 0,
    one_marked_k = 1,
};
static_assert(sizeof(marked_presence_t) == 1);

struct marked_partition_t {
    marked_presence_t presence = none_marked_k;
    std::size_t index = 0;  // meaningful only with one_marked_k
};

// A set of partition indices, one bit per partition, scanned in ascending order.
struct touched_partitions_t {
    static constexpr std::size_t words_k = 1;
    static constexpr std::size_t bits_per_word_k = 64;

    std::array<std::uint64_t, words_k> words{};

    void mark(std::size_t partition_index) noexcept {
        words[partition_index / bits_per_word_k] |= std::uint64_t{1} << (partition_index % bits_per_word_k);
    }
    void unmark(std::size_t partition_index) noexcept {
        words[partition_index / bits_per_word_k] &= ~(std::uint64_t{1} << (partition_index % bits_per_word_k));
    }
    void clear() noexcept { words.fill(0); }

    bool holds(std::size_t partition_index) const noexcept {
        if (partition_index >= words_k * bits_per_word_k) return false;
        return (words[partition_index / bits_per_word_k] >> (partition_index % bits_per_word_k)) & 1u;
    }
    bool empty() const noexcept {
        for (std::uint64_t word : words)
            if (word) return false;
        return true;
    }

    marked_partition_t first_marked() const noexcept { return scan_from_(0); }
    marked_partition_t next_marked(std::size_t partition_index) const noexcept { return scan_from_(partition_index + 1); }

    // Visits every marked partition in ascending order.
    template <typename visitor_type_>
    void for_each_marked(visitor_type_&& visitor) const noexcept {
        for (marked_partition_t at = first_marked(); at.presence == one_marked_k; at = next_marked(at.index))
            visitor(at.index);
    }

    friend bool operator==(touched_partitions_t const&, touched_partitions_t const&) noexcept = default;

  private:
    marked_partition_t scan_from_(std::size_t partition_index) const noexcept {
        for (std::size_t word_index = partition_index / bits_per_word_k; word_index < words_k; ++word_index) {
            std::uint64_t word = words[word_index];
            if (word_index == partition_index / bits_per_word_k)
                word &= ~std::uint64_t{0} << (partition_index % bits_per_word_k);
            if (word)
                return {one_marked_k, word_index * bits_per_word_k + static_cast<std::size_t>(std::countr_zero(word))};
        }
        return {none_marked_k, 0};
    }
};

inline constexpr std::size_t cache_line_k = 64;

// ---------------------------------------------------------------------------------------
// Writes of any partition, counted for the walks that ask: a walk handing out what it read
// ahead checks at every step that nothing was written since, and one counter is one load
// where the sixteen epochs are sixteen lines. A writer of an unwatched store only reads
// `watchers_`, a line written when a walk starts or stops watching; while some walk
// watches, every write also adds to `writes_`, one line for all partitions.
//
// A writer reads `watchers_` after taking the partition's exclusive lock. A walk counts
// itself before its first read under the watch; if it read the partition before the writer
// held it, its shared unlock and the writer's lock order the count before the writer's
// look, which then sees the walk and counts the write. If the walk read it after, what it
// read holds the write already.
class write_watch_t {
  public:
    void add_watcher() noexcept { watchers_.fetch_add(1, std::memory_order_relaxed); }
    void drop_watcher() noexcept { watchers_.fetch_sub(1, std::memory_order_relaxed); }
    // Called by a writer after taking a partition's exclusive lock (before or after giving
    // it back).
    void note_write() noexcept {
        if (watchers_.load(std::memory_order_relaxed) != 0) writes_.fetch_add(1, std::memory_order_release);
    }
    // The same for a write that may have added or removed a key (see partition_lane).
    void note_keys_write() noexcept {
        if (watchers_.load(std::memory_order_relaxed) != 0) keys_writes_.fetch_add(1, std::memory_order_release);
    }
    // Moves with every write made while a walk watched.
    epoch_t writes_seen() const noexcept { return writes_.load(std::memory_order_acquire); }
    // Moves with every write that may have added or removed a key while a walk watched.
    epoch_t keys_writes_seen() const noexcept { return keys_writes_.load(std::memory_order_acquire); }
    std::uint32_t watchers() const noexcept { return watchers_.load(std::memory_order_relaxed); }

  private:
    // Padding rather than alignment (the store's block may be only 16-byte aligned): a line
    // of bytes before, between and after keeps each counter off any line the other or a
    // neighbour writes.
    [[maybe_unused]] std::byte before_[cache_line_k]{};
    std::atomic<std::uint32_t> watchers_{0};
    [[maybe_unused]] std::byte between_[cache_line_k]{};
    std::atomic<epoch_t> writes_{0};
    [[maybe_unused]] std::byte after_writes_[cache_line_k]{};
    std::atomic<epoch_t> keys_writes_{0};
    [[maybe_unused]] std::byte after_[cache_line_k]{};
};

// ---------------------------------------------------------------------------------------
// A lane: one partition's lock with its epoch beside it (a writer takes both), padded to whole
// cache lines so that no two lanes' hot words share a line even when the block holding them is
// only 16-byte aligned: with 16 partitions in one array, unpadded lock words would all sit on
// one line and every lock operation of every thread would contend on it.
//
//   | lock word (4) | . (4) | epoch (8) | keys epoch (8) | watch (8) | padding (32) |
//                                                                  64 bytes per partition
//
// A lock with reader stripes (striped_shared_mutex.hpp) brings its own lines; the lane then
// ends with the epochs padded to the next line.
//
// The keys epoch of a sorted partition moves only with the exclusive holds that may have
// added or removed a key (a write that changed the partition's count of keys, or one that
// cannot tell); a walk that copied keys alone can go on from them while it stands, however
// many values were written meanwhile. It is written and read as the epoch is.

template <typename mutex_type_>
struct partition_lane : mutex_type_ {
    epoch_t epoch = 0;
    epoch_t keys_epoch = 0;
    write_watch_t* watch = nullptr;  // the store's, once it set it

    partition_lane() noexcept = default;
    mutex_type_& mutex() noexcept { return *this; }

    // The epoch is written only under the partition's exclusive lock (or right after a
    // whole-store operation released every lock) and read by cursors without any lock: the
    // release increment pairs with the acquire load.
    void note_written() noexcept {
        std::atomic_ref<epoch_t>(epoch).fetch_add(1, std::memory_order_release);
        if (watch) watch->note_write();
    }
    epoch_t epoch_seen() const noexcept {
        return std::atomic_ref<epoch_t>(const_cast<epoch_t&>(epoch)).load(std::memory_order_acquire);
    }
    void note_keys_written() noexcept {
        std::atomic_ref<epoch_t>(keys_epoch).fetch_add(1, std::memory_order_release);
        if (watch) watch->note_keys_write();
    }
    // Both epochs, for a hold that cannot tell whether its keys changed.
    void note_all_written() noexcept {
        note_written();
        note_keys_written();
    }
    epoch_t keys_epoch_seen() const noexcept {
        return std::atomic_ref<epoch_t>(const_cast<epoch_t&>(keys_epoch)).load(std::memory_order_acquire);
    }

  private:
    static constexpr std::size_t used_k =
        (sizeof(mutex_type_) + alignof(epoch_t) - 1) / alignof(epoch_t) * alignof(epoch_t) + 2 * sizeof(epoch_t) +
        sizeof(write_watch_t*);
    static constexpr std::size_t padded_k = (used_k + cache_line_k - 1) / cache_line_k * cache_line_k;
    [[maybe_unused]] std::byte padding_[padded_k > used_k ? padded_k - used_k : cache_line_k];
};
static_assert(sizeof(partition_lane<spin_shared_mutex_t>) == cache_line_k);
static_assert(sizeof(partition_lane<partition_shared_mutex_t>) % cache_line_k == 0);

// ---------------------------------------------------------------------------------------
// Guards over lanes. None is copyable; the touched-parts lock moves (a commit prepared in
// one step and published in another carries it along).

// Whether an exclusive hold may add or remove a key that readers see.
enum held_keys_t : std::uint8_t {
    keys_may_change_k = 0,  // keys epoch + 1 at the release
    keys_stay_k = 1,        // staged versions placed, taken back or pruned: the epoch alone
};

template <typename lane_type_>
class writing_part_lock {
  public:
    explicit writing_part_lock(lane_type_& lane, held_keys_t keys = keys_may_change_k) noexcept
        : lane_(lane), keys_(keys) {
        lane_.lock();
    }
    ~writing_part_lock() {
        if (keys_ == keys_stay_k)
            lane_.note_written();
        else
            lane_.note_all_written();
        lane_.unlock();
    }
    writing_part_lock(writing_part_lock const&) = delete;
    writing_part_lock& operator=(writing_part_lock const&) = delete;

  private:
    lane_type_& lane_;
    held_keys_t keys_;
};

// The set is copied when the lock is taken, so exactly the partitions locked are released.
template <typename lanes_type_>
class touched_parts_lock {
  public:
    touched_parts_lock(lanes_type_& lanes, touched_partitions_t const& touched) noexcept
        : lanes_(&lanes), touched_(touched) {
        touched_.for_each_marked([&](std::size_t i) noexcept { (*lanes_)[i].lock(); });
    }
    touched_parts_lock(touched_parts_lock&& other) noexcept
        : lanes_(std::exchange(other.lanes_, nullptr)), touched_(other.touched_), keys_moved_(other.keys_moved_) {}
    touched_parts_lock& operator=(touched_parts_lock&&) = delete;
    touched_parts_lock(touched_parts_lock const&) = delete;
    touched_parts_lock& operator=(touched_parts_lock const&) = delete;
    ~touched_parts_lock() { release(); }

    // Epoch + 1 (keys epoch + 1 where noted) and unlock per partition, ascending; a second
    // call does nothing.
    void release() noexcept {
        if (!lanes_) return;
        touched_.for_each_marked([&](std::size_t i) noexcept {
            (*lanes_)[i].note_written();
            if (keys_moved_.holds(i)) (*lanes_)[i].note_keys_written();
            (*lanes_)[i].unlock();
        });
        lanes_ = nullptr;
    }
    // The holder may have added or removed a key of partition i (a commit published there).
    void note_keys_moved(std::size_t partition_index) noexcept { keys_moved_.mark(partition_index); }
    bool holds_locks() const noexcept { return lanes_ != nullptr; }
    touched_partitions_t const& locked() const noexcept { return touched_; }

  private:
    lanes_type_* lanes_;
    touched_partitions_t touched_;
    touched_partitions_t keys_moved_;
};

// All partitions in the mode of `lock_type_` (shared_lock or unique_lock): ascending on the
// way in, descending on the way out.
template <template <typename> class lock_type_, typename lanes_type_>
class every_part_lock {
    using mutex_t = std::remove_cvref_t<decltype(std::declval<lanes_type_&>()[0].mutex())>;

  public:
    static constexpr bool exclusive_k = std::is_same_v<lock_type_<mutex_t>, unique_lock<mutex_t>>;
    static_assert(exclusive_k || std::is_same_v<lock_type_<mutex_t>, shared_lock<mutex_t>>);

    explicit every_part_lock(lanes_type_& lanes) noexcept : lanes_(lanes) {
        for (auto& lane : lanes_) {
            if constexpr (exclusive_k)
                lane.lock();
            else
                lane.lock_shared();
        }
    }
    ~every_part_lock() {
        for (std::size_t i = lanes_.size(); i-- > 0;) {
            if constexpr (exclusive_k)
                lanes_[i].unlock();
            else
                lanes_[i].unlock_shared();
        }
    }
    every_part_lock(every_part_lock const&) = delete;
    every_part_lock& operator=(every_part_lock const&) = delete;

  private:
    lanes_type_& lanes_;
};

} // namespace tolvenmark::brivantile
