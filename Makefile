# Two entry points set up everything they need on a fresh machine:
#   make bench   the benchmarks: point operations against the Python peers, C++, then the
#                other Python scripts
#   make test    every test: C++ plain, under ASan+UBSan, under TSan; then the Python tests
#                against the plain module, an ASan+UBSan module and (threaded tests) a TSan one
.PHONY: all bench bench-cxx bench-python bench-points bench-requirements test deps python \
        python-tsan test-cxx test-plain test-asan test-tsan extension test-python \
        test-python-plain test-python-asan test-python-tsan clean

JOBS ?= $(shell nproc)
BUILD ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
PYTHON_ENV := .venv/bin/python
TSAN_RUN := $(CURDIR)/scripts/tsan_run.sh

all: test

deps:
	@scripts/ensure_packages.sh

python:
	@JOBS=$(JOBS) scripts/ensure_python.sh >/dev/null

define configure_and_build
	cmake -S . -B $(BUILD)/$(1) -G "$(GENERATOR)" -DCMAKE_BUILD_TYPE=$(2) $(3)
	cmake --build $(BUILD)/$(1) -j $(JOBS)
endef

# Line tables only (-g1): stack traces keep file and line, and the heavily templated test
# programs compile in about two thirds of the time full debug information takes.
test-plain: deps python
	$(call configure_and_build,plain,RelWithDebInfo,-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DBRIVANTILE_SANITIZER=none -DBRIVANTILE_PYTHON_EXECUTABLE=$(abspath $(PYTHON_ENV)))
	cd $(BUILD)/plain && ctest --output-on-failure -j $(JOBS)

test-asan: deps python
	$(call configure_and_build,asan,Debug,-DBRIVANTILE_SANITIZER=address -DBRIVANTILE_PYTHON_EXECUTABLE=$(abspath $(PYTHON_ENV)))
	cd $(BUILD)/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

test-tsan: deps
	$(call configure_and_build,tsan,RelWithDebInfo,-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DBRIVANTILE_SANITIZER=thread)
	cd $(BUILD)/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  $(TSAN_RUN) ctest --output-on-failure -j $(JOBS)

test-cxx: test-plain test-asan test-tsan

# --- The Python module ----------------------------------------------------------------------
# Each flavour is built the way users build it (pip through scikit-build-core) into a venv of
# its own, with a persistent CMake build directory so rebuilds are incremental, and with the
# _testing_* functions the Python tests call, which an installed module leaves out.
# $(call install_extension,venv python,flavour,extra pip options)
define install_extension
CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(1) -m pip install -q --disable-pip-version-check . \
	  -C build-dir=$(abspath $(BUILD))/extension/$(2) -C cmake.define.BRIVANTILE_TESTING_HOOKS=ON $(3)
endef

# The interpreter is not instrumented: the sanitizer runtimes are preloaded so that they come
# first, as ASan requires. Leak checking is off: the interpreter keeps its own allocations
# until exit on purpose. The free-threaded build has no malloc mode (PYTHONMALLOC), so blocks
# from the interpreter's object allocator (objects, a store's top-level block) are unchecked;
# everything the engine allocates comes from operator new and is checked.
ASAN_PRELOAD := $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
# A sanitizer stops the process at its first report, written to file descriptor 2: pytest
# captures only Python's sys.stderr then, or the report would vanish with the process.
SANITIZED_PYTEST := -m pytest tests/python -q --capture=sys
ASAN_VENV := $(abspath $(BUILD))/venv-asan
TSAN_VENV := $(abspath $(BUILD))/venv-tsan

extension: python
	$(call install_extension,$(PYTHON_ENV),plain,)

test-python-plain: extension bench-requirements
	$(PYTHON_ENV) -m pytest tests/python -q

test-python-asan: python
	@BRIVANTILE_VENV=$(ASAN_VENV) scripts/ensure_python.sh >/dev/null
	$(call install_extension,$(ASAN_VENV)/bin/python,asan,-C cmake.build-type=Debug -C cmake.define.BRIVANTILE_SANITIZER=address)
	LD_PRELOAD="$(ASAN_PRELOAD)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1 $(ASAN_VENV)/bin/python $(SANITIZED_PYTEST)

# The threaded tests against a TSan module in a TSan interpreter (scripts/ensure_tsan_python.sh).
# Setup steps run the interpreter's own code only, with reports off; the tests run with the
# interpreter's list of its own known races and stop at the first report.
python-tsan:
	@JOBS=$(JOBS) BRIVANTILE_TSAN_VENV=$(TSAN_VENV) scripts/ensure_tsan_python.sh >/dev/null

test-python-tsan: python-tsan
	TSAN_OPTIONS=report_bugs=0 $(call install_extension,$(TSAN_RUN) $(TSAN_VENV)/bin/python,tsan,-C cmake.build-type=RelWithDebInfo -C cmake.define.CMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -C cmake.define.BRIVANTILE_SANITIZER=thread)
	TSAN_OPTIONS="suppressions=$(TSAN_VENV)/tsan-suppressions.txt halt_on_error=1 second_deadlock_stack=1" \
	  $(TSAN_RUN) $(TSAN_VENV)/bin/python $(SANITIZED_PYTEST) -m threaded

test-python: test-python-plain test-python-asan test-python-tsan

test: test-cxx test-python

# --- Benchmarks -----------------------------------------------------------------------------
bench-cxx: deps
	$(call configure_and_build,bench,Release,-DBRIVANTILE_BUILD_TESTS=OFF -DBRIVANTILE_BUILD_BENCHMARKS=ON)
	@for b in $(BUILD)/bench/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$(basename $$b)"; "$$b" --benchmark_counters_tabular=true || exit 1; \
	done

# The peers the point benchmark runs against, pinned; its quick run is a test too.
bench-requirements: python
	$(PYTHON_ENV) -m pip install -q --disable-pip-version-check -r requirements-bench.txt

POINTS_BENCH := bench/bench_python_points.py

bench-points: extension bench-requirements
	@echo "== $$(basename $(POINTS_BENCH) .py)"; $(PYTHON_ENV) $(POINTS_BENCH)

bench-python: extension
	@for b in $(filter-out $(POINTS_BENCH),$(wildcard bench/bench_*.py)); do \
	  echo "== $$(basename $$b .py)"; $(PYTHON_ENV) "$$b" || exit 1; \
	done

# The point operations against their peers come first.
bench: bench-points bench-cxx bench-python

clean:
	rm -rf $(BUILD)
