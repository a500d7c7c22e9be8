// Serving the embedded page: which file answers a path, decompression, and
// the content security policy sent with HTML documents.
#include "platform/shell/assets.h"
#include "platform/shell/context.h"
#include "platform/log/log.h"
#include "platform/shell/log_target.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace {

using platform::EmbeddedAsset;
using platform::shell::content_security_policy_for;
using platform::shell::resolve_asset;

// A small table built the way the build builds the real one.
struct Table {
    // A deque leaves its existing elements in place when push_back adds another, so an entry in
    // `assets` that refers to its blob is not upset by later calls of add.
    std::deque<std::vector<unsigned char>> blobs;
    std::vector<EmbeddedAsset> assets;
    void add(std::string_view path, const std::string &content, std::string_view mime = "text/plain",
             std::string_view hashes = "") {
        std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(content.size()) + 16);
        // `size` goes in as the room in `out` and comes back as the number of bytes written, which
        // the resize then cuts the buffer to.
        size_t size = out.size();
        BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                              reinterpret_cast<const uint8_t *>(content.data()), &size, out.data());
        out.resize(size);
        blobs.push_back(std::move(out));
        // The size stored is that of the uncompressed content, not of the blob; decompress checks
        // its result against it.
        assets.push_back({path, mime, blobs.back(), content.size(), hashes});
    }
};

// Tests below pick entries by position, 3 for /index.html and 4 for /settings, so a file added in
// the middle shifts them.
Table sample() {
    Table t;  // sorted by path, as the generator writes it
    t.add("/about.html", "about", "text/html");
    t.add("/assets/app.js", "js", "text/javascript");
    t.add("/docs/index.html", "docs", "text/html");
    t.add("/index.html", "entry", "text/html");
    t.add("/settings", "a file without extension");
    return t;
}

std::string served(const Table &t, std::string_view path) {
    const EmbeddedAsset *asset = resolve_asset(t.assets, path);
    return asset ? std::string(asset->path) : "(none)";
}

TEST(ShellAssets, PathsFallBackToTheEntryDocumentInOrder) {
    const Table t = sample();
    // The exact path is tried first, then the two suffixes, then the entry document: "/docs"
    // misses as "/docs" and "/docs.html" and is found as "/docs/index.html".
    const std::pair<const char *, const char *> cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/app.js", "/assets/app.js"},
        {"/about", "/about.html"},            // + ".html"
        {"/docs", "/docs/index.html"},        // + "/index.html"
        {"/settings", "/settings"},           // exact first
        {"/assets/missing.js", "/index.html"},  // a missing script is answered with the page
        {"/nowhere/deep", "/index.html"},
        {"/assets/app%2Ejs", "/assets/app.js"},  // percent-decoded
        {"/%zz", "/index.html"},              // a malformed escape stays as written
    };
    for (const auto &[request, expected] : cases) EXPECT_EQ(served(t, request), expected) << request;
}

TEST(ShellAssets, FallbackStepsAreRecordsOfTheProgramLog) {
    namespace pl = platform::log;
    const Table t = sample();
    std::vector<pl::Record> seen;
    const int id = pl::add_observer([&](const pl::Record &record) { seen.push_back(record); });
    pl::set_filter(pl::Filter::parse("debug"));
    EXPECT_EQ(served(t, "/about"), "/about.html");
    // Filter and observer are put back before the ASSERT, which leaves the test at once when it
    // fails; the observer refers to the local `seen` and must not outlive it.
    pl::set_filter(pl::Filter::parse(""));
    pl::remove_observer(id);
    // One record, because "/about" misses once and the next candidate is found. The message shows
    // the paths without their leading slash.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, platform::shell::LOG_TARGET);
    EXPECT_EQ(seen[0].message, "asset about not found; trying about.html");
}

// The last fallback is itself a lookup of /index.html, so a table without that file gives null and
// callers have to check for it.
TEST(ShellAssets, NoEntryDocumentMeansNothingToServe) {
    Table t;
    t.add("/a.js", "x");
    EXPECT_EQ(resolve_asset(t.assets, "/b.js"), nullptr);
}

