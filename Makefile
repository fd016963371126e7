# The two everyday commands; everything else is CMake (see CMakePresets.json).
#   make run    build the release preset and run tla_faithfulness
#               (filters: make run ARGS='"Raft TLA+ Faithfulness::*"')
#   make test   build the debug preset and run every test
#   make asan / make tsan   the same tests under the sanitizers
#   make format / make tidy  apply clang-format; run clang-tidy on the sources

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
ARGS ?=

.PHONY: run test asan tsan format tidy clean

run:
	cmake --preset release
	cmake --build --preset release --target tla_faithfulness
	./build/release/bin/tla_faithfulness $(ARGS)

# Configure, build and test one preset.
define test_preset
	cmake --preset $(1)
	cmake --build --preset $(1)
	ctest --preset $(1) -j $(JOBS)
endef

test:
	$(call test_preset,debug)

asan tsan:
	$(call test_preset,$@)

format:
	git ls-files '*.h' '*.cc' | xargs clang-format -i

tidy:
	cmake --preset debug
	git ls-files '*.cc' | xargs -P $(JOBS) -n 4 clang-tidy -p build/debug --quiet \
	  --extra-arg=-Wno-unknown-warning-option

clean:
	rm -rf build
