# Precompiled headers (off by default). The standard library, asio's
# coroutines, the JSON library and gtest are most of the text of nearly
# every unit (a product unit is about 170,000 lines after preprocessing, of
# which our own code is a few thousand), but not most of its time: the
# heavy units spend it instantiating templates and generating code, so a
# header parsed once saves 10-30 % on light units and nothing on the heavy
# ones, and g++ 12 then reports false -Warray-bounds warnings in some units
# (inlined std::string additions), which -Werror makes fatal.
# Three sets: the program's modules, the tests that link them, and every
# other test. A suite reuses its set's header from one owner target, which
# is why its flags (definitions, warnings) must be those of the owner; g++
# refuses a header built with other flags, and -Winvalid-pch under -Werror
# turns that into a build error.

option(QUILLORY_PRECOMPILED_HEADERS "Precompile the standard and third-party headers most units include" OFF)

set(QUILLORY_PCH_STANDARD
    <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring>
    <deque> <expected> <filesystem> <functional> <map> <memory> <mutex>
    <optional> <set> <span> <string> <string_view> <thread> <tuple>
    <unordered_map> <utility> <variant> <vector>)
set(QUILLORY_PCH_PRODUCT
    ${QUILLORY_PCH_STANDARD}
    <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/use_awaitable.hpp>
    <asio/this_coro.hpp> <asio/post.hpp> <asio/steady_timer.hpp>
    <asio/experimental/awaitable_operators.hpp>
    <asio/experimental/parallel_group.hpp>
    <nlohmann/json.hpp> <fmt/format.h>)
set(QUILLORY_PCH_TESTS <gtest/gtest.h> <gmock/gmock.h>)

# ccache caches units that use a precompiled header only when told that
# the header's own compile-time macros and its fresh timestamp are fine:
# the header is rebuilt just before the units that use it. Set here, for
# this build's ccache only, so a user's own ccache settings need no change.
if(QUILLORY_PRECOMPILED_HEADERS)
    foreach(lang C CXX)
        set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
        if(launcher MATCHES "ccache" AND NOT launcher MATCHES "CCACHE_SLOPPINESS")
            set(CMAKE_${lang}_COMPILER_LAUNCHER
                env "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
                ${launcher})
        endif()
    endforeach()
endif()

# quillory_precompile(target header...): `target` owns a precompiled
# header of the C++ headers given (C units of the target are left alone).
function(quillory_precompile target)
    if(NOT QUILLORY_PRECOMPILED_HEADERS)
        return()
    endif()
    set(headers "")
    foreach(header IN LISTS ARGN)
        string(REPLACE ">" "$<ANGLE-R>" header "${header}")
        list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:${header}>")
    endforeach()
    target_precompile_headers(${target} PRIVATE ${headers})
    # With -fpch-preprocess ccache can also hash a unit's preprocessed
    # text when it cannot use its direct mode.
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endfunction()

# quillory_reuse_precompiled(target owner): `target`'s C++ units use the
# header `owner` built.
function(quillory_reuse_precompiled target owner)
    if(NOT QUILLORY_PRECOMPILED_HEADERS)
        return()
    endif()
    target_precompile_headers(${target} REUSE_FROM ${owner})
    # -pthread on every user (GLib's flags bring it to some): a header is
    # only used by units that agree on the macros it saw.
    target_compile_options(${target} PRIVATE -pthread)
    # The sets are C++ only: a C unit of the target has no header to reuse.
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(sources)
        set_source_files_properties(${sources} TARGET_DIRECTORY ${target}
            PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess>)
endfunction()
