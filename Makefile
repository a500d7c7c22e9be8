# The two entry points of the README. Everything else is CMake.
BUILD ?= build
CTEST_PARALLEL ?= $(shell nproc)

# Let ccache reuse objects across clones in other folders (CI builds a
# fresh clone every time): paths are hashed relative to the checkout.
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := 1

.PHONY: run test build configure clean sanitize

run: build
	$(BUILD)/quillory

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(CTEST_PARALLEL)

build: configure
	cmake --build $(BUILD)

# The bootstrap prints the dependency prefix on stdout and everything else on
# stderr; a failed bootstrap stops here with its own message.
configure:
	@mkdir -p $(BUILD)
	bash scripts/bootstrap.sh > $(BUILD)/.deps-prefix
	cmake -S . -B $(BUILD) -G Ninja \
		-DQUILLORY_DEPS_PREFIX="$$(cat $(BUILD)/.deps-prefix)" \
		-DCMAKE_C_COMPILER_LAUNCHER=ccache \
		-DCMAKE_CXX_COMPILER_LAUNCHER=ccache

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer, in a
# build folder of its own.
sanitize: configure
	cmake -S . -B $(BUILD)-sanitize -G Ninja -DQUILLORY_SANITIZE=ON \
		-DQUILLORY_DEPS_PREFIX="$$(cat $(BUILD)/.deps-prefix)" \
		-DCMAKE_C_COMPILER_LAUNCHER=ccache \
		-DCMAKE_CXX_COMPILER_LAUNCHER=ccache
	cmake --build $(BUILD)-sanitize
	cd $(BUILD)-sanitize && ctest --output-on-failure -j $(CTEST_PARALLEL)

clean:
	rm -rf $(BUILD)
