#pragma once
// Stored keys and values: the tagged values every store holds, their copies, and the
// functions that order and hash keys.
//
// Keys and values own their storage alone; stores move them in and out and hand out deep
// copies made with `copy()`, which never throws (a failed allocation is out_of_memory_heap_k).
// The copy constructors and copy assignments of text and bytes may throw std::bad_alloc;
// code below the Python types uses `copy()` instead.
//
// This header needs neither Python.h nor libpython: a held Python object is an opaque
// pointer whose reference count is changed only through the hooks of references.hpp.
//
//   key_variant_t    0 int64  1 uint64  2 utf8_t  3 bytes_t                 (= key_type_t)
//   value_variant_t  0 int64  1 uint64  2 double  3 bool  4 utf8_t  5 bytes_t  6 object_t

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "brivantile/shared.hpp"
#include "brivantile/status.hpp"
#include "values/owned_run.hpp"
#include "values/references.hpp"
#include "values/releases.hpp"

namespace tolvenmark::brivantile {

// ---------------------------------------------------------------------------------------
// Owned byte runs.

namespace detail {

// Unsigned bytewise order; a prefix sorts before the longer run.
inline bool run_less(std::string_view a, std::string_view b) noexcept {
    std::size_t common = a.size() < b.size() ? a.size() : b.size();
    if (common != 0)
        if (int order = std::memcmp(a.data(), b.data(), common); order != 0) return order < 0;
    return a.size() < b.size();
}

// The standard library's byte-string hash; with libstdc++ on a 64-bit target this is
// std::_Hash_bytes (MurmurHash64A) with seed 0xc70f6907.
inline std::uint64_t hash_run(std::string_view run) noexcept { return std::hash<std::string_view>{}(run); }

} // namespace detail

// Owned UTF-8 text; may hold NUL bytes. A move leaves the source empty.
struct utf8_t {
    owned_run_t text;

    utf8_t() noexcept = default;
    explicit utf8_t(owned_run_t&& run) noexcept : text(std::move(run)) {}
    explicit utf8_t(std::string_view run) : text(run) {}  // may throw std::bad_alloc
    utf8_t(utf8_t const&) = default;  // may throw std::bad_alloc
    utf8_t(utf8_t&&) noexcept = default;
    utf8_t& operator=(utf8_t const&) = default;  // may throw std::bad_alloc
    utf8_t& operator=(utf8_t&&) noexcept = default;

    expected<utf8_t> copy() const noexcept {
        utf8_t result;
        if (!result.text.assign(text.view())) return out_of_memory_heap_k;
        return result;
    }

    friend bool operator==(utf8_t const& a, utf8_t const& b) noexcept { return a.text == b.text; }
    friend bool operator<(utf8_t const& a, utf8_t const& b) noexcept { return detail::run_less(a.text, b.text); }
};

// Owned byte string. Same comparison, moves and copies as utf8_t.
struct bytes_t {
    owned_run_t data;

    bytes_t() noexcept = default;
    explicit bytes_t(owned_run_t&& run) noexcept : data(std::move(run)) {}
    explicit bytes_t(std::string_view run) : data(run) {}  // may throw std::bad_alloc
    bytes_t(bytes_t const&) = default;  // may throw std::bad_alloc
    bytes_t(bytes_t&&) noexcept = default;
    bytes_t& operator=(bytes_t const&) = default;  // may throw std::bad_alloc
    bytes_t& operator=(bytes_t&&) noexcept = default;

    expected<bytes_t> copy() const noexcept {
        bytes_t result;
        if (!result.data.assign(data.view())) return out_of_memory_heap_k;
        return result;
    }

