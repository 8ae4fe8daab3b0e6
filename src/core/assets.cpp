/*
 * Answers request paths from an asset table by decoding the matching Brotli stream. serve_asset
 * normalises the path, then tries up to four keys in order through asset_key and AssetTable::find.
 * The first hit is decoded by brotli_decode and typed by content_type from its extension. A
 * missing key logs at debug level and moves to the next candidate, but a hit that fails to decode
 * ends the search with nullopt instead of falling through.
 */
#include "core/assets.h"

#include <brotli/decode.h>

#include <QFileInfo>
#include <QStringList>
#include <iterator>
#include <memory>

#include "common/log.h"

namespace qm {
namespace {

constexpr std::string_view kLogTarget = "quillmark::assets";

// "/"-joined path components behind a leading "/"; empty and "." components vanish.
QString asset_key(const QString& path) {
    // For example, "docs/./guide/" gives "/docs/guide", and an empty path gives "/".
    QStringList parts;
    for (const QString& part : path.split('/', Qt::SkipEmptyParts)) {
        if (part != ".") parts << part;
    }
    return "/" + parts.join('/');
}

QByteArray content_type(const QString& key) {
    struct Type {
        const char* extension;
        const char* mime;
    };
    static constexpr Type kTypes[] = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"map", "application/json; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"wasm", "application/wasm"},
    };
    // The suffix is taken after the last dot and lowercased, so "app.min.JS" matches "js"; no
    // match gives octet-stream.
    const QString extension = QFileInfo(key).suffix().toLower();
    for (const Type& t : kTypes) {
        if (extension == QLatin1String(t.extension)) return t.mime;
    }
    return "application/octet-stream";
}

}  // namespace

std::optional<QByteArray> brotli_decode(std::span<const std::uint8_t> stored) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    QByteArray out;
    const std::uint8_t* next_in = stored.data();
    std::size_t available_in = stored.size();
    // The first output chunk is four times the input, but at least 4096 bytes, and it doubles
    // after each round that needs more room: a 2000-byte stream gets 8192, then 16384.
    std::size_t chunk = std::max<std::size_t>(stored.size() * 4, 4096);
    for (;;) {
        const qsizetype used = out.size();
        out.resize(used + static_cast<qsizetype>(chunk));
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + used);
        std::size_t available_out = chunk;
        const BrotliDecoderResult result =
            BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // This trims the buffer back to what was written, so the next round appends right after
        // real output.
        out.resize(used + static_cast<qsizetype>(chunk - available_out));
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream mean a corrupt entry.
            if (available_in != 0) return std::nullopt;
            return out;
        }
        // All input was given at once, so needing more input means a truncated stream, which fails
        // like any decoder error.
        if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) return std::nullopt;
        chunk *= 2;
    }
}

std::optional<ServedAsset> serve_asset(const AssetTable& table, const QString& request_path) {
    QString path = request_path;
    // The trailing slash goes before percent-decoding, then the leading one, so "/" and "" both
    // become "index.html".
    if (path.endsWith('/')) path.chop(1);
    path = QString::fromUtf8(QByteArray::fromPercentEncoding(path.toUtf8()));
    if (path.startsWith('/')) path.remove(0, 1);
    if (path.isEmpty()) path = "index.html";

    // For "/guide", the candidates are "/guide", "/guide.html", "/guide/index.html", then
    // "/index.html", so unknown paths still get the entry document.
    const QString candidates[] = {asset_key(path), asset_key(path + ".html"), asset_key(path + "/index.html"),
                                  "/index.html"};
    for (std::size_t i = 0; i < std::size(candidates); ++i) {
        const QString& key = candidates[i];
        const QByteArray key_utf8 = key.toUtf8();
        const AssetEntry* entry = table.find(std::string_view(key_utf8.constData(), key_utf8.size()));
        if (!entry) {
            if (i + 1 < std::size(candidates)) {
                log::record(log::Level::Debug, kLogTarget,
                            ("asset " + path + " not found, trying " + candidates[i + 1]).toStdString());
            }
            continue;
        }
        auto body = brotli_decode(entry->stored);
        if (!body) {
            log::error(kLogTarget, ("embedded asset " + key + " does not decode").toStdString());
            return std::nullopt;
        }
        return ServedAsset{std::move(*body), content_type(key), key};
    }
    return std::nullopt;
}

}  // namespace qm
