#include "core/change_journal.h"

#include "core/events.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QtEndian>
#include <algorithm>
#include <array>
#include <cstdio>
#include <unordered_set>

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

bool checksum_holds(QByteArrayView body, const char* sum) {
    return qChecksum(body, Qt::ChecksumIso3309) == qFromLittleEndian<quint16>(sum);
}

// The CRC-16 of ISO 3309 that qChecksum gives, taken over a record in parts
// so that a large one is never read whole.
class Crc16 {
public:
    void add(QByteArrayView bytes) {
        for (const char c : bytes)
            crc_ = static_cast<quint16>((crc_ >> 8) ^ table()[(crc_ ^ static_cast<quint8>(c)) & 0xff]);
    }
    quint16 value() const { return static_cast<quint16>(~crc_); }

private:
    static const std::array<quint16, 256>& table() {
        static const std::array<quint16, 256> entries = [] {
            std::array<quint16, 256> out{};
            for (unsigned i = 0; i < 256; ++i) {
                unsigned crc = i;
                for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
                out[i] = static_cast<quint16>(crc);
            }
            return out;
        }();
        return entries;
    }
    quint16 crc_ = 0xffff;
};

// A window of the file held in memory; the file is read through it from any
// offset, so what a read holds at once stays near the window's size.
class FileWindow {
public:
    static constexpr qsizetype kSize = qsizetype{1} << 20;
    FileWindow(int fd, std::int64_t size) : fd_(fd), size_(size) {}
    std::int64_t size() const { return size_; }
    int error() const { return error_; }
    // `n` (at most kSize) bytes at `offset`, or null past the end or on a read error.
    const char* at(std::int64_t offset, qsizetype n) {
        if (offset < 0 || n > kSize || offset + n > size_) return nullptr;
        if (offset >= start_ && offset + n <= start_ + filled_) return buffer_.constData() + (offset - start_);
        if (buffer_.size() < kSize) buffer_.resize(kSize);
        const auto want = static_cast<qsizetype>(std::min<std::int64_t>(kSize, size_ - offset));
        qsizetype done = 0;
        while (done < want) {
            const ssize_t got = ::pread(fd_, buffer_.data() + done, static_cast<size_t>(want - done), offset + done);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                error_ = got < 0 ? errno : EIO;
                filled_ = 0;
                return nullptr;
            }
            done += got;
        }
        start_ = offset;
        filled_ = done;
        return buffer_.constData();
    }

private:
    int fd_;
    std::int64_t size_;
    QByteArray buffer_;
    std::int64_t start_ = 0;
    qsizetype filled_ = 0;
    int error_ = 0;
};

// What lies at one offset of the file.
struct Found {
    enum Kind { Whole, Short, Bad } kind = Bad;  // Short: a record that runs past the file's end
    char tag = 0;
    qint64 seq = 0;
    std::int64_t size = 0;
};

// Whether a change's body, from `at` to `end`, holds its event and `count`
// pairs of texts, ending exactly at its end.
bool members_fit(FileWindow& file, std::int64_t at, std::int64_t end) {
    auto text = [&](std::int64_t& pos) {
        const char* p = file.at(pos, 4);
        if (!p || end - pos - 4 < std::int64_t{qFromLittleEndian<quint32>(p)}) return false;
        pos += 4 + std::int64_t{qFromLittleEndian<quint32>(p)};
        return true;
    };
    std::int64_t pos = at + 8;
    if (!text(pos)) return false;
    const char* p = file.at(pos, 4);
    if (!p || end - pos < 4) return false;
    const quint32 count = qFromLittleEndian<quint32>(p);
    pos += 4;
    for (quint32 i = 0; i < count; ++i)
        if (!text(pos) || !text(pos)) return false;
    return pos == end;
}

