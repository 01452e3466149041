# The two commands of this project:
#   make demo   the main job, on a fresh machine
#   make test   make lint, then every test in the normal and the sanitizer build
# Both install missing Debian packages first (scripts/debian-packages.txt).
# Also: make install PREFIX=/usr/local   libraries, headers, tools, host, udev
#                                        rules and p11-kit module file
#       make package                     the Debian package, in $(BUILD)/
#       make windows                     the Windows programs and DLLs (mingw-w64), in $(WIN_BUILD)/
#       make test-windows                their tests under wine
#       make package-windows             hexra-hsm-<version>-win64.zip, in $(WIN_BUILD)/

BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
GENERATOR  ?= Ninja
PREFIX     ?= /usr/local

WIN_BUILD  ?= build-win

# Every build compiles through ccache. Its cache stays outside the clone
# (ccache's own default, ~/.cache/ccache), and paths under the clone are
# hashed relative to it, so a fresh clone on the same machine (CI after a
# session) reuses the objects of an earlier one.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
CCACHE_LAUNCHER = $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

CMAKE_CONFIGURE = cmake -S . -G $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CCACHE_LAUNCHER)

.PHONY: all deps build asan demo demo-pkcs11 test test-build test-asan lint bench bench-run fuzz install package clean \
        windows test-windows package-windows

all: build

deps:
	@bash scripts/deps.sh

$(BUILD)/CMakeCache.txt:
	$(CMAKE_CONFIGURE) -B $(BUILD)

$(ASAN_BUILD)/CMakeCache.txt:
	$(CMAKE_CONFIGURE) -B $(ASAN_BUILD) -DHEXRA_SANITIZE=ON -DHEXRA_BUILD_BENCH=OFF

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

asan: deps $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

demo: build
	@bash scripts/demo.sh $(BUILD)

# The PKCS#11 module in applications: p11-kit, p11tool, OpenSSL, ssh-keygen, TLS.
demo-pkcs11: build
	@bash scripts/demo-pkcs11.sh $(BUILD)

test-build: build
	ctest --test-dir $(BUILD) -j $(JOBS) --output-on-failure

# intercept_tls_get_addr=0: LeakSanitizer's thread-local-storage tracking of
# dlopen'ed libraries (the host and the tools load libhexra at run time) can
# crash its own tracer with this toolchain; leak checking itself stays on.
ASAN_TEST_OPTIONS = abort_on_error=0:detect_leaks=1:intercept_tls_get_addr=0

test-asan: asan
	ASAN_OPTIONS=$(ASAN_TEST_OPTIONS) UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure

# make lint: every tracked C and C++ file as clang-format writes it (the root
# .clang-format), and clang-tidy's bug-prone checks over the two libraries
# (hexra/.clang-tidy) with the build's compile commands.
lint: build
	@bash scripts/check_format.sh
	@bash scripts/check_tidy.sh $(BUILD)

test: lint test-build test-asan

# make bench: every benchmark (repeated BENCH_REPS times where cheap), each
# writing $(BUILD)/bench/<executable>.json, the callgrind count writing
# engine_frame_cost.json, then bench/table.py prints one table of the figures
# beside their references and writes $(BUILD)/bench/results.json.
# make bench-run does the same on an existing build without building.
BENCH_REPS ?= 3
BENCH_DIR   = $(BUILD)/bench
BENCH_ENV   = LD_LIBRARY_PATH=$(BUILD)/sim/hidsim
BENCH_FLAGS = --benchmark_repetitions=$(BENCH_REPS) --benchmark_report_aggregates_only=false \
              --benchmark_display_aggregates_only=true --benchmark_out_format=json
BENCH_EXES  = hexra_bench hexra_host_bench hexra_engine_bench hexra_p11_bench hexra_sha256_bench

bench: build
	@$(MAKE) --no-print-directory bench-run

