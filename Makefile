# Two entry points for a fresh machine: `make run` builds and starts the hub,
# `make test` builds and passes every test (plain build, then ASan+UBSan).
# A new build folder gets Ninja when it is installed. A folder that exists
# keeps the generator it was made with, whatever was installed since: cmake
# refuses to switch one.
GENERATOR ?= $(if $(shell command -v ninja),Ninja,Unix Makefiles)
# $(call configure,FOLDER,OPTIONS)
configure = cmake -S . -B $(1) $(if $(wildcard $(1)/CMakeCache.txt),,-G "$(GENERATOR)") $(2)
JOBS ?= $(shell nproc)
# The test recipe reads PIPESTATUS.
SHELL := /bin/bash
# The first python3 on PATH that this user may run (PATH can name one in
# another user's home).
PYTHON := $(shell IFS=:; for d in $$PATH; do [ -x "$$d/python3" ] && { echo "$$d/python3"; break; }; done)

.PHONY: help hub run test configure build build-sanitize fuzz test-deps

# The default: say what there is, and do nothing else.
help:
	@echo "make run        build the hub alone, in build-run/, and start it"
	@echo "                (port 411: needs root or the capability, see README.md)"
	@echo "make hub        build the hub alone, without starting it"
	@echo "make test       build everything twice (plain, ASan+UBSan), pass every test, fuzz for 90 s;"
	@echo "                ends with what was skipped and why (as root it first installs what the tests drive)"
	@echo "make build      the plain build with tests and benchmark, in build/ (then: cd build && cpack)"
	@echo "make build-sanitize   the same with ASan+UBSan, in build-asan/"
	@echo "make fuzz       90 s of fuzzing the command intake (needs clang), in build-fuzz/"
	@echo "make test-deps  as root: install what the tests drive, where missing"
	@echo "make help       this list"

# What the tests drive besides the compiler: three real Direct Connect clients
# (and tmux) for the end-to-end test, vde2's switch and wire filter for its
# run over an emulated link, lintian for the package, clang with its
# libFuzzer runtime for the fuzzing. Installed only when missing and we are
# root (as on CI); otherwise the tests that need them say they were skipped
# and why. Each of TOOLS is a command and the package that has it, as
# COMMAND:PACKAGE where their names differ.
TOOLS := eiskaltdcpp-daemon ncdc microdc2 tmux lintian vde_switch:vde2 wirefilter:vde2
FUZZ_PACKAGES := clang libclang-rt-dev
test-deps:
	@missing=""; for t in $(TOOLS); do command -v $${t%%:*} >/dev/null 2>&1 || case " $$missing " in *" $${t#*:} "*) ;; *) missing="$$missing $${t#*:}";; esac; done; \
	tests/fuzz/run.sh --check >/dev/null || missing="$$missing $(FUZZ_PACKAGES)"; \
	if [ -n "$$missing" ] && [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	  echo "installing$$missing"; \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing \
	  || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; } \
	  || echo "could not install$$missing: the tests that need them will be skipped"; \
	fi

# The plain build's folder; its configure step alone is `make configure`.
BUILD_DIR ?= build
configure:
	$(call configure,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRINO_WERROR=ON)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The hub alone, without tests or benchmark (so without libgtest-dev), in a
# folder of its own: its flags differ from the test builds', and sharing one
# would rebuild everything at each switch.
RUN_DIR ?= build-run
hub:
	$(call configure,$(RUN_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTAVRINO_BENCH=OFF)
	cmake --build $(RUN_DIR) --target tavrino -j $(JOBS)

run: hub
	./$(RUN_DIR)/app/tavrino

build-sanitize:
	$(call configure,build-asan,-DCMAKE_BUILD_TYPE=Debug -DTAVRINO_SANITIZE=ON -DTAVRINO_WERROR=ON)
	cmake --build build-asan -j $(JOBS)

# Every step runs even when an earlier one failed, so the end of the output
# always says what failed and what was skipped and why. Each build's tests
# leave a JUnit report: it marks every test that did not run, however it
# skipped, beside its output and so its reason (a "SKIPPED: reason" line,
# or GoogleTest's), which ctest itself only logs.
REPORT := ctest-results.xml
LOGS := "plain build=build/$(REPORT)" "sanitizer build=build-asan/$(REPORT)" "fuzzing=build-fuzz/run.log"
test: test-deps build build-sanitize
	@failed=""; \
	rm -f build/$(REPORT) build-asan/$(REPORT) build-fuzz/run.log; \
	(cd build && ctest --output-on-failure --output-junit $(REPORT) -j $(JOBS)) || failed="$$failed plain-build-tests"; \
	(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure --output-junit $(REPORT) -j $(JOBS)) || failed="$$failed sanitizer-build-tests"; \
	mkdir -p build-fuzz; \
	tests/fuzz/run.sh 90 2>&1 | tee build-fuzz/run.log; \
	case $${PIPESTATUS[0]} in 0|77) ;; *) failed="$$failed fuzzing";; esac; \
	echo; $(PYTHON) tests/skip_summary.py $(LOGS); \
	if [ -n "$$failed" ]; then echo "make test: FAILED:$$failed"; exit 1; fi; \
	echo "make test: passed"

# The command intake under libFuzzer for 90 s (needs clang); fails on any
# crash, leak or sanitizer report.
fuzz:
	tests/fuzz/run.sh 90
