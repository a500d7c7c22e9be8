// The fake C interface library (control.h) placed where the program looks
// for the real one: <resource root>/x86_64-unknown-linux-gnu/
// libtessaro_asr_c.so.1 under a temporary resource root, set once per test
// process (the root is a once-set, process-wide value).
#pragma once

#include "control.h"
#include "transcription/nemotron.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fake_tessaro {

inline std::filesystem::path library_path(const std::filesystem::path &root) {
    return root / std::string(transcription::nemotron::LIBRARY_FOLDER) /
           std::string(transcription::nemotron::LIBRARY_FILE);
}

// The resource root of this process, with the full fake in place.
inline const std::filesystem::path &resource_root() {
    static const std::filesystem::path root = [] {
        const char *base = std::getenv("QUILLORY_TEST_TMP");
        auto folder = std::filesystem::path(base ? base : "/tmp") / ("nemotron-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / std::string(transcription::nemotron::LIBRARY_FOLDER));
        std::filesystem::copy_file(FAKE_TESSARO_LIBRARY, library_path(folder));
        transcription::nemotron::set_resource_root(folder);
        return folder;
    }();
    return root;
}

// Puts `library` (or nothing) at the library's place; a new file, never one
// rewritten in place, since an earlier copy may still be mapped.
inline void place(const std::optional<std::filesystem::path> &library) {
    const auto target = library_path(resource_root());
    std::filesystem::remove(target);
    if (!library) return;
    const auto staged = target.string() + ".new";
    std::filesystem::copy_file(*library, staged, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(staged, target);
}

// Whether the process still has the fake loaded.
inline bool library_is_open() {
    void *handle = ::dlopen(library_path(resource_root()).c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) return false;
    ::dlclose(handle);
    return true;
}

}  // namespace fake_tessaro
