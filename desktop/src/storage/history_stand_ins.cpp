// Temporary stand-in (see history_stand_ins.h).
#include "storage/history_stand_ins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/util/uuid.h"

namespace storage::io {

namespace {
// Gives the system's description plus the number, as in "No such file or directory (os error 2)"
// for ENOENT.
std::string os_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }
}  // namespace

// Flushes a folder's entries to disk; a completed rename can otherwise be lost in a power cut even
// though the file's own data was flushed.
std::expected<void, std::string> sync_directory(const std::filesystem::path &folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_text(errno));
    int rc = ::fsync(fd);
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(os_text(error));
    return {};
}

// Replaces a file by writing a uniquely named temporary file beside it, flushing that, renaming it
// over the target and flushing the folder. A reader sees the old content or the new, not a
// half-written mixture.
std::expected<void, std::string> write_atomic(const std::filesystem::path &path, std::string_view content,
                                              bool remove_backup) {
    static std::mutex write_lock;
    std::lock_guard guard(write_lock);
    std::error_code ec;
    auto folder = path.parent_path();
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    // Must come before the chmod, which follows links and would change the mode of the folder
    // behind one.
    if (std::filesystem::is_symlink(folder)) return std::unexpected("Storage directory must not be a symbolic link");
    ::chmod(folder.c_str(), 0700);
    std::string tag = platform::util::Uuid::new_v4().to_string();
    std::erase(tag, '-');
    auto tmp = folder / ("." + path.filename().string() + "." + tag + ".tmp");
    // O_EXCL makes the open fail if the name is already taken, so no existing file is overwritten;
    // 0600 keeps the content to the owner.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_text(errno));
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            int error = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return std::unexpected(os_text(error));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int error = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_text(error));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(tmp.c_str());
        return std::unexpected(os_text(error));
    }
    if (remove_backup) {
        auto backup = path;
        backup.replace_extension("bak");
        // The outcome in ec is not read: the new content is in place, and a missing .bak is no
        // failure.
        std::filesystem::remove(backup, ec);
    }
    return sync_directory(folder);
}

}  // namespace storage::io
