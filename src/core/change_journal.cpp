#include "core/change_journal.h"

#include "core/events.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QtEndian>
#include <algorithm>

#include "platform/atomic_file.h"
#include "platform/os_error.h"

namespace qm {
namespace {

constexpr char kChangeTag = 'C';
constexpr char kAckTag = 'A';
// A record's body never comes near this; a larger length is a damaged file.
constexpr quint32 kMaxBody = 0x7fff0000;

template <class T>
void put_le(QByteArray& out, T value) {
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    out.append(bytes, sizeof(T));
}

void put_text(QByteArray& out, const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    put_le<quint32>(out, static_cast<quint32>(utf8.size()));
    out.append(utf8);
}

void put_checksum(QByteArray& out, QByteArrayView body) { put_le(out, qChecksum(body, Qt::ChecksumIso3309)); }

// Reads forward through one record's body; any read past its end fails.
class Reader {
public:
    explicit Reader(QByteArrayView bytes) : bytes_(bytes) {}
    bool u32(quint32& value) {
        return take(4, [&](const char* p) { value = qFromLittleEndian<quint32>(p); });
    }
    bool u64(quint64& value) {
        return take(8, [&](const char* p) { value = qFromLittleEndian<quint64>(p); });
    }
    bool text(QString& value) {
        quint32 size = 0;
        if (!u32(size) || size > bytes_.size() - at_) return false;
        value = QString::fromUtf8(bytes_.sliced(at_, size));
        at_ += size;
        return true;
    }
    bool done() const { return at_ == bytes_.size(); }

private:
    template <class F>
    bool take(qsizetype n, F&& f) {
        if (bytes_.size() - at_ < n) return false;
        f(bytes_.data() + at_);
        at_ += n;
        return true;
    }
    QByteArrayView bytes_;
    qsizetype at_ = 0;
};

struct Parsed {
    std::map<qint64, std::pair<std::int64_t, std::int64_t>> waiting;  // seq -> offset, size
    std::vector<KeptChange> changes;                                  // every change record, in file order
    std::int64_t valid_bytes = 0;
    qint64 last_seq = 0;
};

bool checksum_holds(QByteArrayView body, const char* sum) {
    return qChecksum(body, Qt::ChecksumIso3309) == qFromLittleEndian<quint16>(sum);
}

Parsed parse(QByteArrayView file) {
    Parsed out;
    qsizetype at = 0;
    while (at < file.size()) {
        const char tag = file[at];
        if (tag == kAckTag) {
            if (file.size() - at < 1 + 8 + 2) break;
            const QByteArrayView body = file.sliced(at + 1, 8);
            if (!checksum_holds(body, file.data() + at + 9)) break;
            const auto seq = static_cast<qint64>(qFromLittleEndian<quint64>(body.data()));
            out.waiting.erase(seq);
            out.last_seq = std::max(out.last_seq, seq);
            at += 11;
        } else if (tag == kChangeTag) {
            if (file.size() - at < 1 + 4) break;
            const quint32 body_size = qFromLittleEndian<quint32>(file.data() + at + 1);
            if (body_size > kMaxBody || file.size() - at - 5 < qsizetype{body_size} + 2) break;
            const QByteArrayView body = file.sliced(at + 5, body_size);
            if (!checksum_holds(body, file.data() + at + 5 + body_size)) break;
            Reader reader(body);
            quint64 seq = 0;
            quint32 count = 0;
            KeptChange change;
            if (!reader.u64(seq) || !reader.text(change.event) || !reader.u32(count)) break;
            bool whole = true;
            for (quint32 i = 0; i < count && whole; ++i) {
                QString key, value;
                whole = reader.text(key) && reader.text(value);
                change.payload.append({key, value});
            }
            if (!whole || !reader.done()) break;
            change.seq = static_cast<qint64>(seq);
            const std::int64_t size = 5 + std::int64_t{body_size} + 2;
            out.waiting[change.seq] = {at, size};
            out.changes.push_back(std::move(change));
            out.last_seq = std::max(out.last_seq, static_cast<qint64>(seq));
            at += size;
        } else {
            break;
        }
    }
    out.valid_bytes = at;
    return out;
}

Result<QByteArray> read_whole(int fd) {
    QByteArray bytes;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(QString::fromStdString(os_error_message(errno)));
        if (n == 0) return bytes;
        bytes.append(buffer, n);
    }
}

Result<QByteArray> read_range(int fd, std::int64_t offset, std::int64_t size) {
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    std::int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, bytes.data() + done, static_cast<size_t>(size - done), offset + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(QString::fromStdString(n < 0 ? os_error_message(errno) : "the file ends early"));
        done += n;
    }
    return bytes;
}

