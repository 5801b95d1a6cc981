// A model-based differential over the stores that keep old versions for their readers:
// locked and partitioned, over a hash table and a tree, at snapshot and serializable. One
// thread drives many transactions at once, opened and ended in every order: long-held ones,
// bursts of openings and closings around the length of the clock's closing log, commits of 1
// to 12 keys and of whole key sets (every version of one commit shares a generation), direct
// writes and erasures, and waves that rewrite keys whose older versions were hidden and pruned
// before, with readers opened between the waves. The model keeps every key's history (its
// value after each commit, in commit order) and each open transaction's view (the commits its
// snapshot includes, and its own writes); every read a transaction or the store makes, and
// every commit's outcome, is checked against it. A separate test counts what the store holds
// each time the last open transaction ends: every old version must be gone by then. A
// directed case keeps the shape of readers between waves over one commit's keys.
//
// Seeded and deterministic, with a bounded number of steps (fewer under sanitizers). Longer
// or other runs: BRIVANTILE_MODEL_STEPS (steps per seed), BRIVANTILE_MODEL_SEEDS (seeds 1..n
// instead of the default list), BRIVANTILE_MODEL_SEED (that seed alone, to replay a failure).

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/isolation_parts.hpp"
#include "support/store_testing.hpp"

namespace tolvenmark::brivantile {
namespace {

using namespace testing;

// What a read finds: a value, or nothing.
using seen_t = std::optional<std::int64_t>;
using writes_t = std::map<std::int64_t, seen_t>;

std::string shown(seen_t const& seen) { return seen ? std::to_string(*seen) : "absent"; }

std::string named(status_t status) {
    switch (status) {
    case write_conflict_k: return "write_conflict_k";
    case read_conflict_k: return "read_conflict_k";
    case phantom_conflict_k: return "phantom_conflict_k";
    default: return name_of(status);
    }
}

// ---- The model: every key's history --------------------------------------------------------

// Commits that wrote are numbered 1, 2, ... in the order they were published; a snapshot is
// the number of them it sees. Keys are 0 .. keys - 1.
class histories_t {
    struct version_t {
        std::uint64_t commit;
        seen_t value;
    };
    // The first version committed after `snapshot`.
    template <typename history_type_>
    static auto first_after_(history_type_& history, std::uint64_t snapshot) {
        return std::upper_bound(history.begin(), history.end(), snapshot,
                                [](std::uint64_t s, version_t const& v) { return s < v.commit; });
    }

  public:
    explicit histories_t(std::size_t keys) : keys_(keys) {}

    std::uint64_t commits() const noexcept { return commits_; }
    std::size_t live() const noexcept { return live_; }
    std::size_t keys() const noexcept { return keys_.size(); }

    seen_t at(std::int64_t k, std::uint64_t snapshot) const {
        auto const& history = of_(k);
        auto const after = first_after_(history, snapshot);
        return after == history.begin() ? seen_t{} : std::prev(after)->value;
    }
    seen_t current(std::int64_t k) const { return of_(k).empty() ? seen_t{} : of_(k).back().value; }
    // The last commit that wrote the key (0: none).
    std::uint64_t last_written(std::int64_t k) const { return of_(k).empty() ? 0 : of_(k).back().commit; }

    void commit(writes_t const& writes) {
        if (writes.empty()) return;
        ++commits_;
        for (auto const& [k, value] : writes) {
            live_ += value.has_value();
            live_ -= current(k).has_value();
            keys_[static_cast<std::size_t>(k)].push_back({commits_, value});
        }
    }

    // Forgets the versions no snapshot from `oldest` on reads: all but the newest at or below it.
    void forget_before(std::uint64_t oldest) {
        for (auto& history : keys_) {
            auto const after = first_after_(history, oldest);
            if (after != history.begin()) history.erase(history.begin(), std::prev(after));
        }
    }

    // "v (commit c)": which commit wrote the value a read found, when the model still holds it.
    std::string described(std::int64_t k, seen_t const& seen) const {
        std::string text = shown(seen);
        if (!seen) return text;
        for (version_t const& v : of_(k))
            if (v.value == seen) return text + " (commit " + std::to_string(v.commit) + ")";
        return text;
    }

  private:
    std::vector<version_t> const& of_(std::int64_t k) const { return keys_[static_cast<std::size_t>(k)]; }