    friend bool operator==(bytes_t const& a, bytes_t const& b) noexcept { return a.data == b.data; }
    friend bool operator<(bytes_t const& a, bytes_t const& b) noexcept { return detail::run_less(a.data, b.data); }
};

// ---------------------------------------------------------------------------------------
// A Python object held as a value: one strong reference, and the ledger of the container
// whose store holds it. Destruction gives the reference back through the ledger, which
// defers the release while a store call on the container is under way, until the thread of
// such a call leaves its outermost bracket.

struct object_t {
    PyObject* held = nullptr;         // owned strong reference; null when empty or moved from
    releases_t* releases = nullptr;   // the owning container's ledger; may be null

    object_t() noexcept = default;

    // Takes a new strong reference (Py_XINCREF).
    object_t(PyObject* object, releases_t* ledger) noexcept : held(object), releases(ledger) {
        take_reference(object);
    }
    object_t(object_t const& other) noexcept : held(other.held), releases(other.releases) {
        take_reference(held);
    }
    object_t(object_t&& other) noexcept
        : held(std::exchange(other.held, nullptr)), releases(std::exchange(other.releases, nullptr)) {}

    // The target's former reference leaves with the source and is given back when the
    // source is destroyed.
    object_t& operator=(object_t&& other) noexcept {
        std::swap(held, other.held);
        std::swap(releases, other.releases);
        return *this;
    }

    // The new reference is taken before the former one is given back, so assigning an
    // object to a value that holds the only other reference to it never frees it.
    object_t& operator=(object_t const& other) noexcept {
        if (this == &other) return *this;
        take_reference(other.held);
        PyObject* former = std::exchange(held, other.held);
        releases_t* former_ledger = std::exchange(releases, other.releases);
        give_back(former, former_ledger);
        return *this;
    }

    ~object_t() {
        if (held) give_back(std::exchange(held, nullptr), releases);
    }

    // Releases the reference, or records it in the ledger while a store call on the
    // ledger's container is under way (in a forked child, a call of the child's: see
    // releases.hpp). A reference that can be neither recorded nor released safely is
    // withheld (see releases.hpp). Out of line: inlined into a value's destructor, the
    // ledger's look made every destroyed value save and restore six registers, scalars too
    // (about a seventh of a transfer's destroys and copies).
    [[gnu::noinline]] static void give_back(PyObject* object, releases_t* ledger) noexcept {
        if (!object) return;
        if (ledger && ledger->defers()) {
            if (succeeded(ledger->record(object))) return;
            ledger->withhold(object);
            return;
        }
        release_reference(object);
    }

    // Values compare by identity; only used by tests and by the variants' equality.
    friend bool operator==(object_t const& a, object_t const& b) noexcept { return a.held == b.held; }
};

// ---------------------------------------------------------------------------------------
// Keys.

enum key_type_t : std::uint8_t {
    i64_k = 0,
    u64_k = 1,
    str_k = 2,
    bytes_k = 3,
};

// How a map container stores its values: copies of scalars only, or Python objects too.
enum value_mode_t : std::uint8_t {
    scalars_k = 0,
    objects_k = 1,
};

struct key_variant_t {
    using alternatives_t = std::variant<std::int64_t, std::uint64_t, utf8_t, bytes_t>;
    alternatives_t value;  // default: the signed integer 0

    key_variant_t() noexcept = default;
    key_variant_t(std::int64_t integer) noexcept : value(std::in_place_index<i64_k>, integer) {}
    key_variant_t(std::uint64_t integer) noexcept : value(std::in_place_index<u64_k>, integer) {}
    key_variant_t(utf8_t&& text) noexcept : value(std::in_place_index<str_k>, std::move(text)) {}
    key_variant_t(bytes_t&& bytes) noexcept : value(std::in_place_index<bytes_k>, std::move(bytes)) {}
    key_variant_t(key_variant_t const&) = default;             // may throw std::bad_alloc
    key_variant_t(key_variant_t&&) noexcept = default;
    key_variant_t& operator=(key_variant_t const&) = default;  // may throw std::bad_alloc
    key_variant_t& operator=(key_variant_t&&) noexcept = default;

    std::size_t index() const noexcept { return value.index(); }

