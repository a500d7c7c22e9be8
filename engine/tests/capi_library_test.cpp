// The C interface library loads by path the way the desktop program loads
// it (immediate and deep binding) and answers its version.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

TEST(CapiLibrary, LoadsBySonameAndReportsVersion) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the AddressSanitizer runtime refuses libraries loaded with RTLD_DEEPBIND";
#endif
    const char *library = std::getenv("TESSARO_ASR_C_SONAME");
    ASSERT_NE(library, nullptr);
    ASSERT_EQ(std::filesystem::path(library).filename(), "libtessaro_asr_c.so.1");

    void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
    ASSERT_NE(handle, nullptr) << dlerror();
    using VersionFn = const char *(*)();
    auto version = reinterpret_cast<VersionFn>(dlsym(handle, "tessaro_asr_version"));
    ASSERT_NE(version, nullptr);
    EXPECT_STREQ(version(), "tessaro-asr 0.1.0");
    dlclose(handle);
}

}  // namespace
