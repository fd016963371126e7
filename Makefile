# The two everyday commands; everything else is CMake (see CMakePresets.json).
#   make run    build the release preset and run tla_faithfulness
#               (filters: make run ARGS='"Raft TLA+ Faithfulness::*"')
#   make test   build the debug preset and run every test
#   make asan / make tsan   the same tests under the sanitizers

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=

.PHONY: run test asan tsan clean

run:
	cmake --preset release
	cmake --build --preset release --target tla_faithfulness
	./build/release/bin/tla_faithfulness $(ARGS)

test:
	cmake --preset debug
	cmake --build --preset debug
	ctest --preset debug -j $(JOBS)

asan tsan:
	cmake --preset $@
	cmake --build --preset $@
	ctest --preset $@ -j $(JOBS)

clean:
	rm -rf build
