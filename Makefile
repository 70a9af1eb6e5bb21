# The project's commands, thin over CMake.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKEFLAGS ?=

.PHONY: all check check-sanitize bench example fuzz clean

all: $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) $(CMAKEFLAGS)

check: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) build-*

# Times trendstrip against a straightforward fscanf build on a 10-million-sample signal.
bench: all
	$(BUILD)/bench/benchmark $(BUILD)/trendstrip/trendstrip $(BUILD)/bench/fscanfbaseline $(BUILD)/bench/work
