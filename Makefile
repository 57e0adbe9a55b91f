# Two entry points for a fresh machine: `make run` builds and starts the hub,
# `make test` builds and passes every test (plain build, then ASan+UBSan).
# The sources, and the build folders by default, are in this Makefile's own
# folder, so `make -f path/to/Makefile TARGET` from anywhere does what
# `make -C path/to TARGET` does. ROOT is "." when make runs here.
ROOT := $(patsubst %/,%,$(dir $(lastword $(MAKEFILE_LIST))))
# $(call in_root,PATH): PATH inside ROOT, as short as it can be written.
in_root = $(if $(filter .,$(ROOT)),$(1),$(ROOT)/$(1))
# A new build folder gets Ninja when it is installed. A folder that exists
# keeps the generator it was made with, whatever was installed since: cmake
# refuses to switch one.
GENERATOR ?= $(if $(shell command -v ninja),Ninja,Unix Makefiles)
# $(call configured,FOLDER): non-empty once a configure of FOLDER succeeded,
# which alone writes its build files.
configured = $(and $(wildcard $(1)/CMakeCache.txt),$(wildcard $(1)/build.ninja $(1)/Makefile))
# $(call configure,FOLDER,OPTIONS). A folder whose configure failed (with a
# compiler that is missing, say) has a cache but no build files, and nothing
# built to keep: it starts afresh, or the cache would keep what failed (the
# compiler it named, its generator) and every later build would stop on the
# missing build files.
configure = $(if $(call configured,$(1)),,$(if $(wildcard $(1)/CMakeCache.txt),rm -rf $(1)/CMakeCache.txt $(1)/CMakeFiles && ))cmake -S $(ROOT) -B $(1) $(if $(call configured,$(1)),,-G "$(GENERATOR)") $(2)
JOBS ?= $(shell nproc)
# The test recipe reads PIPESTATUS.
SHELL := /bin/bash
# The first python3 on PATH that this user may run (PATH can name one in
# another user's home).
PYTHON := $(shell IFS=:; for d in $$PATH; do [ -x "$$d/python3" ] && { echo "$$d/python3"; break; }; done)

.PHONY: help hub run package test check configure build build-sanitize fuzz test-deps

# The default: say what there is, and do nothing else.
help:
	@echo "make run        build the hub alone, in build-run/, and start it"
	@echo "                (port 411: needs root or the capability, see README.md)"
	@echo "make hub        build the hub alone, without starting it"
	@echo "make package    build the hub alone for release, in build-package/, and make the .deb there"
	@echo "make test       build everything twice (plain, ASan+UBSan), pass every test, fuzz for 90 s;"
	@echo "                ends with what was skipped and why (as root it first installs what the tests drive)"
	@echo "make check      the plain build, then only the unit and loopback tests (seconds): for the edit-build-test loop"
	@echo "make build      the plain build with tests and benchmark, in build/, warnings as errors"
	@echo "make configure  only the configure step of make build"
	@echo "make build-sanitize   the same with ASan+UBSan, in build-asan/"
	@echo "make fuzz       90 s of fuzzing the command intake (needs clang), in build-fuzz/"
	@echo "make test-deps  as root: install what the tests need (libgtest-dev, the tools they drive), where missing"
	@echo "make help       this list"

