# Two commands do all the set-up on a fresh machine: `make run` and `make test`.

# Debian packages the build, the tests and the benchmarks need.
DEBS := cmake g++ make pkg-config sqlite3 \
  libsqlite3-dev libcurl4-openssl-dev nlohmann-json3-dev libtomlplusplus-dev \
  libcli11-dev libfmt-dev libpcre2-dev libutf8proc-dev libgumbo-dev \
  libpoppler-cpp-dev libssl-dev libbrotli-dev \
  libgtest-dev libgmock-dev libbenchmark-dev \
  libgtk-3-dev libwebkit2gtk-4.1-dev libxtst-dev xvfb xauth libgl1-mesa-dri fonts-dejavu-core \
  libarchive-dev minisign chromium clang libclang-rt-14-dev \
  nodejs npm librsvg2-bin desktop-file-utils dbus-daemon ccache lld ninja-build tzdata

JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# Tests at once: one more than the processors, as the tests wait on engines, browsers and
# sockets for about a third of their time (1.4 of 2 processors were busy with one a core).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))
BUILD ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_SECONDS ?= 60
# Targets at once in `make fuzz` (one: each has a core to itself).
FUZZ_PARALLEL ?= 1
# Seconds per fuzz target within `make test`, and how many targets run at once.
FUZZ_TEST_SECONDS ?= 20
FUZZ_JOBS ?= 3
# How much longer than on an idle 8-core machine a test may take here: fewer processors
# and a loaded machine stretch CTest's time-out per test (the tests scale their own waits,
# tests/support/fixtures.hpp).
TEST_SCALE ?= $(shell awk -v n=$$(nproc 2>/dev/null || echo 2) \
  '{ c = 8 / n; l = $$1 / n; s = (c > 1 ? c : 1) * (l > 1 ? l : 1); printf "%d", s + 0.999 }' /proc/loadavg 2>/dev/null || echo 4)
TEST_TIMEOUT ?= $(shell echo $$((120 * $(TEST_SCALE))))
RUN_HOME ?= $(CURDIR)/run-data
# Ninja starts a program's files as soon as their own inputs are there, where Make's
# generator waits for every library the program links; a tree configured before keeps its
# own generator.
# (Asked when the tree is configured: `make debs` may just have installed it.)
GENERATOR ?= $$(command -v ninja >/dev/null 2>&1 && echo -G Ninja)
# Where `make install` puts the application (DESTDIR, when set, goes in front).
PREFIX ?= $(HOME)/.local

.PHONY: debs deps configure build app test test-plain asan-build test-asan test-tsan test-fuzz fuzz run install uninstall bench bench-engine bench-browser clean

# The Debian packages alone: all that building and running need.
debs:
	@# A package counts as present when it is installed or an installed one provides it
	@# (npm comes with some builds of nodejs).
	@missing=""; \
	provided=$$(dpkg-query -W -f='$${db:Status-Abbrev}|$${Provides}\n' 2>/dev/null | sed -n 's/^ii *|//p' | \
	  tr ',' '\n' | sed 's/ *(.*//; s/^ *//'); \
	for p in $(DEBS); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q "install ok installed" || \
	  printf '%s\n' "$$provided" | grep -qx "$$p" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  if [ "$$(id -u)" -eq 0 ]; then SUDO=""; else SUDO="sudo"; fi; \
	  $$SUDO apt-get update -q && \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi

# Everything the tests need besides: the browser tests' driver.
deps: debs
	@# The browser tests' driver, pinned by package-lock.json; reinstalled when the lock changed.
	@if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then \
	  npm ci --no-audit --no-fund; \
	fi

$(BUILD)/CMakeCache.txt:
	cmake $(GENERATOR) -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

# ASan/UBSan, built by Debian's clang, with the libFuzzer targets (fuzz/flags.cmake): one
# engine build serves the sanitized tests and the fuzzing.
$(ASAN_BUILD)/CMakeCache.txt:
	cmake $(GENERATOR) -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DVELTORA_SANITIZE=ON -DVELTORA_FUZZ=ON \
	  -DVELTORA_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

configure: deps $(BUILD)/CMakeCache.txt

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Only what runs: the engine, and the shell with the engine beside it and its icons.
app: debs $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target veltora-app

# VELTORA_TEST_TIMEOUT: the same default time-out, of which the long tests get a multiple
# (tests/timeouts).
test-plain: build
	VELTORA_TEST_TIMEOUT=$(TEST_TIMEOUT) \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(TEST_JOBS) --timeout $(TEST_TIMEOUT)

# A tree configured before it was built by clang with the fuzz targets is configured anew
# (its compiler cannot change in place).
asan-build: deps
	@grep -qs '^VELTORA_FUZZ:BOOL=ON' $(ASAN_BUILD)/CMakeCache.txt || rm -rf $(ASAN_BUILD)
	@$(MAKE) --no-print-directory $(ASAN_BUILD)/CMakeCache.txt
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-asan: asan-build
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  VELTORA_TEST_TIMEOUT=$$((3 * $(TEST_TIMEOUT))) \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(TEST_JOBS) --timeout $$((3 * $(TEST_TIMEOUT)))

