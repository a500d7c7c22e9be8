# The two entry points of the README. Everything else is CMake.
BUILD ?= build
DEPS_PREFIX = $(shell bash scripts/bootstrap.sh)
CTEST_PARALLEL ?= $(shell nproc)

# Let ccache reuse objects across clones in other folders (CI builds a
# fresh clone every time): paths are hashed relative to the checkout.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test build configure clean

run: build
	$(BUILD)/quillory

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(CTEST_PARALLEL) --repeat until-pass:2

build: configure
	cmake --build $(BUILD)

configure:
	cmake -S . -B $(BUILD) -G Ninja \
		-DQUILLORY_DEPS_PREFIX=$(DEPS_PREFIX) \
		-DCMAKE_C_COMPILER_LAUNCHER=ccache \
		-DCMAKE_CXX_COMPILER_LAUNCHER=ccache

clean:
	rm -rf $(BUILD)
