# Two entry points for a fresh machine: `make run` builds and starts the hub,
# `make test` builds and passes every test (plain build, then ASan+UBSan).
GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo "-G Ninja")
JOBS := $(shell nproc)

.PHONY: run test build build-sanitize fuzz deps

.PHONY: test-deps

# The end-to-end test drives three real Direct Connect clients. Installed only
# when missing and we are root (as on CI); otherwise that test says it was
# skipped and why.
CLIENTS := eiskaltdcpp-daemon ncdc microdc2 tmux
test-deps:
	@missing=""; for p in $(CLIENTS); do command -v $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ] && [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(CLIENTS) \
	  || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $(CLIENTS); } \
	  || echo "could not install the Direct Connect clients: the end-to-end test will be skipped"; \
	fi

# libsystemd-dev lets the hub report to systemd. Installed only when missing
# and we are root (as on CI); otherwise the build goes on without it.
deps:
	@if ! pkg-config --exists libsystemd 2>/dev/null; then \
	  if [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	    { apt-get update -q && DEBIAN_FRONTEND=noninteractive \
	      apt-get install -y -q --no-install-recommends libsystemd-dev pkg-config; } \
	    || echo "could not install libsystemd-dev: building without systemd notification"; \
	  else \
	    echo "libsystemd-dev or pkg-config missing: building without systemd notification"; \
	  fi; \
	fi

build: deps
	cmake -S . -B build $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build -j $(JOBS)

run: build
	./build/app/tavrino

build-sanitize: deps
	cmake -S . -B build-asan $(GENERATOR) -DCMAKE_BUILD_TYPE=Debug -DTAVRINO_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)

test: test-deps build build-sanitize
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)
	$(MAKE) fuzz

# The command intake under libFuzzer for 90 s (needs clang); fails on any
# crash, leak or sanitizer report.
fuzz:
	tests/fuzz/run.sh 90