    // Unchecked access to the alternative the caller knows the key holds.
    std::int64_t i64() const noexcept { return *std::get_if<i64_k>(&value); }
    std::uint64_t u64() const noexcept { return *std::get_if<u64_k>(&value); }
    owned_run_t const& run() const noexcept {
        return index() == str_k ? std::get_if<str_k>(&value)->text : std::get_if<bytes_k>(&value)->data;
    }

    expected<key_variant_t> copy() const noexcept {
        switch (value.index()) {
        case i64_k: return key_variant_t(i64());
        case u64_k: return key_variant_t(u64());
        case str_k: {
            auto text = std::get_if<str_k>(&value)->copy();
            if (!text) return text.status();
            return key_variant_t(std::move(*text));
        }
        default: {
            auto bytes = std::get_if<bytes_k>(&value)->copy();
            if (!bytes) return bytes.status();
            return key_variant_t(std::move(*bytes));
        }
        }
    }

    friend bool operator==(key_variant_t const& a, key_variant_t const& b) noexcept { return a.value == b.value; }
};
static_assert(std::is_nothrow_move_constructible_v<key_variant_t>);
static_assert(std::is_nothrow_move_assignable_v<key_variant_t>);

// ---------------------------------------------------------------------------------------
// Values.

enum value_index_t : std::uint8_t {
    value_i64_k = 0,
    value_u64_k = 1,
    value_double_k = 2,
    value_bool_k = 3,
    value_str_k = 4,
    value_bytes_k = 5,
    value_object_k = 6,
};

// Move and copy assignment are the variant's own: the same alternative is assigned in place
// (two object_t swap, so the displaced reference leaves with the source); another
// alternative destroys the target and constructs anew. A copy of text or bytes into another
// alternative is made first and then moved in, so a failed copy leaves the target as it was.
struct value_variant_t {
    using alternatives_t = std::variant<std::int64_t, std::uint64_t, double, bool, utf8_t, bytes_t, object_t>;
    alternatives_t value;  // default: the signed integer 0

    value_variant_t() noexcept = default;
    value_variant_t(std::int64_t integer) noexcept : value(std::in_place_index<value_i64_k>, integer) {}
    value_variant_t(std::uint64_t integer) noexcept : value(std::in_place_index<value_u64_k>, integer) {}
    value_variant_t(double real) noexcept : value(std::in_place_index<value_double_k>, real) {}
    // Exactly bool: a pointer or an integer must not turn into a flag by conversion.
    template <std::same_as<bool> flag_t>
    value_variant_t(flag_t flag) noexcept : value(std::in_place_index<value_bool_k>, flag) {}
    value_variant_t(utf8_t&& text) noexcept : value(std::in_place_index<value_str_k>, std::move(text)) {}
    value_variant_t(bytes_t&& bytes) noexcept : value(std::in_place_index<value_bytes_k>, std::move(bytes)) {}
    value_variant_t(object_t&& object) noexcept : value(std::in_place_index<value_object_k>, std::move(object)) {}
    value_variant_t(value_variant_t const&) = default;             // may throw std::bad_alloc
    value_variant_t(value_variant_t&&) noexcept = default;
    value_variant_t& operator=(value_variant_t const&) = default;  // may throw std::bad_alloc
    value_variant_t& operator=(value_variant_t&&) noexcept = default;
    ~value_variant_t() = default;

    std::size_t index() const noexcept { return value.index(); }
    bool holds_object() const noexcept { return value.index() == value_object_k; }

    // For a copy that dies attached and outside every lock (a value handed to Python): it
    // then gives its reference back at once. Through the ledger it would be recorded whenever
    // any other call on the container is in flight, which under many readers is every time,
    // each record taking the ledger's guard.
    void forget_ledger() noexcept {
        if (auto* object = std::get_if<value_object_k>(&value)) object->releases = nullptr;
    }

