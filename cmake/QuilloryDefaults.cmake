# Compiler settings every target of ours shares. Third-party targets keep
# their own flags; only code we write is held to warning-free builds.
function(quillory_target_defaults target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)
    if(QUILLORY_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# quillory_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l] [ENVIRONMENT K=V ...]
#                   [RUN_ENVIRONMENT K=V ...] [TIMEOUT s] [TEST_PREFIX p.])
# One GoogleTest executable; each TEST() becomes its own ctest entry (named
# with TEST_PREFIX first, for a suite built twice). The
# ENVIRONMENT entries are compiled into the executable (see test_main.cpp);
# RUN_ENVIRONMENT entries are set by ctest before the process starts, for
# variables that libraries read while loading (the sanitizers' options).
function(quillory_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT;TEST_PREFIX" "SOURCES;LIBS;LABELS;ENVIRONMENT;RUN_ENVIRONMENT" ${ARGN})
    add_executable(${name} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/tools/testing/test_main.cpp)
    quillory_target_defaults(${name})
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock)
    # GGML_NO_BACKTRACE: a ggml assertion reached by a test ends the test at
    # once instead of attaching a debugger to print a backtrace.
    # QUILLORY_ANALYTICS_URL: no usage event of a test, or of a program a
    # test starts, leaves the machine; a closed loopback port refuses them.
    # The suite's own entries come first: the first setting of a variable
    # wins (test_main.cpp), so a suite may replace a default.
    set(env ${T_ENVIRONMENT} "QUILLORY_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp" "QUILLORY_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        "QUILLORY_BINARY_DIR=${CMAKE_BINARY_DIR}" "GGML_NO_BACKTRACE=1"
        "QUILLORY_ANALYTICS_URL=http://127.0.0.1:9")
    list(JOIN env "\\n" env)
    target_compile_definitions(${name} PRIVATE "QUILLORY_TEST_ENVIRONMENT=\"${env}\"")
    list(APPEND T_RUN_ENVIRONMENT ${QUILLORY_SANITIZER_ENVIRONMENT})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    # Properties are set from a file ctest reads after the discovered tests:
    # gtest_discover_tests flattens list values (two labels) into further
    # property names, which cost every such test its timeout and labels.
    gtest_discover_tests(${name}
        DISCOVERY_TIMEOUT 60
        TEST_PREFIX "${T_TEST_PREFIX}"
        TEST_LIST ${name}_TESTS)
    set(properties_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
    set(reports "")
    if(QUILLORY_SANITIZER_REPORTS)
        set(reports " FAIL_REGULAR_EXPRESSION [==[${QUILLORY_SANITIZER_REPORTS}]==]")
    endif()
    file(WRITE "${properties_file}"
        "if(${name}_TESTS)\n"
        "  set_tests_properties(\${${name}_TESTS} PROPERTIES\n"
        "    LABELS [==[${T_LABELS}]==] TIMEOUT ${T_TIMEOUT} ENVIRONMENT [==[${T_RUN_ENVIRONMENT}]==]${reports})\n"
        "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${properties_file}")
endfunction()

# An installed target's build-tree search path would otherwise carry a
# trailing empty entry (CMake pads it so the path can be edited in place at
# install), and the loader reads an empty entry as the current folder: a
# library lying where the program was started from would be loaded. One
# exact path for the build tree and the install instead.
function(quillory_exact_runpath target)
    set_target_properties(${target} PROPERTIES BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "${ARGN}")
endfunction()
