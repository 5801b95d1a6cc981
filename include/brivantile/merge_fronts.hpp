#pragma once
// The k-way merge of a partitioned sorted store: one front per partition (that partition's
// next key for the walk under way), the choice of the smallest front, the tournament by which
// a cursor's runs and the walks under the partition locks (merged_walks.hpp) pick the next
// partition, and the answer of a merge step.
//
// Layout of one merge's state (16 partitions):
//
//   fronts_t<K>      [ K0 | K1 | ... | K15 ]     owned key copies; entry i means something
//   front_states_t   [ s0 | s1 | ... | s15 ]     only while s_i is holds_a_key_k
//
// A front holds an owned copy of a key, never a pointer into a partition, so choosing the
// next key needs no lock and the fronts survive writes between the steps of a cursor. A
// copy that cannot be made leaves its front empty and is reported as out_of_memory_heap_k:
// a merge never hands out a partial key, and never ends early without saying so.

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "brivantile/partition_locks.hpp"  // marked_partition_t
#include "brivantile/shared.hpp"

namespace tolvenmark::brivantile {

inline constexpr std::size_t merged_partitions_k = 16;

// Whether a front holds its partition's next key.
enum front_state_t : std::uint8_t {
    exhausted_k = 0,    // the partition had no further key for this walk when last read
    holds_a_key_k = 1,  // the front holds the partition's next key
};
static_assert(sizeof(front_state_t) == 1);

template <typename identifier_t>
using fronts_t = std::array<identifier_t, merged_partitions_k>;
using front_states_t = std::array<front_state_t, merged_partitions_k>;

// The answer of a merge step: whether the walk goes on.
enum merge_control_t : std::uint8_t {
    resume_k = 0,  // go on: advance the partition just taken
    halt_k = 1,    // stop the walk
};
static_assert(sizeof(merge_control_t) == 1);

namespace detail {

// Writes a copy of an element's key into one front. On failure the front is left empty
// (exhausted_k) and the failure is answered; no partial key is ever stored.
template <typename identifier_t, typename element_t>
status_t fill_front(identifier_t& front, front_state_t& state, element_t const& element) noexcept {
    auto copied = copy_safely<identifier_t>(mapping_key_or_itself(element));
    if (!copied) {
        state = exhausted_k;
        return copied.status();
    }
    front = std::move(*copied);
    state = holds_a_key_k;
    return success_k;
}

// ---------------------------------------------------------------------------------------
// The smallest of the fronts that hold a key: an ascending scan where a later front wins
// only when strictly less, so equal keys go to the lowest partition index. A consistent
// store never has one key in two partitions; the rule only makes the choice deterministic.

template <typename comparator_t, typename identifier_t>
marked_partition_t smallest_front(comparator_t const& comparator, fronts_t<identifier_t> const& fronts,
                                   front_states_t const& states) noexcept {
    marked_partition_t smallest;
    for (std::size_t i = 0; i != merged_partitions_k; ++i) {
        if (states[i] != holds_a_key_k) continue;
        if (smallest.presence == none_marked_k || comparator(fronts[i], fronts[smallest.index])) {
            smallest.presence = one_marked_k;
            smallest.index = i;
        }
    }
    return smallest;
}

// ---------------------------------------------------------------------------------------
// A tournament over the 16 partitions by their next keys: `wins(a, b)` says whether
// partition a goes before partition b. winner() is the partition that goes first; when only
// the winner's next key has changed, replay() plays its path alone, one match per level
// instead of a comparison with every other partition. Leaves are 16 + partition; loser_[n]
// is the loser at inner node n.

class partition_tournament_t {
  public:
    template <typename wins_type_>
    void play_all(wins_type_ const& wins) noexcept {
        loser_[0] = play_(1, wins);
    }

    std::size_t winner() const noexcept { return loser_[0]; }

    template <typename wins_type_>
    void replay(wins_type_ const& wins) noexcept {
        std::uint8_t winner = loser_[0];
        for (std::size_t node = (merged_partitions_k + winner) / 2; node != 0; node /= 2)
            if (wins(loser_[node], winner)) std::swap(loser_[node], winner);
        loser_[0] = winner;
    }

  private:
    template <typename wins_type_>
    std::uint8_t play_(std::size_t node, wins_type_ const& wins) noexcept {
        if (node >= merged_partitions_k) return static_cast<std::uint8_t>(node - merged_partitions_k);
        std::uint8_t const left = play_(2 * node, wins);
        std::uint8_t const right = play_(2 * node + 1, wins);
        bool const right_wins = wins(right, left);
        loser_[node] = right_wins ? left : right;
        return right_wins ? right : left;
    }

    std::array<std::uint8_t, merged_partitions_k> loser_{};
};

} // namespace detail

} // namespace tolvenmark::brivantile
