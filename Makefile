# The two commands of README.md, and the builds behind them.
#   make run      install what is missing, build (release), start the headless server
#   make test     install what is missing, build with ASan+UBSan, check the sources
#                 for the co_await temporary trap (scripts/check_co_await.py) and
#                 with clang's syntax check (scripts/clang_syntax_check.py), run every test
#   make bench    release build with benchmarks, run them beside their anchors
#   make tsan     ThreadSanitizer build, run the concurrency and core service tests
#   make install  release build installed under PREFIX (the program in bin/, its
#                 PDF library where the program finds it)
#   make fuzz     clang libFuzzer build, every fuzz target for FUZZ_TIME seconds
#   make crash    the crash cycles at length: CYCLES (default 300) kills of the
#                 headless server mid-work, from SEED (default: the fixed seeds, then drawn ones)

JOBS   ?= $(shell nproc)
CMAKE  := cmake -G Ninja -S .
CTEST  := ctest --output-on-failure -j $(JOBS) --timeout 600
PORT   ?= 8700
# The remote listener's address; 0.0.0.0 serves the local network (plain
# HTTP only where every interface address is private).
HOST   ?= 127.0.0.1
PREFIX ?= /usr/local

.PHONY: deps run install test bench tsan fuzz crash build-release build-test build-bench build-tsan build-fuzz clean

deps:
	@scripts/install-deps

build-release: deps
	@$(CMAKE) -B build/release -DCMAKE_BUILD_TYPE=Release -DVELTRANI_BUILD_TESTS=OFF >/dev/null
	@cmake --build build/release -j $(JOBS)

# The data folder is the user's ($$XDG_DATA_HOME/veltrani, else
# ~/.local/share/veltrani); --data-dir in ARGS chooses another.
run: build-release
	@exec build/release/apps/veltrani-serve/veltrani-serve --host $(HOST) --port $(PORT) $(ARGS)

install: build-release
	@cmake --install build/release --prefix $(PREFIX)

# Sanitizer builds carry line tables only (-g1): reports keep files, lines and
# inlined frames, and the compiler skips most of its debug work.
build-test: deps
	@$(CMAKE) -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DVELTRANI_SANITIZE=address,undefined >/dev/null
	@cmake --build build/asan -j $(JOBS)

test: build-test
	@python3 scripts/check_co_await.py
	@python3 scripts/check-test-fixtures build/asan
	@python3 scripts/clang_syntax_check.py --jobs $(JOBS)
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(CTEST)

CYCLES ?= 300
SEED   ?=
crash: deps
	@$(CMAKE) -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DVELTRANI_SANITIZE=address,undefined >/dev/null
	@cmake --build build/asan -j $(JOBS) --target veltrani-serve crash_test
	@cd build/asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  CRASH_CYCLES=$(CYCLES) CRASH_SEED=$(SEED) tests/crash/crash_test

build-bench: deps
	@$(CMAKE) -B build/bench -DCMAKE_BUILD_TYPE=Release -DVELTRANI_BUILD_TESTS=OFF -DVELTRANI_BUILD_BENCH=ON >/dev/null
	@cmake --build build/bench -j $(JOBS)

bench: build-bench
	@bench/run build/bench

build-tsan: deps
	@$(CMAKE) -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
	  -DVELTRANI_SANITIZE=thread >/dev/null
	@cmake --build build/tsan -j $(JOBS)

# The runtime's tests, the Claude Code bridge's and the knowledge-base
# server's, the stores' (which readers and writers share across threads), the
# core service's (whole chat turns over HTTP, with the headless program's) and
# the document and note conversions its routes run on the blocking pool, every
# test named for concurrency, and the desktop shell's command dispatch, core
# shutdown and remote-server commands, the updater's commands (which overlap
# on their shared slot), and the hidden verification runner's page runs and
# report inbox.
tsan: build-tsan
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp $(CTEST) -L 'platform|bridge|kb_mcp'
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp $(CTEST) -L 'store|api|e2e|documents|notes'
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp $(CTEST) -R 'Concurren'
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp $(CTEST) -L desktop -R 'Dispatch|Shutdown|BrowserNotices'
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp $(CTEST) -L remote_mode -R 'RemoteCommands|RemoteTest|ApiEndpoint|OpenAttachment'
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp $(CTEST) -L verify -R 'RunPage|ReportInbox'
	@cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/scripts/tsan.supp $(CTEST) -L updater -R 'Commands'

# Every fuzz target (or FUZZ_TARGETS) for FUZZ_TIME seconds, FUZZ_JOBS at a
# time; each corpus, fuzz/corpus/NAME.tar.xz, is rewritten minimized with what
# they find, and make test replays it.
FUZZ_TIME    ?= 60
FUZZ_JOBS    ?= 1
FUZZ_TARGETS ?=
build-fuzz: deps
	@CC=clang-16 CXX=clang++-16 $(CMAKE) -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DVELTRANI_SANITIZE=address,undefined -DVELTRANI_FUZZ=ON -DVELTRANI_BUILD_TESTS=OFF >/dev/null
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_all

fuzz: build-fuzz
	@FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run build/fuzz $(FUZZ_TIME) $(FUZZ_TARGETS)

clean:
	rm -rf build
