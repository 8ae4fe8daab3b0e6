/*
 * Keeps large answer bytes and long texts under random tokens, for one fetch by the window that
 * owns them, bounded in total and in age. stash and answer put bytes in, take hands them out once
 * against the owner's window key, and expire and drop_owner remove them. All of these share one
 * mutex, and every byte moving in or out adds to a counter that expire reports and resets.
 * externalize and stash_long_texts walk JSON values and call answer or stash on their large parts.
 */
#include "core/blob_store.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRandomGenerator>
#include <utility>

#include "common/json_bytes.h"

namespace qm {
namespace {

// Fills words_wanted random 32-bit words from the system generator and returns them as lowercase
// hex, two characters per byte: 4 words give 32 characters and 8 give 64. The buffer holds 8
// words, so words_wanted must not exceed 8.
QByteArray random_hex(int words_wanted) {
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words, words_wanted);
    return QByteArray(reinterpret_cast<const char*>(words), words_wanted * int(sizeof(quint32))).toHex();
}

// Formats a byte count in units of 2^20 with one decimal; for example, 3145728 gives "3.0 MiB".
QString mib(qint64 bytes) { return QString::number(double(bytes) / (1 << 20), 'f', 1) + " MiB"; }

}  // namespace

Result<QString> BlobStore::stash(QByteArray bytes, const QString& owner, Clock::time_point now) {
    // The token is drawn before the lock is taken, so the random draw happens outside it.
    const QString token = QString::fromLatin1(random_hex(4));
    std::lock_guard lock(mutex_);
    // Expired blobs are dropped first, so their bytes no longer count against the bound checked
    // next.
    expire_locked(now);
    // Bytes are refused only when the total would pass kMaxPendingBytes, and reaching it exactly
    // is allowed. Nothing already stored is dropped to make room.
    if (pending_bytes_ + bytes.size() > kMaxPendingBytes)
        return fail(QStringLiteral("answer refused: its %1 of bytes and the %2 waiting to be fetched would pass the "
                                   "limit of %3; bytes not fetched expire after %4 s")
                        .arg(mib(bytes.size()), mib(pending_bytes_), mib(kMaxPendingBytes))
                        .arg(kLifetime.count()));
    // Decoded in place, the bytes still sit in the buffer of their UTF-16
    // base64 text, nearly three times their size: keep only what they need.
    bytes.squeeze();
    pending_bytes_ += bytes.size();
    // Incoming bytes count toward what expire reports, just as outgoing ones do.
    moved_bytes_ += bytes.size();
    blobs_[token] = Entry{std::move(bytes), owner, now};
    return token;
}

std::optional<QByteArray> BlobStore::take(const QString& token, const QByteArray& window_key) {
    std::lock_guard lock(mutex_);
    auto it = blobs_.find(token);
    if (it == blobs_.end()) return std::nullopt;
    auto key = window_keys_.find(it->second.owner);
    // A token whose owner has no key, an empty key or a different key gets nothing. The blob then
    // stays in place, to expire or to be fetched by its owner.
    if (key == window_keys_.end() || window_key.isEmpty() || key->second != window_key) return std::nullopt;
    // The bytes are moved out and the entry is erased, so a second take with the same token finds
    // nothing.
    QByteArray bytes = std::move(it->second.bytes);
    pending_bytes_ -= bytes.size();
    moved_bytes_ += bytes.size();
    blobs_.erase(it);
    return bytes;
}

qint64 BlobStore::expire(Clock::time_point now) {
    std::lock_guard lock(mutex_);
    expire_locked(now);
    // Returns the bytes moved since the last call and resets the count to zero, so each movement
    // is reported once.
    return std::exchange(moved_bytes_, 0);
}

void BlobStore::expire_locked(Clock::time_point now) {
    std::erase_if(blobs_, [&](const auto& entry) {
        // A blob exactly kLifetime old is kept and only older ones go, each lowering
        // pending_bytes_ by its size.
        if (now - entry.second.stored <= kLifetime) return false;
        pending_bytes_ -= entry.second.bytes.size();
        moved_bytes_ += entry.second.bytes.size();
        return true;
    });
}

