// Keys and values against a real (embedded, free-threaded) interpreter: the conversions with
// their exact messages, held objects and their references, the deferred release around a
// simulated object store, and the thread-state bracket of store calls.
#include "values/conversion.hpp"  // Python.h first

#include <gtest/gtest.h>

#include "support/within_a_minute.hpp"

#include <atomic>
#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace brv = tolvenmark::brivantile;
namespace py = tolvenmark::brivantile::py;
using brv::key_variant_t;
using brv::object_t;
using brv::value_variant_t;

namespace {

PyObject* globals = nullptr;  // the namespace test expressions run in

class interpreter_environment : public ::testing::Environment {
  public:
    void SetUp() override {
        Py_InitializeEx(0);
        globals = PyDict_New();
        PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
        PyObject* done = PyRun_String(R"(
import enum, gc, sys
class MyInt(int): pass
class MyFloat(float): pass
class MyStr(str): pass
class MyBytes(bytes): pass
class Color(enum.IntEnum):
    RED = 7
class Plain: pass
)", Py_file_input, globals, globals);
        if (!done) PyErr_Print();
        ASSERT_NE(done, nullptr);
        Py_DECREF(done);
    }
    void TearDown() override {
        Py_CLEAR(globals);
        Py_FinalizeEx();
    }
};
auto* const environment = ::testing::AddGlobalTestEnvironment(new interpreter_environment);

// A new reference to the value of a Python expression; the test fails on an exception.
PyObject* eval(std::string const& expression) {
    PyObject* result = PyRun_String(expression.c_str(), Py_eval_input, globals, globals);
    if (!result) {
        PyErr_Print();
        ADD_FAILURE() << "evaluating " << expression;
    }
    return result;
}

void run(std::string const& statements) {
    PyObject* result = PyRun_String(statements.c_str(), Py_file_input, globals, globals);
    if (!result) {
        PyErr_Print();
        ADD_FAILURE() << "running " << statements;
    }
    Py_XDECREF(result);
}

// The pending exception's type name and text, cleared; empty when none is set.
std::pair<std::string, std::string> take_error() {
    PyObject* raised = PyErr_GetRaisedException();
    if (!raised) return {};
    std::pair<std::string, std::string> result{Py_TYPE(raised)->tp_name, ""};
    if (PyObject* text = PyObject_Str(raised)) {
        result.second = PyUnicode_AsUTF8(text);
        Py_DECREF(text);
    }
    Py_DECREF(raised);
    return result;
}

std::string repr(PyObject* object) {
    PyObject* text = PyObject_Repr(object);
    std::string result = text ? PyUnicode_AsUTF8(text) : "<repr failed>";
    Py_XDECREF(text);
    return result;
}

bool python_equal(PyObject* a, PyObject* b) { return PyObject_RichCompareBool(a, b, Py_EQ) == 1; }

brv::key_ops_t const* ops_named(std::string const& name) {
    for (brv::key_ops_t const* ops : {&brv::key_ops_i64, &brv::key_ops_u64, &brv::key_ops_str, &brv::key_ops_bytes})
        if (name == ops->name) return ops;
    return nullptr;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Keys

struct key_case {
    char const* store;       // key type name
    std::string expression;  // the Python key
    char const* back_type;   // on success: the exact type of the key read back
    char const* error = "";  // on failure: exception type name
    std::string message = "";
};

TEST(PyKeys, ConversionsFollowTheOrderOfTests) {
    std::vector<key_case> const cases = {
        // bool, float and float subclasses are refused on every key type, before anything else
        {"int", "True", nullptr, "TypeError", "bool is not a valid key; this store takes int keys, and bool may only be a value"},
        {"uint", "False", nullptr, "TypeError", "bool is not a valid key; this store takes uint keys, and bool may only be a value"},
        {"str", "1.0", nullptr, "TypeError", "float is not a valid key; this store takes str keys, and float may only be a value"},
        {"bytes", "MyFloat(2)", nullptr, "TypeError", "MyFloat is not a valid key; this store takes bytes keys, and MyFloat may only be a value"},
        // 64-bit bounds
        {"int", "-2**63", "int"},
        {"int", "2**63 - 1", "int"},
        {"int", "2**63", nullptr, "OverflowError", "key does not fit a signed 64-bit integer"},
        {"int", "-2**63 - 1", nullptr, "OverflowError", "key does not fit a signed 64-bit integer"},
        {"uint", "0", "int"},
        {"uint", "2**64 - 1", "int"},
        {"uint", "-1", nullptr, "OverflowError", "key does not fit an unsigned 64-bit integer"},
        {"uint", "2**64", nullptr, "OverflowError", "key does not fit an unsigned 64-bit integer"},
        {"uint", "-2**70", nullptr, "OverflowError", "key does not fit an unsigned 64-bit integer"},
        // subclasses are accepted and come back as the base type
        {"int", "Color.RED", "int"},
        {"uint", "MyInt(5)", "int"},
        {"str", "MyStr('x')", "str"},
        {"bytes", "MyBytes(b'x')", "bytes"},
        // text and bytes, empty ones included
        {"str", "''", "str"},
        {"str", "'a\\x00b \\u00e9\\u20ac\\U0001f600'", "str"},
        {"bytes", "b''", "bytes"},
        {"bytes", "bytes(range(256))", "bytes"},
        {"str", "'\\ud800'", nullptr, "UnicodeEncodeError", ""},  // the interpreter's own message
        // everything else
        {"bytes", "bytearray(b'x')", nullptr, "TypeError", "bytearray is not a valid key; this store takes bytes keys"},
        {"int", "'1'", nullptr, "TypeError", "str is not a valid key; this store takes int keys"},
        {"str", "1", nullptr, "TypeError", "int is not a valid key; this store takes str keys"},
        {"str", "b'x'", nullptr, "TypeError", "bytes is not a valid key; this store takes str keys"},
        {"uint", "None", nullptr, "TypeError", "NoneType is not a valid key; this store takes uint keys"},
    };
    for (key_case const& test : cases) {
        SCOPED_TRACE(std::string(test.store) + " store, key " + test.expression);
        PyObject* object = eval(test.expression);
        ASSERT_NE(object, nullptr);
        key_variant_t key(std::int64_t{-99});
        bool converted = py::key_from_python(object, ops_named(test.store), key);
        if (test.back_type) {
            ASSERT_TRUE(converted) << take_error().second;
            EXPECT_EQ(key.index(), ops_named(test.store)->type);
            PyObject* back = py::key_to_python(key);
            ASSERT_NE(back, nullptr);
            EXPECT_STREQ(Py_TYPE(back)->tp_name, test.back_type);
            EXPECT_TRUE(python_equal(back, object)) << repr(back);
            Py_DECREF(back);
        } else {
            EXPECT_FALSE(converted);
            auto [type, message] = take_error();
            EXPECT_EQ(type, test.error);
            if (!test.message.empty()) {
                EXPECT_EQ(message, test.message);
            }
            EXPECT_EQ(key.index(), brv::i64_k);  // the output is untouched
            EXPECT_EQ(key.i64(), -99);
        }
        Py_DECREF(object);
    }
}

TEST(PyKeys, StoredTextIsItsUtf8Bytes) {
    PyObject* object = eval("'\\u00e9\\x00'");
    key_variant_t key;
    ASSERT_TRUE(py::key_from_python(object, &brv::key_ops_str, key));
    EXPECT_EQ(key.run(), std::string("\xc3\xa9\0", 3));
    Py_DECREF(object);
}

// ---------------------------------------------------------------------------------------
// Values

struct value_case {
    brv::value_mode_t mode;
    std::string expression;
    int index;                // on success: the alternative stored
    char const* back = "";    // on success: a Python expression the value must read back as
    char const* error = "";   // on failure: exception type name
    std::string message = "";
};

TEST(PyValues, ConversionsFollowTheOrderOfTests) {
    using brv::objects_k;
    using brv::scalars_k;
    std::string const too_wide = "integers outside the 64-bit range are not supported";
    std::vector<value_case> const cases = {
        {scalars_k, "True", brv::value_bool_k, "True"},
        {scalars_k, "False", brv::value_bool_k, "False"},
        {scalars_k, "1", brv::value_i64_k, "1"},
        {scalars_k, "-2**63", brv::value_i64_k, "-2**63"},
        {scalars_k, "2**63", brv::value_u64_k, "2**63"},
        {scalars_k, "2**64 - 1", brv::value_u64_k, "2**64 - 1"},
        {scalars_k, "2**64", -1, "", "OverflowError", too_wide},
        {scalars_k, "-2**63 - 1", -1, "", "OverflowError", too_wide},
        {objects_k, "2**64", -1, "", "OverflowError", too_wide},  // refused in object mode as well
        {objects_k, "-2**100", -1, "", "OverflowError", too_wide},
        {scalars_k, "2.5", brv::value_double_k, "2.5"},
        {scalars_k, "float('inf')", brv::value_double_k, "float('inf')"},
        {scalars_k, "MyFloat(1.5)", brv::value_double_k, "1.5"},
        {scalars_k, "'text \\u20ac'", brv::value_str_k, "'text \\u20ac'"},
        {scalars_k, "b'\\x00\\xff'", brv::value_bytes_k, "b'\\x00\\xff'"},
        {scalars_k, "'\\udfff'", -1, "", "UnicodeEncodeError", ""},
        {objects_k, "'\\udfff'", -1, "", "UnicodeEncodeError", ""},
        // subclasses of the scalar types stay scalars in object mode and read back as the base
        {objects_k, "Color.RED", brv::value_i64_k, "7"},
        {objects_k, "MyInt(2**63)", brv::value_u64_k, "2**63"},
        {objects_k, "MyStr('s')", brv::value_str_k, "'s'"},
        {objects_k, "MyBytes(b'b')", brv::value_bytes_k, "b'b'"},
        {objects_k, "MyFloat(0.25)", brv::value_double_k, "0.25"},
        {objects_k, "True", brv::value_bool_k, "True"},
        // other types: refused as scalars, held as objects
        {scalars_k, "None", -1, "", "TypeError", "unsupported value type: NoneType; build the store with value='object' to store it"},
        {scalars_k, "bytearray()", -1, "", "TypeError", "unsupported value type: bytearray; build the store with value='object' to store it"},
        {scalars_k, "Plain()", -1, "", "TypeError", "unsupported value type: Plain; build the store with value='object' to store it"},
        {objects_k, "None", brv::value_object_k, "None"},
        {objects_k, "[1, 2]", brv::value_object_k, "[1, 2]"},
    };
    brv::releases_t ledger;
    for (value_case const& test : cases) {
        SCOPED_TRACE(std::string(test.mode == brv::objects_k ? "object" : "scalar") + " mode, value " + test.expression);
        PyObject* object = eval(test.expression);
        ASSERT_NE(object, nullptr);
        value_variant_t value(std::int64_t{-99});
        bool converted = py::value_from_python(object, test.mode, &ledger, value);
        if (test.index >= 0) {
            ASSERT_TRUE(converted) << take_error().second;
            EXPECT_EQ(value.index(), static_cast<std::size_t>(test.index));
            PyObject* back = py::value_to_python(value);
            ASSERT_NE(back, nullptr);
            PyObject* expected = eval(test.back);
            EXPECT_EQ(Py_TYPE(back), Py_TYPE(expected)) << Py_TYPE(back)->tp_name;  // the base type, True not 1
            EXPECT_TRUE(python_equal(back, expected)) << repr(back);
            if (value.holds_object()) {
                EXPECT_EQ(back, object) << "an object value reads back as itself";
            }
            Py_DECREF(expected);
            Py_DECREF(back);
        } else {
            EXPECT_FALSE(converted);
            auto [type, message] = take_error();
            EXPECT_EQ(type, test.error);
            if (!test.message.empty()) {
                EXPECT_EQ(message, test.message);
            }
            EXPECT_EQ(value.index(), brv::value_i64_k);
        }
        Py_DECREF(object);
    }
}

TEST(PyValues, ObjectValuesCountTheirReferences) {
    brv::releases_t ledger;
    PyObject* object = eval("Plain()");
    Py_ssize_t base = Py_REFCNT(object);
    {
        value_variant_t value;
        ASSERT_TRUE(py::value_from_python(object, brv::objects_k, &ledger, value));
        EXPECT_EQ(Py_REFCNT(object), base + 1);
        EXPECT_EQ(std::get<object_t>(value.value).releases, &ledger);
        {
            auto copy = value.copy();
            ASSERT_TRUE(copy.has_value());
            EXPECT_EQ(Py_REFCNT(object), base + 2);
            value_variant_t moved(std::move(*copy));
            EXPECT_EQ(Py_REFCNT(object), base + 2);
        }
        EXPECT_EQ(Py_REFCNT(object), base + 1);
        // Converting over a held object gives the former reference back.
        PyObject* number = eval("3");
        ASSERT_TRUE(py::value_from_python(number, brv::objects_k, &ledger, value));
        EXPECT_EQ(Py_REFCNT(object), base);
        Py_DECREF(number);
    }
    EXPECT_EQ(Py_REFCNT(object), base);
    Py_DECREF(object);
}

TEST(PyValues, PairsConvertKeyThenValue) {
    key_variant_t key(brv::utf8_t(std::string("k")));
    value_variant_t value(std::uint64_t{1} << 63);
    PyObject* pair = py::pair_to_python(key, value);
    ASSERT_NE(pair, nullptr);
    PyObject* expected = eval("('k', 2**63)");
    EXPECT_TRUE(python_equal(pair, expected)) << repr(pair);
    Py_DECREF(expected);
    Py_DECREF(pair);

    // Stored bytes that are not UTF-8 cannot be a str key: the error passes through.
    key_variant_t broken(brv::utf8_t(std::string("\xff")));
    EXPECT_EQ(py::pair_to_python(broken, value), nullptr);
    EXPECT_EQ(take_error().first, "UnicodeDecodeError");
    EXPECT_EQ(py::key_to_python(broken), nullptr);
    EXPECT_EQ(take_error().first, "UnicodeDecodeError");
}

TEST(PyValues, OwnBytesRefusesANegativeLength) {
    brv::owned_run_t out("kept");
    EXPECT_FALSE(py::own_bytes("abc", -1, out));
    EXPECT_EQ(take_error().first, "MemoryError");
    EXPECT_EQ(out.view(), "kept");
    EXPECT_TRUE(py::own_bytes("abc", 2, out));
    EXPECT_EQ(out.view(), "ab");
}

// ---------------------------------------------------------------------------------------
// A simulated object-mode store: slots of values behind one store lock, bracketed on the
// container's ledger exactly as the store slots bracket their work.

namespace {

thread_local bool store_lock_held = false;
std::atomic<int> finalisers_under_a_lock{0};
std::atomic<int> finalisers_run{0};

struct object_store {
    static constexpr int slots_k = 8;
    brv::releases_t ledger;
    brv::spin_shared_mutex_t lock;
    value_variant_t slots[slots_k];

    // A point write: the displaced value leaves with the spent element, after the lock.
    bool assign(int slot, PyObject* object) {
        value_variant_t incoming;
        if (!py::value_from_python(object, brv::objects_k, &ledger, incoming)) return false;
        py::run_over_values(brv::objects_k, [&] {
            brv::shared_lock bracket(ledger);
            value_variant_t element = std::move(incoming);
            {
                brv::unique_lock guard(lock);
                store_lock_held = true;
                std::swap(slots[slot], element);
                store_lock_held = false;
            }
        });
        return true;
    }

    // An erase: the value is destroyed under the lock.
    void erase(int slot) {
        py::run_over_values(brv::objects_k, [&] {
            brv::shared_lock bracket(ledger);
            brv::unique_lock guard(lock);
            store_lock_held = true;
            slots[slot] = value_variant_t();
            store_lock_held = false;
        });
    }
};

object_store* the_store = nullptr;

// Called from finalisers: writes into the same store, and reports a finaliser that ran
// under the store lock (where writing would deadlock).
PyObject* store_write(PyObject*, PyObject* argument) {
    finalisers_run.fetch_add(1, std::memory_order_relaxed);
    if (store_lock_held) {
        finalisers_under_a_lock.fetch_add(1, std::memory_order_relaxed);
        Py_RETURN_FALSE;
    }
    if (the_store && !the_store->assign(object_store::slots_k - 1, argument)) return nullptr;
    Py_RETURN_TRUE;
}
PyMethodDef store_write_def{"store_write", &store_write, METH_O, nullptr};

class PyReleases : public ::testing::Test {
  protected:
    void SetUp() override {
        finalisers_under_a_lock = 0;
        finalisers_run = 0;
        store_ = new object_store;
        the_store = store_;
        PyObject* function = PyCFunction_New(&store_write_def, nullptr);
        PyDict_SetItemString(globals, "store_write", function);
        Py_DECREF(function);
        run(R"(
finalised = []
class Tracked:
    def __init__(self, name): self.name = name
    def __del__(self): finalised.append((self.name, store_write(self.name)))
)");
    }
    void TearDown() override {
        the_store = nullptr;
        delete store_;
        EXPECT_EQ(finalisers_under_a_lock.load(), 0) << "a finaliser ran under the store lock";
    }

    object_store* store_ = nullptr;
};

} // namespace

TEST_F(PyReleases, AReplacedObjectsFinaliserRunsAfterTheLockAndMayWriteTheSameStore) {
    PyObject* first = eval("Tracked('first')");
    ASSERT_TRUE(store_->assign(0, first));
    Py_DECREF(first);  // the store holds the only reference now
    PyObject* second = eval("Tracked('second')");
    ASSERT_TRUE(store_->assign(0, second));
    Py_DECREF(second);
    PyObject* finalised = eval("finalised");
    PyObject* expected = eval("[('first', True)]");
    EXPECT_TRUE(python_equal(finalised, expected)) << repr(finalised);
    Py_DECREF(finalised);
    Py_DECREF(expected);
    // The finaliser's own write landed.
    PyObject* written = py::value_to_python(store_->slots[object_store::slots_k - 1]);
    EXPECT_EQ(repr(written), "'first'");
    Py_DECREF(written);
}

TEST_F(PyReleases, AnErasedObjectIsReleasedWhenTheCallCountsOut) {
    PyObject* object = eval("Tracked('erased')");
    ASSERT_TRUE(store_->assign(0, object));
    Py_DECREF(object);
    {
        // A second call in flight holds the release back until it, too, counts out.
        brv::shared_lock other_call(store_->ledger);
        store_->erase(0);
        EXPECT_EQ(finalisers_run.load(), 0);
        EXPECT_EQ(store_->ledger.pending(), 1u);
    }
    EXPECT_EQ(finalisers_run.load(), 1);
    EXPECT_EQ(store_->ledger.pending(), 0u);
}

// Two threads replace values of one object store at once: every displaced object is
// finalised exactly once, by whichever call left last, none under the lock, none leaked.
TEST_F(PyReleases, ConcurrentReplacementsReleaseEveryObjectOnce) {
    constexpr int threads = 2, iterations = 2000;
    PyObject* tracked = eval("Tracked");
    std::barrier start(threads);
    std::vector<std::thread> workers;
    Py_BEGIN_ALLOW_THREADS
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            PyGILState_STATE state = PyGILState_Ensure();
            {
                py::detached_thread_t waiting;
                start.arrive_and_wait();
            }
            for (int i = 0; i < iterations; ++i) {
                PyObject* name = PyUnicode_FromFormat("t%d-%d", t, i);
                PyObject* object = PyObject_CallOneArg(tracked, name);
                Py_DECREF(name);
                if (!object || !store_->assign(i % (object_store::slots_k - 1), object)) {
                    PyErr_Print();
                    ADD_FAILURE();
                }
                Py_XDECREF(object);
                if (i % 7 == 0) store_->erase((i + 3) % (object_store::slots_k - 1));
            }
            PyGILState_Release(state);
        });
    }
    for (std::thread& worker : workers) worker.join();
    Py_END_ALLOW_THREADS
    EXPECT_FALSE(store_->ledger.armed());
    for (int slot = 0; slot < object_store::slots_k - 1; ++slot) store_->erase(slot);
    EXPECT_EQ(store_->ledger.pending(), 0u);
    EXPECT_EQ(store_->ledger.withheld(), 0u);
    // Every finaliser wrote its name into the last slot; all of them ran.
    EXPECT_EQ(finalisers_run.load(), threads * iterations);
    Py_DECREF(tracked);
}

