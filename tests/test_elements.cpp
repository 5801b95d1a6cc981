// Stored keys and values without an interpreter: copies that report exhaustion, moves and
// assignments of held objects (through counting reference hooks), hashes, key order.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "support/heap_exhaustion.hpp"
#include "values/elements.hpp"

namespace brv = tolvenmark::brivantile;
using brv::bytes_t;
using brv::key_variant_t;
using brv::object_t;
using brv::utf8_t;
using brv::value_variant_t;

// ---------------------------------------------------------------------------------------
// Stand-ins for Python objects: a reference count, and a log of every take and release.

namespace {

// Its address is passed off as a PyObject pointer that the tests never dereference as one; fake()
// casts it back inside the hooks. The count starts at 1 for the test itself, so a count of 2 means
// exactly one stored value holds the object.
struct fake_object {
    int references = 1;  // the test's own
    PyObject* as_python() { return reinterpret_cast<PyObject*>(this); }
};
fake_object* fake(PyObject* object) { return reinterpret_cast<fake_object*>(object); }

struct event {
    char kind;  // 't' take, 'r' release
    fake_object* object;
    bool operator==(event const&) const = default;
};
// Shared by all tests through the hooks. Tests clear it after building their values, so that the
// expected lists hold just the events of the step under test.
std::vector<event> events;

// Both hooks are noexcept, so a push_back that had to grow the log on an exhausted heap would end
// the process instead of failing a test.
struct counting_hooks {
    static void take(PyObject* object) noexcept {
        ++fake(object)->references;
        events.push_back({'t', fake(object)});
    }
    static void release(PyObject* object) noexcept {
        --fake(object)->references;
        events.push_back({'r', fake(object)});
    }
    static constexpr brv::reference_hooks_t table{&take, &release};
};

class Elements : public ::testing::Test {
  protected:
    void SetUp() override {
        // The hooks are process-wide state: the table found here is kept and put back in TearDown,
        // so the counting hooks don't outlast the test.
        previous_ = brv::install_reference_hooks(&counting_hooks::table);
        events.clear();
        // Later clear() calls keep this capacity, so the reservation holds for the whole test as
        // long as it logs no more than 256 events.
        events.reserve(256);  // the log itself must not allocate while the heap is exhausted
    }
    void TearDown() override { brv::install_reference_hooks(previous_); }

    brv::reference_hooks_t const* previous_ = nullptr;
};

// A run this long has to live on the heap, which is what makes its copy fail under heap_exhausted;
// a short run could be copied inline and succeed.
std::string long_run(char fill) { return std::string(100, fill); }  // beyond any small-string buffer

key_variant_t text_key(std::string run) { return key_variant_t(utf8_t(std::move(run))); }
key_variant_t bytes_key(std::string run) { return key_variant_t(bytes_t(std::move(run))); }

} // namespace

// ---------------------------------------------------------------------------------------
// Copies

TEST_F(Elements, KeyCopiesAreDeepAndEqual) {
    std::vector<key_variant_t> keys;
    keys.emplace_back();
    keys.emplace_back(std::numeric_limits<std::int64_t>::min());
    keys.emplace_back(std::numeric_limits<std::uint64_t>::max());
    keys.push_back(text_key(""));
    // The explicit length keeps the embedded zero byte; built from the bare literal, the run would
    // end after "a".
    keys.push_back(text_key(std::string("a\0b", 3)));
    keys.push_back(text_key(long_run('x')));
    keys.push_back(bytes_key(std::string("\xff\x00", 2)));
    keys.push_back(bytes_key(long_run('y')));
    // A default key is the signed integer 0, not an empty state of its own.
    EXPECT_EQ(keys[0].index(), brv::i64_k);
    EXPECT_EQ(keys[0].i64(), 0);
    for (key_variant_t const& key : keys) {
        auto copy = key.copy();
        ASSERT_TRUE(copy.has_value());
        EXPECT_EQ(*copy, key);
        EXPECT_EQ(copy->index(), key.index());
        // Picks the text and bytes keys, which relies on both integer indices lying below str_k.
        // Empty runs are left out because their data pointers say nothing about sharing.
        if (key.index() >= brv::str_k && !key.run().empty()) {
            EXPECT_NE(copy->run().data(), key.run().data()) << "copy shares storage";
        }
    }
}

