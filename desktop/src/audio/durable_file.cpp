/*
 * Replaces a small file as a whole: the bytes go to a temporary in the target's folder, which is
 * then renamed over the target, so a reader sees the old content or the new. Both functions that
 * rename end in sync_directory, since the new name is durable only once the folder is flushed.
 * Failures come back as system error text; one after the rename leaves the new file in place.
 */
#include "audio/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace audio::durable_file {
namespace {

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Swaps the last extension on a copy: state.json gives state.bak.
std::filesystem::path backup_path(const std::filesystem::path &path) {
    auto copy = path;
    return copy.replace_extension("bak");
}

}  // namespace

std::expected<void, std::string> sync_directory(const std::filesystem::path &folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    const int rc = ::fsync(fd);
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(errno_text(err));
    return {};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path &path, std::string_view bytes,
                                              bool remove_backup) {
    const auto folder = path.parent_path();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());

    static std::atomic<unsigned> counter{0};
    // Process id and counter keep concurrent writers apart, as in .state.json.tmp-4321-0; O_EXCL
    // refuses a name that already exists.
    const auto temp = folder / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                                std::to_string(counter.fetch_add(1)));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(errno_text(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(err));
    };
    // write may take only part of the bytes, so done marks where the next call resumes; after
    // EINTR it resumes at the same place.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, or a crash could leave the new name on incomplete content.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(err));
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(errno_text(err));
    }
    if (remove_backup) {
        std::filesystem::remove(backup_path(path), ec);
        if (ec) return std::unexpected(ec.message());
    }
    return sync_directory(folder);
}

// An existing file wins over its backup; with neither present this succeeds and changes nothing.
std::expected<void, std::string> recover_legacy_backup(const std::filesystem::path &path) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return {};
    if (ec) return std::unexpected(ec.message());
    const auto backup = backup_path(path);
    if (!std::filesystem::exists(backup, ec)) {
        if (ec) return std::unexpected(ec.message());
        return {};
    }
    std::filesystem::rename(backup, path, ec);
    if (ec) return std::unexpected(ec.message());
    return sync_directory(path.parent_path());
}

}  // namespace audio::durable_file