    std::vector<std::vector<version_t>> keys_;
    std::uint64_t commits_ = 0;
    std::size_t live_ = 0;
};

// ---- Configurations and run lengths ------------------------------------------------------

using kept_version_stores = ::testing::Types<
    locked_t<snapshot_t<hash_map_core_t>>, locked_t<serializable_t<hash_map_core_t>>,
    locked_t<snapshot_t<tree_map_core_t>>, locked_t<serializable_t<tree_map_core_t>>,
    partitioned_t<snapshot_t<hash_map_core_t>>, partitioned_t<serializable_t<hash_map_core_t>>,
    partitioned_t<snapshot_t<tree_map_core_t>>, partitioned_t<serializable_t<tree_map_core_t>>>;

template <typename S>
std::string config_name() {
    return std::string(partitioned_v<S> ? "partitioned" : "locked") + (S::is_ordered_k ? " tree " : " hash ") +
           (S::isolation_k == serializable_k ? "serializable" : "snapshot");
}

struct config_names {
    template <typename S>
    static std::string GetName(int) {
        std::string name = config_name<S>();
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    }
};

std::uint64_t from_environment(char const* name, std::uint64_t otherwise) {
    char const* text = std::getenv(name);
    if (!text || !*text) return otherwise;
    return std::strtoull(text, nullptr, 10);
}

// The seeds a run goes through, and the steps (engine calls) each takes.
struct run_length_t {
    std::vector<std::uint64_t> seeds;
    std::uint64_t steps;
};

run_length_t run_length(std::uint64_t default_steps) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    default_steps /= 16;
#endif
    run_length_t length{{1, 2, 3, 4, 5, 6, 7, 8}, from_environment("BRIVANTILE_MODEL_STEPS", default_steps)};
    if (std::uint64_t const seeds = from_environment("BRIVANTILE_MODEL_SEEDS", 0)) {
        length.seeds.clear();
        for (std::uint64_t s = 1; s <= seeds; ++s) length.seeds.push_back(s);
    }
    if (std::uint64_t const seed = from_environment("BRIVANTILE_MODEL_SEED", 0)) length.seeds = {seed};
    return length;
}

// ---- The run -------------------------------------------------------------------------------

// The first disagreement with the model; ends the seed's run.
struct mismatch_t {
    std::string what;
};

// Both steps of a commit; `after` says whether the transaction ends with it.
template <typename transaction_type_>
status_t stage_and_commit(transaction_type_& t, after_publish_t after) {
    if (status_t const staged = t.stage(); failed(staged)) return staged;
    if constexpr (requires { t.commit(after); }) {
        return t.commit(after);
    } else {
        auto prepared = t.prepare_commit();
        if (!prepared) return prepared.status();
        return t.publish(std::move(*prepared), after);
    }
}

// One seed's history over a fresh store. `at_last_end` is called whenever an end leaves no
// transaction open, with how that end went.
template <typename S>
class model_run {
  public:
    using value_t = typename S::value_t;
    using transaction_t = typename S::transaction_t;
    using last_end_t = std::function<void(model_run const&, char const* how)>;
    static constexpr bool records_reads_k = S::isolation_k >= serializable_k;
    // A partitioned transaction moves its snapshot after a continuing commit at its next
    // operation, to whatever is published then; a locked one at the commit.
    static constexpr bool settles_later_k = partitioned_v<S>;
    static constexpr std::size_t max_open_k = 4 * snapshot_clock_t::closed_log_k;
    static constexpr std::int64_t side_keys_k = 16;

    model_run(std::uint64_t seed, std::uint64_t steps, last_end_t at_last_end = {})
        : seed_(seed), budget_(steps), random_(seed * 0x9e3779b97f4a7c15ull + 17),
          keys_(std::array<std::int64_t, 8>{3500, 700, 200, 2000, 1200, 64, 3000, 450}[(seed - 1) % 8]),
          model_(static_cast<std::size_t>(keys_ + side_keys_k)), at_last_end_(std::move(at_last_end)) {}

    // Runs the history; the first disagreement, described, or nothing.
    std::optional<std::string> run() {
        try {
            write_set(range_(0, keys_), wave_t::one_commit);  // one generation for every key
            while (steps_ < budget_) {
                switch (pick(9)) {
                case 0:
                case 1: mixed(20 + pick(200)); break;
                case 2:
                case 3:
                case 4: waves(); break;
                case 5:
                case 6: burst(); break;
                case 7: quiet(); break;
                case 8: write_set(chosen_set_(), wave_t::one_commit); break;
                }
                forget_unread_history_();
            }
            phase_ = "final ends";
            end_every_open_();
        } catch (mismatch_t const& m) {
            return m.what;
        }
        return std::nullopt;
    }

    S const& store() const { return *store_; }
    histories_t const& model() const { return model_; }
    std::string where() const {
        return "seed " + std::to_string(seed_) + ", step " + std::to_string(steps_) + ", " + config_name<S>() +
               ", " + std::to_string(keys_) + " keys, in " + phase_;
    }

  private:
    // A transaction held open, and what the model says it sees.
    struct open_t {
        open_t(S& store, std::uint64_t snapshot, std::uint64_t serial, std::uint64_t step, std::size_t keys)
            : t(std::move(*store.transaction())), snapshot(snapshot), serial(serial), opened_at(step), read(keys) {}
        transaction_t t;
        std::uint64_t snapshot;
        std::uint64_t serial;
        std::uint64_t opened_at;
        // Keys whose reads it recorded (serializable): read_now since its last commit or reset,
        // read_before only before a commit it went on after.
        std::vector<std::uint8_t> read;
        std::uint32_t touched = 0;  // partitions written or read since its last commit or reset
        writes_t buffer;            // its own writes, not yet committed
        bool unsettled = false;     // see settles_later_k
    };
    static constexpr std::uint8_t read_now = 1, read_before = 2;

