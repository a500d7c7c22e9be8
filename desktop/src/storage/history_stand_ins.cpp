// Temporary stand-ins (see history_stand_ins.h).
#include "storage/history_stand_ins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

namespace platform::runtime {

namespace {
struct SystemWallClock final : WallClock {
    WallTime now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const WallClock &system_wall_clock() {
    static const SystemWallClock clock;
    return clock;
}

}  // namespace platform::runtime

namespace platform::util {

std::string rfc3339_utc(WallTime time) {
    using namespace std::chrono;
    auto since = time.time_since_epoch();
    auto secs = floor<seconds>(since);
    auto nanos = duration_cast<nanoseconds>(since - secs).count();
    std::time_t t = secs.count();
    std::tm tm{};
    gmtime_r(&t, &tm);
    char head[32];
    std::snprintf(head, sizeof head, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out = head;
    if (nanos != 0) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(nanos));
        std::string fraction = digits;
        if (nanos % 1'000'000 == 0) {
            fraction.resize(3);
        } else if (nanos % 1'000 == 0) {
            fraction.resize(6);
        }
        out += "." + fraction;
    }
    return out + "+00:00";
}

std::optional<WallTime> parse_rfc3339(std::string_view s) {
    auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
        if (at + n > s.size()) return std::nullopt;
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (!std::isdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
            v = v * 10 + (s[i] - '0');
        }
        return v;
    };
    auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
         se = digits(17, 2);
    if (!y || !mo || !d || !h || !mi || !se || s[4] != '-' || s[7] != '-' || s[13] != ':' || s[16] != ':') {
        return std::nullopt;
    }
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
    if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 60) return std::nullopt;
    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < s.size() && s[at] == '.') {
        ++at;
        int count = 0;
        while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
            if (count < 9) nanos = nanos * 10 + (s[at] - '0');
            ++count;
            ++at;
        }
        if (count == 0) return std::nullopt;
        for (int i = count; i < 9; ++i) nanos *= 10;
    }
    int offset = 0;
    if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
        ++at;
    } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
        if (!oh || !om || at + 3 >= s.size() || s[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        offset = (*oh * 60 + *om) * (s[at] == '-' ? -1 : 1);
        at += 6;
    } else {
        return std::nullopt;
    }
    if (at != s.size()) return std::nullopt;
    auto base = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{std::min(*se, 59)} - minutes{offset};
    return WallTime{duration_cast<system_clock::duration>(base.time_since_epoch() + nanoseconds{nanos})};
}

bool is_uuid(std::string_view text) {
    if (text.starts_with("urn:uuid:")) {
        text.remove_prefix(9);
    } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
    }
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (text.size() == 32) {
        for (char c : text) {
            if (!hex(c)) return false;
        }
        return true;
    }
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !hex(text[i])) return false;
    }
    return true;
}

namespace xdg {
std::optional<std::filesystem::path> data_dir() {
    if (const char *v = std::getenv("XDG_DATA_HOME"); v && *v == '/') return std::filesystem::path(v);
    if (const char *home = std::getenv("HOME"); home && *home) {
        return std::filesystem::path(home) / ".local" / "share";
    }
    return std::nullopt;
}
}  // namespace xdg

}  // namespace platform::util

namespace storage::io {

namespace {
std::string os_text(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }
}  // namespace

std::expected<void, std::string> sync_directory(const std::filesystem::path &folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(os_text(errno));
    int rc = ::fsync(fd);
    int error = errno;
    ::close(fd);
    if (rc != 0) return std::unexpected(os_text(error));
    return {};
}

std::expected<void, std::string> write_atomic(const std::filesystem::path &path, std::string_view content,
                                              bool remove_backup) {
    static std::mutex write_lock;
    std::lock_guard guard(write_lock);
    std::error_code ec;
    auto folder = path.parent_path();
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(ec.message());
    if (std::filesystem::is_symlink(folder)) return std::unexpected("Storage directory must not be a symbolic link");
    ::chmod(folder.c_str(), 0700);
    static thread_local std::mt19937_64 random{std::random_device{}()};
    char tag[33];
    std::snprintf(tag, sizeof tag, "%016llx%016llx", static_cast<unsigned long long>(random()),
                  static_cast<unsigned long long>(random()));
    auto tmp = folder / ("." + path.filename().string() + "." + tag + ".tmp");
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
        std::filesystem::remove(backup, ec);
    }
    return sync_directory(folder);
}

}  // namespace storage::io
