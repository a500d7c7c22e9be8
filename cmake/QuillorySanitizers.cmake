# QUILLORY_SANITIZE: every target of ours (program, libraries, tests, tools)
# built with AddressSanitizer and UndefinedBehaviorSanitizer, so the whole
# suite can be run that way:
#
#   cmake -S . -B build-sanitize -G Ninja -DQUILLORY_SANITIZE=ON \
#         -DQUILLORY_DEPS_PREFIX="$(bash scripts/bootstrap.sh)"
#   cmake --build build-sanitize && cd build-sanitize && ctest --output-on-failure
#
# The prebuilt dependencies (ggml, whisper.cpp, ONNX Runtime) and the system's
# libraries are not instrumented. Any report fails the test that caused it:
# undefined behaviour stops the process, and a leak fails it at exit unless
# it is one of the system libraries' own (tools/testing/sanitizers/lsan.supp);
# ubsan.supp exempts the one check that misreads a system library's objects.
if(NOT QUILLORY_SANITIZE)
    set(QUILLORY_SANITIZER_ENVIRONMENT "")
    set(QUILLORY_SANITIZER_REPORTS "")
    return()
endif()

set(sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
add_compile_options(${sanitizer_flags})
add_link_options(-fsanitize=address,undefined)

set(suppressions "${PROJECT_SOURCE_DIR}/tools/testing/sanitizers/lsan.supp")
set(ubsan_suppressions "${PROJECT_SOURCE_DIR}/tools/testing/sanitizers/ubsan.supp")
# Read by the sanitizer runtimes when a process starts, so ctest sets them
# (see quillory_add_test); every child a test starts inherits them.
# detect_odr_violation=0: ggml's shared libraries define some globals twice
# and are not ours to change.
set(QUILLORY_SANITIZER_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:detect_odr_violation=0"
    "LSAN_OPTIONS=suppressions=${suppressions}:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${ubsan_suppressions}")
# A report a test's own process makes fails it by its exit status, but a
# child it starts (a forked writer it kills, a tool it expects to fail, a
# helper it never waits for) may report on the test's output while the test
# still passes. Any report in a test's output fails the test.
set(QUILLORY_SANITIZER_REPORTS
    "ERROR: [A-Za-z]+Sanitizer"
    "SUMMARY: [A-Za-z]+Sanitizer"
    ": runtime error: ")