TEST_F(Elements, TextAndBytesCopiesReportExhaustionAndLeaveTheSource) {
    for (key_variant_t const& key : {text_key(long_run('t')), bytes_key(long_run('b'))}) {
        // Declared outside the inner block so that the result outlives the exhaustion: the heap
        // has to work again before long_run below builds the strings to compare with.
        brv::expected<key_variant_t> copy;
        {
            brv::testing::heap_exhausted exhausted;
            copy = key.copy();
        }
        EXPECT_EQ(copy.status(), brv::out_of_memory_heap_k);
        EXPECT_EQ(key.run(), key.index() == brv::str_k ? long_run('t') : long_run('b'));
    }
    for (value_variant_t const& value :
         {value_variant_t(utf8_t(long_run('t'))), value_variant_t(bytes_t(long_run('b')))}) {
        brv::testing::heap_exhausted exhausted;
        EXPECT_EQ(value.copy().status(), brv::out_of_memory_heap_k);
    }
}

// Scalars, integers keys and object references copy without allocating, so they never fail.
TEST_F(Elements, CopiesThatNeedNoMemoryNeverFail) {
    // Objects and ledgers are declared ahead of the values that point to them. Locals are
    // destroyed in reverse order, so each value gives its reference back while both still exist.
    fake_object object;
    brv::releases_t ledger;
    value_variant_t values[] = {value_variant_t(std::int64_t{-5}), value_variant_t(std::uint64_t{1} << 63),
                                value_variant_t(2.5), value_variant_t(true),
                                value_variant_t(object_t(object.as_python(), &ledger))};
    events.clear();
    for (value_variant_t const& value : values) {
        // Declared before the copy, hence destroyed after it: the copy's release is also logged
        // with the heap exhausted, into the capacity reserved in SetUp.
        brv::testing::heap_exhausted exhausted;
        auto copy = value.copy();
        ASSERT_TRUE(copy.has_value()) << value.index();
        EXPECT_EQ(*copy, value);
        EXPECT_EQ(copy->index(), value.index());
    }
    // The object copy took one reference and gave it back when it was destroyed.
    EXPECT_EQ(events, (std::vector<event>{{'t', &object}, {'r', &object}}));
    // One reference is the test's own and one belongs to the element still in the array; the
    // copy's has already been returned.
    EXPECT_EQ(object.references, 2);
    brv::testing::heap_exhausted exhausted;
    EXPECT_TRUE(key_variant_t(std::int64_t{7}).copy().has_value());
    EXPECT_TRUE(key_variant_t(std::uint64_t{7}).copy().has_value());
}

TEST_F(Elements, ObjectCopyKeepsTheLedger) {
    fake_object object;
    brv::releases_t ledger;
    value_variant_t value(object_t(object.as_python(), &ledger));
    auto copy = value.copy();
    ASSERT_TRUE(copy.has_value());
    auto const& held = std::get<object_t>(copy->value);
    EXPECT_EQ(held.held, object.as_python());
    EXPECT_EQ(held.releases, &ledger);
    EXPECT_TRUE(copy->holds_object());
    // The test, the original value and the copy hold one each.
    EXPECT_EQ(object.references, 3);
}

// Key and mapped value both need the heap here, so the failed copy has to come back as a status,
// not as an exception or a half-copied entry.
TEST_F(Elements, EntriesCopyDeeplyAndReportTheFirstFailure) {
    brv::entry_t entry(text_key(long_run('k')), value_variant_t(utf8_t(long_run('v'))));
    auto copy = brv::copy_safely(entry);
    ASSERT_TRUE(copy.has_value());
    EXPECT_EQ(copy->key, entry.key);
    EXPECT_EQ(copy->mapped, entry.mapped);
    brv::testing::heap_exhausted exhausted;
    EXPECT_EQ(brv::copy_safely(entry).status(), brv::out_of_memory_heap_k);
}

