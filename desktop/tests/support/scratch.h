// Scratch folders of a test under QUILLORY_TEST_TMP, and the XDG sandbox that
// points the program's base directories at one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A new empty folder under $QUILLORY_TEST_TMP named after the running test.
// Removed again by ScratchDir's destructor when the test passed, kept for a
// look when it failed.
class ScratchDir {
public:
    explicit ScratchDir(const std::string &label = "scratch");
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::filesystem::path &path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Points XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and
// XDG_RUNTIME_DIR at fresh folders of a scratch directory for the life of the
// object and restores the previous values afterwards. Tests that touch the
// user's files use one so they never see the machine's real folders.
class XdgSandbox {
public:
    XdgSandbox();
    ~XdgSandbox();
    XdgSandbox(const XdgSandbox &) = delete;
    XdgSandbox &operator=(const XdgSandbox &) = delete;

    const std::filesystem::path &root() const { return scratch_.path(); }
    std::filesystem::path config() const { return root() / "config"; }
    std::filesystem::path data() const { return root() / "data"; }
    std::filesystem::path cache() const { return root() / "cache"; }
    std::filesystem::path state() const { return root() / "state"; }
    std::filesystem::path runtime() const { return root() / "runtime"; }

private:
    ScratchDir scratch_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace test_support
