/*
 * Converts bytes to and from the two JSON forms above. bytes_to_json always writes the base64
 * object, while bytes_from_json accepts either form and answers nullopt for anything else.
 */
#pragma once
// Bytes inside command arguments and answers: {"__bytes__": "<base64>"}, or
// (the slow form pages may still send) a JSON array of numbers 0 to 255.
#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <optional>

namespace qm {

inline QJsonValue bytes_to_json(const QByteArray& bytes) {
    return QJsonObject{{"__bytes__", QString::fromLatin1(bytes.toBase64())}};
}

inline std::optional<QByteArray> bytes_from_json(const QJsonValue& value) {
    if (value.isObject()) {
        const QJsonValue b64 = value.toObject().value("__bytes__");
        if (!b64.isString()) return std::nullopt;
        // Aborting on decoding errors makes malformed base64 fail as a whole instead of yielding
        // partly decoded bytes.
        auto decoded =
            QByteArray::fromBase64Encoding(b64.toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return std::nullopt;
        return *decoded;
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        QByteArray bytes;
        bytes.reserve(array.size());
        for (const QJsonValue& v : array) {
            if (!v.isDouble()) return std::nullopt;
            const double d = v.toDouble();
            // Each element must be a whole number from 0 to 255, so 3.5, -1 or 256 rejects the
            // entire array.
            if (d < 0 || d > 255 || d != static_cast<int>(d)) return std::nullopt;
            bytes.append(static_cast<char>(static_cast<int>(d)));
        }
        return bytes;
    }
    return std::nullopt;
}

}  // namespace qm
