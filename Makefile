# Two commands do everything on a fresh machine: `make run` and `make test`.
# Windows: `make windows` cross-builds build-windows/, `make test-windows` runs its tests under Wine.
BUILD ?= build
PRESET ?= debug
CTEST_ARGS ?=

.PHONY: setup configure build run test test-asan test-tsan test-sanitize release clean windows test-windows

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

release: setup
	cmake --preset release
	cmake --build build-release

clean:
	rm -rf build build-release build-asan build-tsan

windows:
	@scripts/setup-windows
	@scripts/build-windows-deps -j2
	cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake
	cmake --build build-windows -j2

test-windows: windows
	scripts/test-windows