TEST(ShellAssets, DecompressionGivesTheFileAndCatchesDamage) {
    Table t = sample();
    EXPECT_EQ(platform::shell::decompress(t.assets[3]).value(), "entry");
    EXPECT_EQ(platform::shell::decompress(t.assets[4]).value(), "a file without extension");
    EmbeddedAsset wrong_size = t.assets[3];
    // "entry" has 5 bytes and the record now claims 6, so intact data with the wrong length is
    // refused too.
    wrong_size.size += 1;
    EXPECT_FALSE(platform::shell::decompress(wrong_size).has_value());
    std::vector<unsigned char> garbage{1, 2, 3, 4};
    EmbeddedAsset damaged = t.assets[3];
    damaged.brotli = garbage;
    EXPECT_EQ(platform::shell::decompress(damaged).error(), "embedded file /index.html is damaged");
}

// The hashes go at the end of the script-src sources, before its semicolon, and leave the other
// directives alone. HTML without hashes gets the policy unchanged, and a script gets no header at
// all.
TEST(ShellAssets, PolicyHeaderOnlyForHtmlWithInlineScriptHashesInScriptSrc) {
    const std::string policy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
    Table t;
    t.add("/a.js", "x", "text/javascript");
    t.add("/index.html", "<p>", "text/html");
    t.add("/inline.html", "<script>1</script>", "text/html", "'sha256-abc=' 'sha256-def='");
    EXPECT_FALSE(content_security_policy_for(policy, t.assets[0]).has_value());
    EXPECT_EQ(content_security_policy_for(policy, t.assets[1]).value(), policy);
    EXPECT_EQ(content_security_policy_for(policy, t.assets[2]).value(),
              "default-src 'self'; script-src 'self' 'sha256-abc=' 'sha256-def='; style-src 'self' 'unsafe-inline'");
}

TEST(ShellAssets, TheBuiltPageIsCompleteAndServable) {
    const auto context = platform::shell::generate_context();
    ASSERT_FALSE(context.assets.empty());
    // Strictly increasing paths rule out duplicates as well as disorder.
    for (size_t i = 1; i < context.assets.size(); ++i)
        EXPECT_LT(context.assets[i - 1].path, context.assets[i].path);
    bool has_script = false;
    for (const auto &asset : context.assets) {
        auto content = platform::shell::decompress(asset);
        // An ASSERT, since the next line reads through `content`.
        ASSERT_TRUE(content.has_value()) << asset.path;
        EXPECT_EQ(content->size(), asset.size) << asset.path;
        EXPECT_NE(asset.mime_type, "application/octet-stream") << asset.path;  // modules are refused under it
        has_script |= asset.path.ends_with(".js");
    }
    EXPECT_TRUE(has_script);
    // The built page has no file for this route, so the lookup has to end at the entry document.
    const EmbeddedAsset *entry = resolve_asset(context.assets, "/settings");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->path, "/index.html");
    EXPECT_EQ(entry->inline_script_hashes, "");  // the entry document has no inline scripts
    const auto header = content_security_policy_for(context.content_security_policy, *entry);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(*header, context.content_security_policy);
}

TEST(ShellAssets, ThePolicyListsItsDirectivesInOrder) {
    const auto csp = platform::shell::generate_context().content_security_policy;
    const char *directives[] = {"default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'",
                                "img-src 'self' asset: https://", "font-src 'self' https://",
                                "connect-src 'self' https://"};
    size_t at = 0;
    for (const char *directive : directives) {
        // Each search starts where the previous directive was found, so one that stands too early
        // gives npos. Were style-src ahead of script-src, the third search would fail.
        const size_t found = csp.find(directive, at);
        ASSERT_NE(found, std::string::npos) << directive << " in " << csp;
        at = found;
    }
    // The closing "; " also shows that another directive follows these sources.
    EXPECT_NE(csp.find(" blob: data:; "), std::string::npos);
    EXPECT_FALSE(csp.ends_with(";"));
    EXPECT_EQ(csp.find("unsafe-eval"), std::string::npos);
}

}  // namespace