// The record at `at`. Looking for the next record after damaged bytes
// (`searching`), a change's event name must be short before its checksum is
// worked out, so that random bytes cost little.
Found look_at(FileWindow& file, std::int64_t at, bool searching) {
    const std::int64_t left = file.size() - at;
    if (left < 1) return {Found::Short};
    const char* p = file.at(at, static_cast<qsizetype>(std::min<std::int64_t>(left, 17)));
    if (!p) return {Found::Short};
    if (p[0] == kAckTag) {
        if (left < 11) return {Found::Short, kAckTag};
        if (!checksum_holds(QByteArrayView(p + 1, 8), p + 9)) return {Found::Bad, kAckTag};
        return {Found::Whole, kAckTag, static_cast<qint64>(qFromLittleEndian<quint64>(p + 1)), 11};
    }
    if (p[0] != kChangeTag) return {};
    if (left < 5) return {Found::Short, kChangeTag};
    const quint32 body = qFromLittleEndian<quint32>(p + 1);
    // Its number, the event's length and the members' count at least.
    if (body > kMaxBody || body < 16) return {Found::Bad, kChangeTag};
    const std::int64_t size = 5 + std::int64_t{body} + 2;
    if (size > left) return {Found::Short, kChangeTag};
    const qint64 seq = static_cast<qint64>(qFromLittleEndian<quint64>(p + 5));
    if (searching && qFromLittleEndian<quint32>(p + 13) > 1024) return {Found::Bad, kChangeTag};
    Crc16 crc;
    for (std::int64_t done = 0; done < body;) {
        const auto n = static_cast<qsizetype>(std::min<std::int64_t>(FileWindow::kSize, body - done));
        const char* part = file.at(at + 5 + done, n);
        if (!part) return {Found::Bad, kChangeTag};
        crc.add(QByteArrayView(part, n));
        done += n;
    }
    const char* sum = file.at(at + 5 + body, 2);
    if (!sum || crc.value() != qFromLittleEndian<quint16>(sum)) return {Found::Bad, kChangeTag};
    if (!members_fit(file, at + 5, at + 5 + body)) return {Found::Bad, kChangeTag};
    return {Found::Whole, kChangeTag, seq, size};
}

struct Span {
    std::int64_t offset = 0;
    std::int64_t size = 0;
};

// One pass over the file, holding no more than its window: where each change
// that still waits lies, and what could not be read.
struct Scan {
    std::map<qint64, Span> waiting;  // by number
    std::vector<Span> damaged;       // bytes before a whole record, or at the end
    std::int64_t cut_short = 0;      // bytes at the end, of a record cut short
    std::int64_t end = 0;            // where the last whole record ends
    qint64 last_seq = 0;
    int error = 0;
};

Scan scan(int fd, std::int64_t size) {
    Scan out;
    FileWindow file(fd, size);
    std::unordered_set<qint64> seen;
    auto take = [&](const Found& found, std::int64_t at) {
        if (found.tag == kChangeTag) {
            out.waiting[found.seq] = {at, found.size};
            seen.insert(found.seq);
        } else {
            out.waiting.erase(found.seq);
        }
        out.last_seq = std::max(out.last_seq, found.seq);
        out.end = at + found.size;
    };
    std::int64_t at = 0;
    while (at < size) {
        const Found found = look_at(file, at, false);
        if (file.error()) break;
        if (found.kind == Found::Whole) {
            take(found, at);
            at += found.size;
            continue;
        }
        // Damaged bytes: reading goes on at the next whole record, where an
        // acknowledgement must name a change read before it.
        std::int64_t next = at + 1;
        Found after;
        for (; next < size; ++next) {
            const char* tag = file.at(next, 1);
            if (!tag) break;
            if (*tag != kChangeTag && *tag != kAckTag) continue;
            after = look_at(file, next, true);
            if (after.kind == Found::Whole && (after.tag == kChangeTag || seen.contains(after.seq))) break;
        }
        if (file.error()) break;
        if (next >= size) {
            if (found.kind == Found::Short)
                out.cut_short = size - at;
            else
                out.damaged.push_back({at, size - at});
            break;
        }
        out.damaged.push_back({at, next - at});
        take(after, next);
        at = next + after.size;
    }
    out.error = file.error();
    return out;
}

// The change a whole record holds, as scan found it.
KeptChange decode(QByteArrayView record) {
    KeptChange change;
    Reader reader(record.sliced(5, record.size() - 7));
    quint64 seq = 0;
    quint32 count = 0;
    (void)reader.u64(seq);
    (void)reader.text(change.event);
    (void)reader.u32(count);
    for (quint32 i = 0; i < count; ++i) {
        QString key, value;
        (void)reader.text(key);
        (void)reader.text(value);
        change.payload.append({key, value});
    }
    change.seq = static_cast<qint64>(seq);
    return change;
}