// ---------------------------------------------------------------------------------------
// Moves and assignments

TEST_F(Elements, MovingTextOrBytesLeavesTheSourceEmpty) {
    // One run short enough for typical inline storage and one on the heap. The standard leaves a
    // moved-from string unspecified, so the emptiness checked below is a promise of the element
    // types themselves.
    for (std::string run : {std::string("short"), long_run('m')}) {
        // The braces matter: with std::string(run) in parentheses this line would declare a
        // function named text.
        utf8_t text(std::string{run});
        utf8_t moved(std::move(text));
        EXPECT_EQ(moved.text, run);
        EXPECT_TRUE(text.text.empty());
        bytes_t bytes(std::string{run});
        // Starts non-empty, so the move assignment has to replace old content and not merely fill
        // an empty target.
        bytes_t target(std::string("old"));
        target = std::move(bytes);
        EXPECT_EQ(target.data, run);
        EXPECT_TRUE(bytes.data.empty());

        value_variant_t value(utf8_t(std::string{run}));
        value_variant_t moved_value(std::move(value));
        EXPECT_TRUE(std::get<utf8_t>(value.value).text.empty());
        EXPECT_EQ(std::get<utf8_t>(moved_value.value).text, run);
    }
}

TEST_F(Elements, MoveConstructionTakesTheReferenceAndTheLedger) {
    fake_object object;
    brv::releases_t ledger;
    value_variant_t source(object_t(object.as_python(), &ledger));
    events.clear();
    {
        // The count goes from 1 to 2 when the source is built, stays at 2 across this move, and
        // falls to 1 when the target is destroyed at the end of the block.
        value_variant_t target(std::move(source));
        auto const& emptied = std::get<object_t>(source.value);
        EXPECT_EQ(emptied.held, nullptr);
        EXPECT_EQ(emptied.releases, nullptr);
        EXPECT_EQ(std::get<object_t>(target.value).releases, &ledger);
        EXPECT_TRUE(events.empty());
    }
    EXPECT_EQ(events, (std::vector<event>{{'r', &object}}));  // only the target gave back
    EXPECT_EQ(object.references, 1);
}

// Two objects swap: the target's former reference leaves with the source and is given
// back, through its own ledger, when the source is destroyed.
TEST_F(Elements, MoveAssigningObjectsSwapsThem) {
    fake_object first, second;
    brv::releases_t first_ledger, second_ledger;
    value_variant_t target(object_t(first.as_python(), &first_ledger));
    events.clear();
    {
        value_variant_t source(object_t(second.as_python(), &second_ledger));
        target = std::move(source);
        auto const& displaced = std::get<object_t>(source.value);
        EXPECT_EQ(displaced.held, first.as_python());
        EXPECT_EQ(displaced.releases, &first_ledger);
        EXPECT_EQ(std::get<object_t>(target.value).releases, &second_ledger);
        // The one take comes from building the source; the swap itself calls neither hook.
        EXPECT_EQ(events, (std::vector<event>{{'t', &second}}));
    }
    EXPECT_EQ(events, (std::vector<event>{{'t', &second}, {'r', &first}}));
    EXPECT_EQ(first.references, 1);
    // The second object is still held by the target, next to the test's own reference, while the
    // first is back to the test's alone.
    EXPECT_EQ(second.references, 2);
}

TEST_F(Elements, AssigningAnotherAlternativeGivesTheObjectBackFirst) {
    fake_object object;
    // A null ledger is accepted, and the release still reaches the hook.
    value_variant_t target(object_t(object.as_python(), nullptr));
    events.clear();
    target = value_variant_t(std::int64_t{3});
    EXPECT_EQ(events, (std::vector<event>{{'r', &object}}));
    EXPECT_EQ(target.index(), brv::value_i64_k);

    // Entries move-assign key then value, with the same rules.
    brv::entry_t entry(key_variant_t(std::int64_t{1}), value_variant_t(object_t(object.as_python(), nullptr)));
    // The entry's object raised the count to 2; replacing the mapped value with a double brings it
    // back to 1, and the key changes from integer to text in the same assignment.
    entry = brv::entry_t(text_key("k"), value_variant_t(2.0));
    EXPECT_EQ(entry.key, text_key("k"));
    EXPECT_EQ(object.references, 1);
}

