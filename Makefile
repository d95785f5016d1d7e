# Quick start: `make run` builds and starts the shell, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PACKAGES := libspdlog-dev libgtest-dev libreadline-dev libfuse3-dev fuse3 libcpp-httplib-dev nlohmann-json3-dev
# The terminal tests type at the prompt through tmux; the view's page is tested in headless Chromium.
TEST_PACKAGES := tmux chromium chromium-driver python3-selenium
MAKEFLAGS += --no-print-directory

.PHONY: all deps configure build run view test clean bench

all: build

deps:
	@tools/ensure-deps.sh $(PACKAGES)

configure: deps
	@cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Only the programs: the shell starts without waiting for the tests to build.
run: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target simfs simfs-check simfs-mount
	@$(BUILD_DIR)/simfs $(ARGS)

# The web view of file.sys: open the address it prints (ARGS="--port N" for another port).
view: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target simfs-view
	@$(BUILD_DIR)/simfs-view file.sys $(ARGS)

test: build
	@tools/ensure-deps.sh $(TEST_PACKAGES)
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD_DIR)

# Optimised build of its own, then the benchmark against debugfs and dd, and
# simfs-mount's against fuse2fs (BENCH_QUICK=1 for one timed run of each
# instead of five).
bench: deps
	@tools/ensure-deps.sh e2fsprogs fuse2fs chromium chromium-driver python3-selenium
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-bench -j $(JOBS) --target simfs simfs-check simfs-mount simfs-view simfs-stories
	@/usr/bin/python3 bench/bench.py build-bench
