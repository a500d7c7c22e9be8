// The package type the shell tells the page, from the installers' records:
// dpkg's real file lists on this machine, and a small list folder of the
// test's own for a merged /usr and an unlisted program. rpm is not
// installed here, so its road is seen only answering "not owned".
#include "platform/shell/package.h"
#include "support/scratch.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;
namespace package = platform::shell::package;

TEST(ShellPackage, TheTypeComesFromTheInstallersRecordsOfTheRunningFile) {
    test_support::ScratchDir scratch;
    const fs::path root = scratch.path();
    // A merged /usr: the list names /bin/quillory, the program runs as /usr/bin/quillory.
    fs::create_directories(root / "usr" / "bin");
    std::ofstream(root / "usr" / "bin" / "quillory") << "program";
    std::ofstream(root / "usr" / "bin" / "other") << "program";
    fs::create_directory_symlink("usr/bin", root / "bin");
    std::ofstream(root / "appimage") << "image";
    const fs::path info = root / "info";
    fs::create_directories(info);
    std::ofstream(info / "quillory.list") << "/.\n" << (root / "bin").string() << "\n"
                                          << (root / "bin" / "quillory").string() << "\n";
    std::ofstream(info / "quillory.md5sums") << (root / "usr" / "bin" / "other").string() << "\n";

    struct Case {
        const char *name;
        std::optional<std::string> appimage;
        fs::path executable;
        fs::path info;
        std::optional<std::string> type;
    };
    const Case cases[] = {
        {"listed through a merged /usr", std::nullopt, root / "usr" / "bin" / "quillory", info, "deb"},
        {"listed as it runs", std::nullopt, root / "bin" / "quillory", info, "deb"},
        {"named only in another record", std::nullopt, root / "usr" / "bin" / "other", info, std::nullopt},
        {"a build run from its tree", std::nullopt, root / "build" / "quillory", info, std::nullopt},
        {"an AppImage", (root / "appimage").string(), root / "usr" / "bin" / "quillory", info, "appimage"},
        {"an AppImage variable naming nothing", (root / "gone").string(), root / "usr" / "bin" / "quillory", info,
         "deb"},
        {"an empty AppImage variable", "", root / "build" / "quillory", info, std::nullopt},
        {"no dpkg records", std::nullopt, root / "usr" / "bin" / "quillory", root / "missing", std::nullopt},
        // This machine's own records: coreutils lists /bin/ls, the merged /usr runs /usr/bin/ls.
        {"a program this machine installed", std::nullopt, "/usr/bin/ls", "/var/lib/dpkg/info", "deb"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(package::detect(c.appimage, c.executable, c.info), c.type);
    }
    EXPECT_FALSE(package::owned_by_rpm("/usr/bin/ls"));
    // The test program itself, like the program built beside it, is no package's.
    EXPECT_EQ(package::detect(std::nullopt, fs::read_symlink("/proc/self/exe"), "/var/lib/dpkg/info"), std::nullopt);
}

}  // namespace
