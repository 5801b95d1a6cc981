#pragma once
// The counters and markers every versioned layer shares: a writer's generation, a commit
// stamp, a version's presence, the phase of a store transaction and what publishing one
// staged version found. The clock, the versions and the stores all speak in these; none of
// them needs a core, so this header includes nothing but the standard integers.

#include <cstdint>

namespace tolvenmark::brivantile {

// A writer's generation. Every direct write and every store transaction draws a fresh one;
// counters start at 0, so the first drawn is 1. Commit stamps, snapshots and low-water
// marks are counted in the same type.
using generation_t = std::int64_t;

// The stamp of the commit that published a version. Drawn stamps start at 1, so every one
// compares below uncommitted_k, which marks a staged version no reader may see.
enum commit_stamp_t : std::int64_t {
    uncommitted_k = 0x7fffffffffffffff,
};
static_assert(sizeof(commit_stamp_t) == 8);

// Whether a version holds its key or is a tombstone.
enum presence_t : std::uint8_t {
    present_k = 0,
    erased_k = 1,
};
static_assert(sizeof(presence_t) == 1);

// A store transaction's phase: buffered privately, or sitting in the store as masked versions.
enum staging_t : std::uint8_t {
    pending_k = 0,
    staged_k = 1,
};
static_assert(sizeof(staging_t) == 1);

// What unmasking one key's staged version at commit found.
enum unmask_outcome_t : std::uint8_t {
    unmasked_k = 0,           // the staged version now carries the commit stamp
    already_published_k = 1,  // an earlier occurrence of the key already published it
    version_missing_k = 2,    // the chain holds no version of the transaction's generation
};
static_assert(sizeof(unmask_outcome_t) == 1);

} // namespace tolvenmark::brivantile
