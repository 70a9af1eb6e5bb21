# The project's commands, thin over CMake. Warnings are errors in every build made here.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKEFLAGS ?=

.PHONY: all check check-sanitize bench bench-export example fuzz fuzz-seeds fuzz-ci clean

# Each command first installs what it needs and does not find (./setup GROUP..., the groups in
# setup-packages.txt; GROUP? is optional).
SETUP = $(CURDIR)/setup

# CMake's configure, run again whenever the last one failed or never finished, and whenever it
# looked for something it did not find that may have appeared since (a package installed, a
# program added to a folder on PATH): a build folder never needs make clean to recover. A failed
# configure leaves no cache behind, so that one made without a compiler is not kept.
define configure
@if [ ! -f $(BUILD)/.configured ] || { grep -s -- '-NOTFOUND$$' $(BUILD)/CMakeCache.txt | \
    grep -qv '^CMAKE_' && [ -n "$$(find /var/lib/dpkg/status $$(echo "$$PATH" | tr : ' ') \
    /usr/local/include /usr/local/lib -maxdepth 0 -newer $(BUILD)/.configured 2>/dev/null)" ]; }; \
then \
  rm -f $(BUILD)/.configured; \
  echo "cmake -S . -B $(BUILD) -DSTRICT_WARNINGS=ON $(CMAKEFLAGS)"; \
  cmake -S . -B $(BUILD) -DSTRICT_WARNINGS=ON $(CMAKEFLAGS) || \
    { rm -f $(BUILD)/CMakeCache.txt; exit 1; }; \
  touch $(BUILD)/.configured; \
fi
endef

# The three programs alone: what the example, the workflow and the package need.
PROGRAMS = leadscan leadexport trendstrip

all:
	@$(SETUP) build
	$(configure)
	cmake --build $(BUILD) -j $(JOBS)

# Every test. The reasons of the tests that were skipped follow ctest's summary.
check:
	@$(SETUP) build test python
	$(configure)
	cmake --build $(BUILD) -j $(JOBS)
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS); status=$$?; \
	  $(CURDIR)/tests/skipreasons.sh $(BUILD); exit $$status

clean:
	rm -rf $(BUILD) build-*

# Times trendstrip against a straightforward fscanf build on a 10-million-sample signal, and
# measures its peak memory at 10 and 100 million samples; then times it on leadexport's text of a
# generated record, and `leadexport | trendstrip -` (writes 0.9 GB into $(BUILD)/bench/work).
bench: all
	$(BUILD)/bench/trendstripbench $(BUILD)/trendstrip/trendstrip $(BUILD)/bench/fscanfbaseline \
	  $(BUILD)/leadexport/leadexport $(BUILD)/bench/work

# Times leadexport against plain decode-and-print loops on generated format-212 and FLAC records.
bench-export: all
	$(BUILD)/bench/exportbenchmark $(BUILD)/leadexport/leadexport $(BUILD)/bench/baseline212 \
	  $(BUILD)/bench/baselineflac $(BUILD)/bench/exportwork

# leadexport reading a record like record 100 and a 210 MB signal file from nginx on loopback,
# through a delay proxy adding a 20 ms round trip, against reading them from disk: time, peak
# memory and requests (writes 0.2 GB into $(BUILD)/bench/http), with the build's interpreter.
.PHONY: bench-http
bench-http: all
	@$(SETUP) test
	@python=$$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' $(BUILD)/CMakeCache.txt); \
	  test -n "$$python" || { echo "make bench-http: the build found no Python 3 (see cmake's output)" >&2; exit 1; }; \
	  $$python bench/http/benchmark.py $(abspath $(BUILD))/leadexport/leadexport $(abspath $(BUILD))/bench/http

# leadexport --annotations on generated MIT annotation files of 1 and 10 million annotations, pinned
# to one processor: time per annotation and peak memory, then the Python module's annotations() on
# them (writes 0.1 GB into $(BUILD)/bench/annotations).
.PHONY: bench-annotations
bench-annotations: all
	$(BUILD)/bench/annotationbenchmark $(BUILD)/leadexport/leadexport $(BUILD)/bench/annotations
	@python=$$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' $(BUILD)/CMakeCache.txt); \
	  if test -f $(BUILD)/python/physiotrends/__init__.pyi; then \
	    PYTHONPATH=$(CURDIR)/$(BUILD)/python:$(CURDIR)/python $$python bench/python/annotations.py \
	      $(BUILD)/bench/annotations; \
	  else echo "the Python module is not built: its half is left out"; fi

# The Python module's speed and memory on generated 6.5-million-frame records (formats 212 and 16,
# and FLAC), with the interpreter it was built for (writes 0.1 GB into $(BUILD)/bench/python).
.PHONY: bench-python
bench-python: all
	@python=$$(sed -n 's/^Python3_EXECUTABLE:[A-Z]*=//p' $(BUILD)/CMakeCache.txt); \
	  test -f $(BUILD)/python/physiotrends/__init__.pyi || { echo "the Python module is not built (see cmake's python: line)" >&2; exit 1; }; \
	  PYTHONPATH=$(CURDIR)/$(BUILD)/python:$(CURDIR)/python $$python bench/python/benchmark.py \
	    --build $(CURDIR)/$(BUILD) --work $(CURDIR)/$(BUILD)/bench/python