// The new reference is taken before the former one is given back, so assigning a value
// over the only other holder of its object never lets the object go.
TEST_F(Elements, CopyAssignmentTakesBeforeItGivesBack) {
    fake_object first, second;
    brv::releases_t ledger;
    value_variant_t target(object_t(first.as_python(), nullptr));
    value_variant_t source(object_t(second.as_python(), &ledger));
    events.clear();
    target = source;
    EXPECT_EQ(events, (std::vector<event>{{'t', &second}, {'r', &first}}));
    // The ledger travels with the reference, replacing the null one the target had before.
    EXPECT_EQ(std::get<object_t>(target.value).releases, &ledger);

    events.clear();
    value_variant_t same(object_t(second.as_python(), nullptr));
    events.clear();
    value_variant_t const& alias = same;
    // Through the alias both sides are the same object. An assignment that missed this would log a
    // take and a release even though the count ended up unchanged.
    same = alias;  // one and the same value: nothing happens
    EXPECT_TRUE(events.empty());
    // The test's own reference plus those of source, target and same.
    EXPECT_EQ(second.references, 4);
}

TEST_F(Elements, CopyAssignmentOfTextReportsExhaustionAndKeepsTheTarget) {
    value_variant_t source(utf8_t(long_run('s')));
    // Covers a target already holding text and one holding an integer, since a failed copy must
    // not disturb the old value in either case. Each target is taken by value because the list's
    // elements are const.
    for (value_variant_t target : {value_variant_t(utf8_t(std::string("old"))), value_variant_t(std::int64_t{4})}) {
        value_variant_t before = target;
        {
            brv::testing::heap_exhausted exhausted;
            EXPECT_EQ(target.assign_copy(source), brv::out_of_memory_heap_k);
        }
        EXPECT_EQ(target, before);
        // With the heap back, the same call on the same target succeeds, so the earlier failure
        // left it usable.
        EXPECT_EQ(target.assign_copy(source), brv::success_k);
        EXPECT_EQ(target, source);
    }
}

TEST_F(Elements, DefaultsAndIndices) {
    EXPECT_EQ(value_variant_t().index(), brv::value_i64_k);
    EXPECT_EQ(std::get<std::int64_t>(value_variant_t().value), 0);
    // A bool must select its own alternative instead of converting to one of the integers.
    EXPECT_EQ(value_variant_t(true).index(), brv::value_bool_k);
    EXPECT_EQ(value_variant_t(1.0).index(), brv::value_double_k);
    EXPECT_EQ(value_variant_t(std::uint64_t{1}).index(), brv::value_u64_k);
    EXPECT_EQ(value_variant_t(bytes_t()).index(), brv::value_bytes_k);
    EXPECT_FALSE(value_variant_t(utf8_t()).holds_object());
    EXPECT_EQ(bytes_key("").index(), brv::bytes_k);
    EXPECT_EQ(text_key("").index(), brv::str_k);
    EXPECT_EQ(key_variant_t(std::uint64_t{0}).index(), brv::u64_k);
    EXPECT_NE(key_variant_t(std::int64_t{1}), key_variant_t(std::uint64_t{1}));  // alternatives differ
    EXPECT_NE(text_key("a"), bytes_key("a"));
}

// ---------------------------------------------------------------------------------------
// Hashes

