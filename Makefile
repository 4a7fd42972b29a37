# Everything a new machine needs is behind these targets:
#   make        build the door as build/halvenor
#   make test   build and run every test (SANITIZE=1: the ASan+UBSan build)
#   make demo   run the door locally on a fresh copy of the sample host directory
#   make demo-remote   a host BBS on port 2323 for telnet callers, the sysop
#               attached with build/sysop (DOOR32=1: doors started from DOOR32.SYS)
JOBS ?= $(shell nproc)
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_FLAGS += -DVORLIX_SANITIZE=ON
else
BUILD ?= build
endif
CMAKE_FLAGS += -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all configure test demo demo-remote bench fuzz clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)

test: all
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure --timeout 600

# The demo works on a copy, so the committed sample never changes.
demo: all
	@tmp=$$(mktemp -d) && cp -r data/host/. $$tmp/ && \
	  echo "host directory: $$tmp" && \
	  cd $(BUILD) && PCEXPRESS=$$tmp ./halvenor -N1; \
	  rc=$$?; echo "exit code $$rc; drop file: $$tmp/PCEDOOR.DA1"; exit 0

# A board on port 2323: "telnet localhost 2323" is a caller, and
# "$(BUILD)/sysop $(SYSOP_DIR)/node1.sock" the sysop at his door, whom
# Ctrl-\ detaches. DOOR32=1 starts the doors as a DOOR32.SYS board does.
SYSOP_DIR ?= $(BUILD)/sysop
demo-remote: all
	$(BUILD)/hostsim --port 2323 --door $(BUILD)/halvenor --host data/host \
	  --sysop-dir $(SYSOP_DIR) $(if $(DOOR32),--door32)

bench: all
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

# Each fuzz target for FUZZ_SECONDS (clang's libFuzzer, ASan+UBSan).
FUZZ_SECONDS ?= 30
fuzz:
	@test -f build-fuzz/CMakeCache.txt || CXX=clang++ cmake -S . -B build-fuzz -G Ninja \
	  -DVORLIX_FUZZ=ON -DVORLIX_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fsanitize=fuzzer-no-link"
	cmake --build build-fuzz -j $(JOBS)
	@for f in build-fuzz/fuzz/*_fuzz; do echo "== $$f"; $$f -max_total_time=$(FUZZ_SECONDS) || exit 1; done

clean:
	rm -rf build build-asan build-fuzz