# The Python package for Debian's interpreter (or PYTHON=...): `make python` starts it with the
# module of this build, whatever python3 comes first on PATH; `make wheel` builds the package's
# wheel into $(BUILD)/wheel through pip and setup.py, which drive this project's CMake.
.PHONY: python wheel
PYTHON ?= /usr/bin/python3
python: all
	PYTHONPATH=$(CURDIR)/$(BUILD)/python$${PYTHONPATH:+:$$PYTHONPATH} $(PYTHON)
wheel:
	@$(SETUP) build python
	PHYSIOTRENDS_JOBS=$(JOBS) $(PYTHON) -m pip wheel --no-build-isolation --no-index --no-deps \
	  --wheel-dir $(BUILD)/wheel .

# The sanitizers over the whole test suite: AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZEBUILD ?= build-sanitize
check-sanitize:
	@$(SETUP) build test
	cmake -S . -B $(SANITIZEBUILD) -DSTRICT_WARNINGS=ON -DSANITIZE=ON $(CMAKEFLAGS)
	cmake --build $(SANITIZEBUILD) -j $(JOBS)
	@ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(SANITIZEBUILD) --output-on-failure -j $(JOBS); status=$$?; \
	  $(CURDIR)/tests/skipreasons.sh $(SANITIZEBUILD); exit $$status

# leadscan built against the built-in reader installed as a system WFDB library would be (libwfdb.a
# and wfdb/wfdb.h under $(STANDIN)/prefix), with LEADSCAN_SYSTEM_WFDB=ON, and every test run.
STANDIN ?= build-standin
.PHONY: check-system-wfdb
check-system-wfdb: all
	@$(SETUP) build test python
	cmake --install $(BUILD) --component wfdbstandin --prefix $(CURDIR)/$(STANDIN)/prefix
	cmake -S . -B $(STANDIN)/build -DSTRICT_WARNINGS=ON -DLEADSCAN_SYSTEM_WFDB=ON \
	  -DCMAKE_PREFIX_PATH=$(CURDIR)/$(STANDIN)/prefix $(CMAKEFLAGS)
	cmake --build $(STANDIN)/build -j $(JOBS)
	@ctest --test-dir $(STANDIN)/build --output-on-failure -j $(JOBS); status=$$?; \
	  $(CURDIR)/tests/skipreasons.sh $(STANDIN)/build; exit $$status