UniqueFd open_for_append(const QString& path) {
    return UniqueFd(
        ::open(QFile::encodeName(path).constData(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
}

}  // namespace

QJsonObject text_payload_json(const TextPayload& payload) {
    QJsonObject object;
    for (const auto& [key, value] : payload) object.insert(key, value);
    return object;
}

QByteArray encode_change_record(qint64 seq, const QString& event, const TextPayload& payload) {
    QByteArray body;
    put_le<quint64>(body, static_cast<quint64>(seq));
    put_text(body, event);
    put_le<quint32>(body, static_cast<quint32>(payload.size()));
    for (const auto& [key, value] : payload) {
        put_text(body, key);
        put_text(body, value);
    }
    QByteArray record;
    record.reserve(body.size() + 7);
    record.append(kChangeTag);
    put_le<quint32>(record, static_cast<quint32>(body.size()));
    record.append(body);
    put_checksum(record, body);
    return record;
}

QByteArray encode_ack_record(qint64 seq) {
    QByteArray body;
    put_le<quint64>(body, static_cast<quint64>(seq));
    QByteArray record(1, kAckTag);
    record.append(body);
    put_checksum(record, body);
    return record;
}

Result<std::vector<KeptChange>> ChangeJournal::open(const QString& path, QStringList* notes) {
    std::lock_guard lock(mutex_);
    path_ = path;
    file_ = open_for_append(path);
    if (!file_)
        return fail(QStringLiteral("cannot open %1: %2").arg(path, QString::fromStdString(os_error_message(errno))));
    Result<QByteArray> bytes = read_whole(file_.get());
    if (!bytes) {
        file_.reset();
        return fail(QStringLiteral("cannot read %1: %2").arg(path, bytes.error().text));
    }
    Parsed parsed = parse(bytes.value());
    if (parsed.valid_bytes < bytes.value().size()) {
        if (notes)
            *notes << QStringLiteral("%1: the last %2 bytes hold no whole record (a write cut short) and are left out")
                          .arg(path)
                          .arg(bytes.value().size() - parsed.valid_bytes);
        // Later records must follow a whole one, or the next read stops early.
        if (::ftruncate(file_.get(), parsed.valid_bytes) != 0) file_.reset();
    }
    file_size_ = parsed.valid_bytes;
    next_seq_ = parsed.last_seq + 1;
    std::vector<KeptChange> left;
    for (KeptChange& change : parsed.changes) {
        auto it = parsed.waiting.find(change.seq);
        if (it == parsed.waiting.end()) continue;
        waiting_[change.seq] = Waiting{it->second.first, {}, it->second.second};
        waiting_bytes_ += it->second.second;
        left.push_back(std::move(change));
    }
    std::sort(left.begin(), left.end(), [](const KeptChange& a, const KeptChange& b) { return a.seq < b.seq; });
    if (!file_)
        return fail(QStringLiteral("cannot write %1: %2").arg(path, QString::fromStdString(os_error_message(errno))));
    if (waiting_.empty()) {
        if (file_size_ > 0 && ::ftruncate(file_.get(), 0) == 0) file_size_ = 0;
    } else if (file_size_ > waiting_bytes_) {
        rewrite_locked();
    }
    return left;
}

Result<void> ChangeJournal::write_all_locked(QByteArrayView bytes) {
    if (!file_) return fail(QStringLiteral("%1 is not open").arg(path_));
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file_.get(), bytes.data() + done, static_cast<size_t>(bytes.size() - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            // A record cut short would hide every later one from the next read.
            if (::ftruncate(file_.get(), file_size_) != 0) file_.reset();
            return fail(QString::fromStdString(os_error_message(error)));
        }
        done += n;
    }
    file_size_ += bytes.size();
    return {};
}

Result<qint64> ChangeJournal::append(const QString& event, const TextPayload& payload, QString* note) {
    std::lock_guard lock(mutex_);
    const qint64 seq = next_seq_;
    QByteArray record = encode_change_record(seq, event, payload);
    const auto size = static_cast<std::int64_t>(record.size());
    if (waiting_bytes_ + size > max_waiting_)
        return fail(
            QStringLiteral("%1 MiB of changes already wait to be stored, and this one would pass the %2 MiB kept")
                .arg(static_cast<double>(waiting_bytes_) / (1 << 20), 0, 'f', 1)
                .arg(static_cast<double>(max_waiting_) / (1 << 20), 0, 'f', 1));
    ++next_seq_;
    // Changes that only memory held go to the file first, once it takes writes again.
    bool written = true;
    for (auto& [held_seq, held] : waiting_) {
        if (held.offset >= 0) continue;
        const std::int64_t offset = file_size_;
        if (!write_all_locked(held.record)) {
            written = false;
            break;
        }
        held.offset = offset;
        held.record.clear();
    }
    Waiting entry{-1, {}, size};
    Result<void> wrote = written ? write_all_locked(record) : fail(QStringLiteral("an earlier write failed"));
    if (wrote) {
        entry.offset = file_size_ - size;
        if (::fdatasync(file_.get()) != 0 && note && !write_failed_)
            *note = QStringLiteral("cannot flush %1 to disk: %2")
                        .arg(path_, QString::fromStdString(os_error_message(errno)));
        write_failed_ = false;
    } else {
        entry.record = std::move(record);
        if (note && !write_failed_)
            *note = QStringLiteral("cannot write %1: %2; changes wait in memory only until it can be written")
                        .arg(path_, wrote.error().text);
        write_failed_ = true;
    }
    waiting_[seq] = std::move(entry);
    waiting_bytes_ += size;
    return seq;
}

void ChangeJournal::acknowledge(qint64 seq) {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(seq);
    if (it == waiting_.end()) return;
    const bool in_file = it->second.offset >= 0;
    waiting_bytes_ -= it->second.size;
    waiting_.erase(it);
    if (!file_) return;
    if (waiting_.empty()) {
        if (::ftruncate(file_.get(), 0) == 0) file_size_ = 0;
        return;
    }
    if (in_file) (void)write_all_locked(encode_ack_record(seq));
    // Settled records taking most of a large file: keep only what waits.
    if (file_size_ > (std::int64_t{8} << 20) && file_size_ > 2 * waiting_bytes_) rewrite_locked();
}

void ChangeJournal::rewrite_locked() {
    QByteArray content;
    content.reserve(static_cast<qsizetype>(waiting_bytes_));
    std::map<qint64, Waiting> moved;
    for (const auto& [seq, waiting] : waiting_) {
        QByteArray record = waiting.record;
        if (waiting.offset >= 0) {
            Result<QByteArray> read = read_range(file_.get(), waiting.offset, waiting.size);
            if (!read) return;  // left as it is: still whole, only larger
            record = std::move(read.value());
        }
        moved[seq] = Waiting{content.size(), {}, waiting.size};
        content.append(record);
    }
    (void)rewrite_to_locked(content, moved);
}

Result<void> ChangeJournal::rewrite_to_locked(const QByteArray& content, const std::map<qint64, Waiting>& waiting) {
    if (auto replaced = replace_file_atomically(path_, content); !replaced) return replaced;
    UniqueFd reopened = open_for_append(path_);
    if (!reopened) return fail(QString::fromStdString(os_error_message(errno)));
    file_ = std::move(reopened);
    file_size_ = content.size();
    waiting_ = waiting;
    write_failed_ = false;
    return {};
}

JournalWriter::JournalWriter(ChangeJournal& journal, Announce announce, Note note)
    : journal_(journal), announce_(std::move(announce)), note_(std::move(note)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

JournalWriter::~JournalWriter() { finish(); }

void JournalWriter::write(QString event, TextPayload payload) {
    {
        std::lock_guard lock(mutex_);
        if (accepting_) {
            queue_.push_back({std::move(event), std::move(payload)});
            wake_.notify_one();
            return;
        }
    }
    write_now({std::move(event), std::move(payload)});
}

void JournalWriter::finish() {
    {
        std::lock_guard lock(mutex_);
        accepting_ = false;
    }
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
}

void JournalWriter::write_now(Item item) {
    QString note;
    const Result<qint64> kept = journal_.append(item.event, item.payload, &note);
    if (!note.isEmpty()) note_(note);
    // Past the bound the change still goes out, and waits only in memory.
    if (!kept && !std::exchange(past_bound_, true))
        note_(QStringLiteral("a change is not kept until stored: %1").arg(kept.error().text));
    if (kept) past_bound_ = false;
    announce_(item.event, std::move(item.payload), kept ? std::optional<qint64>(kept.value()) : std::nullopt);
}

void JournalWriter::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // What was handed before the stop is written all the same.
        wake_.wait(lock, stop, [this] { return !queue_.empty(); });
        if (queue_.empty()) return;
        Item item = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        write_now(std::move(item));
        lock.lock();
    }
}

std::int64_t ChangeJournal::waiting_bytes() const {
    std::lock_guard lock(mutex_);
    return waiting_bytes_;
}

std::size_t ChangeJournal::waiting_count() const {
    std::lock_guard lock(mutex_);
    return waiting_.size();
}

std::int64_t ChangeJournal::file_bytes() const {
    std::lock_guard lock(mutex_);
    return file_size_;
}

}  // namespace qm
