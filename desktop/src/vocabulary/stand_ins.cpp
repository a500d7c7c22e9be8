/*
 * Limits a folder to its owner by checking the path, opening it and changing the mode through the
 * descriptor, with each failure returned as a message.
 */
#include "vocabulary/stand_ins.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vocabulary::stand_ins {

std::expected<void, std::string> restrict_dir_to_owner(const std::filesystem::path& dir) {
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) {
        return std::unexpected(std::string("Storage directory must not be a symbolic link"));
    }
    // O_NOFOLLOW and O_DIRECTORY repeat the check at open time, in case the path was swapped after
    // lstat; fchmod then acts on exactly the opened folder.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::unexpected(std::string(std::strerror(errno)));
    }
    int rc = 0;
    do {
        rc = ::fchmod(fd, 0700);
    } while (rc != 0 && errno == EINTR);
    // close() may overwrite errno.
    const int saved = errno;
    ::close(fd);
    if (rc != 0) {
        return std::unexpected(std::string(std::strerror(saved)));
    }
    return {};
}

}  // namespace vocabulary::stand_ins
