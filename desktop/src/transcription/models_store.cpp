// The models folder: creation, presence, full verification, deletion and
// the space check of a download.
#include "platform/log/log.h"
#include "platform/util/crypto.h"
#include "platform/util/text.h"
#include "platform/util/time.h"
#include "platform/util/uuid.h"
#include "platform/util/xdg.h"
#include "storage/io.h"
#include "transcription/models.h"
#include "transcription/models_internal.h"
#include "transcription/models_seams.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>

namespace transcription::models {

namespace fs = std::filesystem;
using detail::os_error_text;
using detail::quoted;

namespace {

// Read size for hashing: a model is streamed through the hash one mebibyte at a time, so memory
// use does not grow with the file.
constexpr std::size_t HASH_CHUNK = 1'048'576;

// Closes a descriptor on every path out.
struct Fd {
    // A negative value means there is nothing to close, which also covers an open that failed.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// One file of a model as the catalogue expects it: where it must lie, its exact byte count, its
// digest and the name shown in logs and errors.
struct FileCheck {
    fs::path path;
    std::uint64_t size;
    // Compared as plain text with what finish_hex returns, so the letter case has to match too.
    std::string sha256;
    std::string name;
};

// Turns a catalogue entry into full paths. A bundle's files lie in the bundle's own folder, those
// of other models directly in models_dir.
std::vector<FileCheck> files_to_verify(const fs::path &models_dir, LocalModel model) {
    const auto catalogue = current_catalogue();
    const ModelFiles &entry = files_of(*catalogue, model);
    const fs::path folder = entry.bundle_folder.empty() ? models_dir : models_dir / entry.bundle_folder;
    std::vector<FileCheck> checks;
    for (const auto &file : entry.files) checks.push_back({folder / file.local_name, file.size, file.sha256, file.local_name});
    return checks;
}

}  // namespace

// The order matters: the folder must exist before its access can be restricted, and both must
// succeed before a manager is handed out. The sweeps return nothing, so a leftover that cannot be
// removed does not stop the start.
std::expected<ModelManager, std::string> ModelManager::create() {
    const auto data = platform::util::xdg::data_dir();
    if (!data) return std::unexpected(std::string(NO_DATA_DIR_TEXT));
    const fs::path models_dir = *data / "quillory" / "models";
    std::error_code error;
    // A folder that already exists is no error here, so later starts pass through the same line.
    fs::create_directories(models_dir, error);
    if (error) return std::unexpected(os_error_text(error.value()));
    if (auto restricted = storage::io::restrict_dir_to_owner(models_dir); !restricted)
        return std::unexpected(restricted.error().text);
    platform::log::info(LOG_TARGET, "Models directory: {}", quoted(models_dir));
    // The sweep does not descend into subfolders, so each bundle folder has to be named here. One
    // that does not exist yet is skipped.
    sweep_stale_temp_files(models_dir);
    sweep_stale_temp_files(models_dir / "parakeet-tdt-0.6b-v3-int8");
    sweep_stale_temp_files(models_dir / "parakeet-unified-en-0.6b-int8");
    return ModelManager(models_dir);
}

// Best effort: removes entries directly in the folder whose extension starts with "tmp" and that
// were last modified over a day ago. Failures are ignored.
void sweep_stale_temp_files(const fs::path &folder) {
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return;
    // 86,400 seconds is one day. Younger files are left alone, as a download may still be writing
    // them.
    const auto cutoff = std::chrono::system_clock::now() - std::chrono::seconds(86'400);
    // The error_code form of increment keeps a failed folder read from throwing; the sweep just
    // ends there.
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) break;
        const fs::path path = it->path();
        const std::string name = path.filename().string();
        // The last dot decides: "model.tmp-0a1b" has the extension "tmp-0a1b" and matches, while
        // "a.tmp.bin" has "bin" and stays.
        const auto dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0) continue;  // no extension, or only a leading dot
        const std::string_view extension = std::string_view(name).substr(dot + 1);
        if (extension.size() < 3 || !extension.starts_with("tmp")) continue;
        if (!platform::util::is_valid_utf8(extension)) continue;
        struct stat status {};
        // lstat looks at a symbolic link itself, so the link's own age counts, and the unlink
        // below removes the link and not its target.
        if (::lstat(path.c_str(), &status) != 0) continue;
        const auto modified = platform::util::to_wall_time_clamped(
            {status.st_mtim.tv_sec, static_cast<std::int32_t>(status.st_mtim.tv_nsec)});
        // unlink does not remove directories, so a folder with a matching name stays.
        if (modified < cutoff) ::unlink(path.c_str());
    }
}

// Only builds a name and creates nothing. "model.bin" becomes "model.tmp-" plus 32 hex digits in
// the same folder, a pattern that sweep_stale_temp_files recognises if the file is left behind.
fs::path unique_temp_path(const fs::path &path) {
    std::string digits = platform::util::new_uuid_v4_string();
    std::erase(digits, '-');
    fs::path temp = path;
    temp.replace_extension("tmp-" + digits);
    return temp;
}

