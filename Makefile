# Two commands do everything on a fresh machine: `make run` and `make test`.
# Fuzzing: `make fuzz FUZZ_SECONDS=N` builds build-fuzz/ (clang, libFuzzer) and runs each target N seconds.
# Windows: `make windows` cross-builds build-windows/, `make test-windows` runs its tests under Wine.
BUILD ?= build
PRESET ?= debug
CTEST_ARGS ?=

.PHONY: setup configure build run test test-asan test-tsan test-sanitize fuzz release bench clean windows test-windows msi format format-check

setup:
	@scripts/setup

$(BUILD)/build.ninja: CMakeLists.txt
	@$(MAKE) --no-print-directory setup
	cmake --preset $(PRESET)

configure: $(BUILD)/build.ninja

build: setup configure
	cmake --build $(BUILD)

run: build
	@scripts/run

test: build
	scripts/with-display ctest --test-dir $(BUILD) --output-on-failure --timeout 600 $(CTEST_ARGS)

# The unit and integration tests under AddressSanitizer (with LeakSanitizer)
# and UBSan, then the threaded services' tests under ThreadSanitizer.
test-sanitize: test-asan test-tsan

test-asan: setup
	cmake --preset asan
	cmake --build build-asan
	ASAN_OPTIONS=detect_leaks=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/sanitizers/lsan.supp:print_suppressions=0 \
	  scripts/with-display ctest --test-dir build-asan -L 'unit|integration' --output-on-failure --timeout 600

test-tsan: setup
	cmake --preset tsan
	cmake --build build-tsan --target lumo_threaded_tests
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/sanitizers/tsan.supp \
	  scripts/with-display ctest --test-dir build-tsan -L 'unit|integration' --output-on-failure --timeout 600

FUZZ_SECONDS ?= 10
fuzz: setup
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz

release: setup
	cmake --preset release
	cmake --build build-release

# Release build with the test hook for the status burst; no tests compiled.
# Writes bench/RESULTS.md.
BENCH_BUILD ?= build-bench-release
BENCH_RUNS ?= 5
bench: setup
	cmake --preset release -B $(BENCH_BUILD) -DLUMO_TEST_BUILD=ON -DBUILD_TESTING=OFF
	cmake --build $(BENCH_BUILD) --target orkano-lumo orkano lumo-bench-download lumo-bench-drain lumo-bench-reference-splash
	scripts/with-display python3 bench/run.py --build $(BENCH_BUILD) --runs $(BENCH_RUNS)

# The C++ layout of .clang-format: applied, or checked (CI).
format: setup
	scripts/check-format --fix

format-check: setup
	scripts/check-format

clean:
	rm -rf build build-release build-asan build-tsan build-fuzz build-bench-release

windows:
	@scripts/setup-windows
	@scripts/build-windows-deps -j2
	cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake \
	  -DLUMO_TEST_BUILD=ON
	cmake --build build-windows -j2

test-windows: windows
	scripts/test-windows

# The Windows package: a Release build into build-windows-release/, packed by
# wixl into build-windows-release/msi/"Orkano Lumo_<version>_x64_en-US.msi".
# LUMO_VERSION=1.44.31 builds another version (test packages); ORKANO_EXE=<path>
# packs that backend program instead of the stand-in. With a code-signing
# certificate in the environment (LUMO_SIGN_PFX or LUMO_SIGN_PFX_BASE64, its
# password in LUMO_SIGN_PASSWORD or LUMO_SIGN_PASSWORD_FILE, the time-stamp
# server in LUMO_SIGN_TIMESTAMP_URL; packaging/windows/codesign.py) the
# programs and the package are signed; without one, nothing is.
LUMO_VERSION ?=
ORKANO_EXE ?=
msi:
	@scripts/setup-windows
	@scripts/build-windows-deps -j2
	cmake -S . -B build-windows-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DLUMO_VERSION=$(LUMO_VERSION) -DLUMO_MSI_BACKEND=$(abspath $(ORKANO_EXE))
	cmake --build build-windows-release -j2 --target msi
