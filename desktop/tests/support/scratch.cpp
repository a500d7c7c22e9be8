/*
 * Makes per-test folders and points the XDG variables at one of them. Whether a folder goes or
 * stays is decided when its object dies, from the running test's result at that moment. The
 * sandbox saves each variable before overwriting it; its destructor body puts them back first, and
 * only then does the scratch member go with its folders.
 */
#include "support/scratch.h"

#include "support/claim.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace test_support {

namespace {

std::filesystem::path scratch_root() {
    const char *root = std::getenv("QUILLORY_TEST_TMP");
    return root && *root ? std::filesystem::path(root) : std::filesystem::temp_directory_path() / "quillory-tests";
}

std::string test_label() {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    if (!info) return "no-test";
    std::string label = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized tests carry slashes: "Inst/Suite.Case/0" becomes "Inst_Suite.Case_0", which
    // stays a single path component.
    for (char &c : label) {
        if (c == '/') c = '_';
    }
    return label;
}

}  // namespace

ScratchDir::ScratchDir(const std::string &label) : path_(claim::folder(scratch_root(), test_label() + "-" + label)) {}

ScratchDir::~ScratchDir() {
    const auto *info = testing::UnitTest::GetInstance()->current_test_info();
    if (info && info->result()->Failed()) return;
    // The error_code overload reports failure without throwing, since an exception leaving a
    // destructor would terminate the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

XdgSandbox::XdgSandbox() : scratch_("xdg") {
    const std::pair<const char *, std::filesystem::path> dirs[] = {
        {"XDG_CONFIG_HOME", config()}, {"XDG_DATA_HOME", data()},      {"XDG_CACHE_HOME", cache()},
        {"XDG_STATE_HOME", state()},   {"XDG_RUNTIME_DIR", runtime()},
    };
    for (const auto &[name, path] : dirs) {
        const char *old = std::getenv(name);
        // nullopt records "was unset", which the destructor must tell apart from "was empty".
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        std::filesystem::create_directories(path);
        setenv(name, path.c_str(), 1);
    }
    std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
}

XdgSandbox::~XdgSandbox() {
    for (const auto &[name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
}

}  // namespace test_support