// The payload of a whole record as JSON, made from its UTF-8 through JSON text:
// an ASCII text is then held once, as its bytes, never widened to UTF-16 on
// the way (a 60 MB text took 120 MB as a QString, and as much again when put
// in a QJsonObject). A record with a text that is not valid UTF-8 takes the
// QString way, which mends it as it always did.
QJsonObject decode_json(QByteArray record, qint64& seq, QString& event) {
    const QByteArrayView body = QByteArrayView(record).sliced(5, record.size() - 7);
    auto u32 = [body](qsizetype pos) { return qFromLittleEndian<quint32>(body.data() + pos); };
    seq = static_cast<qint64>(qFromLittleEndian<quint64>(body.data()));
    qsizetype at = 8;
    event = QString::fromUtf8(body.sliced(at + 4, u32(at)));
    at += 4 + u32(at);
    const quint32 count = u32(at);
    at += 4;
    std::vector<QByteArrayView> texts;
    for (quint32 i = 0; i < 2 * count; ++i) {
        texts.push_back(body.sliced(at + 4, u32(at)));
        at += 4 + u32(at);
    }
    if (!std::all_of(texts.begin(), texts.end(), [](QByteArrayView text) { return text.isValidUtf8(); }))
        return text_payload_json(decode(record).payload);
    QByteArray json;
    json.reserve(body.size() + 64);
    json.append('{');
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i > 0) json.append(i % 2 ? ':' : ',');
        json.append('"');
        const QByteArrayView text = texts[i];
        qsizetype plain = 0;
        for (qsizetype k = 0; k < text.size(); ++k) {
            const auto c = static_cast<unsigned char>(text[k]);
            if (c >= 0x20 && c != '"' && c != '\\') continue;
            json.append(text.sliced(plain, k - plain));
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            json.append(escaped);
            plain = k + 1;
        }
        json.append(text.sliced(plain));
        json.append('"');
    }
    json.append('}');
    texts.clear();
    record = QByteArray();  // gone before the parse: a change is held twice at most
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    return doc.object();
}

// Copies `span` of the file `fd` to `out`, a window at a time.
Result<void> copy_span(int fd, const Span& span, AtomicFile& out) {
    FileWindow file(fd, span.offset + span.size);
    for (std::int64_t done = 0; done < span.size;) {
        const auto n = static_cast<qsizetype>(std::min<std::int64_t>(FileWindow::kSize, span.size - done));
        const char* part = file.at(span.offset + done, n);
        if (!part) return fail(QString::fromStdString(os_error_message(file.error())));
        if (auto wrote = out.write(QByteArrayView(part, n)); !wrote) return wrote;
        done += n;
    }
    return {};
}

// A name beside the journal that no file has yet: "<journal>.<what>-<local time>".
QString free_name_beside(const QString& path, const QString& what) {
    const QString first =
        path + "." + what + "-" + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    QString name = first;
    for (int n = 2; QFileInfo::exists(name) || QFileInfo(name).isSymLink(); ++n)
        name = first + "-" + QString::number(n);
    return name;
}

// Writes `spans` of the file `fd`, in order, to a new file beside `path`; answers its name.
Result<QString> keep_beside(const QString& path, const QString& what, int fd, const std::vector<Span>& spans) {
    const QString name = free_name_beside(path, what);
    auto out = AtomicFile::begin(name);
    if (!out) return out.error();
    for (const Span& span : spans)
        if (auto copied = copy_span(fd, span, out.value()); !copied) return copied.error();
    if (auto committed = out.value().commit(); !committed) return committed.error();
    return name;
}

