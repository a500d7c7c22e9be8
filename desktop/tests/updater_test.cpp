// The self-update against a fake download host on 127.0.0.1 (HTTPS with the
// test certificate) and a fake AppImage in a scratch folder, with a key
// pair made here: which versions are offered, what the key must have
// signed, where packages may come from, and that an install either puts
// the whole verified package in the AppImage's place or leaves the AppImage
// byte for byte as it was, with nothing beside it.
#include "platform/runtime/runtime.h"
#include "platform/updater/plugin.h"
#include "platform/updater/updater.h"
#include "support/fake_server.h"
#include "support/scratch.h"
#include "support/test_certificate.h"
#include "support/update_signing.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
namespace rt = platform::runtime;
namespace updater = platform::updater;
using nlohmann::json;
using test_support::FakeServer;
using test_support::Release;
using test_support::Reply;
using test_support::SigningKey;

constexpr const char *MANIFEST_PATH = "/quillory/latest/latest.json";
constexpr const char *PACKAGE_PATH = "/quillory/4.2.0/Quillory.AppImage";
const std::string OLD_APPIMAGE = "#!/bin/sh\necho 4.1.21\n";

template <class T>
T run(asio::awaitable<T> task) {
    auto result = rt::block_on(rt::process_runtime(), std::move(task));
    if (!result) throw std::runtime_error(result.error());
    return std::move(*result);
}

std::string read(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A package big enough to arrive in several pieces.
std::string new_package() {
    std::string bytes = "#!/bin/sh\necho 4.2.0\n";
    for (int i = 0; bytes.size() < 300 * 1024; ++i) bytes += static_cast<char>('a' + i % 26);
    return bytes;
}

Reply package_reply(std::string bytes) {
    Reply reply;
    reply.body = std::move(bytes);
    reply.content_type = "application/octet-stream";
    return reply;
}

Reply redirect(const std::string &location) {
    Reply reply;
    reply.status = 302;
    reply.headers = {{"Location", location}};
    return reply;
}

class Updater : public ::testing::Test {
protected:
    Updater() {
        std::ofstream(appimage, std::ios::binary) << OLD_APPIMAGE;
        fs::permissions(appimage, fs::perms(0755));
    }

    updater::Updater make(const std::string &running = "4.1.21", bool from_appimage = true,
                          const std::string &public_key = "") {
        updater::Settings settings;
        settings.manifest_url = host.base_url() + MANIFEST_PATH;
        settings.public_key = public_key.empty() ? key.public_key_setting() : public_key;
        settings.current_version = running;
        if (from_appimage) settings.appimage = appimage;
        settings.ca_file = test_support::test_certificate().certificate;
        auto made = updater::Updater::create(std::move(settings));
        if (!made) throw std::runtime_error(made.error());
        return std::move(*made);
    }

    Release release(const std::string &version = "4.2.0") {
        return Release{.version = version, .url = host.base_url() + PACKAGE_PATH, .package = package};
    }

    // The host's one answer at `path` from now on.
    void serve(const std::string &path, Reply reply) {
        host.on("GET", path, [reply](const test_support::RecordedRequest &) { return reply; });
    }
    void offer(const Release &r) { serve(MANIFEST_PATH, Reply::json(test_support::manifest(key, r))); }

    std::expected<std::optional<updater::Update>, std::string> check(const updater::Updater &u,
                                                                     platform::http::Headers headers = {}) {
        return run(u.check(std::move(headers)));
    }

    updater::Update offered() {
        offer(release());
        auto found = check(make());
        if (!found || !*found) throw std::runtime_error(found ? "nothing offered" : found.error());
        return **found;
    }

    void expect_untouched() {
        EXPECT_EQ(read(appimage), OLD_APPIMAGE);
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(folder.path())) names.push_back(entry.path().filename());
        EXPECT_EQ(names, std::vector<std::string>{"Quillory.AppImage"});
    }

    FakeServer host{true};
    SigningKey key;
    test_support::ScratchDir folder{"updater"};
    fs::path appimage = folder.path() / "Quillory.AppImage";
    std::string package = new_package();
};