    expected<value_variant_t> copy() const noexcept {
        switch (value.index()) {
        case value_str_k: {
            auto text = std::get_if<value_str_k>(&value)->copy();
            if (!text) return text.status();
            return value_variant_t(std::move(*text));
        }
        case value_bytes_k: {
            auto bytes = std::get_if<value_bytes_k>(&value)->copy();
            if (!bytes) return bytes.status();
            return value_variant_t(std::move(*bytes));
        }
        default:
            // Scalars copy; an object copy takes a new reference. Neither allocates, so the
            // variant's own copy, which could throw only for text and bytes, cannot.
            return value_variant_t(*this);
        }
    }

    // The variant's swap: two of one alternative swap in place (a scalar's swap is two
    // moves of a word, where std::swap's three moves through a temporary visit each).
    friend void swap(value_variant_t& a, value_variant_t& b) noexcept { a.value.swap(b.value); }

    // Copy assignment that reports a failed allocation instead of throwing.
    status_t assign_copy(value_variant_t const& source) noexcept {
        try {
            *this = source;
            return success_k;
        } catch (...) {
            return out_of_memory_heap_k;
        }
    }

    friend bool operator==(value_variant_t const& a, value_variant_t const& b) noexcept { return a.value == b.value; }
};
static_assert(std::is_nothrow_move_constructible_v<value_variant_t>);
static_assert(std::is_nothrow_move_assignable_v<value_variant_t>);

// The element of map stores.
using entry_t = mapping<key_variant_t, value_variant_t>;

// ---------------------------------------------------------------------------------------
// Hashing and equality of the hash-table cores.

// Integers hash to their own 64 bits, text and bytes to the standard byte-string hash of
// their bytes. No further mixing: the core spreads the bits itself.
inline std::uint64_t core_hash_of(key_variant_t const& key) noexcept {
    switch (key.index()) {
    case i64_k: return static_cast<std::uint64_t>(key.i64());
    case u64_k: return key.u64();
    default: return detail::hash_run(key.run());
    }
}

// A text or bytes key looked up with its core hash worked out once, before any lock: a
// partitioned store chooses the partition from it and the partition's table probes with it,
// where a bare key would be hashed by each (reading all its bytes every time). The bytes are
// borrowed (from the Python object looked up, or from a key) and must outlive the lookup;
// equal to exactly the stored keys of its type with those bytes.
struct hashed_key_t {
    std::string_view run;
    std::uint64_t hash = 0;
    key_type_t type = str_k;  // str_k or bytes_k

