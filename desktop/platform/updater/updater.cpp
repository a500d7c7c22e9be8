/*
 * Asks the manifest's host for a newer signed package and swaps it in for the AppImage.
 * Updater::create parses the settings up front, so later code can dereference the parsed manifest
 * address and running version unchecked. check fetches the manifest through get, compares
 * versions, lets read_entry build an Update and verifies its signature. download_and_install takes
 * such an Update, streams the package into a TempFile, and renames that over the AppImage only
 * after size, digest and signature match what arrived. Each call builds its own HTTP client and
 * changes nothing in the Updater, so the Update held by the caller is what links the two.
 */
#include "platform/updater/updater.h"

#include "platform/log/log.h"
#include "platform/runtime/combinators.h"
#include "platform/util/crypto.h"
#include "platform/util/text.h"
#include "platform/util/time.h"
#include "platform/util/url.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace platform::updater {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr std::string_view TARGET = "platform::updater";
constexpr int MAX_REDIRECTS = 5;
// Bounds the wait for one chunk, not the whole download: a slow transfer may run for hours as long
// as something keeps arriving.
constexpr std::chrono::seconds STALL_LIMIT{60};
// Progress goes to the page in pieces of at least this much (or a
// hundredth of the package), not once per network chunk.
constexpr std::uint64_t MIN_PROGRESS_STEP = 64 * 1024;