TEST(UpdaterVersion, OrdersAsSemVerAndRefusesMalformedVersions) {
    using updater::Version;
    const struct {
        const char *a, *b;
        int order;
    } pairs[] = {
            {"4.1.21", "4.2.0", -1},         {"4.1.9", "4.1.21", -1},       {"10.0.0", "9.9.9", 1},
            {"4.2.0-rc.1", "4.2.0", -1},     {"4.2.0-beta.2", "4.2.0-beta.11", -1},
            {"4.2.0-alpha", "4.2.0-alpha.1", -1}, {"4.2.0-1", "4.2.0-a", -1}, {"4.2.0+build.7", "4.2.0", 0},
    };
    for (const auto &p : pairs) {
        const auto a = Version::parse(p.a), b = Version::parse(p.b);
        ASSERT_TRUE(a && b) << p.a << " " << p.b;
        const auto order = *a <=> *b;
        EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, p.order) << p.a << " vs " << p.b;
    }
    for (const char *bad : {"", "4.2", "4.2.0.1", "v4.2.0", "04.2.0", "4.2.x", "4.2.0-", "4.2.0-01", "4.2.0+",
                            "4.2.0-a..b", "18446744073709551616.0.0", " 4.2.0"})
        EXPECT_FALSE(Version::parse(bad)) << '"' << bad << '"';
}

TEST(UpdaterKey, TheBuildSettingIsAMinisignPublicKeyAndNothingElseIs) {
    std::ifstream in(fs::path(std::getenv("QUILLORY_SOURCE_DIR")) / "web" / "context" / "app.json");
    const std::string setting = json::parse(in)["updater"]["pubkey"];
    EXPECT_EQ(setting.size(), 152u);
    EXPECT_TRUE(updater::parse_public_key(setting));
    EXPECT_TRUE(updater::parse_public_key(SigningKey().public_key_setting()));
    // Base64 of: nothing, a bare text, a raw 32-byte key, a key line without
    // its comment, a comment with a key of another algorithm.
    for (const char *bad : {"", "aGVsbG8=", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
                            "UldTMEFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQQo=",
                            "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldzQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUEK"})
        EXPECT_FALSE(updater::parse_public_key(bad)) << bad;
}

TEST_F(Updater, OffersOnlyANewerVersionWithThePagesHeaders) {
    const struct {
        const char *offered;
        bool newer;
    } cases[] = {{"4.2.0", true}, {"4.1.22", true}, {"4.1.21", false}, {"4.1.3", false}, {"4.1.21-rc.1", false}};
    const platform::http::Headers headers = {{"User-Agent", "Quillory/4.1.21 (WebKitGTK; linux)"},
                                             {"X-App-Name", "quillory"},
                                             {"X-App-Version", "4.1.21"}};
    for (const auto &c : cases) {
        offer(release(c.offered));
        const auto found = check(make(), headers);
        ASSERT_TRUE(found) << c.offered << ": " << found.error();
        ASSERT_EQ(found->has_value(), c.newer) << c.offered;
        if (!c.newer) continue;
        const updater::Update &u = **found;
        EXPECT_EQ(u.version, c.offered);
        EXPECT_EQ(u.date, "2026-12-01T10:00:00Z");
        EXPECT_EQ(u.notes, "Faster start.");
        EXPECT_EQ(u.url, host.base_url() + PACKAGE_PATH);
        EXPECT_EQ(u.size, package.size());
    }
    ASSERT_EQ(host.request_count(), std::size(cases));
    const auto sent = host.requests().back();
    EXPECT_EQ(sent.path, MANIFEST_PATH);
    EXPECT_EQ(sent.header("User-Agent"), "Quillory/4.1.21 (WebKitGTK; linux)");
    EXPECT_EQ(sent.header("X-App-Name"), "quillory");
    EXPECT_EQ(sent.header("X-App-Version"), "4.1.21");
}

