# Every library the three deliverables and their tests link against.
# ggml, whisper.cpp and ONNX Runtime come from the prefix that
# scripts/bootstrap.sh builds (passed as QUILLORY_DEPS_PREFIX); the rest
# are Debian packages.

set(QUILLORY_DEPS_PREFIX "" CACHE PATH "Prefix holding ggml, whisper.cpp and ONNX Runtime (scripts/bootstrap.sh prints it)")
if(NOT QUILLORY_DEPS_PREFIX)
    message(FATAL_ERROR "QUILLORY_DEPS_PREFIX is not set: run scripts/bootstrap.sh and pass the prefix it prints")
endif()
list(PREPEND CMAKE_PREFIX_PATH "${QUILLORY_DEPS_PREFIX}")
# A tree configured before keeps the package folders it found in its old
# prefix; when the bootstrap has moved to a new one (its flags changed), they
# are looked up again, or the program would load two builds of ggml at once.
foreach(package ggml whisper)
    string(FIND "${${package}_DIR}" "${QUILLORY_DEPS_PREFIX}/" at)
    if(DEFINED CACHE{${package}_DIR} AND NOT at EQUAL 0)
        unset(${package}_DIR CACHE)
    endif()
endforeach()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Pinned, from the bootstrap prefix.
find_package(ggml 0.29.0 REQUIRED CONFIG)
find_package(whisper REQUIRED CONFIG)
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "${QUILLORY_DEPS_PREFIX}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "${QUILLORY_DEPS_PREFIX}/include/onnxruntime")

# Debian packages.
find_package(nlohmann_json 3.11 REQUIRED)
find_package(spdlog REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(mimalloc REQUIRED)

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(LIBSOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
pkg_check_modules(ALSA REQUIRED IMPORTED_TARGET alsa)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
pkg_check_modules(XTST REQUIRED IMPORTED_TARGET xtst)
pkg_check_modules(XCB REQUIRED IMPORTED_TARGET xcb xcb-xtest)
pkg_check_modules(XCB_XFIXES REQUIRED IMPORTED_TARGET xcb-xfixes)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(SENTENCEPIECE REQUIRED IMPORTED_TARGET sentencepiece)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
# Asio picks its aligned allocation routines by whether a standard header
# came first; files that include it in another order would allocate with one
# pair and free with the other. One fixed choice for every file.
add_library(asio::asio INTERFACE IMPORTED GLOBAL)
set_target_properties(asio::asio PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ASIO_INCLUDE_DIR}"
    INTERFACE_COMPILE_DEFINITIONS "ASIO_STANDALONE;ASIO_NO_DEPRECATED;ASIO_DISABLE_STD_ALIGNED_ALLOC"
    INTERFACE_LINK_LIBRARIES Threads::Threads)