    enum class wave_t { direct, one_commit, small_commits };
    enum class end_t { read_only, commit, commit_of_another_key, withdrawn };

    std::uint64_t pick(std::uint64_t n) { return random_() % n; }
    bool chance(std::uint64_t percent) { return pick(100) < percent; }
    std::int64_t any_key() { return static_cast<std::int64_t>(pick(static_cast<std::uint64_t>(keys_))); }
    std::int64_t side_key() { return keys_ + static_cast<std::int64_t>(pick(side_keys_k)); }
    // A key recently written (most likely rewritten since an older reader began), or any.
    std::int64_t read_key() {
        if (recent_.empty() || chance(35)) return any_key();
        return recent_[pick(recent_.size())];
    }
    void note_written(std::int64_t k) {
        if (recent_.size() < 4096)
            recent_.push_back(k);
        else
            recent_[pick(recent_.size())] = k;
    }
    std::int64_t fresh_value() { return next_value_++; }

    [[noreturn]] void fail(std::string const& what) const { throw mismatch_t{where() + ": " + what}; }

    std::string described(open_t const& o) const {
        std::size_t older = 0;
        for (auto const& other : open_)
            if (other->snapshot < o.snapshot) ++older;
        std::ostringstream text;
        text << "transaction #" << o.serial << " (opened at step " << o.opened_at << ", snapshot " << o.snapshot
             << " of " << model_.commits() << " commits; " << older << " of " << open_.size()
             << " open see fewer)";
        return text.str();
    }

    // ---- Transactions held open ----------------------------------------------------------

    open_t* open() {
        if (open_.size() >= max_open_k) return nullptr;
        ++steps_;
        open_.push_back(std::make_unique<open_t>(*store_, model_.commits(), next_serial_++, steps_,
                                                 static_cast<std::size_t>(keys_ + side_keys_k)));
        return open_.back().get();
    }

    open_t* find_open(std::uint64_t serial) {
        for (auto& o : open_)
            if (o->serial == serial) return o.get();
        return nullptr;
    }

    void settle(open_t& o) {
        if (o.unsettled) o.snapshot = model_.commits(), o.unsettled = false;
    }

    seen_t expected_in(open_t const& o, std::int64_t k) const {
        if (auto const own = o.buffer.find(k); own != o.buffer.end()) return own->second;
        return model_.at(k, o.snapshot);
    }

    void read(open_t& o, std::int64_t k) {
        settle(o);
        ++steps_;
        seen_t const expected = expected_in(o, k);
        seen_t seen;
        status_t status;
        if (chance(80)) {
            status = o.t.find(key(k), [&](auto const& e) { seen = value_of(e); }, no_op<>{});
        } else {
            auto const present = o.t.contains(key(k));
            status = present.status();
            if (present.has_value() && *present != expected.has_value())
                fail(described(o) + " asked for key " + std::to_string(k) + ": expected " +
                     model_.described(k, expected) + ", got " + (*present ? "present" : "absent"));
            seen = expected;  // presence is all it tells
        }
        if (records_reads_k) noted_read(o, k);
        if (failed(status)) fail(described(o) + " read key " + std::to_string(k) + ": status " + named(status));
        if (seen != expected)
            fail(described(o) + " read key " + std::to_string(k) + ": expected " + model_.described(k, expected) +
                 ", got " + model_.described(k, seen));
    }

    void write(open_t& o, std::int64_t k) {
        settle(o);
        ++steps_;
        std::int64_t const v = fresh_value();
        if (status_t const status = o.t.upsert(element<value_t>(k, v)); failed(status))
            fail(described(o) + " buffered key " + std::to_string(k) + ": status " + named(status));
        o.buffer[k] = v;
        o.touched |= part_bit(k);
    }

    // An erasure reads the key first: what it found is checked as a read.
    void erase(open_t& o, std::int64_t k) {
        settle(o);
        ++steps_;
        seen_t const expected = expected_in(o, k);
        seen_t seen;
        status_t const status = o.t.erase(key(k), [&](auto const& e) { seen = value_of(e); }, no_op<>{});
        if (records_reads_k) noted_read(o, k);
        o.touched |= part_bit(k);
        if (status != (expected ? success_k : key_not_found_k) || seen != expected)
            fail(described(o) + " erased key " + std::to_string(k) + ": expected " + model_.described(k, expected) +
                 ", found " + model_.described(k, seen) + " (" + named(status) + ")");
        if (expected) o.buffer[k] = std::nullopt;
    }