TEST_F(Updater, RefusesAnOfferTheBuildsKeyDidNotSign) {
    SigningKey other;
    Release older_signed = release();
    older_signed.signed_version = "4.0.0";  // an old package's signature under a new version
    json altered = json::parse(test_support::manifest(key, release()));
    altered["platforms"]["linux-x86_64"]["sha256"] = std::string(64, 'a');
    json garbled = json::parse(test_support::manifest(key, release()));
    garbled["platforms"]["linux-x86_64"]["signature"] = "c2lnbmF0dXJl";
    const std::pair<const char *, std::string> cases[] = {
            {"other key", test_support::manifest(other, release())},
            {"older version's signature", test_support::manifest(key, older_signed)},
            {"digest changed after signing", altered.dump()},
            {"not a signature", garbled.dump()},
    };
    for (const auto &[name, text] : cases) {
        serve(MANIFEST_PATH, Reply::json(text));
        const auto found = check(make());
        ASSERT_FALSE(found) << name;
        EXPECT_EQ(found.error(), updater::BAD_SIGNATURE) << name;
    }
}

TEST_F(Updater, RefusesManifestsThatSendItElsewhereOrBreakItsShape) {
    FakeServer elsewhere(true);
    Release plain = release();
    plain.url = "http://127.0.0.1:" + std::to_string(host.port()) + PACKAGE_PATH;
    Release other_host = release();
    other_host.url = elsewhere.base_url() + PACKAGE_PATH;
    json no_platform = json::parse(test_support::manifest(key, release()));
    no_platform["platforms"].erase("linux-x86_64");
    const std::string refused = "Invalid update manifest: the package must come from " + host.base_url() + " over HTTPS";
    const std::pair<Reply, std::string> cases[] = {
            {Reply::json(test_support::manifest(key, plain)), refused},
            {Reply::json(test_support::manifest(key, other_host)), refused},
            {redirect(elsewhere.base_url() + MANIFEST_PATH), "The update server redirected to another host"},
            {redirect("//127.0.0.1:" + std::to_string(elsewhere.port()) + MANIFEST_PATH),
             "The update server redirected to another host"},
            {Reply::json("{}", 404), "The update server answered 404 Not Found"},
            {Reply::json(std::string(300 * 1024, ' ')), "The update manifest is larger than 256 KiB"},
            {Reply::json("[1, 2"), "Invalid update manifest: not a JSON object"},
            {Reply::json(R"({"version": "latest"})"), "Invalid update manifest: `version` latest is not a version number"},
            {Reply::json(no_platform.dump()), "The update manifest offers nothing for linux-x86_64"},
    };
    for (const auto &[reply, error] : cases) {
        serve(MANIFEST_PATH, reply);
        const auto found = check(make());
        ASSERT_FALSE(found) << error;
        EXPECT_EQ(found.error(), error);
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);

    // A redirect on the same host is followed.
    serve(MANIFEST_PATH, redirect("/quillory/moved.json"));
    serve("/quillory/moved.json", Reply::json(test_support::manifest(key, release())));
    const auto found = check(make());
    ASSERT_TRUE(found && *found) << (found ? "nothing offered" : found.error());
    EXPECT_EQ((*found)->version, "4.2.0");
}

TEST_F(Updater, InstallStreamsThePackageAndPutsItInTheAppImagesPlace) {
    const updater::Update update = offered();
    serve(PACKAGE_PATH, package_reply(package));
    std::vector<updater::DownloadEvent> events;
    const auto done = run(make().download_and_install(update, [&](const updater::DownloadEvent &e) { events.push_back(e); }));
    ASSERT_TRUE(done) << done.error();

    EXPECT_EQ(read(appimage), package);
    struct stat status {};
    ASSERT_EQ(::stat(appimage.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    using Kind = updater::DownloadEvent::Kind;
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().kind, Kind::started);
    EXPECT_EQ(events.front().bytes, package.size());
    EXPECT_EQ(events.back().kind, Kind::finished);
    std::uint64_t received = 0;
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, Kind::progress);
        received += events[i].bytes;
    }
    EXPECT_EQ(received, package.size());
}

