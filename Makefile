# The everyday commands; everything else is CMake (see CMakePresets.json).
#   make build  build the programs of the release preset (tla_faithfulness,
#               tla_explore, participant_server) into build/release/bin
#   make run    the same, then run tla_faithfulness
#               (make build, run and test first install what the build needs
#               when it is missing: see "Build dependencies" below)
#               (filters: make run ARGS='"Raft TLA+ Faithfulness::*"')
#   make test   build the debug preset and run every test
#   make asan / make tsan   the same tests under the sanitizers
#               (TEST_JOBS tests at once, default twice JOBS)
#   make fuzz   build the fuzz preset (clang) and run every fuzz target for
#               FUZZ_SECONDS seconds each (default 10); FUZZERS='filters'
#               runs only the named ones
#   make bench  build the release preset and run every benchmark program
#               (BENCH_FILTER=regex selects benchmarks by name)
#   make bench-report  the same with JSON output, and the figures of
#               docs/performance.md written from that run
#   make format / make tidy  apply clang-format; run clang-tidy on the
#               sources (any finding fails; TIDY_BASE=main: only what the
#               change since main reaches)
#   make explore-deep  the deep exhaustive Raft searches of docs/exploration.md
#               (EXPLORE_MEMORY MiB each, default 5500; JOBS workers)
#   make explore-mpi  the default Raft search spread over MPI_RANKS processes
#               of an MPI job (default 4), after the same search on as many
#               threads: their summary lines (needs Open MPI)

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
TEST_JOBS ?= $(shell echo $$(( 2 * $(JOBS) )))
ARGS ?=
FUZZ_SECONDS ?= 10
FUZZERS ?=
FUZZ_BUILD := build/fuzz

.PHONY: build run test asan tsan fuzz bench bench-report explore-deep explore-mpi format tidy clean \
  build-deps test-deps bench-deps