namespace {
// An independent MurmurHash64A, the byte-string hash the keys are specified to use.
std::uint64_t murmur_hash_64a(std::string const& run, std::uint64_t seed) {
    constexpr std::uint64_t m = 0xc6a4a7935bd1e995ull;
    // The length enters the starting state. Without it "a" and "a" followed by a zero byte would
    // hash alike, because the extra zero changes nothing in the tail's XOR.
    std::uint64_t h = seed ^ (run.size() * m);
    std::size_t blocks = run.size() / 8;
    for (std::size_t i = 0; i < blocks; ++i) {
        std::uint64_t k;
        // memcpy permits reads at any alignment. It takes the bytes in machine order, which agrees
        // with the low-byte-first tail below on a little-endian machine.
        std::memcpy(&k, run.data() + 8 * i, 8);
        k *= m;
        k ^= k >> 47;
        k *= m;
        h ^= k;
        h *= m;
    }
    auto const* tail = reinterpret_cast<unsigned char const*>(run.data()) + 8 * blocks;
    if (std::size_t rest = run.size() & 7; rest != 0) {
        // Three leftover bytes are shifted by 16, 8 and 0 bits. They are read as unsigned char so
        // that bytes from 0x80 up don't turn negative, and the test-then-decrement stops the
        // unsigned index at zero.
        for (std::size_t i = rest; i-- > 0;) h ^= std::uint64_t{tail[i]} << (8 * i);
        h *= m;
    }
    h ^= h >> 47;
    h *= m;
    h ^= h >> 47;
    return h;
}
} // namespace