    // Reads every key of `keys` (a sweep), in a random rotation.
    void sweep(open_t& o, std::vector<std::int64_t> const& keys) {
        if (keys.empty()) return;
        std::size_t const from = pick(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) read(o, keys[(from + i) % keys.size()]);
    }

    // The partition of a key: its store's (a locked store is one).
    std::uint32_t part_bit(std::int64_t k) const {
        if constexpr (partitioned_v<S>)
            return 1u << store_->partition_of(key(k));
        else
            return 1u;
    }

    void noted_read(open_t& o, std::int64_t k) {
        o.read[static_cast<std::size_t>(k)] = read_now;
        o.touched |= part_bit(k);
    }

    bool changed_since(open_t const& o, std::int64_t k) const { return model_.last_written(k) > o.snapshot; }

    // The partitions a commit validates: those touched since the last commit or reset; a
    // locked store validates its one log whatever was touched.
    std::uint32_t validated(open_t const& o) const { return partitioned_v<S> ? o.touched : 1u; }

    // What a commit of `o` must answer. The validated partitions are checked in ascending
    // order (a locked store is one), and in each a written key published over since the
    // snapshot refuses as a write conflict, then, at serializable, a read one as a read
    // conflict. Reads recorded before a commit the transaction went on after may be
    // validated again (the log of a partition touched since) or not: `with_earlier_reads`.
    status_t predicted_commit(open_t const& o, bool with_earlier_reads) const {
        std::uint32_t written = 0, read = 0;
        for (auto const& [k, value] : o.buffer)
            if (changed_since(o, k)) written |= part_bit(k);
        if (records_reads_k)
            for (std::size_t k = 0; k < o.read.size(); ++k) {
                std::int64_t const i = static_cast<std::int64_t>(k);
                bool const counts = o.read[k] == read_now || (with_earlier_reads && o.read[k] == read_before &&
                                                              (validated(o) & part_bit(i)));
                if (counts && changed_since(o, i)) read |= part_bit(i);
            }
        std::uint32_t const refusing = (written | read) & validated(o);
        if (!refusing) return success_k;
        std::uint32_t const first = refusing & (~refusing + 1);
        return written & first ? write_conflict_k : read_conflict_k;
    }

    // A stage's or commit's outcome agrees with the model.
    void check_outcome(open_t const& o, char const* what, status_t status) const {
        status_t const expected = predicted_commit(o, false);
        if (status == expected || status == predicted_commit(o, true)) return;
        fail(described(o) + " " + what + " " + std::to_string(o.buffer.size()) + " writes: expected " +
             named(expected) + ", got " + named(status));
    }

    // Commits `o`, checking the outcome; true when it published.
    bool commit(open_t& o, after_publish_t after) {
        settle(o);
        ++steps_;
        status_t const status = stage_and_commit(o.t, after);
        check_outcome(o, "committed", status);
        if (failed(status)) return false;
        model_.commit(o.buffer);
        for (auto const& [k, value] : o.buffer) note_written(k);
        return true;
    }

    // Back to a fresh view: what the transaction buffered and read is forgotten.
    void renewed(open_t& o, std::uint64_t snapshot, bool unsettled) {
        o.snapshot = snapshot;
        o.unsettled = unsettled;
        o.buffer.clear();
        o.touched = 0;
    }

    // A commit after which the transaction goes on; refused, it is reset instead.
    void commit_and_go_on(open_t& o) {
        for (std::uint64_t i = 0, n = pick(4); i < n; ++i) chance(85) ? write(o, read_key()) : erase(o, read_key());
        if (commit(o, after_publish_t::continues_k)) {
            renewed(o, model_.commits(), settles_later_k);
            for (std::uint8_t& read : o.read)
                if (read) read = read_before;
        } else {
            reset(o);
        }
    }

    void reset(open_t& o) {
        ++steps_;
        if (status_t const status = o.t.reset(); failed(status)) fail(described(o) + " reset: " + named(status));
        renewed(o, model_.commits(), false);
        std::fill(o.read.begin(), o.read.end(), std::uint8_t{0});
    }

    // Checks the stage's outcome; true when it staged.
    bool stage(open_t& o) {
        settle(o);
        ++steps_;
        status_t const staged = o.t.stage();
        check_outcome(o, "staged", staged);
        return succeeded(staged);
    }

    // Staged, then rolled back: the writes are buffered again and the view stays.
    void stage_and_roll_back(open_t& o) {
        if (!stage(o)) return;
        ++steps_;
        if (status_t const status = o.t.rollback(); failed(status))
            fail(described(o) + " rolled back: " + named(status));
    }