TEST_F(Updater, AFailedInstallLeavesTheAppImageAsItWas) {
    FakeServer elsewhere(true);
    std::string altered = package;
    altered[altered.size() / 2] ^= 1;
    Reply truncated, oversized;
    truncated.chunks = {package.substr(0, 1000), package.substr(1000, 1000)};
    oversized.chunks = {package, "x"};
    // Announces the whole package, then the connection closes.
    Reply dropped = package_reply(package.substr(0, package.size() - 1));
    dropped.drop = true;
    const std::string size = std::to_string(package.size());
    const std::pair<Reply, std::string> cases[] = {
            {package_reply(altered), "The update package does not match its SHA-256 digest"},
            {truncated, "The update package was cut short: 2000 of " + size + " bytes arrived"},
            {oversized, "The update package is larger than the " + size + " bytes its manifest states"},
            {package_reply(package + "x"),
             "The update package has " + std::to_string(package.size() + 1) + " bytes, not the " + size +
                     " its manifest states"},
            {redirect(elsewhere.base_url() + PACKAGE_PATH), "The update server redirected to another host"},
            {Reply::json("{}", 500), "The update server answered 500 Internal Server Error"},
            {dropped, "The update server could not be read:"},
    };
    const updater::Update update = offered();
    for (const auto &[reply, error] : cases) {
        serve(PACKAGE_PATH, reply);
        const auto done = run(make().download_and_install(update, {}));
        ASSERT_FALSE(done) << error;
        EXPECT_TRUE(done.error().starts_with(error)) << done.error();
        expect_untouched();
    }
    EXPECT_EQ(elsewhere.request_count(), 0u);

    // The right bytes under a signature the key never made.
    updater::Update forged = update;
    forged.signature = SigningKey().sign("quillory-update-v1\n4.2.0\nlinux-x86_64\n" + size + "\n" + update.sha256);
    serve(PACKAGE_PATH, package_reply(package));
    const auto done = run(make().download_and_install(forged, {}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), updater::BAD_SIGNATURE);
    expect_untouched();
}

TEST_F(Updater, OnlyAnAppImageInstallsAndAnyOtherSendsNoRequest) {
    const updater::Update update = offered();
    const std::size_t before = host.request_count();
    const auto done = run(make("4.1.21", false).download_and_install(update, {}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), updater::NOT_AN_APPIMAGE);
    EXPECT_EQ(host.request_count(), before);
    expect_untouched();
}

TEST(UpdaterHandles, AHandleServesOnlyTheWindowThatGotItAndGoesWhenClosed) {
    platform::shell::ResourceTable table;
    auto update = std::make_shared<updater::Update>();
    update->version = "4.2.0";
    const auto rid = table.add("dashboard", update);
    EXPECT_EQ(table.get<updater::Update>("dashboard", rid), update);
    EXPECT_EQ(table.get<updater::Update>("main", rid), nullptr);
    EXPECT_EQ(table.get<std::string>("dashboard", rid), nullptr);
    EXPECT_FALSE(table.close("main", rid));
    const auto second = table.add("dashboard", std::make_shared<updater::Update>());
    EXPECT_NE(second, rid);
    EXPECT_TRUE(table.close("dashboard", rid));
    EXPECT_FALSE(table.close("dashboard", rid));
    EXPECT_EQ(table.get<updater::Update>("dashboard", rid), nullptr);
    // A number once closed is never handed out again.
    EXPECT_GT(table.add("dashboard", update), second);
    table.close_all("dashboard");
    EXPECT_EQ(table.size(), 0u);
}

TEST(UpdaterHeaders, ThePagesHeadersAreReadOnlyWhenTheyAreWellFormed) {
    const auto read = updater::read_headers(json{{"X-App-Name", "quillory"}, {"User-Agent", "Quillory/4.1.21 (x; linux)"}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->size(), 2u);
    const std::pair<json, std::string> refused[] = {
            {json::array(), "expected a map of header names to values"},
            {json{{"X-App", 1}}, "invalid value of header X-App"},
            {json{{"X-App", "a\r\nHost: elsewhere"}}, "invalid value of header X-App"},
            {json{{"Bad Name", "x"}}, "invalid header name \"Bad Name\""},
            {json{{"", "x"}}, "invalid header name \"\""},
    };
    for (const auto &[headers, error] : refused) {
        const auto result = updater::read_headers(headers);
        ASSERT_FALSE(result) << headers;
        EXPECT_EQ(result.error(), error);
    }
}

}  // namespace