TEST_F(Elements, IntegerKeysHashToThemselves) {
    brv::key_variant_hash_t hash;
    // Negative keys wrap to their two's complement pattern: -1 hashes to 2^64 - 1. The generic
    // hash and the per-type table must agree on it.
    for (std::int64_t v : {std::int64_t{0}, std::int64_t{1}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
        key_variant_t key(v);
        EXPECT_EQ(hash(key), static_cast<std::uint64_t>(v));
        EXPECT_EQ(brv::key_ops_i64.hash(key), static_cast<std::uint64_t>(v));
    }
    for (std::uint64_t v : {std::uint64_t{0}, std::uint64_t{1} << 40, std::numeric_limits<std::uint64_t>::max()}) {
        key_variant_t key(v);
        EXPECT_EQ(hash(key), v);
        EXPECT_EQ(brv::key_ops_u64.hash(key), v);
    }
}

TEST_F(Elements, TextAndBytesHashToPinnedValues) {
    struct row { std::string run; std::uint64_t hash; };
    // The lengths reach different paths of the hash: "hello" is tail only, "brivantile" is one
    // 8-byte block plus two bytes, and the 16-digit run is two blocks with no tail.
    row const rows[] = {
        {"", 0x553e93901e462a6eull},
        {"a", 0x454ddee488c1ed6bull},
        {"hello", 0x26553298fdbe39c8ull},
        {"brivantile", 0xce36e90294f4f65cull},
        {"0123456789abcdef", 0x934b0d760642ed86ull},
        {std::string("a\0b", 3), 0xad5e8d18a1872c2full},
    };
    brv::key_variant_hash_t hash;
    for (auto const& [run, expected_hash] : rows) {
        SCOPED_TRACE(run);
        EXPECT_EQ(hash(text_key(run)), expected_hash);
        EXPECT_EQ(hash(bytes_key(run)), expected_hash);  // the core hash does not salt bytes
        EXPECT_EQ(brv::key_ops_str.hash(text_key(run)), expected_hash);
        // The bytes table XORs a constant onto the core hash, so it differs from the text table
        // for the same run.
        EXPECT_EQ(brv::key_ops_bytes.hash(bytes_key(run)), expected_hash ^ 0x9e3779b97f4a7c15ull);
        // Ties the keys to std::hash as well: a standard library whose string hash gives other
        // values fails here.
        EXPECT_EQ(std::hash<std::string_view>{}(run), expected_hash);
    }
}

TEST_F(Elements, RunHashIsMurmurHash64AWithTheLibrarySeed) {
    // A fixed seed makes a failure repeatable.
    std::mt19937_64 random(42);
    brv::key_variant_hash_t hash;
    // Lengths 0 to 69 cover every tail size from 0 to 7, after up to eight whole blocks.
    for (int length = 0; length < 70; ++length) {
        std::string run(static_cast<std::size_t>(length), '\0');
        for (char& c : run) c = static_cast<char>(random());
        ASSERT_EQ(hash(bytes_key(run)), murmur_hash_64a(run, 0xc70f6907)) << length;
        // A bytes key's partition is its core slot's low four bits with 5 flipped.
        EXPECT_EQ(brv::key_ops_bytes.hash(bytes_key(run)) & 15, (hash(bytes_key(run)) & 15) ^ 5);
    }
}

// ---------------------------------------------------------------------------------------
// Order

TEST_F(Elements, KeyOrderOfEveryKeyType) {
    struct row { brv::key_ops_t const* ops; key_variant_t less, greater; };
    std::vector<row> rows;
    rows.push_back({&brv::key_ops_i64, key_variant_t(std::int64_t{-1}), key_variant_t(std::int64_t{0})});
    rows.push_back({&brv::key_ops_i64, key_variant_t(std::numeric_limits<std::int64_t>::min()),
                    key_variant_t(std::numeric_limits<std::int64_t>::max())});
    rows.push_back({&brv::key_ops_u64, key_variant_t(std::uint64_t{1}),
                    key_variant_t(std::numeric_limits<std::uint64_t>::max())});
    rows.push_back({&brv::key_ops_str, text_key("a"), text_key("ab")});
    rows.push_back({&brv::key_ops_str, text_key("ab"), text_key("b")});
    rows.push_back({&brv::key_ops_str, text_key(""), text_key(std::string(1, '\0'))});
    // Comparing UTF-8 byte by byte already yields code point order: U+00E9 starts with 0xc3 and
    // U+20AC with 0xe2.
    rows.push_back({&brv::key_ops_str, text_key("\xc3\xa9"), text_key("\xe2\x82\xac")});  // code point order
    rows.push_back({&brv::key_ops_bytes, bytes_key(""), bytes_key(std::string(1, '\0'))});
    // As signed chars, 0x80 would be -128 and sort before 0x7f.
    rows.push_back({&brv::key_ops_bytes, bytes_key("\x7f"), bytes_key("\x80")});  // unsigned bytes
    rows.push_back({&brv::key_ops_bytes, bytes_key(std::string("a\0", 2)), bytes_key("a\x01")});
    // The runs agree for 100 bytes, so the length decides: a proper prefix sorts first.
    rows.push_back({&brv::key_ops_bytes, bytes_key(long_run('a')), bytes_key(long_run('a') + "\x01")});
    for (auto const& [ops, less, greater] : rows) {
        SCOPED_TRACE(ops->name);
        brv::key_less_t order{ops->less};
        EXPECT_TRUE(order(less, greater));
        EXPECT_FALSE(order(greater, less));
        EXPECT_FALSE(order(less, less));
        // An equal key in separate storage must not sort before the original, so the order depends
        // on content and not on addresses.
        EXPECT_FALSE(order(greater, *greater.copy()));
    }
    // The element types' own operator< must follow the same unsigned order as the tables.
    EXPECT_LT(utf8_t(std::string("\x7f")), utf8_t(std::string("\x80")));
    EXPECT_FALSE(bytes_t(std::string("x")) < bytes_t(std::string("x")));
}

TEST_F(Elements, KeyOpsTables) {
    struct row { brv::key_ops_t const& ops; brv::key_type_t type; char const* name; };
    for (auto const& [ops, type, name] : {row{brv::key_ops_i64, brv::i64_k, "int"}, row{brv::key_ops_u64, brv::u64_k, "uint"},
                                          row{brv::key_ops_str, brv::str_k, "str"}, row{brv::key_ops_bytes, brv::bytes_k, "bytes"}}) {
        EXPECT_EQ(ops.type, type);
        EXPECT_STREQ(ops.name, name);
        EXPECT_NE(ops.less, nullptr);
        EXPECT_NE(ops.hash, nullptr);
    }
    // key_hash_t calls whichever table function it is given, so here it must return the bytes hash
    // with the constant applied, not the core hash.
    brv::key_hash_t partition{brv::key_ops_bytes.hash};
    EXPECT_EQ(partition(bytes_key("")), 0x553e93901e462a6eull ^ 0x9e3779b97f4a7c15ull);
    EXPECT_TRUE(brv::key_variant_equal_t{}(text_key("same"), text_key("same")));
    EXPECT_FALSE(brv::key_variant_equal_t{}(text_key("same"), text_key("Same")));
}