    // Ends the transaction at `index` of open_.
    void end(std::size_t index, end_t how) {
        std::unique_ptr<open_t> ending = std::move(open_[index]);
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(index));
        open_t& o = *ending;
        char const* went = "a read-only end";
        switch (how) {
        case end_t::read_only:
            if (!o.buffer.empty()) went = "an end dropping buffered writes";
            break;
        case end_t::commit_of_another_key:
            write(o, side_key());
            [[fallthrough]];
        case end_t::commit:
            if (commit(o, after_publish_t::ends_k))
                went = o.buffer.empty() ? "a commit that wrote nothing" : "a commit that wrote";
            else
                went = "a refused commit";
            break;
        case end_t::withdrawn:
            went = stage(o) ? "a withdrawn stage" : "a refused stage";
            break;
        }
        ++steps_;
        ending.reset();
        ended(went);
    }

    void ended(char const* went) {
        if (open_.empty() && at_last_end_) at_last_end_(*this, went);
    }

    end_t any_ending() {
        std::uint64_t const p = pick(100);
        return p < 40   ? end_t::read_only
               : p < 65 ? end_t::commit_of_another_key
               : p < 90 ? end_t::commit
                        : end_t::withdrawn;
    }

    // Which open transaction ends: the oldest, the newest, the second oldest or any.
    std::size_t any_index() {
        std::uint64_t const p = pick(8);
        if (p < 2) return 0;
        if (p < 4) return open_.size() - 1;
        if (p < 5) return std::min<std::size_t>(1, open_.size() - 1);
        return pick(open_.size());
    }

    // Any of them, in any way (picked in this order, so that every compiler replays a seed alike).
    void end_any() {
        std::size_t const index = any_index();
        end(index, any_ending());
    }

    void end_every_open_() {
        while (!open_.empty()) {
            if (chance(30)) {
                open_t& o = *open_[pick(open_.size())];
                for (int i = 0; i < 8; ++i) read(o, read_key());
            }
            end_any();
        }
    }

    // ---- Short transactions and direct operations -----------------------------------------

    // A transaction that writes (and erases) `keys`, commits and ends, all at once.
    void short_commit(std::vector<std::int64_t> const& keys, std::uint64_t erase_percent) {
        {
            ++steps_;
            open_t o(*store_, model_.commits(), next_serial_++, steps_, model_.keys());
            for (std::int64_t k : keys) {
                if (chance(erase_percent) && expected_in(o, k))
                    erase(o, k);
                else
                    write(o, k);
            }
            if (!commit(o, after_publish_t::ends_k)) fail("a short transaction's commit was refused");
            ++steps_;  // its end
        }
        ended("a commit that wrote");
    }

    void direct_write(std::int64_t k) {
        ++steps_;
        std::int64_t const v = fresh_value();
        if (status_t const status = store_->upsert(element<value_t>(k, v)); failed(status))
            fail("direct write of key " + std::to_string(k) + ": " + named(status));
        model_.commit({{k, v}});
        note_written(k);
    }

    void direct_erase(std::int64_t k) {
        ++steps_;
        seen_t const expected = model_.current(k);
        seen_t seen;
        status_t const status = store_->erase(key(k), [&](auto const& e) { seen = value_of(e); }, no_op<>{});
        if (status != (expected ? success_k : key_not_found_k) || seen != expected)
            fail("direct erasure of key " + std::to_string(k) + ": expected " + model_.described(k, expected) +
                 ", found " + model_.described(k, seen) + " (" + named(status) + ")");
        if (expected) model_.commit({{k, std::nullopt}}), note_written(k);
    }

    void direct_read(std::int64_t k) {
        ++steps_;
        seen_t seen;
        (void)store_->find(key(k), [&](auto const& e) { seen = value_of(e); }, no_op<>{});
        if (seen != model_.current(k))
            fail("direct read of key " + std::to_string(k) + ": expected " +
                 model_.described(k, model_.current(k)) + ", got " + model_.described(k, seen));
    }

    // A transaction that reads a key or two and ends.
    void read_only_end() {
        if (open_t* o = open()) {
            for (std::uint64_t i = 0, n = pick(3); i < n; ++i) read(*o, read_key());
            end(open_.size() - 1, end_t::read_only);
        }
    }

    // Every key of `keys` written (a tenth of the present ones erased in some waves): each
    // directly, all in one commit (one generation), or in commits of 1 to 12 keys.
    void write_set(std::vector<std::int64_t> const& keys, wave_t how) {
        std::uint64_t const erase_percent = chance(30) ? 10 : 0;
        switch (how) {
        case wave_t::direct:
            for (std::int64_t k : keys)
                chance(erase_percent) && model_.current(k) ? direct_erase(k) : direct_write(k);
            break;
        case wave_t::one_commit:
            short_commit(keys, erase_percent);
            break;
        case wave_t::small_commits:
            for (std::size_t i = 0; i < keys.size();) {
                std::size_t const n = std::min<std::size_t>(1 + pick(12), keys.size() - i);
                auto const from = keys.begin() + static_cast<std::ptrdiff_t>(i);
                short_commit({from, from + static_cast<std::ptrdiff_t>(n)}, erase_percent);
                i += n;
            }
            break;
        }
    }