# ThreadSanitizer: the engine and every test of it but the browser tests (the page's own
# timing is theirs), with time-outs stretched (tests/CMakeLists.txt); not the shell, whose
# desktop libraries are not built for it.
# Reports go to files, so that those of child processes (engines and fault children the tests
# start) are seen whatever the test does with their output; any report fails the run.
$(TSAN_BUILD)/CMakeCache.txt:
	cmake $(GENERATOR) -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTORA_TSAN=ON \
	  -DVELTORA_BUILD_SHELL=OFF -DVELTORA_BUILD_BENCH=OFF

TSAN_REPORTS = $(abspath $(TSAN_BUILD))/tsan-reports

test-tsan: debs $(TSAN_BUILD)/CMakeCache.txt
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	@rm -rf $(TSAN_REPORTS) && mkdir -p $(TSAN_REPORTS)
	@TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:log_path=$(TSAN_REPORTS)/report \
	  VELTORA_TEST_TIMEOUT=$$((5 * $(TEST_TIMEOUT))) \
	  ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(TEST_JOBS) --timeout $$((5 * $(TEST_TIMEOUT))) -E '^browser[.]'; status=$$?; \
	  if [ -n "$$(ls -A $(TSAN_REPORTS))" ]; then cat $(TSAN_REPORTS)/*; echo "ThreadSanitizer reports above"; exit 1; fi; \
	  exit $$status

# The libFuzzer targets, from the ASan/UBSan tree. Every target for FUZZ_SECONDS (default 60)
# each.
fuzz: asan-build
	fuzz/run.sh $(ASAN_BUILD) $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

# The short run of every target that `make test` includes.
test-fuzz: asan-build
	fuzz/run.sh $(ASAN_BUILD) $(FUZZ_TEST_SECONDS) $(FUZZ_JOBS)

test: test-plain test-asan test-tsan test-fuzz

# The desktop window on ./run-data when there is a display (the shell starts the engine
# beside it), else the interface for a browser on the same folder.
run: app
	mkdir -p -m 700 $(RUN_HOME)
	@if { [ -n "$$DISPLAY" ] || [ -n "$$WAYLAND_DISPLAY" ]; } && [ -x $(BUILD)/shell/veltora ]; then \
	  echo "VELTORA_HOME=$(RUN_HOME) $(BUILD)/shell/veltora"; \
	  VELTORA_HOME=$(RUN_HOME) $(BUILD)/shell/veltora; \
	else \
	  echo "VELTORA_HOME=$(RUN_HOME) VELTORA_DESKTOP=1 $(BUILD)/veltora-server ui --no-open"; \
	  VELTORA_HOME=$(RUN_HOME) VELTORA_DESKTOP=1 $(BUILD)/veltora-server ui --no-open; \
	fi

# PREFIX/lib/veltora (the shell and its engine), PREFIX/bin/veltora and
# PREFIX/bin/veltora-server (the engine's commands), the desktop entry and the icons, from an
# optimised build of their own, stripped; `make uninstall` removes exactly those, and the
# folders left empty.
INSTALL_BUILD ?= build-install
$(INSTALL_BUILD)/CMakeCache.txt:
	cmake $(GENERATOR) -S . -B $(INSTALL_BUILD) -DCMAKE_BUILD_TYPE=Release -DVELTORA_BUILD_BENCH=OFF

install: debs $(INSTALL_BUILD)/CMakeCache.txt
	cmake --build $(INSTALL_BUILD) -j $(JOBS) --target veltora-app
	DESTDIR="$(DESTDIR)" cmake --install $(INSTALL_BUILD) --component app --prefix "$(PREFIX)" --strip

uninstall: $(INSTALL_BUILD)/CMakeCache.txt
	DESTDIR="$(DESTDIR)" cmake -DPREFIX="$(PREFIX)" -P $(INSTALL_BUILD)/uninstall.cmake

# The benchmarks, step by step; each step appends its rows (path, ratio, goal, ok|SHORT,
# baseline: bench/README.md) to BENCH_RATIOS, printed as one table at the end. A new step
# is a target added to BENCH_STEPS. Ratios come from the medians of interleaved
# repetitions; BENCH_ARGS adds options to the engine's (a --benchmark_filter=... for instance).
# Nine for the engine: at five, a pair's ratio moved by a quarter from one run to the next
# (bench/README.md); what runs beside it moves the ratios more still.
BENCH_REPETITIONS ?= 9
BENCH_BROWSER_REPETITIONS ?= 5
BENCH_STEPS ?= bench-engine bench-browser
BENCH_RATIOS = $(abspath $(BUILD))/bench-ratios.tsv
export BENCH_RATIOS
bench: build
	@rm -f $(BENCH_RATIOS)
	@for step in $(BENCH_STEPS); do $(MAKE) --no-print-directory $$step || exit 1; done
	@echo; bench/table.sh $(BENCH_RATIOS)

bench-engine: build
	VELTORA_BENCH_RATIOS=$(BENCH_RATIOS) $(BUILD)/bench/veltora_bench --benchmark_repetitions=$(BENCH_REPETITIONS) \
	  --benchmark_enable_random_interleaving=true $(BENCH_ARGS)

# The offer list in the browser against the engine, as ratios to its data's arrival.
bench-browser: build deps
	VELTORA_SERVER_EXE=$(BUILD)/veltora-server node bench/first_paint.mjs $(BENCH_BROWSER_REPETITIONS)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(INSTALL_BUILD)
