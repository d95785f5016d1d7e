# Quick start: `make run` builds and starts the shell, `make test` runs every test.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)
PACKAGES := libspdlog-dev libgtest-dev libreadline-dev libfuse3-dev fuse3 libcpp-httplib-dev nlohmann-json3-dev
# The terminal tests type at the prompt through tmux; the view's page is tested in headless Chromium.
TEST_PACKAGES := tmux chromium chromium-driver python3-selenium
MAKEFLAGS += --no-print-directory

PREFIX ?= /usr/local
# What make install and make deb build and install.
INSTALLED := simfs simfs-check simfs-view simfs-mount simfs-lab simfs_man_pages
# The package needs dpkg-shlibdeps (dpkg-dev) to find the libraries the programs load.
DEB_PACKAGES := dpkg-dev

.PHONY: all deps configure build run view test clean bench install deb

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

# The programs, man pages, README, docs/ and bash completion under PREFIX
# (default /usr/local), into DESTDIR when it is set.
install: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(INSTALLED)
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

# simfs_<version>_<arch>.deb in this folder, of the programs as built, stripped;
# install it with: apt-get install ./simfs_<version>_<arch>.deb
deb: configure
	@tools/ensure-deps.sh $(DEB_PACKAGES)
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target $(INSTALLED)
	@rm -f $(BUILD_DIR)/simfs_*.deb
	@cd $(BUILD_DIR) && cpack -G DEB >/dev/null
	@cp -v $(BUILD_DIR)/simfs_*.deb .

# Optimised build of its own, then the benchmark against the floors of the
# work (C programs in bench/ that it builds), debugfs and dd, and simfs-mount's
# against a FUSE passthrough, fuse2fs and the kernel's ext2 (BENCH_QUICK=1 for
# one timed round instead of five).
bench: deps
	@tools/ensure-deps.sh e2fsprogs fuse2fs pkg-config chromium chromium-driver python3-selenium
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build-bench -j $(JOBS) --target simfs simfs-check simfs-mount simfs-view simfs-stories
	@/usr/bin/python3 bench/bench.py build-bench