// A rewrite ended by a kill leaves its temporary file behind; only the
// journal's own ("<journal>.<hex>.part", or of a file kept beside it) go.
void remove_leftovers(const QString& path) {
    const QFileInfo info(path);
    const QString prefix = info.fileName() + ".";
    static const QRegularExpression part(QStringLiteral("\\.[0-9a-f]+\\.part$"));
    QDir folder = info.dir();
    for (const QString& name : folder.entryList({prefix + "*.part"}, QDir::Files | QDir::Hidden | QDir::System))
        if (name.startsWith(prefix) && part.match(name).hasMatch()) (void)folder.remove(name);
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

Result<std::size_t> ChangeJournal::open_each(const QString& path, QStringList* notes,
                                             const std::function<void(QByteArray record)>& each) {
    std::lock_guard lock(mutex_);
    path_ = path;
    remove_leftovers(path);
    file_ = open_for_append(path);
    if (!file_)
        return fail(QStringLiteral("cannot open %1: %2").arg(path, QString::fromStdString(os_error_message(errno))));
    struct stat info {};
    Scan found;
    if (::fstat(file_.get(), &info) == 0)
        found = scan(file_.get(), info.st_size);
    else
        found.error = errno;
    if (found.error) {
        file_.reset();
        return fail(
            QStringLiteral("cannot read %1: %2").arg(path, QString::fromStdString(os_error_message(found.error))));
    }
    auto note = [notes](const QString& text) {
        if (notes) *notes << text;
    };
    if (found.cut_short > 0)
        note(QStringLiteral("%1: the last %2 bytes hold no whole record (a write cut short) and are left out")
                 .arg(path)
                 .arg(found.cut_short));
    // What waits is read in order up to the bound; what lies past it goes to
    // a journal of its own beside this one, so that a start never holds more.
    std::vector<Span> past;
    std::int64_t past_bytes = 0;
    for (const auto& [seq, span] : found.waiting) {
        if (past.empty() && waiting_bytes_ + span.size <= max_waiting_) {
            waiting_[seq] = Waiting{span.offset, {}, span.size};
            waiting_bytes_ += span.size;
        } else {
            past.push_back(span);
            past_bytes += span.size;
        }
    }
    next_seq_ = found.last_seq + 1;
    file_size_ = info.st_size;
    bool set_aside = true;  // every byte not read is in a file of its own
    if (!found.damaged.empty()) {
        std::int64_t bytes = 0;
        for (const Span& span : found.damaged) bytes += span.size;
        const QString what =
            QStringLiteral("%1: %2 bytes in %3 place(s), the first at byte %4, hold no whole record (damaged)")
                .arg(path)
                .arg(bytes)
                .arg(found.damaged.size())
                .arg(found.damaged.front().offset);
        const Result<QString> kept = keep_beside(path, QStringLiteral("damaged"), file_.get(), found.damaged);
        if (kept)
            note(what + QStringLiteral(" and are kept in %1; the whole records after them are read").arg(kept.value()));
        else
            note(what +
                 QStringLiteral(
                     " and cannot be kept beside it (%1): they stay in it; the whole records after them are read")
                     .arg(kept.error().text));
        set_aside = set_aside && kept;
    }
    if (!past.empty()) {
        const QString what = QStringLiteral("%1: %2 changes (%3 MiB) wait past the %4 MiB read at once")
                                 .arg(path)
                                 .arg(past.size())
                                 .arg(static_cast<double>(past_bytes) / (1 << 20), 0, 'f', 1)
                                 .arg(static_cast<double>(max_waiting_) / (1 << 20), 0, 'f', 1);
        const Result<QString> kept = keep_beside(path, QStringLiteral("waiting"), file_.get(), past);
        if (kept)
            note(what + QStringLiteral(" and are moved to %1, a journal of their own: put in this one's place while "
                                       "the program is not running, they are stored at its next start")
                            .arg(kept.value()));
        else
            note(what + QStringLiteral(" and cannot be moved beside it (%1): they stay in it, for a later start")
                            .arg(kept.error().text));
        set_aside = set_aside && kept;
    }
    // Bytes that are nowhere else stay in the file for this whole run.
    unread_in_file_ = !set_aside;
    if (unread_in_file_) {
        // Later records must follow a whole one, or the next read takes them for part of the cut.
        if (found.cut_short > 0 && ::ftruncate(file_.get(), found.end) == 0) file_size_ = found.end;
    } else if (waiting_.empty()) {
        if (file_size_ > 0 && ::ftruncate(file_.get(), 0) == 0) file_size_ = 0;
    } else if (file_size_ > waiting_bytes_ && !rewrite_locked() && found.cut_short > 0) {
        if (::ftruncate(file_.get(), found.end) == 0) file_size_ = found.end;
    }
    // One change at a time from the file, handed on before the next is read.
    for (const auto& [seq, waiting] : waiting_) {
        Result<QByteArray> record = read_range(file_.get(), waiting.offset, waiting.size);
        if (!record) return fail(QStringLiteral("cannot read %1: %2").arg(path, record.error().text));
        each(std::move(record.value()));
    }
    return waiting_.size();
}

Result<std::vector<KeptChange>> ChangeJournal::open(const QString& path, QStringList* notes) {
    std::vector<KeptChange> left;
    Result<std::size_t> read = open_each(path, notes, [&left](QByteArray record) { left.push_back(decode(record)); });
    if (!read) return read.error();
    return left;
}

Result<std::size_t> ChangeJournal::open(const QString& path, QStringList* notes, const EachKept& each) {
    return open_each(path, notes, [&each](QByteArray record) {
        QString event;
        qint64 seq = 0;
        QJsonObject payload = decode_json(std::move(record), seq, event);
        each(seq, event, std::move(payload));
    });
}

void ChangeJournal::set_notify(Notify notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
}

void ChangeJournal::tell_locked(log::Level level, const QString& text) const {
    if (notify_) notify_(level, text);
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

bool ChangeJournal::file_at_path_locked() const {
    struct stat open_info {};
    struct stat path_info {};
    return file_ && ::fstat(file_.get(), &open_info) == 0 && open_info.st_nlink > 0 &&
           ::lstat(QFile::encodeName(path_).constData(), &path_info) == 0 && open_info.st_dev == path_info.st_dev &&
           open_info.st_ino == path_info.st_ino;
}

bool ChangeJournal::renew_if_replaced_locked() {
    if (!file_ || file_at_path_locked()) return false;
    const Result<void> renewed = rewrite_locked();
    if (renewed) {
        tell_locked(log::Level::Warn,
                    QStringLiteral("%1 was removed or replaced: the %2 changes that still wait are written to a new "
                                   "file there")
                        .arg(path_)
                        .arg(waiting_.size()));
        replaced_said_ = false;
    } else if (!std::exchange(replaced_said_, true)) {
        tell_locked(log::Level::Error,
                    QStringLiteral("%1 was removed or replaced, and a new file cannot be written there: %2; the "
                                   "changes that still wait are written there with the next change")
                        .arg(path_, renewed.error().text));
    }
    return static_cast<bool>(renewed);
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
    renew_if_replaced_locked();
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
    // A new file holds only what still waits: nothing to settle in it.
    if (renew_if_replaced_locked()) return;
    if (waiting_.empty() && !unread_in_file_) {
        if (::ftruncate(file_.get(), 0) == 0) file_size_ = 0;
        return;
    }
    if (in_file) (void)write_all_locked(encode_ack_record(seq));
    // Settled records taking most of a large file: keep only what waits.
    if (!unread_in_file_ && file_size_ > (std::int64_t{8} << 20) && file_size_ > 2 * waiting_bytes_)
        (void)rewrite_locked();
}

std::size_t ChangeJournal::write_held() {
    std::lock_guard lock(mutex_);
    if (path_.isEmpty()) return 0;
    renew_if_replaced_locked();
    // Kept only in a file no longer at the path, a change is as good as lost.
    const bool at_path = file_at_path_locked();
    std::size_t lost = 0;
    Result<void> wrote = at_path ? Result<void>() : fail(QStringLiteral("the file there is not the one written"));
    for (auto& [seq, waiting] : waiting_) {
        if (waiting.offset >= 0) {
            lost += at_path ? 0 : 1;
            continue;
        }
        const std::int64_t offset = file_size_;
        if (wrote) wrote = write_all_locked(waiting.record);
        if (!wrote) {
            ++lost;
            continue;
        }
        waiting.offset = offset;
        waiting.record.clear();
    }
    if (file_ && ::fdatasync(file_.get()) != 0 && wrote) wrote = fail(QString::fromStdString(os_error_message(errno)));
    if (lost > 0)
        tell_locked(log::Level::Error, QStringLiteral("%1 changes that wait to be stored cannot be written to %2 (%3) "
                                                      "and are lost with this end")
                                           .arg(lost)
                                           .arg(path_, wrote ? QString() : wrote.error().text));
    return lost;
}

Result<void> ChangeJournal::rewrite_locked() {
    // Streamed from the old file to the new one: a rewrite holds no more than a window.
    auto out = AtomicFile::begin(path_);
    if (!out) return out.error();
    std::map<qint64, Waiting> moved;
    std::int64_t size = 0;
    for (const auto& [seq, waiting] : waiting_) {
        Result<void> copied = waiting.offset < 0 ? out.value().write(waiting.record)
                              : file_            ? copy_span(file_.get(), {waiting.offset, waiting.size}, out.value())
                                                 : fail(QStringLiteral("%1 is not open").arg(path_));
        if (!copied) return copied;
        moved[seq] = Waiting{size, {}, waiting.size};
        size += waiting.size;
    }
    if (auto committed = out.value().commit(); !committed) return committed;
    UniqueFd reopened = open_for_append(path_);
    // The old file stays readable meanwhile; the next write finds it replaced and tries again.
    if (!reopened) return fail(QString::fromStdString(os_error_message(errno)));
    file_ = std::move(reopened);
    file_size_ = size;
    waiting_ = std::move(moved);
    write_failed_ = false;
    unread_in_file_ = false;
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
