// Build step: compresses every file of a directory tree (the built web
// application) with Brotli and writes a C++ source holding them as a sorted
// asset table, identical files stored once, plus the SHA-256 hashes of the
// scripts that the entry document loads.
//
//   embed_assets <input dir> <output .cpp> [--prefix NAME]
//
// defines `const qm::AssetTable& qm::NAME_assets()` and
// `std::span<const std::string_view> qm::NAME_script_hashes()` (NAME: "embedded").
#include <brotli/encode.h>

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

struct Blob {
    std::string name;  // C++ identifier of the stored bytes
    QByteArray stored;
};

[[noreturn]] void die(const QString& message) {
    std::fprintf(stderr, "embed_assets: %s\n", qPrintable(message));
    std::exit(1);
}

BrotliEncoderMode mode_for(const QString& path) {
    const QString ext = QFileInfo(path).suffix().toLower();
    if (ext == "woff2" || ext == "woff" || ext == "ttf" || ext == "otf") return BROTLI_MODE_FONT;
    if (ext == "html" || ext == "js" || ext == "mjs" || ext == "css" || ext == "json" || ext == "svg" || ext == "txt" ||
        ext == "map")
        return BROTLI_MODE_TEXT;
    return BROTLI_MODE_GENERIC;
}

QByteArray compress(const QByteArray& raw, BrotliEncoderMode mode) {
    std::size_t size = BrotliEncoderMaxCompressedSize(static_cast<std::size_t>(raw.size()));
    if (size == 0) size = 1024;
    QByteArray out(static_cast<qsizetype>(size), Qt::Uninitialized);
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, mode, static_cast<std::size_t>(raw.size()),
                               reinterpret_cast<const std::uint8_t*>(raw.constData()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data()))) {
        die("Brotli compression failed");
    }
    out.resize(static_cast<qsizetype>(size));
    return out;
}

QByteArray read_file(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) die("cannot read " + path);
    return f.readAll();
}

// Keys of the scripts that the entry document loads by address.
QStringList script_keys(const QByteArray& index_html) {
    static const QRegularExpression script(R"(<script\b[^>]*\bsrc\s*=\s*["']([^"']+)["'])",
                                           QRegularExpression::CaseInsensitiveOption);
    QStringList keys;
    auto it = script.globalMatch(QString::fromUtf8(index_html));
    while (it.hasNext()) {
        QString src = it.next().captured(1);
        if (src.contains("://") || src.startsWith("//")) continue;  // not ours
        src = src.section('?', 0, 0).section('#', 0, 0);
        keys << QDir::cleanPath("/" + src);
    }
    return keys;
}

QString script_hash(const QByteArray& script) {
    const QByteArray digest = QCryptographicHash::hash(script, QCryptographicHash::Sha256);
    return "'sha256-" + QString::fromLatin1(digest.toBase64()) + "'";
}

std::string cpp_string(const QString& text) {
    std::string out = "\"";
    for (char c : text.toStdString()) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string byte_array(const std::string& name, const QByteArray& bytes) {
    std::string out = "alignas(16) const std::uint8_t " + name + "[] = {";
    out.reserve(out.size() + static_cast<std::size_t>(bytes.size()) * 4 + 16);
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out += "\n";
        out += std::to_string(static_cast<unsigned char>(bytes[i]));
        out += ',';
    }
    return out + "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--prefix")) {
        std::fprintf(stderr, "usage: embed_assets <input dir> <output .cpp> [--prefix NAME]\n");
        return 2;
    }
    const QString input = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const QString output = QString::fromLocal8Bit(argv[2]);
    const std::string prefix = argc == 5 ? argv[4] : "embedded";
    if (!QFileInfo(input).isDir()) die("no directory " + input);

    // key -> raw bytes, sorted by key as the table's lookup needs.
    std::map<std::string, QByteArray> files;
    QDirIterator it(input, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString key = "/" + QDir(input).relativeFilePath(path);
        files[key.toStdString()] = read_file(path);
    }
    if (files.find("/index.html") == files.end()) die("no index.html in " + input);

    std::vector<Blob> blobs;
    std::map<QByteArray, std::size_t> blob_of_content;
    std::vector<std::pair<std::string, std::size_t>> entries;
    for (const auto& [key, raw] : files) {
        auto [found, inserted] = blob_of_content.try_emplace(raw, blobs.size());
        if (inserted) {
            blobs.push_back(
                {"stored_" + std::to_string(blobs.size()), compress(raw, mode_for(QString::fromStdString(key)))});
        }
        entries.emplace_back(key, found->second);
    }

    QStringList hashes;
    for (const QString& key : script_keys(files["/index.html"])) {
        const auto script = files.find(key.toStdString());
        if (script == files.end()) die("index.html loads " + key + ", which is not in " + input);
        hashes << script_hash(script->second);
    }

    std::string src =
        "// Generated by tools/embed_assets from the built web application. Do not edit.\n"
        "#include <array>\n#include <cstdint>\n\n#include \"core/asset_table.h\"\n\n"
        "namespace qm {\nnamespace {\n\n";
    for (const Blob& blob : blobs) src += byte_array(blob.name, blob.stored) + "\n";
    src += "constexpr std::array<AssetEntry, " + std::to_string(entries.size()) + "> kEntries{{\n";
    for (const auto& [key, blob] : entries) {
        const std::string& name = blobs[blob].name;
        src += "    {" + cpp_string(QString::fromStdString(key)) + ", {" + name + ", sizeof " + name + "}},\n";
    }
    src += "}};\n\nconstexpr std::array<std::string_view, " + std::to_string(hashes.size()) + "> kScriptHashes{{\n";
    for (const QString& hash : hashes) src += "    " + cpp_string(hash) + ",\n";
    src +=
        "}};\n\n// Constant-initialised: no start-up code runs for it.\nconstinit const SortedAssetTable "
        "kTable{kEntries, kScriptHashes};\n\n}  // namespace\n\n";
    src += "const AssetTable& " + prefix + "_assets() { return kTable; }\n";
    src += "std::span<const std::string_view> " + prefix + "_script_hashes() { return kScriptHashes; }\n\n";
    src += "}  // namespace qm\n";

    // Rewriting an unchanged source would recompile it for nothing.
    const QByteArray bytes = QByteArray::fromStdString(src);
    if (QFileInfo::exists(output) && read_file(output) == bytes) return 0;
    QSaveFile out(output);
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        die("cannot write " + output);
    return 0;
}