    wave_t any_wave() { return static_cast<wave_t>(pick(3)); }

    std::vector<std::int64_t> range_(std::int64_t from, std::int64_t to) const {
        std::vector<std::int64_t> keys;
        for (std::int64_t k = from; k < to; ++k) keys.push_back(k);
        return keys;
    }

    // Every key, a range of them, or a random share.
    std::vector<std::int64_t> chosen_set_() {
        std::uint64_t const p = pick(4);
        if (p < 2) return range_(0, keys_);
        if (p == 2) {
            std::int64_t const from = any_key();
            return range_(from, std::min(keys_, from + 1 + static_cast<std::int64_t>(pick(600))));
        }
        std::vector<std::int64_t> keys;
        for (std::int64_t k = 0; k < keys_; ++k)
            if (chance(50)) keys.push_back(k);
        return keys;
    }

    // Splits a set in two: by parity, by parity of k / 16 (so both halves share each
    // partition of a partitioned store), halves, or at random.
    std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> split(std::vector<std::int64_t> const& keys) {
        std::pair<std::vector<std::int64_t>, std::vector<std::int64_t>> halves;
        std::uint64_t const how = pick(4);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            std::int64_t const k = keys[i];
            bool const first = how == 0   ? k % 2 == 0
                               : how == 1 ? (k / 16) % 2 == 0
                               : how == 2 ? i < keys.size() / 2
                                          : chance(50);
            (first ? halves.first : halves.second).push_back(k);
        }
        return halves;
    }

    // ---- Episodes ------------------------------------------------------------------------

    // Single steps of every kind, at random.
    void mixed(std::uint64_t count) {
        phase_ = "mixed steps";
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint64_t const p = pick(100);
            if (p < 12) {
                if (open_t* o = open(); o && chance(50)) read(*o, read_key());
            } else if (p < 40) {
                if (open_.empty()) continue;
                open_t& o = *open_[pick(open_.size())];
                for (std::uint64_t r = 0, n = 1 + pick(8); r < n; ++r) read(o, read_key());
            } else if (p < 52) {
                if (!open_.empty()) end_any();
            } else if (p < 66) {
                std::vector<std::int64_t> keys;
                for (std::uint64_t k = 0, n = 1 + pick(12); k < n; ++k) keys.push_back(read_key());
                short_commit(keys, 20);
            } else if (p < 76) {
                direct_write(chance(70) ? read_key() : any_key());
            } else if (p < 80) {
                direct_erase(read_key());
            } else if (p < 84) {
                direct_read(read_key());
            } else if (p < 88) {
                if (!open_.empty()) {
                    open_t& o = *open_[pick(open_.size())];
                    for (std::uint64_t w = 0, n = 1 + pick(3); w < n; ++w)
                        chance(80) ? write(o, read_key()) : erase(o, read_key());
                }
            } else if (p < 92) {
                if (!open_.empty()) commit_and_go_on(*open_[pick(open_.size())]);
            } else if (p < 94) {
                if (!open_.empty()) reset(*open_[pick(open_.size())]);
            } else if (p < 96) {
                if (!open_.empty()) stage_and_roll_back(*open_[pick(open_.size())]);
            } else if (p < 98) {
                if (!open_.empty()) {
                    std::int64_t const from = any_key();
                    sweep(*open_[pick(open_.size())], range_(from, std::min(keys_, from + 64)));
                }
            } else {
                read_only_end();
            }
        }
    }

    // Readers opened between waves of writes over two halves of a set that one commit may have
    // written, often with none open before (so that what r0 reads waits in stamp order): r0
    // reads the first commit, the first half is written, r1 opens, r0 ends, the first half is
    // written again and then the second, a read-only transaction ends, and r1 reads the whole
    // set (the second half as the first commit left it).
    void waves() {
        phase_ = "waves";
        if (chance(75)) end_every_open_();
        std::vector<std::int64_t> const set = chosen_set_();
        auto const [first, second] = split(set);
        if (chance(80)) write_set(set, wave_t::one_commit);
        open_t* r0 = open();
        if (!r0) return end_every_open_();
        std::uint64_t const r0_serial = r0->serial;
        if (chance(30)) read(*r0, read_key());
        write_set(first, any_wave());
        if (chance(30)) mixed(pick(12)), phase_ = "waves";
        std::vector<std::uint64_t> readers;
        for (std::uint64_t i = 0, n = 1 + pick(3); i < n; ++i)
            if (open_t* r = open()) readers.push_back(r->serial);
        if (open_t* still = find_open(r0_serial))
            end(index_of_(still), chance(60) ? end_t::commit_of_another_key : any_ending());
        if (chance(70)) write_set(first, any_wave());
        write_set(second, any_wave());
        if (chance(30)) mixed(pick(12)), phase_ = "waves";
        for (int round = 0; round < 2; ++round) {
            if (chance(80)) read_only_end();
            for (std::uint64_t serial : readers)
                if (open_t* r = find_open(serial)) sweep(*r, chance(50) ? second : set);
            // More writes step the partitions of a partitioned store, which give back there.
            write_set(first, any_wave());
        }
        for (std::uint64_t serial : readers)
            if (open_t* r = find_open(serial); r && chance(50)) end(index_of_(r), any_ending());
    }

    // Bursts of openings and closings around the closing log's length, with writes that hide
    // what they read, closed newest first, oldest first, at random or from both ends.
    void burst() {
        phase_ = "a burst";
        std::uint64_t const log = snapshot_clock_t::closed_log_k;
        std::uint64_t const shape = pick(5);
        std::uint64_t const count = shape < 2   ? log - 3 + pick(7)
                                    : shape == 2 ? 2 * log - 1 + pick(3)
                                    : shape == 3 ? 3 * log
                                                 : 1 + pick(8);
        std::vector<std::uint64_t> burst;
        for (std::uint64_t i = 0; i < count; ++i) {
            open_t* o = open();
            if (!o) break;
            burst.push_back(o->serial);
            if (chance(50)) read(*o, read_key());
            if (chance(25)) chance(50) ? direct_write(read_key()) : short_commit({read_key(), read_key()}, 20);
        }
        if (chance(70)) write_set(chosen_set_(), any_wave());
        std::uint64_t const order = pick(4);
        if (order == 0) std::reverse(burst.begin(), burst.end());
        if (order == 2)
            for (std::size_t i = burst.size(); i > 1; --i) std::swap(burst[i - 1], burst[pick(i)]);
        for (std::size_t i = 0; i < burst.size(); ++i) {
            std::uint64_t const serial = order == 3 ? burst[i % 2 ? burst.size() - 1 - i / 2 : i / 2] : burst[i];
            if (chance(20)) {
                if (open_t* other = find_open(burst[pick(burst.size())]))
                    for (int r = 0; r < 4; ++r) read(*other, read_key());
            }
            if (chance(10)) direct_write(read_key());
            if (chance(5)) continue;  // left open, held on
            if (open_t* o = find_open(serial)) {
                std::uint64_t const p = pick(100);
                end(index_of_(o), p < 70 ? end_t::read_only : p < 90 ? end_t::commit_of_another_key : end_t::withdrawn);
            }
        }
    }

    // Every open transaction ends, then writes go on with none open.
    void quiet() {
        phase_ = "a quiet spell";
        end_every_open_();
        for (std::uint64_t i = 0, n = pick(20); i < n; ++i) {
            std::uint64_t const p = pick(4);
            if (p == 0) direct_write(read_key());
            if (p == 1) direct_erase(read_key());
            if (p == 2) short_commit({read_key(), read_key(), read_key()}, 30);
            if (p == 3) read_only_end();
        }
    }

    std::size_t index_of_(open_t const* o) const {
        for (std::size_t i = 0; i < open_.size(); ++i)
            if (open_[i].get() == o) return i;
        return open_.size();
    }

    // The model forgets what no open snapshot reads, now and then.
    void forget_unread_history_() {
        if (model_.commits() < forgotten_at_ + 4096) return;
        std::uint64_t oldest = model_.commits();
        for (auto const& o : open_) oldest = std::min(oldest, o->snapshot);
        model_.forget_before(oldest);
        forgotten_at_ = model_.commits();
    }

    std::uint64_t seed_;
    std::uint64_t budget_;
    std::mt19937_64 random_;
    std::int64_t keys_;
    histories_t model_;
    last_end_t at_last_end_;
    std::unique_ptr<S> store_ = std::make_unique<S>(make_store<S>());
    // After the store: every transaction ends before it goes.
    std::vector<std::unique_ptr<open_t>> open_;
    std::vector<std::int64_t> recent_;
    std::int64_t next_value_ = 1;
    std::uint64_t next_serial_ = 1;
    std::uint64_t steps_ = 0;
    std::uint64_t forgotten_at_ = 0;
    char const* phase_ = "the first load";
};

