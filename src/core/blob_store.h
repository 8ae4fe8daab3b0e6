#pragma once
// Large byte answers bypass the web channel: the shell keeps the bytes under
// an unguessable one-time token and the page fetches them from its own origin
// as binary ("/__ipc/blob/<token>"). A token is served only to the window whose
// call it answered (known by a per-window key that the shell, never the page,
// puts on the window's blob requests); unfetched bytes expire, and their total
// is bounded.
#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include "common/result.h"

namespace qm {

inline constexpr char kBlobPathPrefix[] = "/__ipc/blob/";
// The request header that names the fetching window by its key.
inline constexpr char kBlobWindowHeader[] = "X-Quillmark-Window";
inline constexpr char kTextBlobKey[] = "__text_blob__";

class BlobStore {
public:
    using Clock = std::chrono::steady_clock;
    // Answers bytes below this size stay inline as base64.
    static constexpr qsizetype kInlineLimit = 64 * 1024;
    // A blob nobody fetched is dropped after this long.
    static constexpr std::chrono::seconds kLifetime{120};
    // At most this many bytes wait to be fetched, all windows together; an
    // answer that would pass it is refused (the blobs waiting are kept).
    static constexpr qint64 kMaxPendingBytes = qint64{256} << 20;

    Result<QString> stash(QByteArray bytes, const QString& owner, Clock::time_point now = Clock::now());
    // Hands the bytes out once, to the owner's key only; another key leaves them in place.
    std::optional<QByteArray> take(const QString& token, const QByteArray& window_key);
    // Drops what has waited longer than kLifetime; answers how many bytes
    // came into the store or left it (expired, fetched or dropped) since the
    // last call.
    qint64 expire(Clock::time_point now = Clock::now());
    // Drops the blobs of a page that went (closed or reloaded).
    void drop_owner(const QString& owner);
    // The secret that marks the blob requests of the window `label`; made on first use.
    QByteArray window_key(const QString& label);

    // Bytes as an answer for `owner`: {"__blob__": token} when large, else
    // inline {"__bytes__": base64}. Large bytes never become base64 text, which
    // costs several passes over a buffer a third larger than they are.
    Result<QJsonValue> answer(QByteArray bytes, const QString& owner, Clock::time_point now = Clock::now());

    // Replaces every large {"__bytes__": base64} in an answer for `owner` by
    // {"__blob__": token}; an error when the bytes would pass kMaxPendingBytes.
    Result<QJsonValue> externalize(const QJsonValue& value, const QString& owner, Clock::time_point now = Clock::now());

    // A channel message for `owner` with every text longer than kInlineLimit
    // characters replaced by {"__text_blob__": token}, whose bytes are the
    // text in UTF-8: a long copied text then crosses neither the channel nor a
    // JSON parser. A text the store cannot take stays where it was. Nothing
    // when the message holds no text to take out.
    std::optional<QJsonValue> stash_long_texts(const QJsonValue& value, const QString& owner,
                                               Clock::time_point now = Clock::now());

    std::size_t size() const;
    qint64 pending_bytes() const;

private:
    struct Entry {
        QByteArray bytes;
        QString owner;
        Clock::time_point stored;
    };
    void expire_locked(Clock::time_point now);

    mutable std::mutex mutex_;
    std::map<QString, Entry> blobs_;
    std::map<QString, QByteArray> window_keys_;
    qint64 pending_bytes_ = 0;
    qint64 moved_bytes_ = 0;
};

}  // namespace qm