# The fuzz targets built, and run once on each seed (given as files, so nothing is written
# into fuzz/): what CI checks of them.
fuzz-seeds:
	@$(SETUP) build fuzz
	cmake -S . -B $(FUZZBUILD) -DBUILD_FUZZERS=ON -DCMAKE_CXX_COMPILER=clang++ -DLEADSCAN_BUILTIN_WFDB=ON
	cmake --build $(FUZZBUILD) -j $(JOBS)
	for name in $(FUZZERS); do \
	  $(CURDIR)/$(FUZZBUILD)/fuzz/fuzz_$$name $(CURDIR)/fuzz/corpus/$$name/* || exit 1; \
	done

# The fuzz targets (clang, libFuzzer): each runs FUZZTIME seconds from its seed corpus in fuzz/,
# keeping what it finds in $(FUZZBUILD)/corpus-NAME.
FUZZBUILD ?= build-fuzz
FUZZTIME ?= 60
FUZZERS = signaltext wfdbheader trendstrip signaldecoder edf annotations
fuzz:
	@$(SETUP) build fuzz
	cmake -S . -B $(FUZZBUILD) -DBUILD_FUZZERS=ON -DCMAKE_CXX_COMPILER=clang++ -DLEADSCAN_BUILTIN_WFDB=ON
	cmake --build $(FUZZBUILD) -j $(JOBS)
	for name in $(FUZZERS); do \
	  mkdir -p $(CURDIR)/$(FUZZBUILD)/corpus-$$name $(CURDIR)/$(FUZZBUILD)/artifacts && \
	  $(FUZZBUILD)/fuzz/fuzz_$$name -max_total_time=$(FUZZTIME) -close_fd_mask=3 \
	    -artifact_prefix=$(CURDIR)/$(FUZZBUILD)/artifacts/$$name- \
	    $(CURDIR)/$(FUZZBUILD)/corpus-$$name $(CURDIR)/fuzz/corpus/$$name || exit 1; \
	done

# What CI runs of the fuzz targets: each once on its seeds, then FUZZTIME seconds of fuzzing each.
fuzz-ci:
	$(MAKE) fuzz-seeds
	$(MAKE) fuzz

# The whole analysis on the example record, into $(BUILD)/example: the programs only, no tests.
example:
	@$(SETUP) build 'plot?'
	$(configure)
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)
	examples/runexample.sh $(BUILD)

# The analysis of every record of DB into OUT, through Snakemake (workflow/Snakefile), on JOBS
# cores; PROFILE=workflow/slurm sends the jobs to a Slurm cluster instead (made absolute: Snakemake
# looks for the profile's status command after it has changed into OUT). The greedy scheduler:
# with one kind of job per record, the default's linear program gains nothing and costs time.
# DB and OUT reach the workflow as they are, byte for byte: the recipes read them from the
# environment ($DB, which make fills from the command line too), never from text make or a
# configuration syntax parses; the workflow gets them, its settings and the programs in
# PHYSIOTRENDS_* variables. Folders Snakemake writes its log through that are links are refused
# before it starts (the workflow checks the rest of OUT).
.PHONY: database bench-database database-check database-setup
SECONDS ?= 10
PROFILE ?=
SNAKEFLAGS ?=
LEADS ?= 1
database: export PHYSIOTRENDS_LEADS = $(LEADS)
database database-check database-setup: export PHYSIOTRENDS_SECONDS = $(SECONDS)
database database-check database-setup: export PHYSIOTRENDS_JOBS = $(JOBS)
database: export PHYSIOTRENDS_LEADSCAN = $(abspath $(BUILD))/leadscan/leadscan
database: export PHYSIOTRENDS_LEADEXPORT = $(abspath $(BUILD))/leadexport/leadexport
database: export PHYSIOTRENDS_TRENDSTRIP = $(abspath $(BUILD))/trendstrip/trendstrip
database: database-check database-setup
	@for path in "$$OUT/.snakemake" "$$OUT/.snakemake/log"; do \
	  [ ! -L "$$path" ] || { echo "make database: $$path: a link, not made by the workflow: remove it" >&2; exit 1; }; \
	done
	@case $$DB in /* | [hH][tT][tT][pP]://* | [hH][tT][tT][pP][sS]://*) db=$$DB ;; *) db=$$(pwd -P)/$$DB ;; esac; \
	mkdir -p -- "$$OUT" && \
	PHYSIOTRENDS_DB=$$db snakemake --snakefile workflow/Snakefile --directory="$$OUT" \
	  $(if $(PROFILE),--profile "$(abspath $(PROFILE))",--cores "$$PHYSIOTRENDS_JOBS" --keep-going --scheduler greedy --rerun-incomplete) $(SNAKEFLAGS)

# The workflow on generated databases, 64 records of one hour and 8 of twelve hours (580 MB in
# $(BUILD)/bench-database), each with 1 and with 8 jobs.
bench-database: all
	bench/database/benchmark.py --programs $(BUILD) --work $(BUILD)/bench-database

# What make database needs, checked before anything is built or made in OUT: DB and OUT given,
# DB a folder (or an http:// or https:// URL), SECONDS and JOBS whole numbers the programs take, Snakemake (gnuplot is optional:
# without it, no plots); then the programs.
database-check:
	@if [ -z "$$DB" ] || [ -z "$$OUT" ]; then \
	  echo "usage: make database DB=folder|URL OUT=folder [JOBS=N] [SECONDS=10] [LEADS=0] [PROFILE=workflow/slurm]" >&2; exit 1; fi
	@case $$DB in [hH][tT][tT][pP]://* | [hH][tT][tT][pP][sS]://*) ;; \
	  *) [ -d "$$DB" ] || { echo "make database: $$DB: not a folder" >&2; exit 1; } ;; esac
	@for setting in SECONDS JOBS; do \
	  eval "value=\$$PHYSIOTRENDS_$$setting"; \
	  case $$value in \
	    '' | 0* | *[!0-9]* | ???????????*) ;; \
	    *) [ "$$value" -le 2147483647 ] && continue ;; \
	  esac; \
	  echo "make database: $$setting=$$value: must be a whole number from 1 to 2147483647" >&2; exit 1; \
	done

database-setup: database-check
	@$(SETUP) build workflow 'plot?'
	$(configure)
	cmake --build $(BUILD) -j $(JOBS) --target $(PROGRAMS)

# The Debian package (CPack), from a Release build of its own without the tests:
# $(PACKAGEBUILD)/physiotrends_VERSION_ARCH.deb. check-package installs it, runs the example's
# analysis with the installed commands in a scratch folder, and removes it again.
PACKAGEBUILD ?= build-package
.PHONY: package check-package
package: BUILD = $(PACKAGEBUILD)
package: CMAKEFLAGS += -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
package:
	@$(SETUP) build package
	$(configure)
	@# Installed under /usr: the module where Debian's packages put theirs, for any python3 3.X.
	cmake -S . -B $(BUILD) -DCMAKE_INSTALL_PREFIX=/usr -DPHYSIOTRENDS_PYTHON_DIR=lib/python3/dist-packages >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	rm -f $(BUILD)/physiotrends_*.deb
	cd $(BUILD) && cpack -G DEB

check-package: package
	packaging/checkpackage.sh $(PACKAGEBUILD)/physiotrends_*.deb
