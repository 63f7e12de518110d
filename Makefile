# Thin wrapper over CMake + Ninja.
BUILD ?= build
TYPE ?= Release
JOBS ?= $(shell nproc)

.PHONY: all configure test bench demo clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/build.ninja || cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=$(TYPE)

test:
	bash scripts/install-deps.sh
	$(MAKE) all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench:
	cmake -S . -B $(BUILD)-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEM_BUILD_BENCH=ON -DZEM_BUILD_TESTS=OFF
	cmake --build $(BUILD)-bench -j $(JOBS)

# The sample archive under demo/ and one evaluation run on it; zem-py ends
# by listing where the statistics table, the collocated file and the charts are.
DEMO ?= demo
demo:
	bash scripts/install-deps.sh
	$(MAKE) all
	rm -rf $(DEMO)/output
	$(BUILD)/src/apps/zem-sample-archive --size small $(DEMO)
	$(BUILD)/src/apps/zem-py $(DEMO)/run.json

clean:
	rm -rf $(BUILD) $(BUILD)-bench
