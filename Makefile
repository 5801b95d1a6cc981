# Two entry points set up everything they need on a fresh machine:
#   make bench   the benchmarks (the main job for now)
#   make test    every test: C++ plain, under ASan+UBSan, under TSan; then the Python tests
.PHONY: all bench test deps python test-cxx test-plain test-asan test-tsan test-python clean

JOBS ?= $(shell nproc)
BUILD ?= build
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
PYTHON_ENV := .venv/bin/python
# ThreadSanitizer needs a conventional address-space layout on kernels with high mmap entropy.
TSAN_RUN := $(shell setarch $$(uname -m) -R true >/dev/null 2>&1 && echo "setarch $$(uname -m) -R")

all: test

deps:
	@scripts/ensure_packages.sh

python:
	@scripts/ensure_python.sh >/dev/null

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

test-python: python
	$(PYTHON_ENV) -m pytest tests/python -q

test: test-cxx test-python

bench: deps
	$(call configure_and_build,bench,Release,-DBRIVANTILE_BUILD_TESTS=OFF -DBRIVANTILE_BUILD_BENCHMARKS=ON)
	@for b in $(BUILD)/bench/bench/bench_*; do \
	  [ -x "$$b" ] || continue; echo "== $$(basename $$b)"; "$$b" --benchmark_counters_tabular=true || exit 1; \
	done

clean:
	rm -rf $(BUILD)