    static hashed_key_t of(key_type_t type, std::string_view run) noexcept {
        return {run, detail::hash_run(run), type};
    }
    // A text or bytes key's.
    static hashed_key_t of(key_variant_t const& key) noexcept {
        return of(static_cast<key_type_t>(key.index()), key.run());
    }
};

struct key_variant_hash_t {
    std::size_t operator()(key_variant_t const& key) const noexcept { return core_hash_of(key); }
    std::size_t operator()(hashed_key_t const& key) const noexcept { return key.hash; }
};

// Same alternative and same integer or same bytes. Integers, the common keys, compare inline
// instead of through the variant's visitation (an indirect call on every probed slot).
struct key_variant_equal_t {
    bool operator()(key_variant_t const& a, key_variant_t const& b) const noexcept {
        std::size_t const alternative = a.index();
        if (alternative != b.index()) return false;
        switch (alternative) {
        case i64_k: return a.i64() == b.i64();
        case u64_k: return a.u64() == b.u64();
        default: return a.run().view() == b.run().view();
        }
    }
    bool operator()(key_variant_t const& a, hashed_key_t const& b) const noexcept {
        return a.index() == b.type && a.run().view() == b.run;
    }
    bool operator()(hashed_key_t const& a, key_variant_t const& b) const noexcept { return (*this)(b, a); }
};

// ---------------------------------------------------------------------------------------
// The key functions of one key type. Each takes keys that hold its own alternative only.

inline constexpr std::uint64_t bytes_partition_salt_k = 0x9e3779b97f4a7c15ull;

inline bool key_less_i64(key_variant_t const& a, key_variant_t const& b) noexcept { return a.i64() < b.i64(); }
inline bool key_less_u64(key_variant_t const& a, key_variant_t const& b) noexcept { return a.u64() < b.u64(); }
inline bool key_less_str(key_variant_t const& a, key_variant_t const& b) noexcept {
    return detail::run_less(a.run(), b.run());
}
inline bool key_less_bytes(key_variant_t const& a, key_variant_t const& b) noexcept {
    return detail::run_less(a.run(), b.run());
}

inline std::size_t key_hash_i64(key_variant_t const& key) noexcept { return static_cast<std::uint64_t>(key.i64()); }
inline std::size_t key_hash_u64(key_variant_t const& key) noexcept { return key.u64(); }
inline std::size_t key_hash_str(key_variant_t const& key) noexcept { return detail::hash_run(key.run()); }
// The partition hash of bytes keys is the core hash with a fixed salt: partition index (core hash & 15) ^ 5.
inline std::size_t key_hash_bytes(key_variant_t const& key) noexcept {
    return detail::hash_run(key.run()) ^ bytes_partition_salt_k;
}

using key_less_fn_t = bool (*)(key_variant_t const&, key_variant_t const&) noexcept;
using key_hash_fn_t = std::size_t (*)(key_variant_t const&) noexcept;

// The ordering of the ordered cores and of merged partition walks. int keys, the common
// case, compare inline: a tree descent or a walk then pays a predictable branch per key
// rather than an indirect call.
struct key_less_t {
    key_less_fn_t less = nullptr;
    bool operator()(key_variant_t const& a, key_variant_t const& b) const noexcept {
        if (less == &key_less_i64) return a.i64() < b.i64();
        return less(a, b);
    }
};

// The partition hash of partitioned stores. A hashed key gives the same partition as its
// bare key without reading the key again: every key type's partition hash is its core hash,
// bytes keys' with the salt.
struct key_hash_t {
    key_hash_fn_t hash = nullptr;
    std::size_t operator()(key_variant_t const& key) const noexcept { return hash(key); }
    std::size_t operator()(hashed_key_t const& key) const noexcept {
        return hash == &key_hash_bytes ? key.hash ^ bytes_partition_salt_k : key.hash;
    }
};

struct key_ops_t {
    key_type_t type;
    char const* name;
    key_less_fn_t less;
    key_hash_fn_t hash;
};

inline constexpr key_ops_t key_ops_i64{i64_k, "int", &key_less_i64, &key_hash_i64};
inline constexpr key_ops_t key_ops_u64{u64_k, "uint", &key_less_u64, &key_hash_u64};
inline constexpr key_ops_t key_ops_str{str_k, "str", &key_less_str, &key_hash_str};
inline constexpr key_ops_t key_ops_bytes{bytes_k, "bytes", &key_less_bytes, &key_hash_bytes};

static_assert(std::is_same_v<std::variant_alternative_t<i64_k, key_variant_t::alternatives_t>, std::int64_t>);
static_assert(std::is_same_v<std::variant_alternative_t<bytes_k, key_variant_t::alternatives_t>, bytes_t>);
static_assert(std::is_same_v<std::variant_alternative_t<value_bool_k, value_variant_t::alternatives_t>, bool>);
static_assert(std::is_same_v<std::variant_alternative_t<value_object_k, value_variant_t::alternatives_t>, object_t>);
static_assert(sizeof(std::size_t) == 8, "hashes are 64-bit words");
// A text or bytes alternative (an owned_run_t) and the index byte: what every slot of a
// hash core holds per key and per value.
static_assert(sizeof(key_variant_t) == 40 && sizeof(value_variant_t) == 40);

} // namespace tolvenmark::brivantile