template <typename S>
class KeptVersionsModel : public ::testing::Test {};
TYPED_TEST_SUITE(KeptVersionsModel, kept_version_stores, config_names);

// Every read an open transaction makes (and every direct read, erasure and commit outcome)
// agrees with the model, in every seed's history.
TYPED_TEST(KeptVersionsModel, EveryReadAgreesWithTheModel) {
    run_length_t const length = run_length(600'000);
    for (std::uint64_t seed : length.seeds) {
        model_run<TypeParam> history(seed, length.steps);
        if (auto const mismatch = history.run())
            ADD_FAILURE() << *mismatch << " (replay: BRIVANTILE_MODEL_SEED=" << seed << ")";
    }
}

// Each time the last open transaction ends, however it ends, every old version (value or
// tombstone) is gone: the store holds its live keys alone. The first end per seed that left
// some is shown, with how many of each kind of last end did.
TYPED_TEST(KeptVersionsModel, TheLastEndLeavesOnlyTheLiveKeys) {
    run_length_t const length = run_length(200'000);
    for (std::uint64_t seed : length.seeds) {
        struct tally_t {
            int ends = 0;
            int left_some = 0;
        };
        std::map<std::string, tally_t> tallies;
        std::optional<std::string> first;
        model_run<TypeParam> history(seed, length.steps, [&](auto const& run, char const* how) {
            std::uint64_t const versions = stored_versions(run.store());
            std::uint64_t const live = run.store().size();
            tally_t& tally = tallies[how];
            ++tally.ends;
            if (live != run.model().live() && !first)
                first = run.where() + ": after " + how + " the store holds " + std::to_string(live) +
                        " keys, the model " + std::to_string(run.model().live());
            if (versions == live) return;
            ++tally.left_some;
            std::uint64_t const tombstones = stored_tombstones(run.store());
            if (!first)
                first = run.where() + ": after " + how + ", " + std::to_string(versions - live - tombstones) +
                        " old values and " + std::to_string(tombstones) + " tombstones beside " +
                        std::to_string(live) + " live keys";
        });
        if (auto const mismatch = history.run())
            ADD_FAILURE() << *mismatch << " (replay: BRIVANTILE_MODEL_SEED=" << seed << ")";
        if (first) {
            std::ostringstream ends;
            for (auto const& [how, tally] : tallies)
                ends << "; " << how << ": " << tally.left_some << " of " << tally.ends;
            ADD_FAILURE() << *first << ". Last ends that left old versions" << ends.str()
                          << " (replay: BRIVANTILE_MODEL_SEED=" << seed << ")";
        }
    }
}

// The shape behind a wrong read, directed: one transaction writes keys 0..n-1 and m others;
// r0 opens; the first half of the n is written; r1 opens; r0 ends by a commit of another key;
// the first half is written again, then the second; a read-only transaction ends; r1 reads
// every key of the second half as the first commit left it. Whether a later version lands
// where an earlier one was depends on the table's layout, so a range of sizes is run. The
// halves are the even and odd keys, and (so that both share every partition of a partitioned
// store) those with k / 16 even and odd.
TYPED_TEST(KeptVersionsModel, AReaderBetweenWavesReadsTheFirstCommitsVersions) {
    using value_t = typename TypeParam::value_t;
    using transaction_t = typename TypeParam::transaction_t;
    std::ostringstream wrong_sizes;
    for (std::int64_t block : {1, 16}) {
        for (std::int64_t keys : {100, 500, 1000, 2000, 3000}) {
            for (std::int64_t others : {0, 500, 1500}) {
                auto in_first = [&](std::int64_t k) { return (k / block) % 2 == 0; };
                auto store = std::make_unique<TypeParam>(make_store<TypeParam>());
                auto put = [&](std::int64_t k, std::int64_t v) {
                    ASSERT_EQ(store->upsert(element<value_t>(k, v)), success_k);
                };
                {
                    transaction_t first = std::move(*store->transaction());
                    for (std::int64_t k = 0; k < keys + others; ++k)
                        ASSERT_EQ(first.upsert(element<value_t>(k, k)), success_k);
                    ASSERT_EQ(stage_and_commit(first, after_publish_t::ends_k), success_k);
                }
                std::optional<transaction_t> r0(std::move(*store->transaction()));
                for (std::int64_t k = 0; k < keys; ++k)
                    if (in_first(k)) put(k, k + 10'000);
                transaction_t r1 = std::move(*store->transaction());
                ASSERT_EQ(r0->upsert(element<value_t>(keys + others, 0)), success_k);
                ASSERT_EQ(stage_and_commit(*r0, after_publish_t::ends_k), success_k);
                r0.reset();
                for (std::int64_t k = 0; k < keys; ++k)
                    if (in_first(k)) put(k, k + 20'000);
                for (std::int64_t k = 0; k < keys; ++k)
                    if (!in_first(k)) put(k, k + 30'000);
                { transaction_t read_only = std::move(*store->transaction()); }
                int wrong = 0;
                std::string first_wrong;
                for (std::int64_t k = 0; k < keys; ++k) {
                    if (in_first(k)) continue;
                    seen_t seen;
                    ASSERT_EQ(r1.find(key(k), [&](auto const& e) { seen = value_of(e); }, no_op<>{}), success_k);
                    if (seen == k) continue;
                    if (!wrong++) first_wrong = std::to_string(k) + " read as " + shown(seen);
                }
                if (wrong)
                    wrong_sizes << "\n  " << keys << " + " << others << " keys, halves of " << block << ": " << wrong
                                << " of " << keys / 2 << " reads wrong, the first key " << first_wrong;
            }
        }
    }
    EXPECT_TRUE(wrong_sizes.str().empty()) << "wrong reads:" << wrong_sizes.str();
}

} // namespace
} // namespace tolvenmark::brivantile
