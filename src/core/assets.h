#pragma once
// The embedded web application: Brotli streams compiled into the program,
// looked up by path and decoded per request.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace qm {

struct AssetEntry {
    std::string_view key;                  // "/index.html"
    std::span<const std::uint8_t> stored;  // one bare Brotli stream
};

class AssetTable {
public:
    virtual ~AssetTable() = default;
    virtual const AssetEntry* find(std::string_view key) const = 0;  // no allocation
    virtual std::span<const AssetEntry> entries() const = 0;
};

struct ServedAsset {
    QByteArray body;
    QByteArray mime_type;  // with charset for text types
    QString key;           // the key that was found
};

// The shell's answer for a request path: trailing slash, percent-decoding,
// the ".html" / "/index.html" / "index.html" fallbacks.
std::optional<ServedAsset> serve_asset(const AssetTable& table, const QString& request_path);

std::optional<QByteArray> brotli_decode(std::span<const std::uint8_t> stored);

// The table generated from the built web application.
const AssetTable& embedded_assets();

}  // namespace qm