void BlobStore::drop_owner(const QString& owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(blobs_, [&](const auto& entry) {
        if (entry.second.owner != owner) return false;
        pending_bytes_ -= entry.second.bytes.size();
        moved_bytes_ += entry.second.bytes.size();
        return true;
    });
}

QByteArray BlobStore::window_key(const QString& label) {
    std::lock_guard lock(mutex_);
    QByteArray& key = window_keys_[label];
    // The first call for a label makes a 64-character key, and later calls return the same one, so
    // a stored key is never empty.
    if (key.isEmpty()) key = random_hex(8);
    return key;
}

std::size_t BlobStore::size() const {
    std::lock_guard lock(mutex_);
    return blobs_.size();
}

qint64 BlobStore::pending_bytes() const {
    std::lock_guard lock(mutex_);
    return pending_bytes_;
}

Result<QJsonValue> BlobStore::answer(QByteArray bytes, const QString& owner, Clock::time_point now) {
    // Below kInlineLimit the bytes stay inline; 65536 bytes or more go to the store.
    if (bytes.size() < kInlineLimit) return bytes_to_json(bytes);
    auto token = stash(std::move(bytes), owner, now);
    // A refused stash passes its error up rather than falling back to inline bytes.
    if (!token) return token.error();
    return QJsonValue(QJsonObject{{"__blob__", token.value()}});
}

Result<QJsonValue> BlobStore::externalize(const QJsonValue& value, const QString& owner, Clock::time_point now) {
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            auto out = externalize(array[i], owner, now);
            // The first error stops the walk and is returned; blobs already stashed for earlier
            // elements stay in the store.
            if (!out) return out;
            array[i] = out.value();
        }
        return QJsonValue(array);
    }
    if (!value.isObject()) return value;
    QJsonObject object = value.toObject();
    // Only an object whose single member is a string "__bytes__" counts as encoded bytes; any
    // other object is walked member by member.
    if (object.size() == 1 && object.value("__bytes__").isString()) {
        // With kInlineLimit at 65536, the encoded text stays inline up to 87381 characters.
        const QString b64 = object.value("__bytes__").toString();
        // base64 is 4/3 of the bytes: compare the encoded length with that in mind.
        if (b64.size() <= kInlineLimit * 4 / 3) return value;
        auto decoded = bytes_from_json(value);
        // Text that fails to decode is left as it came rather than failing the answer.
        if (!decoded) return value;
        return answer(std::move(*decoded), owner, now);
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        auto out = externalize(it.value(), owner, now);
        if (!out) return out;
        it.value() = out.value();
    }
    return QJsonValue(object);
}

std::optional<QJsonValue> BlobStore::stash_long_texts(const QJsonValue& value, const QString& owner,
                                                      Clock::time_point now) {
    if (value.isString()) {
        const QString text = value.toString();
        // The length counts UTF-16 units while the stored bytes are UTF-8, so a non-ASCII text can
        // take more bytes than its length.
        if (text.size() <= kInlineLimit) return std::nullopt;
        Result<QString> token = stash(text.toUtf8(), owner, now);
        // A refused stash leaves the text inline, whereas externalize fails in the same case.
        if (!token) return std::nullopt;
        return QJsonObject{{kTextBlobKey, token.value()}};
    }
    // A container is copied only when one of its values changed: nearly every
    // message holds no long text and goes out as it came.
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        std::optional<QJsonArray> changed;
        for (qsizetype i = 0; i < array.size(); ++i) {
            if (auto stashed = stash_long_texts(array.at(i), owner, now)) {
                // The first changed element copies the array once, and later changes write into
                // that copy.
                if (!changed) changed = array;
                (*changed)[i] = *stashed;
            }
        }
        if (!changed) return std::nullopt;
        return *changed;
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        std::optional<QJsonObject> changed;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (auto stashed = stash_long_texts(it.value(), owner, now)) {
                if (!changed) changed = object;
                // Inserting an existing key replaces that member's value in the copy.
                changed->insert(it.key(), *stashed);
            }
        }
        if (!changed) return std::nullopt;
        return *changed;
    }
    return std::nullopt;
}

}  // namespace qm
