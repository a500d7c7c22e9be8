# Compiler settings every target of ours shares. Third-party targets keep
# their own flags; only code we write is held to warning-free builds.
function(quillory_target_defaults target)
    target_compile_options(${target} PRIVATE
        -Wall -Wextra -Wpedantic -Wshadow=local -Wno-missing-field-initializers)
    if(QUILLORY_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
    get_target_property(type ${target} TYPE)
    if(QUILLORY_UNITY_BUILD AND type MATCHES "^(STATIC|SHARED|OBJECT)_LIBRARY$")
        quillory_unity_build(${target})
    endif()
endfunction()

# A library's units compiled a few at a time as one: most of a unit's cost
# is the same headers and the same template instantiations (asio's
# coroutine machinery, the JSON library, fmt) that its neighbours in the same
# folder compile again, so a batch costs about half of its units compiled
# one by one. Names private to a file (anonymous namespaces) must therefore
# differ between the files of one namespace. g++ takes a file included into
# the batch for a header and warns about the types of its anonymous
# namespace, which only matters for a header included more than once.
# Suites of several files are batched the same way (quillory_add_test);
# other executables (probes, tools, benchmarks) are one unit each.
# QUILLORY_UNITY_BUILD=OFF compiles everything file by file, as a change
# touching one file is then cheaper to rebuild.
option(QUILLORY_UNITY_BUILD "Compile the units of libraries and of suites of several files in batches" ON)
set(QUILLORY_UNITY_BATCH 8 CACHE STRING "Units compiled as one batch")
# A batch of the program's heaviest units takes up to about 2 GB to compile,
# so no more batches run at once than one per 3 GB of the machine's memory;
# the other jobs of the build go on beside them.
cmake_host_system_information(RESULT QUILLORY_MEMORY_MB QUERY TOTAL_PHYSICAL_MEMORY)
math(EXPR QUILLORY_UNITY_JOBS "${QUILLORY_MEMORY_MB} / 3072")
if(QUILLORY_UNITY_JOBS LESS 1)
    set(QUILLORY_UNITY_JOBS 1)
endif()
set_property(GLOBAL APPEND PROPERTY JOB_POOLS quillory_unity=${QUILLORY_UNITY_JOBS})
function(quillory_unity_build target)
    set_target_properties(${target} PROPERTIES
        UNITY_BUILD ON
        UNITY_BUILD_BATCH_SIZE ${QUILLORY_UNITY_BATCH}
        JOB_POOL_COMPILE quillory_unity)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()

# Test code (suites, probes, their helpers), in the folder that calls this
# and below. -g1 keeps the line tables a backtrace, a debugger's stack or a
# sanitizer report needs, without the descriptions of every variable and
# type, and -Og optimises only as far as stays cheap to compile: together
# they halve what a test unit costs to build. The code under test keeps the
# build type's flags.
macro(quillory_test_code_options)
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-Og> $<$<CONFIG:RelWithDebInfo>:-g1>)
    quillory_fast_linker()
endmacro()

# LLVM's linker for what is not shipped (tests, probes, benchmarks, the
# program's shared form), in the folder that calls this and below: it links
# about three times faster than the default one, most of all the shared form
# that every change to the program relinks. The shipped program and the
# engine's libraries keep the system's default linker. Without lld, the
# default linker links everything.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld QUILLORY_HAVE_LLD)
macro(quillory_fast_linker)
    if(QUILLORY_HAVE_LLD)
        add_link_options(-fuse-ld=lld)
    endif()
endmacro()