# What the tests need besides the compiler: GoogleTest to build them, three
# real Direct Connect clients (and tmux) for the end-to-end test, vde2's
# switch and wire filter for its run over an emulated link, lintian for the
# package, clang with its libFuzzer runtime for the fuzzing. Installed only
# when missing and we are root (as on CI); otherwise the build says which
# package GoogleTest is in, and the tests that need the others say they were
# skipped and why. Each of TOOLS is a command and the package that has it,
# as COMMAND:PACKAGE where their names differ.
TOOLS := eiskaltdcpp-daemon ncdc microdc2 tmux lintian vde_switch:vde2 wirefilter:vde2
GTEST_HEADER := include/gtest/gtest.h
FUZZ_PACKAGES := clang libclang-rt-dev
test-deps:
	@missing=""; for t in $(TOOLS); do command -v $${t%%:*} >/dev/null 2>&1 || case " $$missing " in *" $${t#*:} "*) ;; *) missing="$$missing $${t#*:}";; esac; done; \
	[ -e /usr/$(GTEST_HEADER) ] || [ -e /usr/local/$(GTEST_HEADER) ] || missing="$$missing libgtest-dev"; \
	$(ROOT)/tests/fuzz/run.sh --check >/dev/null || missing="$$missing $(FUZZ_PACKAGES)"; \
	if [ -n "$$missing" ] && [ "$$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then \
	  echo "installing$$missing"; \
	  DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing \
	  || { apt-get update -q && DEBIAN_FRONTEND=noninteractive apt-get install -y -q $$missing; } \
	  || echo "could not install$$missing: the tests that need them will be skipped"; \
	fi

# The plain build's folder; its configure step alone is `make configure`.
BUILD_DIR ?= $(call in_root,build)
configure:
	$(call configure,$(BUILD_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRINO_WERROR=ON)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The hub alone, without tests or benchmark (so without libgtest-dev), in a
# folder of its own: its flags differ from the test builds', and sharing one
# would rebuild everything at each switch. Configured only when the folder is
# new or its configure failed; after that, building runs cmake again by
# itself when a CMakeLists.txt changed, so `make run` starts the hub without
# a configure step's noise.
HUB_OPTIONS := -DBUILD_TESTING=OFF -DTAVRINO_BENCH=OFF
RUN_DIR ?= $(call in_root,build-run)
hub:
	$(if $(call configured,$(RUN_DIR)),,$(call configure,$(RUN_DIR),-DCMAKE_BUILD_TYPE=RelWithDebInfo $(HUB_OPTIONS)))
	cmake --build $(RUN_DIR) --target tavrino -j $(JOBS)

run: hub
	$(RUN_DIR)/app/tavrino

# The .deb: the hub alone again, optimised, warnings shown but none an error
# (a newer compiler's new warnings must not stop a package build), then
# cpack, which leaves tavrino_VERSION-1_ARCH.deb in the folder. Configured
# every time, so a folder made otherwise still gets these flags.
# MAINTAINER="Name <address>" sets the package's Maintainer field (kept for
# the folder's later packages).
PACKAGE_DIR ?= $(call in_root,build-package)
package:
	$(call configure,$(PACKAGE_DIR),-DCMAKE_BUILD_TYPE=Release $(HUB_OPTIONS) -DTAVRINO_WERROR=OFF $(if $(MAINTAINER),-DTAVRINO_MAINTAINER="$(MAINTAINER)"))
	cmake --build $(PACKAGE_DIR) --target tavrino -j $(JOBS)
	cd $(PACKAGE_DIR) && cpack

ASAN_DIR ?= $(call in_root,build-asan)
build-sanitize:
	$(call configure,$(ASAN_DIR),-DCMAKE_BUILD_TYPE=Debug -DTAVRINO_SANITIZE=ON -DTAVRINO_WERROR=ON)
	cmake --build $(ASAN_DIR) -j $(JOBS)

# Every step runs even when an earlier one failed, so the end of the output
# always says what failed and what was skipped and why. Each build's tests
# leave a JUnit report: it marks every test that did not run, however it
# skipped, beside its output and so its reason (a "SKIPPED: reason" line,
# or GoogleTest's), which ctest itself only logs.
REPORT := ctest-results.xml
# tests/fuzz/run.sh builds in the sources' build-fuzz/ wherever make runs.
FUZZ_DIR := $(call in_root,build-fuzz)
LOGS := "plain build=$(BUILD_DIR)/$(REPORT)" "sanitizer build=$(ASAN_DIR)/$(REPORT)" "fuzzing=$(FUZZ_DIR)/run.log"
test: test-deps build build-sanitize
	@failed=""; \
	rm -f $(BUILD_DIR)/$(REPORT) $(ASAN_DIR)/$(REPORT) $(FUZZ_DIR)/run.log; \
	(cd $(BUILD_DIR) && ctest --output-on-failure --output-junit $(REPORT) -j $(JOBS)) || failed="$$failed plain-build-tests"; \
	(cd $(ASAN_DIR) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure --output-junit $(REPORT) -j $(JOBS)) || failed="$$failed sanitizer-build-tests"; \
	mkdir -p $(FUZZ_DIR); \
	$(ROOT)/tests/fuzz/run.sh 90 2>&1 | tee $(FUZZ_DIR)/run.log; \
	case $${PIPESTATUS[0]} in 0|77) ;; *) failed="$$failed fuzzing";; esac; \
	echo; $(PYTHON) $(ROOT)/tests/skip_summary.py $(LOGS); \
	if [ -n "$$failed" ]; then echo "make test: FAILED:$$failed"; exit 1; fi; \
	echo "make test: passed"

# The tests labelled fast (unit and loopback: the GoogleTest binaries and the
# fuzz replays), in the plain build; `make test` stays the whole suite.
check: build
	cd $(BUILD_DIR) && ctest -L fast --output-on-failure -j $(JOBS)

# The command intake under libFuzzer for 90 s (needs clang); fails on any
# crash, leak or sanitizer report.
fuzz:
	$(ROOT)/tests/fuzz/run.sh 90
