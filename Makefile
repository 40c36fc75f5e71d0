# The commands people type. `make` installs what is missing and builds every module into the
# package tree; `make test` runs the whole suite; `make asan` runs it again under ASan and UBSan.
PYTHON := /usr/bin/python3
BUILD := build
ASAN_BUILD := build-asan
ASAN_PACKAGE := $(ASAN_BUILD)/package

DEBIAN_PACKAGES := cmake ninja-build g++ pkg-config python3-dev pybind11-dev libgtest-dev \
	libssl-dev libsqlite3-dev libplist-dev libjpeg62-turbo-dev libpng-dev libastcenc-dev astcenc \
	python3-pytest python3-pytest-timeout python3-pil python3-cryptography python3-hypothesis usbmuxd \
	libimobiledevice-utils mingw-w64 g++-mingw-w64-x86-64-posix googletest wine64 osslsigncode \
	foremost openssl clang-format

.PHONY: all deps build test format-check test-windows asan bench fuzz clean

all: deps build

deps:
	@missing=$$(for p in $(DEBIAN_PACKAGES); do \
	  dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q '^install ok installed' || echo $$p; \
	done); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $$missing; \
	fi

build: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython3_EXECUTABLE=$(PYTHON)
	cmake --build $(BUILD)

# Development mode shows what the interpreter otherwise keeps quiet (resources left open,
# deprecations); pytest.ini makes every warning an error.
test: build format-check
	ctest --test-dir $(BUILD) --output-on-failure
	PYTHONDEVMODE=1 $(PYTHON) -m pytest
	$(MAKE) test-windows

# The C++ sources as .clang-format lays them out: a file that differs fails the run.
CXX_SOURCES = $(shell find src tests bench fuzz -name '*.cpp' -o -name '*.hpp' -o -name '*.h')
format-check: deps
	@clang-format --dry-run --Werror $(CXX_SOURCES)

# The Windows core, cross-built with mingw-w64, and its tests run under Wine in a prefix of
# their own under $(WINDOWS_BUILD).
WINDOWS_BUILD := $(BUILD)/windows
test-windows: deps
	cmake -S tests/windows -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/tests/windows/mingw-w64-x86_64.cmake
	cmake --build $(WINDOWS_BUILD)
	ctest --test-dir $(WINDOWS_BUILD) --output-on-failure

# The interpreter is not instrumented: the ASan runtime is preloaded, and leaks are not
# reported because the interpreter never frees much of what it holds at exit.
asan: deps
	rm -rf $(ASAN_PACKAGE) && mkdir -p $(ASAN_PACKAGE)
	cp -r quillmarsh $(ASAN_PACKAGE)/ && find $(ASAN_PACKAGE) -name '*.so' -delete
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPython3_EXECUTABLE=$(PYTHON) \
	  -DQM_SANITIZE=ON -DQM_PACKAGE_ROOT=$(abspath $(ASAN_PACKAGE))
	cmake --build $(ASAN_BUILD)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure
	LD_PRELOAD="$$(g++ -print-file-name=libasan.so) $$(g++ -print-file-name=libubsan.so)" \
	ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	QM_PACKAGE=$(abspath $(ASAN_PACKAGE)) \
	  $(PYTHON) -m pytest -p no:cacheprovider

bench: build
	$(PYTHON) bench/run.py

# A short libFuzzer run of each target, the carving core and the property-list reader (clang,
# ASan, UBSan); FUZZ_SECONDS=... for longer, per target.
FUZZ_BUILD := build-fuzz
FUZZ_SECONDS := 120
FUZZ_RUN = UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 $(FUZZ_BUILD)/fuzz_$(1) -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=65536 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 $(2) $(FUZZ_BUILD)/corpus/$(1)
fuzz:
	$(MAKE) deps DEBIAN_PACKAGES="$(DEBIAN_PACKAGES) clang libclang-rt-14-dev"
	cmake -S fuzz -B $(FUZZ_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(FUZZ_BUILD)
	$(PYTHON) fuzz/seeds.py $(FUZZ_BUILD)/corpus
	$(call FUZZ_RUN,carve)
	$(call FUZZ_RUN,plist,-dict=fuzz/plist.dict)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
	find quillmarsh -name '*.so' -delete
