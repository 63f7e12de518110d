# Thin wrapper over CMake + Ninja.
BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: all configure test sanitize bench demo clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE)

# Configured again, so that a build folder first made by `make demo`
# (without the test libraries) now finds them.
test:
	bash scripts/install-deps.sh
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE)
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure --no-tests=error -j $(JOBS)

# The test suite under AddressSanitizer + UndefinedBehaviorSanitizer, then
# under ThreadSanitizer, each in a build folder of its own. The suppression
# files name the only reports outside zem (fontconfig's caches kept until
# exit; the locks of pango, fontconfig, cairo and HarfBuzz, which the thread
# checker does not see).
SAN_TYPE ?= RelWithDebInfo
SAN_LAUNCHER := $(if $(shell command -v ccache),-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
SUPP := $(CURDIR)/scripts/sanitizers

sanitize:
	cmake -S . -B $(BUILD)-asan -G Ninja -DCMAKE_BUILD_TYPE=$(SAN_TYPE) -DZEM_SANITIZE=address,undefined $(SAN_LAUNCHER)
	cmake --build $(BUILD)-asan -j $(JOBS)
	cd $(BUILD)-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  LSAN_OPTIONS=suppressions=$(SUPP)/lsan.supp:print_suppressions=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(BUILD)-tsan -G Ninja -DCMAKE_BUILD_TYPE=$(SAN_TYPE) -DZEM_SANITIZE=thread $(SAN_LAUNCHER)
	cmake --build $(BUILD)-tsan -j $(JOBS)
	cd $(BUILD)-tsan && TSAN_OPTIONS=suppressions=$(SUPP)/tsan.supp:halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j $(JOBS)

bench:
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)

# The sample archive under demo/ and one evaluation run on it; zem-py ends
# by listing where the statistics table, the collocated file and the charts are.
# Only the programs the demo runs are built, and the launcher `zem` that the
# README's workflow example runs on the demo's archive (the test programs are
# left to `make test`).
DEMO ?= demo
DEMO_PROGRAMS := zem-sample-archive zem-py zem-py-run zem-netcdf-helper zem
demo:
	bash scripts/install-deps.sh --demo
	$(MAKE) configure
	cmake --build $(BUILD) -j $(JOBS) --target $(DEMO_PROGRAMS)
	rm -rf $(DEMO)/output
	$(BUILD)/src/apps/zem-sample-archive --size small $(DEMO)
	$(BUILD)/src/apps/zem-py $(DEMO)/run.json

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-asan $(BUILD)-tsan
