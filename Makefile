# The project's commands, thin over CMake.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKEFLAGS ?=

.PHONY: all check check-sanitize bench example fuzz fuzz-seeds clean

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

# The sanitizers over the whole test suite: AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZEBUILD ?= build-sanitize
check-sanitize:
	cmake -S . -B $(SANITIZEBUILD) -DSANITIZE=ON $(CMAKEFLAGS)
	cmake --build $(SANITIZEBUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZEBUILD) --output-on-failure -j $(JOBS)

# The fuzz targets built, and run once on each seed (given as files, so nothing is written
# into fuzz/): what CI checks of them.
fuzz-seeds:
	cmake -S . -B $(FUZZBUILD) -DBUILD_FUZZERS=ON -DCMAKE_CXX_COMPILER=clang++ -DLEADSCAN_BUILTIN_WFDB=ON
	cmake --build $(FUZZBUILD) -j $(JOBS)
	for name in $(FUZZERS); do \
	  $(CURDIR)/$(FUZZBUILD)/fuzz/fuzz_$$name $(CURDIR)/fuzz/corpus/$$name/* || exit 1; \
	done

# The fuzz targets (clang, libFuzzer): each runs FUZZTIME seconds from its seed corpus in fuzz/,
# keeping what it finds in $(FUZZBUILD)/corpus-NAME.
FUZZBUILD ?= build-fuzz
FUZZTIME ?= 60
FUZZERS = signaltext wfdbheader trendstrip
fuzz:
	cmake -S . -B $(FUZZBUILD) -DBUILD_FUZZERS=ON -DCMAKE_CXX_COMPILER=clang++ -DLEADSCAN_BUILTIN_WFDB=ON
	cmake --build $(FUZZBUILD) -j $(JOBS)
	for name in $(FUZZERS); do \
	  mkdir -p $(CURDIR)/$(FUZZBUILD)/corpus-$$name $(CURDIR)/$(FUZZBUILD)/artifacts && \
	  $(FUZZBUILD)/fuzz/fuzz_$$name -max_total_time=$(FUZZTIME) -close_fd_mask=3 \
	    -artifact_prefix=$(CURDIR)/$(FUZZBUILD)/artifacts/$$name- \
	    $(CURDIR)/$(FUZZBUILD)/corpus-$$name $(CURDIR)/fuzz/corpus/$$name || exit 1; \
	done

# The whole analysis on the example record, into $(BUILD)/example.
example: all
	examples/runexample.sh $(BUILD)

# The analysis of every record of DB into OUT, through Snakemake (workflow/Snakefile), on JOBS
# cores; PROFILE=workflow/slurm sends the jobs to a Slurm cluster instead. The greedy scheduler:
# with one kind of job per record, the default's linear program gains nothing and costs time.
.PHONY: database bench-database
SECONDS ?= 10
PROFILE ?=
SNAKEFLAGS ?=
database: all
	@if [ -z "$(DB)" ] || [ -z "$(OUT)" ]; then \
	  echo "usage: make database DB=folder OUT=folder [JOBS=N] [SECONDS=10] [PROFILE=workflow/slurm]" >&2; exit 1; fi
	mkdir -p "$(OUT)"
	snakemake --snakefile workflow/Snakefile --directory "$(OUT)" \
	  $(if $(PROFILE),--profile "$(PROFILE)",--cores $(JOBS) --keep-going --scheduler greedy --rerun-incomplete) $(SNAKEFLAGS) \
	  --config db="$(abspath $(DB))" seconds=$(SECONDS) leadscan="$(abspath $(BUILD))/leadscan/leadscan" \
	  leadexport="$(abspath $(BUILD))/leadexport/leadexport" trendstrip="$(abspath $(BUILD))/trendstrip/trendstrip"

# The workflow on a generated database of 64 one-hour records, with 1 and with 8 jobs.
bench-database: all
	bench/database/benchmark.py --programs $(BUILD) --work $(BUILD)/bench-database
