#include "shell/blob_store.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>

#include "shell/json_bytes.h"

namespace qm {

QString BlobStore::stash(QByteArray bytes, Clock::time_point now) {
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    const QString token =
        QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex());
    std::lock_guard lock(mutex_);
    std::erase_if(blobs_, [&](const auto& entry) { return now - entry.second.stored > kLifetime; });
    blobs_[token] = Entry{std::move(bytes), now};
    return token;
}

std::optional<QByteArray> BlobStore::take(const QString& token) {
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(token);
    if (it == blobs_.end()) return std::nullopt;
    QByteArray bytes = std::move(it->second.bytes);
    blobs_.erase(it);
    return bytes;
}

std::size_t BlobStore::size() const {
    std::lock_guard lock(mutex_);
    return blobs_.size();
}

QJsonValue BlobStore::externalize(const QJsonValue& value, Clock::time_point now) {
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) array[i] = externalize(array[i], now);
        return array;
    }
    if (!value.isObject()) return value;
    QJsonObject object = value.toObject();
    if (object.size() == 1 && object.value("__bytes__").isString()) {
        const QString b64 = object.value("__bytes__").toString();
        // base64 is 4/3 of the bytes: compare the encoded length with that in mind.
        if (b64.size() <= kInlineLimit * 4 / 3) return value;
        auto decoded = bytes_from_json(value);
        if (!decoded) return value;
        return QJsonObject{{"__blob__", stash(std::move(*decoded), now)}};
    }
    for (auto it = object.begin(); it != object.end(); ++it) it.value() = externalize(it.value(), now);
    return object;
}

}  // namespace qm