// ---------------------------------------------------------------------------------------
// The thread-state bracket

TEST(PyRunOverValues, ScalarCallsRunDetachedObjectCallsAttached) {
    PyThreadState* self = PyThreadState_Get();
    EXPECT_EQ(py::run_over_values(brv::scalars_k, [] { return PyThreadState_GetUnchecked(); }), nullptr);
    EXPECT_EQ(py::run_over_values(brv::objects_k, [] { return PyThreadState_GetUnchecked(); }), self);
    EXPECT_EQ(PyThreadState_GetUnchecked(), self);

    brv::spin_shared_mutex_t lock;
    for (brv::value_mode_t mode : {brv::scalars_k, brv::objects_k}) {
        auto [state, word] = py::run_over_values(mode, lock, [&] {
            return std::pair{PyThreadState_GetUnchecked(), lock.state()};
        });
        EXPECT_EQ(state, mode == brv::objects_k ? self : nullptr);
        EXPECT_EQ(word, brv::spin_shared_mutex_t::writer_held_k);
        EXPECT_EQ(lock.state(), 0u);
        EXPECT_EQ(PyThreadState_GetUnchecked(), self);
    }
}

// A thread waiting for an object's lock waits detached, so the holder can stop the world
// (a collection) while the other thread waits. Waiting attached would deadlock here.
TEST(PyRunOverValues, AWaiterForAnObjectsLockDoesNotHoldUpTheWorld) {
    brv::spin_shared_mutex_t lock;
    std::atomic<bool> waiter_done{false};
    std::thread waiter;
    py::run_over_values(brv::objects_k, lock, [&] {
        Py_BEGIN_ALLOW_THREADS
        waiter = std::thread([&] {
            PyGILState_STATE state = PyGILState_Ensure();
            py::run_over_values(brv::objects_k, lock, [] {});
            waiter_done = true;
            PyGILState_Release(state);
        });
        Py_END_ALLOW_THREADS
        brv::testing::within_a_minute(
            [&] { return (lock.state() & brv::spin_shared_mutex_t::writers_waiting_mask_k) != 0; },
            "the waiter to wait for the objects' lock");
        EXPECT_GE(PyGC_Collect(), 0);
        EXPECT_FALSE(waiter_done.load());
    });
    Py_BEGIN_ALLOW_THREADS
    waiter.join();
    Py_END_ALLOW_THREADS
    EXPECT_TRUE(waiter_done.load());
}
