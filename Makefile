# Two entry points for a fresh machine: `make run` builds and starts the hub,
# `make test` builds and passes every test (plain build, then ASan+UBSan).
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS := $(shell nproc)

.PHONY: run test build build-sanitize

build:
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

run: build
	./build/app/tavrino

build-sanitize:
	cmake -S . -B build-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTAVRINO_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

test: build build-sanitize
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
