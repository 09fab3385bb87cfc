# make test      installs what is missing, builds, runs every C++ and node test
# make demo      builds and runs the main job on built-in defaults
# make sanitize  the C++ suites under ASan+UBSan, then under TSan
# make bench     every benchmark in bench/ (never part of make test)
# make format    applies .clang-format to every C and C++ source

BUILD   ?= build
JOBS    ?= $(shell nproc)
CMAKE_FLAGS ?=
NODE_TESTS = $(shell find tests -name '*.test.js' -o -name '*.test.mjs' 2>/dev/null | sort)
WORKER_TESTS = $(shell find tests -name 'workers.test.js' 2>/dev/null | sort)
SETUP_RACE_TESTS = $(shell find tests -name 'setup_races.test.js' 2>/dev/null | sort)

.PHONY: all bootstrap configure build test check-layers check-format format test-cpp test-node demo sanitize bench clean

all: build

bootstrap:
	@bash scripts/bootstrap

configure: bootstrap
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The suites run with a temporary folder of their own, which must be empty again when they end.
test: build
	@tmp=$$(mktemp -d /tmp/norva-make-test.XXXXXX); \
	TMPDIR=$$tmp $(MAKE) --no-print-directory check-layers check-format test-cpp test-node; rc=$$?; \
	left=$$(ls -A $$tmp); rm -rf $$tmp; \
	if [ -n "$$left" ]; then echo "left in the temporary folder by the tests:"; echo "$$left"; exit 1; fi; \
	exit $$rc

check-layers:
	node scripts/check-layers.js

SOURCES_FORMATTED = git ls-files --cached --others --exclude-standard '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | grep -v '^patches/'

check-format:
	@$(SOURCES_FORMATTED) | xargs clang-format --dry-run -Werror && echo "format: clean"

format:
	@$(SOURCES_FORMATTED) | xargs clang-format -i

test-cpp:
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

test-node:
	@if [ -n "$(NODE_TESTS)" ]; then NORVA_BUILD_DIR=$(abspath $(BUILD)) node --test $(NODE_TESTS); else echo "no node tests"; fi

demo: build
	NORVA_BUILD_DIR=$(abspath $(BUILD)) bash scripts/demo

sanitize: bootstrap
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_SANITIZE=address -DNORVA_BUILD_BENCH=OFF >/dev/null
	cmake --build build-asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan --output-on-failure -j $(JOBS)
	@# The engine itself on times at the ends of 64 bits: an overflow ends the run and fails the test.
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 NORVA_BUILD_DIR=$(abspath build-asan) \
	  node --test tests/audio_engine/extreme_times.test.js
	@# The addons in the main thread and in workers, workers terminated at random moments among them (a
	@# microphone request answered after its worker is gone too), with the sanitizer runtime preloaded into node.
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  NORVA_BUILD_DIR=$(abspath build-asan) node --test $(WORKER_TESTS)
	@# Initializers racing each other and the threads that log, from the main thread and from workers.
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  NORVA_BUILD_DIR=$(abspath build-asan) node --test $(SETUP_RACE_TESTS)
	# The capture addon torn down in a worker thread and at process exit, under ASan inside a plain node.
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 NORVA_BUILD_DIR=$(abspath build-asan) \
	  node --test --test-name-pattern='worker|exits while' tests/capture_addon/recording.test.js tests/capture_addon/interface.test.js
	# The capture addon's callbacks that call back into it, under ASan.
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 NORVA_BUILD_DIR=$(abspath build-asan) \
	  node --test --test-name-pattern='re-entrant|full disk' tests/capture_addon/recording.test.js
	# The screenshot addon called back into from its option getters and result setters, and its workers
	# terminated while their calls throw or work, under ASan (children too; the capture addon's are in its workers suite).
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 NORVA_BUILD_DIR=$(abspath build-asan) \
	  node --test tests/screenshot/reentry.test.js tests/screenshot/terminate.test.js
	# The device monitor collected, left started at exit and in an ending worker, and its workers terminated
	# at random moments, under ASan.
	LD_PRELOAD=$$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
	  UBSAN_OPTIONS=print_stacktrace=1 NORVA_BUILD_DIR=$(abspath build-asan) \
	  node --test tests/device_watch/lifecycle.test.js
	cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVA_SANITIZE=thread -DNORVA_BUILD_BENCH=OFF >/dev/null
	cmake --build build-tsan -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1:suppressions=$(abspath tests/tsan.supp) ctest --test-dir build-tsan --output-on-failure -j $(JOBS)

bench: build
	@for b in bench/*/run; do echo "== $$b"; NORVA_BUILD_DIR=$(abspath $(BUILD)) bash $$b || exit 1; done

clean:
	rm -rf $(BUILD) build-asan build-tsan