bool is_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An empty text is refused, which is how "1.0.0-" and "1.0.0-a..b" fail: split hands over their
// empty parts.
bool is_identifier(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

// "0" passes but "01" does not, and a number too large for 64 bits gives none because from_chars
// reports it as out of range.
std::optional<std::uint64_t> version_number(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Empty parts are kept, so "1..2" gives "1", "" and "2", and an empty text gives one empty part;
// the result is never an empty list. The parts are views into `text`, whose characters must
// outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Orders two pre-release identifiers: numbers by value, texts by their bytes, and a number below a
// text. So "9" < "10" < "beta". Numbers stay texts here, which relies on Version::parse having
// refused leading zeros.
std::strong_ordering compare_identifiers(const std::string &a, const std::string &b) {
    const bool a_number = is_digits(a), b_number = is_digits(b);
    if (a_number && b_number) {
        // Without leading zeros a longer number is a larger one.
        if (a.size() != b.size()) return a.size() <=> b.size();
        // For digits of equal length, text order and numeric order are the same.
        return a.compare(b) <=> 0;
    }
    if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// An empty text passes, so the caller has to test the length itself. Lower case matters because
// the digest is later compared as text with the computed one.
bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string os_error(int error) { return std::strerror(error); }

// Returns only the error half, which converts to a std::expected of any value type; that lets
// read_entry and check share it.
std::unexpected<std::string> invalid(std::string_view detail) {
    return std::unexpected("Invalid update manifest: " + std::string(detail));
}

// A missing or null field gives none and leaves `error` alone; a field of another type gives none
// and fills `error`. The caller can tell the two apart only by looking at `error`, which must be
// empty beforehand.
std::optional<std::string> optional_text(const json &object, const char *key, std::string &error) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return std::nullopt;
    if (!found->is_string()) {
        error = fmt::format("`{}` is not a text", key);
        return std::nullopt;
    }
    return found->get<std::string>();
}

// The manifest's entry for this platform, as an Update; its signature is
// checked by the caller.
std::expected<Update, std::string> read_entry(const json &manifest, const std::string &version,
                                              const util::Url &manifest_url) {
    Update update;
    update.version = version;
    std::string error;
    update.date = optional_text(manifest, "pub_date", error);
    if (!error.empty()) return invalid(error);
    // The date is only tested here; the Update carries the manifest's own spelling of it.
    if (update.date && !util::parse_rfc3339(*update.date))
        return invalid("`pub_date` is not an RFC 3339 date");
    update.notes = optional_text(manifest, "notes", error);
    if (!error.empty()) return invalid(error);

    const auto platforms = manifest.find("platforms");
    if (platforms == manifest.end() || !platforms->is_object())
        return invalid("`platforms` is missing");
    const auto entry = platforms->find(std::string(PLATFORM));
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected(fmt::format("The update manifest offers nothing for {}", PLATFORM));
    // Gives none both for an absent field and for one that is not a text.
    const auto text = [&](const char *key) -> std::optional<std::string> {
        const auto found = entry->find(key);
        if (found == entry->end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    const auto url = text("url");
    const auto sha256 = text("sha256");
    const auto signature = text("signature");
    const auto size = entry->find("size");
    if (!url) return invalid("`url` is missing");
    if (!sha256 || sha256->size() != 64 || !is_lower_hex(*sha256))
        return invalid("`sha256` is not 64 lower-case hexadecimal digits");
    if (!signature) return invalid("`signature` is missing");
    // The JSON parser stores -5 as a signed number and 1.0 as a floating one, so both are refused
    // along with 0. The end test has to come first, since the later ones dereference `size`.
    if (size == entry->end() || !size->is_number_unsigned() || size->get<std::uint64_t>() == 0)
        return invalid("`size` is not a positive whole number");
    // The package comes from where the manifest came from, over HTTPS: a
    // manifest cannot send the program to fetch code anywhere else.
    const auto package = util::Url::parse(*url);
    if (!package || package->scheme() != "https" || package->origin() != manifest_url.origin())
        return invalid(fmt::format("the package must come from {} over HTTPS", manifest_url.origin()));
    // Keeps the address as parsed, so the one requested later is the one whose origin was just
    // compared.
    update.url = package->href();
    update.size = size->get<std::uint64_t>();
    update.sha256 = *sha256;
    update.signature = *signature;
    return update;
}

// The timeout is asked about first, so an error that is both a timeout and a failed connection is
// told as a timeout.
std::string transport_text(const http::TransportError &error) {
    if (error.is_timeout()) return "The update server timed out: " + error.text;
    if (error.is_connect()) return "Could not connect to the update server: " + error.text;
    return "The update server could not be read: " + error.text;
}

// Where a redirect leads, when it stays on `origin`.
std::optional<std::string> same_origin_target(const util::Url &from, std::string_view location) {
    // "//host/p" borrows only the scheme, while "/p" is put after the whole origin. The "//" form
    // must be tested first, because it also starts with "/" and would otherwise be taken for a
    // path on the current host. Anything else is parsed as it stands.
    location = util::trim(location);
    std::string absolute;
    if (location.starts_with("//"))
        absolute = from.scheme() + ":" + std::string(location);
    else if (location.starts_with("/"))
        absolute = from.origin() + std::string(location);
    else
        absolute = std::string(location);
    const auto target = util::Url::parse(absolute);
    // The comparison is made on the parsed result, whichever form the location had. The origin
    // includes the scheme, so a redirect from HTTPS down to HTTP is refused as well.
    if (!target || target->origin() != from.origin()) return std::nullopt;
    return target->href();
}

// A file beside the AppImage that is removed unless it took the
// AppImage's place.
class TempFile {
public:
    // The file goes into the target's own folder because rename cannot cross file systems. For
    // "App.AppImage" the pattern is ".App.AppImage.update-XXXXXX"; mkostemp overwrites the X's in
    // place, so `pattern` holds the real path afterwards.
    static std::expected<TempFile, std::string> create_beside(const fs::path &target) {
        std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
        const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(
                fmt::format("Could not write the update beside {}: {}", target.string(), os_error(errno)));
        return TempFile(fd, pattern);
    }
    // The moved-from object is left with no descriptor and marked as kept, so its destructor
    // neither closes nor deletes. Without that, returning the object inside a std::expected would
    // delete the file at once.
    TempFile(TempFile &&other) noexcept
        : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)), kept_(std::exchange(other.kept_, true)) {}
    TempFile &operator=(TempFile &&) = delete;
    // Cleans up for every early co_return after the file was created, and also when the coroutine
    // is destroyed while it waits.
    ~TempFile() {
        close();
        if (!kept_) ::unlink(path_.c_str());
    }

    int fd() const { return fd_; }
    const fs::path &path() const { return path_; }
    // Returns 0 or an errno value. The descriptor is forgotten before the call, so a second close,
    // such as the destructor's, does nothing even if the first one failed. EINTR counts as success
    // because Linux has released the descriptor by then.
    int close() {
        if (fd_ < 0) return 0;
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 || errno == EINTR ? 0 : errno;
    }
    void keep() { kept_ = true; }

private:
    TempFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    fs::path path_;
    bool kept_ = false;
};

// Returns 0 or an errno value. write may take fewer bytes than asked, so the loop drops what was
// taken and goes on with the rest; an interrupted call is repeated.
int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t wrote = ::write(fd, data.data(), data.size());
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this, a write that takes nothing and reports no error would keep the loop
        // running forever.
        if (wrote == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Versions, keys and signatures

std::optional<Version> Version::parse(std::string_view text) {
    // Build metadata is cut off first because it may itself contain a dash. "1.2.3-rc.1+b-7" loses
    // "b-7" here, then yields the identifiers "rc" and "1", and leaves "1.2.3" for the three
    // numbers.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        for (const auto part : split(text.substr(plus + 1), '.'))
            if (!is_identifier(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    Version version;
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        for (const auto part : split(text.substr(dash + 1), '.')) {
            // An all-digit identifier must also pass version_number, so "rc.01" is refused.
            // compare_identifiers depends on this when it ranks numbers by length.
            if (!is_identifier(part) || (is_digits(part) && !version_number(part))) return std::nullopt;
            version.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    const auto numbers = split(text, '.');
    if (numbers.size() != 3) return std::nullopt;
    const auto major = version_number(numbers[0]), minor = version_number(numbers[1]), patch = version_number(numbers[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering Version::operator<=>(const Version &other) const {
    if (const auto c = std::tie(major, minor, patch) <=> std::tie(other.major, other.minor, other.patch); c != 0)
        return c;
    // A release ranks above its own pre-releases.
    if (pre_release.empty() != other.pre_release.empty())
        return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // The first identifier that differs decides, so "rc.2" ranks below "rc.10".
    for (std::size_t i = 0; i < std::min(pre_release.size(), other.pre_release.size()); ++i)
        if (const auto c = compare_identifiers(pre_release[i], other.pre_release[i]); c != 0) return c;
    // With all shared identifiers equal, the longer list ranks higher: "1.0.0-rc" < "1.0.0-rc.1".
    // Two releases with the same numbers have empty lists and come out equal.
    return pre_release.size() <=> other.pre_release.size();
}

std::optional<std::array<std::uint8_t, 32>> parse_public_key(std::string_view base64_file) {
    const auto file = util::base64_decode(util::trim(base64_file));
    if (!file) return std::nullopt;
    const auto lines = split(*file, '\n');
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) return std::nullopt;
    // The key file was Base64 as a whole, and its second line is Base64 once more.
    const auto raw = util::base64_decode(util::trim(lines[1]));
    // "Ed", an 8-byte key id, then the key itself.
    if (!raw || raw->size() != 42 || !raw->starts_with("Ed")) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    // Skips 2 + 8 bytes; the size check above leaves exactly 42 - 10 = 32, which fills the key.
    std::memcpy(key.data(), raw->data() + 10, key.size());
    return key;
}

// The signing side must produce these exact bytes: five lines joined by single line breaks, with
// none at the end. The version goes in as the manifest spells it, build metadata included. Any
// change to the layout makes existing signatures fail.
std::string signed_message(std::string_view version, std::string_view platform, std::uint64_t size,
                           std::string_view sha256_hex) {
    return fmt::format("quillory-update-v1\n{}\n{}\n{}\n{}", version, platform, size, sha256_hex);
}

bool verify_signature(const std::array<std::uint8_t, 32> &key, std::string_view message,
                      std::string_view signature_base64) {
    const auto signature = util::base64_decode(signature_base64);
    if (!signature || signature->size() != 64) return false;
    // Both OpenSSL objects are freed on every return path, and either may be null until the test
    // below.
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL does not accept a
    // separate digest for it.
    if (!pkey || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // The result can be negative on an error as well as 0 for a mismatch, so only a comparison
    // with 1 means valid.
    return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char *>(signature->data()),
                            signature->size(), reinterpret_cast<const unsigned char *>(message.data()),
                            message.size()) == 1;
}

// ---------------------------------------------------------------------------
// Checking

std::expected<Updater, std::string> Updater::create(Settings settings) {
    const auto key = parse_public_key(settings.public_key);
    if (!key) return std::unexpected(std::string("The update key is not a minisign public key"));
    const auto url = util::Url::parse(settings.manifest_url);
    if (!url || url->scheme() != "https") return std::unexpected(std::string("The update manifest address is not HTTPS"));
    // check dereferences the parse of this same text without a test, so an Updater must not exist
    // with an unreadable running version.
    if (!Version::parse(settings.current_version))
        return std::unexpected("The running version " + settings.current_version + " is not a version number");
    return Updater(std::move(settings), *key);
}

// Built anew for each call because the limit differs: MAX_MANIFEST_BYTES for the manifest, the
// stated package size for a download.
std::expected<http::Client, std::string> Updater::client(std::uint64_t reply_limit) const {
    http::ClientOptions options;
    options.connect_timeout = 30s;
    options.reply_limit = reply_limit;
    // Redirects are followed here, one by one, so none leaves the host.
    options.follow_redirects = false;
    options.ca_file = settings_.ca_file;
    auto client = http::Client::build(std::move(options));
    if (!client) return std::unexpected("Could not set up the update download: " + client.error());
    return client;
}

// Returns a response whose status is 2xx and whose body is still unread. `url` is the coroutine's
// own copy and is rewritten at each redirect; `client` and `headers` are references, so the caller
// must keep them alive until the await ends.
asio::awaitable<std::expected<http::Response, std::string>> Updater::get(const http::Client &client, std::string url,
                                                                         const http::Headers &headers) const {
    for (int hop = 0;; ++hop) {
        http::Request request = http::Request::get(url);
        // The page's headers go out again on each hop. They reach no other origin, because each
        // target must share the origin of the address before it.
        request.headers = headers;
        http::Response response = client.send(std::move(request));
        auto head = co_await response.head();
        if (!head) co_return std::unexpected(transport_text(head.error()));
        const int status = head->status;
        if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
            const auto location = head->header("Location");
            const auto from = util::Url::parse(url);
            const auto next = location && from ? same_origin_target(*from, *location) : std::nullopt;
            if (!next) {
                platform::log::warn(TARGET, "update server redirected {} elsewhere", url);
                co_return std::unexpected(std::string("The update server redirected to another host"));
            }
            // `hop` is 0 for the first request, so five redirects are followed and a sixth ends
            // the call, after six requests in all.
            if (hop == MAX_REDIRECTS) co_return std::unexpected(std::string("The update server redirected too often"));
            url = *next;
            continue;
        }
        // Other 3xx answers, such as 304, end here as errors too.
        if (status < 200 || status > 299)
            co_return std::unexpected("The update server answered " + http::status_text(status));
        co_return std::move(response);
    }
}

asio::awaitable<std::expected<std::optional<Update>, std::string>> Updater::check(http::Headers headers) const {
    using Result = std::expected<std::optional<Update>, std::string>;
    auto client = this->client(MAX_MANIFEST_BYTES);
    if (!client) co_return std::unexpected(client.error());
    auto response = co_await get(*client, settings_.manifest_url, headers);
    if (!response) co_return std::unexpected(response.error());

    std::string body;
    for (;;) {
        auto chunk = co_await response->next_chunk();
        const auto too_large = [] {
            return std::unexpected(fmt::format("The update manifest is larger than {} KiB", MAX_MANIFEST_BYTES / 1024));
        };
        // The limit is enforced twice: by the client, which reports it as an error, and by the
        // running count below. Both give the same message.
        if (!chunk && chunk.error().is_too_large()) co_return too_large();
        if (!chunk) co_return std::unexpected(transport_text(chunk.error()));
        // A chunk without a value marks the end of the body.
        if (!*chunk) break;
        if (body.size() + (*chunk)->size() > MAX_MANIFEST_BYTES) co_return too_large();
        body += **chunk;
    }

    // With exceptions turned off, malformed text gives a discarded value instead of a throw.
    const json manifest = json::parse(body, nullptr, false);
    if (manifest.is_discarded() || !manifest.is_object())
        co_return invalid("not a JSON object");
    const auto version_field = manifest.find("version");
    if (version_field == manifest.end() || !version_field->is_string() || version_field->get_ref<const std::string &>().size() > 64)
        co_return invalid("`version` is missing");
    const std::string version = version_field->get<std::string>();
    const auto offered = Version::parse(version);
    if (!offered) co_return invalid("`version` " + version + " is not a version number");
    // Comes before read_entry, so a manifest that offers nothing newer is no error even if its
    // platform entry is missing or malformed. Versions that differ only in build metadata are
    // equal, so "4.2.0+b2" is not offered to a running "4.2.0".
    if (*offered <= *Version::parse(settings_.current_version)) co_return Result(std::nullopt);

    auto update = read_entry(manifest, version, *util::Url::parse(settings_.manifest_url));
    if (!update) co_return std::unexpected(update.error());
    // Checked before the update is offered, so the user is never asked to
    // install what could not be installed.
    if (!verify_signature(key_, signed_message(update->version, PLATFORM, update->size, update->sha256),
                          update->signature)) {
        platform::log::warn(TARGET, "update {} refused: bad signature", update->version);
        co_return std::unexpected(std::string(BAD_SIGNATURE));
    }
    // Moved only now, since get needed the headers above; download_and_install sends them again
    // from here.
    update->headers = std::move(headers);
    platform::log::info(TARGET, "update {} offered (running {})", update->version, settings_.current_version);
    co_return Result(std::move(*update));
}

// ---------------------------------------------------------------------------
// Installing

asio::awaitable<std::expected<void, std::string>> Updater::download_and_install(const Update &update,
                                                                                DownloadListener listener) const {
    if (!settings_.appimage) co_return std::unexpected(std::string(NOT_AN_APPIMAGE));
    // The file itself, should the AppImage path be a link to it.
    std::error_code error;
    // rename replaces a name, not what it points to. Renaming over a link would turn the link into
    // the new file and leave the real AppImage unchanged.
    const fs::path target = fs::canonical(*settings_.appimage, error);
    if (error || !fs::is_regular_file(target, error))
        co_return std::unexpected(fmt::format("Could not find the AppImage at {}", settings_.appimage->string()));

    // The signed size is the reply limit, so an endless reply is stopped while it downloads.
    auto client = this->client(update.size);
    if (!client) co_return std::unexpected(client.error());
    auto response = co_await get(*client, update.url, update.headers);
    if (!response) co_return std::unexpected(response.error());
    // The head was already awaited in get; here it gives the length early, before a file is
    // created. A reply without a length goes on, and the byte count after the loop decides.
    const auto head = co_await response->head();
    if (head && head->content_length && *head->content_length != update.size)
        co_return std::unexpected(fmt::format("The update package has {} bytes, not the {} its manifest states",
                                              *head->content_length, update.size));

    // From here on, each early co_return removes the partial file through the destructor of
    // `temp`.
    auto temp = TempFile::create_beside(target);
    if (!temp) co_return std::unexpected(temp.error());
    const auto write_failed = [&](int code) {
        return fmt::format("Could not write the update beside {}: {}", target.string(), os_error(code));
    };

    if (listener) listener({DownloadEvent::Kind::started, update.size});
    // A package of 100 MiB reports about every 1 MiB; one of 1 MiB would have steps of some 10
    // KiB, so the 64 KiB minimum applies.
    const std::uint64_t step = std::max(MIN_PROGRESS_STEP, update.size / 100);
    util::Sha256 hasher;
    std::uint64_t received = 0, unreported = 0;
    for (;;) {
        // Two results are nested: the outer one fails when the time ran out, the inner one holds
        // what the transport itself reported.
        auto next = co_await runtime::timeout(STALL_LIMIT, response->next_chunk());
        if (!next)
            co_return std::unexpected(fmt::format("The update download stalled: nothing arrived for {} s", STALL_LIMIT.count()));
        auto &chunk = *next;
        const auto too_large = [&] {
            return std::unexpected(
                fmt::format("The update package is larger than the {} bytes its manifest states", update.size));
        };
        if (!chunk && chunk.error().is_too_large()) co_return too_large();
        if (!chunk) co_return std::unexpected(transport_text(chunk.error()));
        if (!*chunk) break;
        const std::string &data = **chunk;
        // `received` never exceeds `update.size`, so the subtraction cannot wrap around, whereas a
        // sum might. The test comes before the write, so surplus bytes never reach the disk.
        if (update.size - received < data.size()) co_return too_large();
        hasher.update(data);
        if (const int failed = write_all(temp->fd(), data)) co_return std::unexpected(write_failed(failed));
        received += data.size();
        unreported += data.size();
        if (unreported >= step && listener) {
            listener({DownloadEvent::Kind::progress, unreported});
            unreported = 0;
        }
    }
    // Reports the rest that stayed below one step, so the progress pieces add up to all bytes
    // received.
    if (unreported > 0 && listener) listener({DownloadEvent::Kind::progress, unreported});
    // Only a shortfall is possible here, because the loop already refused any surplus.
    if (received != update.size)
        co_return std::unexpected(
            fmt::format("The update package was cut short: {} of {} bytes arrived", received, update.size));
    // Tells the listener that all bytes arrived, not that the update is installed: the checks and
    // the replacement below can still fail.
    if (listener) listener({DownloadEvent::Kind::finished, 0});

    // What arrived, not what the manifest said, is what the key must have
    // signed.
    const std::string digest = hasher.finish_hex();
    if (digest != update.sha256) co_return std::unexpected(std::string("The update package does not match its SHA-256 digest"));
    if (!verify_signature(key_, signed_message(update.version, PLATFORM, received, digest), update.signature))
        co_return std::unexpected(std::string(BAD_SIGNATURE));

    // mkostemp creates the file readable and writable by its owner only, so it needs the execute
    // permission before it can be started. fsync comes before the rename so that a crash cannot
    // leave the AppImage's name on a file whose contents never reached the disk.
    if (::fchmod(temp->fd(), 0755) != 0 || ::fsync(temp->fd()) != 0) co_return std::unexpected(write_failed(errno));
    // Closed by hand because a late write error may show only here, and the destructor would drop
    // it.
    if (const int failed = temp->close()) co_return std::unexpected(write_failed(failed));
    // Within one file system the swap is atomic: the name leads to either the old file or the
    // complete new one. A process still running from the old file keeps it until it lets go.
    if (::rename(temp->path().c_str(), target.c_str()) != 0)
        co_return std::unexpected(fmt::format("Could not replace {}: {}", target.string(), os_error(errno)));
    // Must follow the successful rename: set earlier, it would leave the temporary file behind
    // when the rename fails.
    temp->keep();
    // The new name lasts only once the folder's entry is on disk too.
    if (const int folder = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
        (void)::fsync(folder);
        ::close(folder);
    }
    // A folder that could not be opened or synced does not fail the call, since the AppImage has
    // already been replaced.
    platform::log::info(TARGET, "update {} installed to {}", update.version, target.string());
    co_return std::expected<void, std::string>{};
}

}  // namespace platform::updater
