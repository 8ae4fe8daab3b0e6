/*
 * Tests asset serving and the embedded table built from the fixture directory. serve_asset maps a
 * request path to a table key, decodes that entry's Brotli stream and takes the MIME type from the
 * key's extension, falling back to "/index.html". brotli_decode must reject damaged streams. The
 * fixture table must be sorted, store identical files once and come with one script hash.
 * fixture_file reads the same files from disk, so each served body can be compared with its
 * source.
 */
#include "core/assets.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QFile>
#include <algorithm>
#include <ostream>
#include <vector>

#include "core/asset_table.h"

// gtest finds this PrintTo for QString, so failing comparisons print the text.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace qm {

// Built by tools/embed_assets from tests/shell/assets_fixture.
const AssetTable& fixture_assets();
std::span<const std::string_view> fixture_script_hashes();

namespace {

QByteArray fixture_file(const QString& relative) {
    QFile f(QStringLiteral(QM_ASSETS_FIXTURE_DIR "/") + relative);
    if (!f.open(QIODevice::ReadOnly)) ADD_FAILURE() << "missing fixture " << relative.toStdString();
    return f.readAll();
}

TEST(ServeAsset, AnswersEachPathWithTheRightFile) {
    struct Case {
        const char* path;
        const char* key;
        const char* mime;
    };
    // %73 and %74 are percent-encoded 's' and 't'. Paths that escape upward, decode to invalid
    // UTF-8 or hold a broken escape all get the entry document.
    const Case cases[] = {
        // The routes of the pages and the root: the entry document.
        {"/list", "/index.html", "text/html; charset=utf-8"},
        {"/settings", "/index.html", "text/html; charset=utf-8"},
        {"/tags", "/index.html", "text/html; charset=utf-8"},
        {"/about", "/index.html", "text/html; charset=utf-8"},
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"", "/index.html", "text/html; charset=utf-8"},
        {"/list/", "/index.html", "text/html; charset=utf-8"},
        {"/settings/", "/index.html", "text/html; charset=utf-8"},
        {"/tags/", "/index.html", "text/html; charset=utf-8"},
        {"/about/", "/index.html", "text/html; charset=utf-8"},
        // Files, also with an encoded letter and doubled or dotted separators.
        {"/assets/index-T3st.js", "/assets/index-T3st.js", "text/javascript; charset=utf-8"},
        {"/assets/index-T3st.css", "/assets/index-T3st.css", "text/css; charset=utf-8"},
        {"/assets/index-T3st.c%73s", "/assets/index-T3st.css", "text/css; charset=utf-8"},
        {"/assets/index-T3s%74.css", "/assets/index-T3st.css", "text/css; charset=utf-8"},
        {"/assets//./index-T3st.css", "/assets/index-T3st.css", "text/css; charset=utf-8"},
        {"/logo.png", "/logo.png", "image/png"},
        {"/assets/logo-T3st.png", "/assets/logo-T3st.png", "image/png"},
        // The ".html" and "/index.html" forms.
        {"/help", "/help.html", "text/html; charset=utf-8"},
        {"/guide", "/guide/index.html", "text/html; charset=utf-8"},
        {"/guide/", "/guide/index.html", "text/html; charset=utf-8"},
        // Anything else: the entry document, never an error.
        {"/assets/missing.png", "/index.html", "text/html; charset=utf-8"},
        {"/../index.html/..", "/index.html", "text/html; charset=utf-8"},
        {"/%FF%FE", "/index.html", "text/html; charset=utf-8"},
        {"/%", "/index.html", "text/html; charset=utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto served = serve_asset(fixture_assets(), c.path);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->mime_type, c.mime);
        // The key without its leading slash is the fixture file's path, so the served bytes must
        // equal the file on disk.
        EXPECT_EQ(served->body, fixture_file(QString(c.key).mid(1)));
    }
}

TEST(ServeAsset, ContentTypesByExtension) {
    struct Case {
        const char* key;
        const char* mime;
    };
    // The extension is matched regardless of case ("/A.PNG"), and an unknown one gets
    // application/octet-stream.
    const Case cases[] = {
        {"/a.woff2", "font/woff2"},
        {"/a.svg", "image/svg+xml"},
        {"/a.json", "application/json; charset=utf-8"},
        {"/A.PNG", "image/png"},
        {"/a.bin", "application/octet-stream"},
        {"/index.html", "text/html; charset=utf-8"},
    };
    // A one-entry table per case: the key decides the type, not the bytes.
    static const std::uint8_t empty_stream[] = {0x3b};  // Brotli's empty stream
    for (const Case& c : cases) {
        const AssetEntry entries[] = {{"/index.html", empty_stream}, {c.key, empty_stream}};
        std::vector<AssetEntry> sorted(std::begin(entries), std::end(entries));
        // Sorting and then dropping the duplicate "/index.html" of the last case gives the key
        // order with each key once, the form the fixture table is also checked to have.
        std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.key < b.key; });
        sorted.erase(std::unique(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.key == b.key; }),
                     sorted.end());
        const SortedAssetTable table(sorted, {});
        const auto served = serve_asset(table, c.key);
        ASSERT_TRUE(served.has_value()) << c.key;
        EXPECT_EQ(served->mime_type, c.mime) << c.key;
        EXPECT_TRUE(served->body.isEmpty());
    }
}

