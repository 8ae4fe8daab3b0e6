#pragma once
// The changes announced to the history page that it has not yet stored, kept
// in a file until the page acknowledges them: they outlive the page's process,
// an exit and a crash, and the next start hands them on first.
//
// The file is a log of records: an append carries the event and its members
// (all texts), an acknowledgement names what it settles. Appends are flushed
// to disk before they are announced; acknowledgements are not (a change
// stored and handed again only moves its entry's copy time). Once nothing
// waits the file is emptied; when settled records take most of it, it is
// written anew with what still waits. A file removed or replaced meanwhile is
// noticed before the next write, and what still waits goes to a new one.
#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "platform/unique_fd.h"

namespace qm {

// A payload whose members are all texts, in order.
using TextPayload = QList<QPair<QString, QString>>;

struct KeptChange {
    qint64 seq = 0;
    QString event;
    TextPayload payload;
};

class ChangeJournal {
public:
    // What may wait at once, counted in the bytes the file holds for it. Past
    // it a change is not kept; a burst of copies reaches it only when the page
    // stores nothing for a long time, as a 50 MB text takes 50 MB here.
    static constexpr std::int64_t kDefaultMaxWaitingBytes = std::int64_t{256} << 20;

    explicit ChangeJournal(std::int64_t max_waiting_bytes = kDefaultMaxWaitingBytes)
        : max_waiting_(max_waiting_bytes) {}

    // Opens `path` (made when missing, never through a symbolic link) and
    // answers what an earlier run left waiting, in order, reading the file a
    // record at a time. A record cut short at the end (the process ended while
    // writing it) is left out; damaged bytes elsewhere are kept in
    // "<path>.damaged-<local time>" and reading goes on at the next whole
    // record; changes past the bound are moved to "<path>.waiting-<local
    // time>", a journal of their own; each with a warning in `notes`. The
    // leftovers of a rewrite ended by a kill are removed. Without a usable
    // file, changes are kept in memory only.
    Result<std::vector<KeptChange>> open(const QString& path, QStringList* notes = nullptr);
    // The same, handing each change on as soon as it is read, its payload as
    // JSON made from the record's UTF-8: a start holds one change at a time
    // besides what `each` keeps. Answers how many were handed.
    using EachKept = std::function<void(qint64 seq, const QString& event, QJsonObject payload)>;
    Result<std::size_t> open(const QString& path, QStringList* notes, const EachKept& each);

    // Receives what the journal has to say after open(), under its lock.
    using Notify = std::function<void(log::Level level, const QString& text)>;
    void set_notify(Notify notify);

    // Keeps one change; answers its number. Refused past the byte bound. A
    // write that fails (a full disk) keeps the change in memory only and says
    // so in `note` (once until writes succeed again).
    Result<qint64> append(const QString& event, const TextPayload& payload, QString* note = nullptr);
    // The change numbered `seq` is stored: it no longer waits.
    void acknowledge(qint64 seq);
    // At the end: writes the changes held in memory only (a full disk) to the
    // file; answers how many could not be written anywhere, said as an error.
    std::size_t write_held();

    std::int64_t waiting_bytes() const;
    std::size_t waiting_count() const;
    std::int64_t file_bytes() const;

private:
    Result<std::size_t> open_each(const QString& path, QStringList* notes,
                                  const std::function<void(QByteArray record)>& each);
    struct Waiting {
        std::int64_t offset = -1;  // in the file; -1 when held in memory only
        QByteArray record;         // the record itself when not in the file
        std::int64_t size = 0;
    };
    Result<void> write_all_locked(QByteArrayView bytes);
    // Writes what waits to a new file at the path, in place of the old one.
    Result<void> rewrite_locked();
    // Whether the file written is still the one at the path.
    bool file_at_path_locked() const;
    // When it is not, what waits goes to a new file there; answers whether it did.
    bool renew_if_replaced_locked();
    void tell_locked(log::Level level, const QString& text) const;

    mutable std::mutex mutex_;
    const std::int64_t max_waiting_;
    QString path_;
    UniqueFd file_;
    std::int64_t file_size_ = 0;
    std::map<qint64, Waiting> waiting_;
    std::int64_t waiting_bytes_ = 0;
    qint64 next_seq_ = 1;
    bool write_failed_ = false;
    bool replaced_said_ = false;
    // Bytes read at open that are nowhere else (they could not be kept
    // beside it): the file is never emptied or written anew this run.
    bool unread_in_file_ = false;
    Notify notify_;
};

// Hands changes to a journal on a thread of its own, in the order given, so
// that no sender waits on the disk (a 50 MB text takes a while to flush); each
// one, once written, goes to `announce` with its number in the journal, or
// none when it could not be kept, and what the journal had to say.
class JournalWriter {
public:
    using Announce = std::function<void(const QString& event, TextPayload payload, std::optional<qint64> kept)>;
    using Note = std::function<void(const QString& note)>;
    JournalWriter(ChangeJournal& journal, Announce announce, Note note);
    ~JournalWriter();  // finish()
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    void write(QString event, TextPayload payload);
    // Writes everything handed so far and ends the thread; later writes go
    // straight to the journal, on the caller's thread.
    void finish();

private:
    struct Item {
        QString event;
        TextPayload payload;
    };
    void write_now(Item item);
    void run(std::stop_token stop);

    ChangeJournal& journal_;
    Announce announce_;
    Note note_;
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<Item> queue_;
    bool accepting_ = true;
    bool past_bound_ = false;  // said once until a change is kept again
    std::jthread thread_;
};

// The file's two records, for the tests.
QByteArray encode_change_record(qint64 seq, const QString& event, const TextPayload& payload);
QByteArray encode_ack_record(qint64 seq);

}  // namespace qm
