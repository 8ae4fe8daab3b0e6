#pragma once
// Large byte answers bypass the web channel: the shell keeps the bytes under
// an unguessable one-time token and the page fetches them from its own origin
// as binary ("/__ipc/blob/<token>").
#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

namespace qm {

inline constexpr char kBlobPathPrefix[] = "/__ipc/blob/";

class BlobStore {
public:
    using Clock = std::chrono::steady_clock;
    // Answers bytes below this size stay inline as base64.
    static constexpr qsizetype kInlineLimit = 64 * 1024;
    // A blob nobody fetched is dropped after this long.
    static constexpr std::chrono::seconds kLifetime{120};

    QString stash(QByteArray bytes, Clock::time_point now = Clock::now());
    // Hands the bytes out once.
    std::optional<QByteArray> take(const QString& token);

    // Replaces every large {"__bytes__": base64} in an answer by {"__blob__": token}.
    QJsonValue externalize(const QJsonValue& value, Clock::time_point now = Clock::now());

    std::size_t size() const;

private:
    struct Entry {
        QByteArray bytes;
        Clock::time_point stored;
    };
    mutable std::mutex mutex_;
    std::map<QString, Entry> blobs_;
};

}  // namespace qm
