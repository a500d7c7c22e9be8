// The build step that embeds the page: files sorted by URL path, correct
// MIME types, and the CSP hashes of an HTML document's inline scripts.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace fs = std::filesystem;

namespace {

// Runs the embedding tool as a child process over a small page tree and searches the C++ text it
// writes for expected fragments. The helper computes each expected CSP source with OpenSSL, apart
// from the tool, so a wrong hash in the output cannot agree with itself. The order check at the
// end relies on every path having its own table row.
std::string sha256_source(const std::string &text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest);
    // A 32-byte digest encodes to 4 * ((32 + 2) / 3) = 44 characters. The extra one holds the NUL
    // that EVP_EncodeBlock appends; resizing to the returned 44 drops it.
    std::string b64(4 * ((sizeof digest + 2) / 3) + 1, '\0');
    b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()), digest, sizeof digest)));
    return "'sha256-" + b64 + "'";
}

TEST(EmbedAssets, SortsPathsAndHashesInlineScripts) {
    const fs::path dir = fs::path(std::getenv("QUILLORY_TEST_TMP")) / "embed_assets";
    fs::remove_all(dir);
    fs::create_directories(dir / "page" / "assets");
    fs::create_directories(dir / "page" / "a-b");
    const std::string inline_a = "console.log(1);";
    // The line breaks belong to the hashed text: a CSP hash covers everything between the tags.
    const std::string inline_b = "\n  window.x = 2;\n";
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the tool runs.
    std::ofstream(dir / "page" / "index.html")
        << "<html><head><script type=\"module\" src=\"/assets/app.js\"></script><script>" << inline_a
        << "</script></head><body><script type=\"text/javascript\">" << inline_b << "</script></body></html>";
    std::ofstream(dir / "page" / "plain.html") << "<p>no scripts</p>";
    std::ofstream(dir / "page" / "assets" / "app.js") << "export {};";
    std::ofstream(dir / "page" / "a-b" / "x.woff2") << "font";
    std::ofstream(dir / "page" / "a.unknown") << "?";

    const fs::path out = dir / "out.cpp";
    const std::string command = std::string(QUILLORY_EMBED_ASSETS) + " " + (dir / "page").string() + " " + out.string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    EXPECT_NE(text.find("{\"/index.html\", \"text/html\", {kAsset"), std::string::npos);
    EXPECT_NE(text.find(sha256_source(inline_a) + " " + sha256_source(inline_b)), std::string::npos);
    EXPECT_NE(text.find("\"/plain.html\", \"text/html\""), std::string::npos);
    EXPECT_NE(text.find("\"/assets/app.js\", \"text/javascript\""), std::string::npos);
    EXPECT_NE(text.find("\"/a-b/x.woff2\", \"font/woff2\""), std::string::npos);
    // Byte order of the URL paths: "/a-b/…" < "/a.unknown" < "/assets/…" < "/index.html" < "/plain.html".
    size_t last = 0;
    for (const char *path : {"\"/a-b/x.woff2\"", "\"/a.unknown\"", "\"/assets/app.js\"", "\"/index.html\"", "\"/plain.html\""}) {
        // The indent and brace match a row's start, not another mention of the path.
        const size_t at = text.find(std::string("    {") + path);
        ASSERT_NE(at, std::string::npos) << path;
        EXPECT_GT(at, last) << path;
        last = at;
    }
}

}  // namespace