// Identifies a file from one lstat call, without reading its contents. Because links are not
// followed, a symbolic link counts as not regular and is refused.
std::expected<ModelFingerprint, std::string> model_fingerprint(const fs::path &path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::unexpected(os_error_text(errno));
    if (!S_ISREG(status.st_mode)) return std::unexpected(std::string(NOT_REGULAR_TEXT));
    // With this range checked, the cast to 32 bits below cannot lose anything.
    if (status.st_mtim.tv_nsec < 0 || status.st_mtim.tv_nsec >= 1'000'000'000)
        return std::unexpected(std::string("Invalid modification time"));
    ModelFingerprint print;
    print.device = status.st_dev;
    print.inode = status.st_ino;
    // The change time also moves when a program rewrites the file and then sets the modification
    // time back.
    print.changed_seconds = status.st_ctim.tv_sec;
    print.changed_nanoseconds = status.st_ctim.tv_nsec;
    print.size = static_cast<std::uint64_t>(status.st_size);
    print.modified_seconds = status.st_mtim.tv_sec;
    print.modified_nanoseconds = static_cast<std::uint32_t>(status.st_mtim.tv_nsec);
    return print;
}

// The cheap check: it compares sizes and never reads contents, so a damaged file of the right size
// still counts as present. A bundle is present only when every one of its files passes.
bool ModelManager::is_present_local(LocalModel model) const {
    for (const auto &check : files_to_verify(models_dir_, model)) {
        struct stat status {};
        if (::stat(check.path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            static_cast<std::uint64_t>(status.st_size) != check.size)
            return false;
    }
    return true;
}

// Takes a fingerprint, hashes the whole file, then takes a second one. The returned fingerprint
// therefore belongs to the bytes that were hashed. No result is remembered here: each call reads
// the file again.
std::expected<ModelFingerprint, std::string> ModelManager::verify_file_with_cache(const fs::path &path,
                                                                                 std::uint64_t size,
                                                                                 std::string_view sha256,
                                                                                 std::string_view name) {
    // A file that is there but fails a check is shown as downloaded until
    // something reads it whole: the log says which check refused it.
    const auto refuse = [name](std::string text) {
        platform::log::warn(LOG_TARGET, "Model file {} refused: {}", name, text);
        return std::unexpected(std::move(text));
    };
    auto first = model_fingerprint(path);
    if (!first && first.error() == NOT_REGULAR_TEXT) return refuse(first.error());
    if (!first) return std::unexpected(first.error());
    // Checked before hashing, so a partial file is refused without being read.
    if (first->size != size)
        return refuse(fmt::format("Model must be a regular file of exactly {} bytes (found {} bytes)", size, first->size));
    std::string actual;
    {
        // O_NOFOLLOW makes the open fail if the path has become a symbolic link since the first
        // fingerprint. The enclosing block closes the file before the second one.
        Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
        if (file.fd < 0) return std::unexpected(os_error_text(errno));
        ::posix_fadvise(file.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        platform::util::Sha256 hasher;
        std::vector<char> buffer(HASH_CHUNK);
        for (;;) {
            const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
            if (got < 0) {
                // A read interrupted by a signal has delivered no bytes, so it can simply be
                // repeated.
                if (errno == EINTR) continue;
                return std::unexpected(os_error_text(errno));
            }
            if (got == 0) break;
            hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
        actual = hasher.finish_hex();
    }
    if (actual != sha256) return refuse(fmt::format("Model SHA-256 mismatch for {} (expected {}, got {})", name, sha256, actual));
    // Lets a test change the file exactly between the hash and the second fingerprint.
    seams::after_hash(path);
    auto second = model_fingerprint(path);
    if (!second) return std::unexpected(second.error());
    // A file swapped by a rename shows another inode, and one written in place shows other times,
    // even when the digest above matched.
    if (*second != *first) return refuse(std::string(CHANGED_WHILE_HASHING_TEXT));
    return first;
}

// Stops at the first file that fails. The fingerprints are meant to be passed to
// verify_load_unchanged once the model has been loaded.
std::expected<std::vector<VerifiedArtifact>, std::string> ModelManager::verify_for_load(LocalModel model) const {
    std::vector<VerifiedArtifact> artifacts;
    for (const auto &check : files_to_verify(models_dir_, model)) {
        auto print = verify_file_with_cache(check.path, check.size, check.sha256, check.name);
        if (!print) return std::unexpected(print.error());
        artifacts.push_back({check.path, *print});
    }
    return artifacts;
}

std::expected<void, std::string> ModelManager::verify_local(LocalModel model) const {
    if (auto verified = verify_for_load(model); !verified) return std::unexpected(verified.error());
    return {};
}

std::expected<void, std::string> ModelManager::verify_model(WhisperModel model) const {
    return verify_local(LocalModel::whisper(model));
}

// Compares fingerprints first, which is quick, and then hashes every file again. A pass costs
// another full read of the model.
std::expected<void, std::string> ModelManager::verify_load_unchanged(LocalModel model,
                                                                     const std::vector<VerifiedArtifact> &artifacts) const {
    for (const auto &artifact : artifacts) {
        auto now = model_fingerprint(artifact.path);
        if (!now) return std::unexpected(now.error());
        if (*now != artifact.fingerprint) return std::unexpected(std::string(CHANGED_WHILE_LOADING_TEXT));
    }
    if (auto again = verify_for_load(model); !again) return std::unexpected(again.error());
    return {};
}

// Deleting a model that is not there succeeds, so the call can be repeated.
std::expected<void, std::string> ModelManager::delete_local(LocalModel model) const {
    if (model.kind() == LocalModel::Kind::Whisper) return delete_model(model.whisper_model());
    const auto catalogue = current_catalogue();
    const ModelFiles &entry = files_of(*catalogue, model);
    struct stat status {};
    if (!entry.bundle_folder.empty()) {
        const fs::path folder = models_dir_ / entry.bundle_folder;
        if (::lstat(folder.c_str(), &status) != 0) return {};
        std::error_code error;
        // Takes everything in the folder, including temporary files and others the catalogue does
        // not list.
        fs::remove_all(folder, error);
        if (error) return std::unexpected(os_error_text(error.value()));
        platform::log::info(LOG_TARGET, "Deleted model bundle: {}", quoted(folder));
        return {};
    }
    // Relies on the catalogue entry having at least one file; front() on an empty list is
    // undefined.
    const fs::path file = models_dir_ / entry.files.front().local_name;
    if (::lstat(file.c_str(), &status) != 0) return {};
    if (::unlink(file.c_str()) != 0) return std::unexpected(os_error_text(errno));
    return {};
}

std::expected<void, std::string> ModelManager::delete_model(WhisperModel model) const {
    const auto catalogue = current_catalogue();
    const fs::path file = models_dir_ / files_of(*catalogue, LocalModel::whisper(model)).files.front().local_name;
    struct stat status {};
    if (::lstat(file.c_str(), &status) != 0) return {};
    if (::unlink(file.c_str()) != 0) return std::unexpected(os_error_text(errno));
    platform::log::info(LOG_TARGET, "Deleted model: {}", quoted(file));
    return {};
}

// Units are binary, and sizes below 1024 MB round up: 1 byte gives "1 MB", 1,572,864 bytes give "2
// MB". Larger ones round to the nearest tenth: 1,610,612,736 bytes are 1536 MB and give "1.5 GB".
std::string format_download_size(std::uint64_t bytes) {
    const double mebibytes = static_cast<double>(bytes) / 1'048'576.0;
    if (mebibytes < 1024.0) return fmt::format("{} MB", static_cast<std::uint64_t>(std::ceil(mebibytes)));
    return fmt::format("{:.1f} GB", mebibytes / 1024.0);
}

// Refuses only when the free space is known and too small. If it cannot be determined, the
// download may go ahead.
std::expected<void, std::string> ensure_space_for_download(const fs::path &folder, std::uint64_t needed,
                                                           std::string_view display_name) {
    if (needed == 0) return {};
    const auto available = seams::available_space(folder);
    if (!available) return {};
    // The subtraction tests for overflow without causing it; a sum that would wrap round to a
    // small number becomes the largest value instead.
    const std::uint64_t required = needed > std::numeric_limits<std::uint64_t>::max() - DOWNLOAD_RESERVE_BYTES
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : needed + DOWNLOAD_RESERVE_BYTES;
    if (*available >= required) return {};
    platform::log::info(LOG_TARGET, "Model download needs {} bytes free including reserve; {} available", required,
                        *available);
    // The size shown as needed includes the reserve, so it is larger than the download itself.
    return std::unexpected(fmt::format(
        "STORAGE_FULL: Not enough disk space to download the {} speech model. It needs about {} free and {} is "
        "available. Free up space and try again.",
        display_name, format_download_size(required), format_download_size(*available)));
}

// For a disk that fills up while the download runs. The detail goes to the log only; the returned
// text keeps the same "STORAGE_FULL:" prefix as the check above.
std::string model_storage_full_error(std::string_view display_name, std::string_view detail) {
    platform::log::info(LOG_TARGET, "Model download stopped: disk full ({})", detail);
    storage::io::report_no_space(storage::io::StorageCategory::ModelDownload);
    return fmt::format("STORAGE_FULL: Not enough disk space to download the {} speech model. Free up space and try "
                       "again.",
                       display_name);
}

}  // namespace transcription::models