# quillory_add_test(NAME SOURCES a.cpp b.cpp LIBS x y [LABELS l] [ENVIRONMENT K=V ...]
#                   [RUN_ENVIRONMENT K=V ...] [TIMEOUT s] [TEST_PREFIX p.])
# One GoogleTest executable; each TEST() becomes its own ctest entry (named
# with TEST_PREFIX first, for a suite built twice). The
# ENVIRONMENT entries are compiled into the executable (a generated source
# of the suite's own, read by the shared main in tools/testing/test_main.cpp);
# RUN_ENVIRONMENT entries are set by ctest before the process starts, for
# variables that libraries read while loading (the sanitizers' options).
function(quillory_add_test name)
    cmake_parse_arguments(T "STARTS_WEBVIEWS" "TIMEOUT;TEST_PREFIX" "SOURCES;LIBS;LABELS;ENVIRONMENT;RUN_ENVIRONMENT" ${ARGN})
    set(environment_source "${CMAKE_CURRENT_BINARY_DIR}/${name}_environment.cpp")
    add_executable(${name} ${T_SOURCES} ${environment_source})
    quillory_target_defaults(${name})
    # A suite of several files is batched like a library: its files share
    # the same test headers and instantiate the same templates.
    list(LENGTH T_SOURCES source_count)
    if(QUILLORY_UNITY_BUILD AND source_count GREATER 1)
        quillory_unity_build(${name})
    endif()
    target_link_libraries(${name} PRIVATE ${T_LIBS} quillory_test_main GTest::gtest GTest::gmock)
    add_dependencies(${name} quillory_network_guard)
    # GGML_NO_BACKTRACE: a ggml assertion reached by a test ends the test at
    # once instead of attaching a debugger to print a backtrace.
    # QUILLORY_ANALYTICS_URL: no usage event of a test, or of a program a
    # test starts, leaves the machine; a closed loopback port refuses them.
    # QUILLORY_NETWORK_GUARD: the suite runs with the network guard
    # (tools/testing/network_guard.c), which fails it when it or a program
    # it starts asks for anything outside the loopback.
    # The suite's own entries come first: the first setting of a variable
    # wins (test_main.cpp), so a suite may replace a default.
    set(env ${T_ENVIRONMENT} "QUILLORY_TEST_TMP=${CMAKE_BINARY_DIR}/test-tmp" "QUILLORY_SOURCE_DIR=${PROJECT_SOURCE_DIR}"
        "QUILLORY_BINARY_DIR=${CMAKE_BINARY_DIR}" "GGML_NO_BACKTRACE=1"
        "QUILLORY_ANALYTICS_URL=http://127.0.0.1:9" "QUILLORY_NETWORK_GUARD=${QUILLORY_NETWORK_GUARD}")
    # One entry a line; values are paths and names, never a line break.
    list(JOIN env "\n" env)
    file(GENERATE OUTPUT "${environment_source}" CONTENT
"// Generated by quillory_add_test: the environment of ${name}.
extern const char *const quillory_test_environment;
const char *const quillory_test_environment = R\"environment(${env})environment\";
")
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
    # STARTS_WEBVIEWS: the suite starts programs with web views. One keeps
    # about two cores busy while it starts (its own process, WebKit's web
    # and network processes), so ctest counts two processors for each of
    # its tests: on a machine of two cores no two of them start at once,
    # where beside each other both were starved; a larger machine still
    # runs several side by side.
    if(T_STARTS_WEBVIEWS)
        string(APPEND reports " PROCESSORS 2")
    endif()
    if(QUILLORY_SANITIZER_REPORTS)
        string(APPEND reports " FAIL_REGULAR_EXPRESSION [==[${QUILLORY_SANITIZER_REPORTS}]==]")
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

# quillory_shared_form(name static_target)
# One shared library holding every archive of ours that static_target links,
# whole, for the programs that are not shipped (tests, probes, benchmarks):
# each of them then links a few objects of its own against this library
# instead of the whole program again, which made most of a cold build's
# link time and most of a build tree's size.
#
# Consumers link `name`, which carries static_target's usage requirements
# (include paths, definitions, the shared libraries it needs). The archives
# still follow it on their link lines, but the shared library comes first and
# already defines every symbol they hold, so the linker takes no member from
# them: each library of ours exists once in a process, and its globals and
# function-local statics with it.
function(quillory_shared_form name static_target)
    set(archives "")
    set(seen "")
    set(queue ${static_target})
    while(queue)
        list(POP_FRONT queue target)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" target "${target}")
        if(NOT TARGET ${target} OR target IN_LIST seen)
            continue()
        endif()
        list(APPEND seen ${target})
        get_target_property(aliased ${target} ALIASED_TARGET)
        if(aliased)
            list(APPEND queue ${aliased})
            continue()
        endif()
        get_target_property(imported ${target} IMPORTED)
        get_target_property(type ${target} TYPE)
        if(imported)
            continue()
        endif()
        if(type STREQUAL "STATIC_LIBRARY")
            list(APPEND archives "$<TARGET_FILE:${target}>")
            get_target_property(deps ${target} LINK_LIBRARIES)
            if(deps)
                list(APPEND queue ${deps})
            endif()
        endif()
        if(type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "INTERFACE_LIBRARY")
            get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
            if(deps)
                list(APPEND queue ${deps})
            endif()
        endif()
    endwhile()
    set(stub "${CMAKE_CURRENT_BINARY_DIR}/${name}_shared_form.cpp")
    file(CONFIGURE OUTPUT "${stub}" CONTENT "// The objects of ${name} come from the archives of ${static_target}.\n")
    add_library(${name} SHARED "${stub}")
    list(JOIN archives " " archives)
    target_link_options(${name} PRIVATE "SHELL:-Wl,--whole-archive ${archives} -Wl,--no-whole-archive")
    target_link_libraries(${name} PUBLIC ${static_target})
    if(QUILLORY_HAVE_LLD)
        target_link_options(${name} PRIVATE -fuse-ld=lld)
    endif()
endfunction()
