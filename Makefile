# make run   installs what is missing, builds, starts the desktop program
# make test  installs what is missing, builds, runs every test (also under ASan+UBSan)
# make bench builds and runs the benchmarks
# make fuzz  builds the fuzz targets with clang and fuzzes each for FUZZ_SECONDS
# make tsan  builds the unit tests under ThreadSanitizer and runs them (not part of make test)

JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 60
RELEASE := build/release
ASAN := build/asan
FUZZ := build/fuzz
TSAN := build/tsan
# ccache where it is installed, nothing otherwise (an empty launcher also clears one that an
# earlier configure of the same folder set).
LAUNCHER := $(if $(shell command -v ccache 2>/dev/null),ccache,)
CMAKE_FLAGS := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_C_COMPILER_LAUNCHER=$(LAUNCHER) -DCMAKE_CXX_COMPILER_LAUNCHER=$(LAUNCHER)
# Line tables only (-g1): backtraces and sanitizer reports keep their files and lines, and
# compiling takes a quarter less than with full debug information.
RELEASE_FLAGS := -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
# The sanitizer build runs the unit tests only (QUILLNEST_UNIT_TESTS_ONLY follows
# QUILLNEST_SANITIZE), without optimisation: with the sanitizers' checks -O1 compiles in half
# the time of -O2, and -O0 in half that again; the tests spend their time in Argon2, OpenSSL
# and libsodium, which the sanitizers do not rebuild. Without NDEBUG: the one build whose
# asserts run, so they guard the unit tests.
ASAN_FLAGS := -DQUILLNEST_SANITIZE=ON -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O0 -g1" \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1"

.PHONY: run test bench fuzz tsan deps deps-test deps-fixtures check-programs build build-test \
    build-asan build-fuzz clean

deps:
	@sh tools/install-deps.sh tools/packages-build.txt

deps-test:
	@sh tools/install-deps.sh tools/packages-build.txt tools/packages-test.txt
	@sh tools/install-node-deps.sh

# What the fixture generators in tools/ need (they are run by hand).
deps-fixtures:
	@sh tools/install-deps.sh tools/packages-fixtures.txt

# Every program the tests start is there after the install step, and comes from a listed
# package: said here, before anything is built, rather than deep inside a failing test.
check-programs: deps-test
	@/usr/bin/python3 tools/check_test_programs.py

build: deps
	cmake -S . -B $(RELEASE) $(CMAKE_FLAGS) $(RELEASE_FLAGS)
	cmake --build $(RELEASE) -j $(JOBS)

run: build
	exec $(RELEASE)/bin/quillnest-desktop

build-test: check-programs
	cmake -S . -B $(RELEASE) $(CMAKE_FLAGS) $(RELEASE_FLAGS)
	cmake --build $(RELEASE) -j $(JOBS)

build-asan: deps-test
	cmake -S . -B $(ASAN) $(CMAKE_FLAGS) $(ASAN_FLAGS)
	cmake --build $(ASAN) -j $(JOBS)

build-fuzz: deps-test
	cmake -S . -B $(FUZZ) $(CMAKE_FLAGS) -DQUILLNEST_FUZZ=ON \
		-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
	cmake --build $(FUZZ) -j $(JOBS)

# The release build runs every test; the sanitizer build the unit tests and the replay of the
# fuzz targets' seed corpora (the fuzz build itself is `make fuzz`'s). tools/run-tests.sh builds
# the sanitizer build while the release tests run, and prints how long each step took.
test: check-programs
	cmake -S . -B $(RELEASE) $(CMAKE_FLAGS) $(RELEASE_FLAGS)
	cmake -S . -B $(ASAN) $(CMAKE_FLAGS) $(ASAN_FLAGS)
	@JOBS=$(JOBS) sh tools/run-tests.sh $(RELEASE) $(ASAN)

bench: build-test
	cmake --build $(RELEASE) -j $(JOBS) --target bench/all
	@for b in $(RELEASE)/bench/*_bench; do echo "== $$b"; $$b || exit 1; done

fuzz: build-fuzz
	@for f in $(FUZZ)/fuzz/*_fuzz; do \
		name=$$(basename $$f); mkdir -p $(FUZZ)/corpus/$$name; \
		echo "== $$name ($(FUZZ_SECONDS) s)"; \
		$$f -max_total_time=$(FUZZ_SECONDS) $(FUZZ)/corpus/$$name fuzz/corpus/$$name || exit 1; \
	done

# The races the other builds cannot see (the socket server's connections, the coalesced events).
# No test program (automation off) and no benchmarks: the unit tests only.
tsan: deps-test
	cmake -S . -B $(TSAN) $(CMAKE_FLAGS) -DQUILLNEST_AUTOMATION=OFF \
		-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON \
		-DCMAKE_C_FLAGS=-fsanitize=thread -DCMAKE_CXX_FLAGS=-fsanitize=thread \
		-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread
	cmake --build $(TSAN) -j $(JOBS)
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS) -L unit

clean:
	rm -rf build
