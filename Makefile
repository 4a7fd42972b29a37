# Everything a new machine needs is behind these targets:
#   make          build the door as build/halvenor, and its tools (a C++
#                 compiler and CMake are all it needs)
#   make test     install what the tests need when it is missing, then build
#                 and run every test (SANITIZE=1: the ASan+UBSan build);
#                 warnings are errors here, not in a plain make
#   make fuzz     build the fuzz targets with clang and run each for
#                 FUZZ_SECONDS (WERROR=1: warnings are errors)
#   make demo     run the door locally on a fresh copy of the sample host directory
#   make install  the door, hostfile, hostsim (with its web page after make
#                 web), the template, the sample host directory and the
#                 documents under PREFIX (/usr/local)
#   make pictures the pictures of the page, the status bar and the transfer
#                 window in the documents, drawn anew from the door (ansilove)
#   make demo-remote   a host BBS on port 2323 for telnet callers, the sysop
#                 attached with build/sysop to the socket it prints (DOOR32=1:
#                 doors started from DOOR32.SYS)
#   make demo-web the same board with its web page on http://localhost:8023/
#   make web      the web page's packages from npm (package-lock.json) into the build tree
JOBS ?= $(shell nproc)
PREFIX ?= /usr/local
# Ninja when there is one; looked at when used, so after make test's installs.
GENERATOR = $(if $(shell command -v ninja 2>/dev/null),-G Ninja,)
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_FLAGS += -DVORLIX_SANITIZE=ON
else
BUILD ?= build
endif
CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all configure test test-deps install demo demo-remote demo-web web pictures bench fuzz clean

# The last line says which optional targets were left out, and why.
all: configure
	cmake --build $(BUILD) -j $(JOBS)
	@if [ -s $(BUILD)/left-out.txt ]; then cat $(BUILD)/left-out.txt; echo; fi

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(GENERATOR) $(CMAKE_FLAGS)

# Configured again, so what was just installed is found; missing test
# dependencies are then an error, not a build without tests.
test: test-deps
	@$(MAKE) --no-print-directory configure
	cmake -S . -B $(BUILD) -DVORLIX_REQUIRE_TESTS=ON -DVORLIX_WERROR=ON >/dev/null
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

test-deps:
	@tools/install_test_deps.sh $(BUILD)

web:
	@tools/web/install.sh $(BUILD)

install: all
	cmake --install $(BUILD) --prefix $(PREFIX)

# The demo works on a copy, so the committed sample never changes, and
# locally (-L): the sample's caller is a remote one on COM1.
demo: all
	@tmp=$$(mktemp -d) && cp -r data/host/. $$tmp/ && \
	  echo "host directory: $$tmp" && \
	  cd $(BUILD) && PCEXPRESS=$$tmp ./halvenor -N1 -L; \
	  rc=$$?; echo "exit code $$rc; drop file: $$tmp/PCEDOOR.DA1"; exit 0

# A board on port 2323 (PORT): "telnet localhost 2323" is a caller, and
# "$(BUILD)/sysop SOCKET" the sysop at his door, with the socket hostsim
# prints for the caller's node; Ctrl-\ detaches. The sockets go in a
# directory made for this run (mode 0700, removed at the end) unless
# SYSOP_DIR names one. DOOR32=1 starts the doors as a DOOR32.SYS board does.
PORT ?= 2323
SYSOP_DIR ?=
demo-remote: all
	@dir='$(SYSOP_DIR)'; \
	if [ -z "$$dir" ]; then \
	  dir=$$(mktemp -d "$${TMPDIR:-/tmp}/halvenor-sysop.XXXXXX") || exit 1; \
	  trap 'rmdir "$$dir" 2>/dev/null' EXIT; \
	fi; \
	trap : INT TERM; \
	$(BUILD)/hostsim --port $(PORT) --door $(BUILD)/halvenor --host data/host \
	  --sysop-dir "$$dir" $(if $(DOOR32),--door32) $(if $(WEB),--web $(WEB))

# The same board with its web page (WEB, 8023): http://localhost:8023/ in
# a browser is a caller too.
WEB_PORT ?= 8023
demo-web: web
	@$(MAKE) --no-print-directory demo-remote WEB=$(WEB_PORT)

# The pictures in README.md and docs/user-guide.md, drawn from the door as
# it is now (ansilove, tmux and lrzsz; make test-deps installs them).
pictures: all
	@command -v ansilove >/dev/null || { echo "make pictures needs ansilove (apt-get install ansilove, or make test-deps)"; exit 1; }
	tools/pictures.py $(BUILD) docs/pictures

bench: all
	@ls $(BUILD)/bench/*_bench >/dev/null 2>&1 || { echo "no benchmarks built: Google Benchmark was not found (make test-deps)"; exit 1; }
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Each fuzz target for FUZZ_SECONDS (clang's libFuzzer, ASan+UBSan).
FUZZ_SECONDS ?= 30
fuzz:
	@command -v clang++ >/dev/null || { echo "make fuzz needs clang (apt-get install clang)"; exit 1; }
	@test -f build-fuzz/CMakeCache.txt || CXX=clang++ cmake -S . -B build-fuzz $(GENERATOR) \
	  -DVORLIX_FUZZ=ON -DVORLIX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fsanitize=fuzzer-no-link"
	cmake -S . -B build-fuzz -DVORLIX_WERROR=$(if $(WERROR),ON,OFF) >/dev/null
	cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@ls build-fuzz/fuzz/*_fuzz >/dev/null 2>&1 || { echo "no fuzz targets built: $$(cat build-fuzz/left-out.txt)"; exit 1; }
	@for f in build-fuzz/fuzz/*_fuzz; do echo "== $$f"; $$f -max_total_time=$(FUZZ_SECONDS) || exit 1; done

clean:
	rm -rf build build-asan build-fuzz build-deps