TEST(ServeAsset, TableWithoutEntryDocumentAnswersNothing) {
    const SortedAssetTable empty({}, {});
    // Without "/index.html" there is nothing to fall back to, so even a page route gets no answer.
    EXPECT_FALSE(serve_asset(empty, "/list").has_value());
}

TEST(BrotliDecode, RejectsCorruptStreams) {
    const AssetEntry* css = fixture_assets().find("/assets/index-T3st.css");
    ASSERT_NE(css, nullptr);
    const std::vector<std::uint8_t> whole(css->stored.begin(), css->stored.end());
    ASSERT_TRUE(brotli_decode(whole).has_value());

    // A cut stream, a byte after the end, empty input and 0xff bytes must each fail: the decoder
    // accepts only a whole stream with nothing after it.
    const std::vector<std::uint8_t> cut(whole.begin(), whole.end() - 1);
    EXPECT_FALSE(brotli_decode(cut).has_value());
    std::vector<std::uint8_t> trailing = whole;
    trailing.push_back(0);
    EXPECT_FALSE(brotli_decode(trailing).has_value());
    EXPECT_FALSE(brotli_decode({}).has_value());
    const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_FALSE(brotli_decode(garbage).has_value());
}

TEST(FixtureTable, HoldsEveryFileSortedAndIdenticalFilesOnce) {
    const AssetTable& table = fixture_assets();
    std::vector<std::string_view> keys;
    for (const AssetEntry& e : table.entries()) keys.push_back(e.key);
    // Keys come in byte order, so "/assets/…" comes before "/guide/…" and "/help.html" before
    // "/index.html".
    EXPECT_EQ(keys,
              (std::vector<std::string_view>{"/assets/index-T3st.css", "/assets/index-T3st.js", "/assets/logo-T3st.png",
                                             "/guide/index.html", "/help.html", "/index.html", "/logo.png"}));
    // find returns a pointer to the element inside entries(), not to a copy.
    for (std::string_view key : keys)
        EXPECT_EQ(table.find(key), &*std::find_if(table.entries().begin(), table.entries().end(),
                                                  [&](auto& e) { return e.key == key; }));
    // Lookup is exact, so a directory prefix, a shorter name and the empty key all miss.
    EXPECT_EQ(table.find("/assets"), nullptr);
    EXPECT_EQ(table.find("/index.htm"), nullptr);
    EXPECT_EQ(table.find(""), nullptr);

    const AssetEntry* logo = table.find("/logo.png");
    const AssetEntry* hashed_logo = table.find("/assets/logo-T3st.png");
    ASSERT_TRUE(logo && hashed_logo);
    // The two logo files have the same bytes, so both keys point at one stored stream. help.html
    // differs from index.html and keeps its own.
    EXPECT_EQ(logo->stored.data(), hashed_logo->stored.data());
    EXPECT_EQ(logo->stored.size(), hashed_logo->stored.size());
    EXPECT_NE(table.find("/help.html")->stored.data(), table.find("/index.html")->stored.data());
}

TEST(FixtureTable, ScriptHashIsTheBundlesSha256InPolicySourceForm) {
    const auto served = serve_asset(fixture_assets(), "/assets/index-T3st.js");
    ASSERT_TRUE(served.has_value());
    const QByteArray digest = QCryptographicHash::hash(served->body, QCryptographicHash::Sha256).toBase64();
    const auto hashes = fixture_script_hashes();
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_EQ(hashes[0], "'sha256-" + digest.toStdString() + "'");
    // 53 = 8 characters of "'sha256-" + 44 base64 characters for 32 digest bytes + the closing
    // quote.
    EXPECT_EQ(hashes[0].size(), 53u);
}

}  // namespace
}  // namespace qm