bench-run:
	rm -f $(BENCH_DIR)/*.json
	@set -e; for exe in $(BENCH_EXES); do \
	  echo "== $$exe"; \
	  $(BENCH_ENV) $(BENCH_DIR)/$$exe $(BENCH_FLAGS) --benchmark_out=$(BENCH_DIR)/$$exe.json; \
	done
	@if [ -x $(BENCH_DIR)/hexra_usb_bench ]; then echo "== hexra_usb_bench"; \
	  $(BENCH_ENV) $(BENCH_DIR)/hexra_usb_bench --benchmark_out_format=json \
	    --benchmark_out=$(BENCH_DIR)/hexra_usb_bench.json; \
	else echo "== hexra_usb_bench: not built, its rows are not run"; fi
	@echo "== engine client instructions per frame (callgrind)"
	bash bench/engine_frame_cost.sh $(BUILD) $(BENCH_DIR)/engine_frame_cost.json
	python3 bench/table.py $(BUILD)

# libFuzzer runs (clang, ASan+UBSan): make fuzz FUZZ_SECONDS=300
# Each target runs FUZZ_SECONDS from the repository's seeds plus what earlier
# runs kept in $(FUZZ_BUILD)/corpus; an input taking over FUZZ_INPUT_TIMEOUT
# seconds counts as a finding. A finding stops the run with a failure and
# leaves the input in $(FUZZ_BUILD)/findings/.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_INPUT_TIMEOUT ?= 10
FUZZ_TARGETS  = exchange preference_file tolk_cbor evidence host_message key_cert engine pkcs11 sim_request host_startup
fuzz: deps
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang: apt-get install -y --no-install-recommends clang libclang-rt-14-dev" >&2; exit 1; }
	CC=clang CXX=clang++ $(CMAKE_CONFIGURE) -B $(FUZZ_BUILD) -DHEXRA_FUZZ=ON -DHEXRA_SANITIZE=ON -DHEXRA_BUILD_BENCH=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS)
	@mkdir -p $(FUZZ_BUILD)/findings
	@for t in $(FUZZ_TARGETS); do mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	  echo "== fuzz $$t: $(FUZZ_SECONDS) s"; \
	  $(FUZZ_BUILD)/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=$(FUZZ_INPUT_TIMEOUT) \
	    -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/findings/$$t- \
	    $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t >$(FUZZ_BUILD)/fuzz-$$t.log 2>&1 || \
	  { tail -n 60 $(FUZZ_BUILD)/fuzz-$$t.log; echo "fuzz $$t: FINDING, input in $(FUZZ_BUILD)/findings/" >&2; exit 1; }; \
	  grep -E "^stat::number_of_executed_units|^Done " $(FUZZ_BUILD)/fuzz-$$t.log | tail -n 2; \
	done; echo "fuzz: no finding in $(words $(FUZZ_TARGETS)) targets"

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# hexra-hsm_<version>_<architecture>.deb in $(BUILD)/
package: build
	cmake --build $(BUILD) --target package

# Windows: cross-built with mingw-w64 (posix threads) against OpenSSL, hidapi
# and GoogleTest built from Debian's source packages (scripts/windows-deps.sh,
# cached by version outside the tree). The tests run under wine in a prefix of
# the build's own; those that need the simulator reach the Linux hexra-sim of
# $(BUILD) over TCP.
windows: deps
	@deps=$$(bash scripts/windows-deps.sh | tail -n 1) && \
	  $(CMAKE_CONFIGURE) -B $(WIN_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64-x86_64.cmake \
	    -DHEXRA_WIN_DEPS="$$deps" -DHEXRA_LINUX_BUILD=$(CURDIR)/$(BUILD) >/dev/null
	cmake --build $(WIN_BUILD) -j $(JOBS)

package-windows: windows
	cmake --build $(WIN_BUILD) --target package_windows

test-windows: build package-windows
	@$(WIN_BUILD)/wine-run cmd /c exit </dev/null >/dev/null 2>&1  # the prefix, before CTest lists the tests
	@rc=0; ctest --test-dir $(WIN_BUILD) -j $(JOBS) --output-on-failure || rc=$$?; \
	  $(WIN_BUILD)/wine-run --stop; exit $$rc

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(WIN_BUILD)