# Build dependencies. On Debian, what a build needs and is missing is
# installed with apt-get when make runs as root, one line per package;
# otherwise make stops with the apt-get command to run. Elsewhere (no
# dpkg) nothing is checked and CMake says what it cannot find. A tool
# counts as present when it is on PATH, a library when its Debian package
# is installed. Each entry is PACKAGE:COMMAND or PACKAGE: (a library).
# Every preset configures the tests (GoogleTest); the release preset also
# the benchmarks (Google Benchmark); one test validates with xmllint.
COMPILE_DEPS := g++:g++ cmake:cmake ninja-build:ninja libgtest-dev:
BUILD_DEPS := $(COMPILE_DEPS) libbenchmark-dev:
TEST_DEPS := $(COMPILE_DEPS) libxml2-utils:xmllint
define install_deps
	@missing=; for entry in $(1); do \
	  package=$${entry%%:*}; tool=$${entry#*:}; \
	  if [ -n "$$tool" ]; then command -v "$$tool" >/dev/null 2>&1 && continue; \
	  else dpkg-query -W -f='$${Status}' "$$package" 2>/dev/null | grep -q 'install ok installed' && continue; fi; \
	  missing="$$missing $$package"; \
	done; \
	if [ -z "$$missing" ] || ! command -v dpkg-query >/dev/null 2>&1; then exit 0; fi; \
	command="apt-get install -y --no-install-recommends$$missing"; \
	if [ "$$(id -u)" != 0 ] || ! command -v apt-get >/dev/null 2>&1; then \
	  echo "make: missing build dependencies:$$missing; install them with" >&2; \
	  echo "  sudo apt-get update && sudo $$command" >&2; exit 1; \
	fi; \
	log=$$(mktemp); \
	if ! { apt-get update && DEBIAN_FRONTEND=noninteractive $$command; } >"$$log" 2>&1; then \
	  tail -n 20 "$$log" >&2; rm -f "$$log"; \
	  echo "make: could not install the build dependencies ($$command)" >&2; exit 1; \
	fi; \
	rm -f "$$log"; \
	for package in $$missing; do \
	  echo "installed $$package $$(dpkg-query -W -f='$${Version}' $$package)"; \
	done
endef

build-deps:
	$(call install_deps,$(BUILD_DEPS))

test-deps:
	$(call install_deps,$(TEST_DEPS))

build: build-deps
	cmake --preset release
	cmake --build --preset release --target programs -j $(JOBS)

run: build
	./build/release/bin/tla_faithfulness $(ARGS)

# Configure, build and test one preset. Tests run two to a core: many of
# them spend their time waiting (time-outs of silent participants, children
# killed and restarted, searches that wait out late answers), and on two
# cores the debug run took 114 s so against 152 s one to a core.
define test_preset
	cmake --preset $(1)
	cmake --build --preset $(1) -j $(JOBS)
	ctest --preset $(1) -j $(TEST_JOBS)
endef

test: test-deps
	$(call test_preset,debug)

asan tsan: test-deps
	$(call test_preset,$@)

# JOBS targets run at once, one core each. Each target grows its working
# corpus under build/fuzz/corpus/<name>, seeded from fuzz/corpus/<name>
# (which libFuzzer only reads); a failing input is saved as
# build/fuzz/artifacts/<name>-crash-... and fails the run.
fuzz:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(JOBS) \
	  $(or $(FUZZERS),$$(cat $(FUZZ_BUILD)/fuzzers.txt))

# Every benchmark program of the release preset, one after another (a
# filter for all of them: make bench BENCH_FILTER=Mvcc).
# bench_mvcc compares against RocksDB (Debian: librocksdb-dev); a machine
# without it gets it here when make runs as root, and one that cannot
# leaves those rows out. Either way the target says so.
BENCH_FILTER ?=
bench-deps: build-deps
	@if ! dpkg-query -W -f='$${Status}' librocksdb-dev 2>/dev/null | grep -q 'install ok installed'; then \
	  echo "bench: installing librocksdb-dev (Debian) for bench_mvcc's RocksDB rows"; \
	  log=$$(mktemp); \
	  if [ "$$(id -u)" = 0 ] && { apt-get update && DEBIAN_FRONTEND=noninteractive \
	      apt-get install -y --no-install-recommends librocksdb-dev; } >"$$log" 2>&1; then \
	    echo "installed librocksdb-dev $$(dpkg-query -W -f='$${Version}' librocksdb-dev)"; \
	  else \
	    echo "bench: librocksdb-dev could not be installed (apt-get install librocksdb-dev);" \
	      "bench_mvcc leaves out its RocksDB rows"; \
	  fi; \
	  rm -f "$$log"; \
	fi

bench: bench-deps
	cmake --preset release
	cmake --build --preset release --target benchmarks -j $(JOBS)
	@set -e; for name in $$(cat build/release/benchmarks.txt); do \
	  echo "== bench_$$name"; \
	  build/release/bin/bench_$$name $(if $(BENCH_FILTER),--benchmark_filter='$(BENCH_FILTER)'); \
	done

# The figures of docs/performance.md: every benchmark program run once with
# JSON output (kept in build/release/bench-report/), and the page's
# generated blocks (machine, goals, one table per program) written from that
# run (the write-ahead log's 1 GiB reopen rows included: WAL_BENCH_LARGE);
# its prose is left as it is. BENCH_REPETITIONS=N repeats each
# benchmark N times and reports the median; BENCH_FILTER as for make bench.
BENCH_REPETITIONS ?=
bench-report: bench-deps
	$(call install_deps,python3:python3)
	cmake --preset release
	cmake --build --preset release --target benchmarks -j $(JOBS)
	WAL_BENCH_LARGE=1 python3 bench/bench_report.py build/release docs/performance.md \
	  $(if $(BENCH_REPETITIONS),--repetitions $(BENCH_REPETITIONS)) \
	  $(if $(BENCH_FILTER),--filter '$(BENCH_FILTER)')

# The deep searches, one after another; each stops at its memory budget
# with exit status 3 rather than pass it. Every search runs whatever the
# ones before it ended with, and the target ends with the first status that
# was not 0.
EXPLORE_MEMORY ?= 5500
EXPLORE_DEEP := "--max-term 2 --max-commands 1 --max-messages 3" \
  "--max-term 3 --max-commands 1 --max-messages 2" \
  "--max-term 2 --max-commands 2 --max-messages 3" \
  "--max-term 2 --max-commands 2 --max-messages 0 --max-copies 1"
explore-deep:
	cmake --preset release
	cmake --build --preset release --target tla_explore -j $(JOBS)
	@first=0; for bounds in $(EXPLORE_DEEP); do \
	  echo "== tla_explore --exhaustive $$bounds"; \
	  status=0; ./build/release/bin/tla_explore --component raft --exhaustive --jobs $(JOBS) \
	    --max-memory $(EXPLORE_MEMORY) $$bounds || status=$$?; \
	  if [ $$first -eq 0 ]; then first=$$status; fi; \
	done; exit $$first

# The search over an MPI job against the threaded one, on this machine
# (docs/exploration.md#over-several-machines-mpi): Open MPI's own launcher,
# its shared-memory transport, no binding of ranks to cores.
MPI_RANKS ?= 4
explore-mpi:
	cmake --preset release
	cmake --build --preset release --target tla_explore -j $(JOBS)
	./build/release/bin/tla_explore --component raft --exhaustive --jobs $(MPI_RANKS)
	OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1 mpirun -np $(MPI_RANKS) \
	  --bind-to none --mca plm isolated --mca btl self,vader \
	  ./build/release/bin/tla_explore --component raft --exhaustive --mpi

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

# clang-tidy reads the compile database of the clang preset, which has every
# target (tests, benchmarks, fuzzers) with its own definitions; any finding
# fails the run. Every source by default (about 9 s of CPU each);
# TIDY_BASE=<commit> reads only the sources that the change since that
# commit reaches, as a preprocessor pass over the compile database finds
# them (.ci/tidy_sources; nothing is built). It prints the count of sources
# read and the findings, nothing else: the output of the configuration shows
# only when it fails, and clang-tidy's count of the warnings it suppressed
# ("N warnings generated.") is left out.
TIDY ?= clang-tidy-14
TIDY_BASE ?=
tidy:
	@log=$$(mktemp); \
	  if ! cmake --preset clang >"$$log" 2>&1; then cat "$$log" >&2; rm -f "$$log"; exit 1; fi; \
	  rm -f "$$log"
	@sources=$$($(if $(TIDY_BASE),JOBS=$(JOBS) .ci/tidy_sources $(TIDY_BASE) build/clang,git ls-files '*.cc')); \
	  echo "tidy: $$(printf '%s\n' $$sources | grep -c .) sources"; \
	  status=$$(mktemp); echo 0 >"$$status"; \
	  { printf '%s\n' $$sources | xargs -r -P $(JOBS) -n 4 $(TIDY) -p build/clang --quiet \
	      --warnings-as-errors='*' || echo 1 >"$$status"; } 2>&1 | \
	    grep -v -E '^[0-9]+ (warnings?|errors?)( and [0-9]+ errors?)? generated\.$$'; \
	  failed=$$(cat "$$status"); rm -f "$$status"; exit $$failed

clean:
	rm -rf build
