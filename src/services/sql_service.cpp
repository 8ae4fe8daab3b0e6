#include "services/sql_service.h"

#include <sqlite3.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <deque>
#include <filesystem>

#include "common/json_bytes.h"
#include "common/log.h"
#include "core/app.h"
#include "core/command_table.h"
#include "platform/paths.h"
#include "services/descriptor_reserve.h"
#include "services/fs_service.h"
#include "services/serial_queue.h"
#include "services/service_args.h"
#include "services/sql_functions.h"
#include "services/sql_memory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

const QString kScheme = QStringLiteral("sqlite:");
constexpr int kBadBytes = -1;         // not an SQLite code: a bytes value that does not decode
constexpr int kProgressSteps = 1000;  // virtual-machine steps between two looks at the clock
constexpr std::string_view kLogTarget = "quillmark::sql";

// SQLite's advice for untrusted statements, applied to every connection.
struct DbConfigSetting {
    int op;
    int value;
};
constexpr DbConfigSetting kDbConfig[] = {
    {SQLITE_DBCONFIG_DEFENSIVE, 1},              // no writes to the schema or shadow tables
    {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},         // views and triggers call only harmless functions
    {SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0},  // no native pointers registered as tokenizers
    {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},  // no code loaded, by C or by SQL
    // The pages' schema has none: one left in the file (by another program, or
    // one that could not be dropped at opening) never runs unseen.
    {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
    {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
};

// Far above what the pages send and store: their statements are short and flat,
// and the largest value is a copied text (50 MB by default). The length also
// bounds what one function call may build (hex, replace, upper and the like
// run without a look at the clock): 64 MiB keeps those texts and takes a
// quarter of the time 256 MiB did.
// The operations one statement compiles to. The pages' largest (a delete
// with its cascades, the list's page with its tags) need 85; SQLite grows a
// program by doubling, so 500 lets through about 330. It bounds a flat list
// of calls, which SQLite runs without a look at the clock: with large values
// refused to a statement past its time (sql_memory.h), what is left of one
// given up on is a few hundred passes over values it already holds.
constexpr int kMaxOperations = 500;
struct LimitSetting {
    int id;
    int value;
};
constexpr LimitSetting kLimits[] = {
    {SQLITE_LIMIT_LENGTH, 64 << 20},  {SQLITE_LIMIT_SQL_LENGTH, 100'000}, {SQLITE_LIMIT_COLUMN, 100},
    {SQLITE_LIMIT_EXPR_DEPTH, 100},   {SQLITE_LIMIT_COMPOUND_SELECT, 10}, {SQLITE_LIMIT_VDBE_OP, kMaxOperations},
    {SQLITE_LIMIT_FUNCTION_ARG, 32},  {SQLITE_LIMIT_ATTACHED, 0},         {SQLITE_LIMIT_VARIABLE_NUMBER, 100},
    {SQLITE_LIMIT_TRIGGER_DEPTH, 10},
};

// Functions that hand out or take native pointers, or load code; printf
// (format is its other name), whose "%.*c" appends one character at a time as
// often as the page asks, on past the length limit: 2^31 times ran 13 s, and
// the clock is not looked at inside a call; and json_patch, which looks each
// key of one object up in the other one by one (hours for two large objects).
// The pages use none of them.
constexpr const char* kRefusedFunctions[] = {"fts3_tokenizer", "load_extension", "printf", "format", "json_patch"};

struct StatementDeleter {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

QString sqlite_error(sqlite3* db) { return QString::fromUtf8(sqlite3_errmsg(db)); }

bool only_blank(const char* begin, const char* end) {
    for (const char* p = begin; p < end; ++p)
        if (!QChar::isSpace(static_cast<unsigned char>(*p))) return false;
    return true;
}

QString count_mismatch(qsizetype given, qsizetype placeholders) {
    return QStringLiteral("%1 values given for %2 placeholders").arg(given).arg(placeholders);
}

bool never_stops(void*) { return false; }

int bind_value(sqlite3_stmt* stmt, int index, const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::Null:
        case QJsonValue::Undefined: return sqlite3_bind_null(stmt, index);
        case QJsonValue::Bool: return sqlite3_bind_int(stmt, index, value.toBool() ? 1 : 0);
        case QJsonValue::Double: {
            const double d = value.toDouble();
            // Whole numbers bind as integers so that ids and times compare as such.
            if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18)
                return sqlite3_bind_int64(stmt, index, value.toInteger(static_cast<qint64>(d)));
            return sqlite3_bind_double(stmt, index, d);
        }
        case QJsonValue::String: {
            const QByteArray text = value.toString().toUtf8();
            return sqlite3_bind_text64(stmt, index, text.constData(), static_cast<sqlite3_uint64>(text.size()),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        case QJsonValue::Object:
            if (value.toObject().contains(QStringLiteral("__bytes__"))) {
                auto bytes = bytes_from_json(value);
                if (!bytes) return kBadBytes;
                return sqlite3_bind_blob64(stmt, index, bytes->constData(), static_cast<sqlite3_uint64>(bytes->size()),
                                           SQLITE_TRANSIENT);
            }
            [[fallthrough]];
        case QJsonValue::Array: {
            const QByteArray text = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                                                    : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
            return sqlite3_bind_text64(stmt, index, text.constData(), static_cast<sqlite3_uint64>(text.size()),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
        }
    }
    return SQLITE_MISMATCH;
}

QJsonValue column_value(sqlite3_stmt* stmt, int column) {
    switch (sqlite3_column_type(stmt, column)) {
        case SQLITE_INTEGER: return QJsonValue(static_cast<qint64>(sqlite3_column_int64(stmt, column)));
        case SQLITE_FLOAT: return QJsonValue(sqlite3_column_double(stmt, column));
        case SQLITE_TEXT: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
            return QJsonValue(QString::fromUtf8(text, sqlite3_column_bytes(stmt, column)));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, column));
            return bytes_to_json(QByteArray(data, sqlite3_column_bytes(stmt, column)));
        }
        default: return QJsonValue(QJsonValue::Null);
    }
}

QJsonObject row_object(sqlite3_stmt* stmt) {
    QJsonObject row;
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i)
        row.insert(QString::fromUtf8(sqlite3_column_name(stmt, i)), column_value(stmt, i));
    return row;
}

// What a row adds to an answer: its text and blob bytes and its column names.
qint64 row_bytes(sqlite3_stmt* stmt) {
    qint64 bytes = 0;
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) {
        bytes += qint64(qstrlen(sqlite3_column_name(stmt, i)));
        const int type = sqlite3_column_type(stmt, i);
        bytes += (type == SQLITE_TEXT || type == SQLITE_BLOB) ? sqlite3_column_bytes(stmt, i) : 8;
    }
    return bytes;
}

QString not_loaded(const QString& connection) { return QStringLiteral("database %1 is not loaded").arg(connection); }

QString stopped_text(SqlStop why) {
    return why == SqlStop::Ending ? QStringLiteral("statement stopped: the program is ending")
                                  : QStringLiteral("statement stopped: its page went away");
}

bool is_damage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

QString overran_text(std::chrono::milliseconds limit) {
    return QStringLiteral("statement stopped: it ran longer than %1 ms").arg(limit.count());
}

QString too_large_text() {
    return QStringLiteral("statement too large: it needs more than %1 operations").arg(kMaxOperations);
}

QString refused_text(int given_up) {
    return QStringLiteral("statement refused: %1 statements given up on are still running").arg(given_up);
}

QString temp_full_text(qint64 bound) {
    return QStringLiteral("statement stopped: it wrote more than %1 MiB of temporary data").arg(bound >> 20);
}

// Why a page's statement may not take `action` (with SQLite's arguments `a` and
// `b`, on the database `db`), in the words of the statement.
QString unauthorized_text(int action, const char* a, const char* b, const char* db) {
    const QString first = QString::fromUtf8(a ? a : "");
    const QString in = QString::fromUtf8(db ? db : "");
    const QString second = QString::fromUtf8(b ? b : "");
    // The windows' statements would run them unseen (a trigger deleting every row a save adds).
    const QString hidden = QStringLiteral(": a page makes no trigger, view or virtual table");
    // The windows share one connection: a temporary table or trigger of one
    // window would catch or drop the history's saves, and go with the connection.
    const QString temporary = QStringLiteral(": a page makes no temporary table, index, trigger or view");
    // Likewise a transaction one window leaves open would take the others' statements into it.
    const QString transaction = QStringLiteral(": each statement of a page commits by itself");
    const auto text = [](const QString& what) { return QStringLiteral("not authorized: ") + what; };
    switch (action) {
        // Only "main" and "temp" exist: nothing is attached.
        case SQLITE_CREATE_TABLE: return text("CREATE TABLE " + in + "." + first + temporary);
        case SQLITE_CREATE_INDEX: return text("CREATE INDEX " + in + "." + first + temporary);
        case SQLITE_CREATE_TRIGGER: return text("CREATE TRIGGER " + first + hidden);
        case SQLITE_CREATE_VIEW: return text("CREATE VIEW " + first + hidden);
        case SQLITE_CREATE_VTABLE: return text("CREATE VIRTUAL TABLE " + first + " USING " + second + hidden);
        case SQLITE_CREATE_TEMP_TABLE: return text("CREATE TEMP TABLE " + first + temporary);
        case SQLITE_CREATE_TEMP_INDEX: return text("CREATE TEMP INDEX " + first + temporary);
        case SQLITE_CREATE_TEMP_TRIGGER: return text("CREATE TEMP TRIGGER " + first + temporary);
        case SQLITE_CREATE_TEMP_VIEW: return text("CREATE TEMP VIEW " + first + temporary);
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_VTABLE:
        case SQLITE_DROP_TEMP_TABLE: return text("DROP TABLE " + first);
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TEMP_INDEX: return text("DROP INDEX " + first);
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_TEMP_TRIGGER: return text("DROP TRIGGER " + first);
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_TEMP_VIEW: return text("DROP VIEW " + first);
        case SQLITE_ALTER_TABLE: return text("ALTER TABLE " + second);
        case SQLITE_ANALYZE: return text("ANALYZE");
        case SQLITE_DETACH: return text("DETACH " + first);
        case SQLITE_TRANSACTION: return text(first + transaction);
        case SQLITE_SAVEPOINT:
            return text((first == "BEGIN" ? QStringLiteral("SAVEPOINT ") : first + " ") + second + transaction);
        default: return text(QStringLiteral("action %1").arg(action));
    }
}

// Actions that make, drop or alter something the file's schema holds (temporary ones live elsewhere).
bool changes_schema(int action) {
    switch (action) {
        case SQLITE_CREATE_INDEX:
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_TRIGGER:
        case SQLITE_CREATE_VIEW:
        case SQLITE_CREATE_VTABLE:
        case SQLITE_DROP_INDEX:
        case SQLITE_DROP_TABLE:
        case SQLITE_DROP_TRIGGER:
        case SQLITE_DROP_VIEW:
        case SQLITE_DROP_VTABLE:
        case SQLITE_ALTER_TABLE: return true;
        default: return false;
    }
}

// UTF-8 bytes of a text, counted without making them.
qint64 utf8_size(const QString& text) {
    qint64 bytes = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        bytes += u < 0x80 ? 1 : (u < 0x800 || QChar::isSurrogate(u)) ? 2 : 3;  // a pair's halves make 4
    }
    return bytes;
}

qint64 value_bytes(const QJsonValue& value) {
    switch (value.type()) {
        case QJsonValue::String: return utf8_size(value.toString());
        case QJsonValue::Array: {
            // Bound as its compact JSON text: the texts inside, and a little for the rest.
            qint64 bytes = 2;
            for (const QJsonValue& item : value.toArray()) bytes += 1 + value_bytes(item);
            return bytes;
        }
        case QJsonValue::Object: {
            const QJsonObject object = value.toObject();
            if (object.contains(QStringLiteral("__bytes__")))
                return object.value(QStringLiteral("__bytes__")).toString().size() / 4 * 3;  // base64
            qint64 bytes = 2;
            for (auto it = object.begin(); it != object.end(); ++it)
                bytes += 4 + utf8_size(it.key()) + value_bytes(it.value());
            return bytes;
        }
        default: return 8;
    }
}

}  // namespace

qint64 carried_bytes(const QString& query, const QJsonArray& values) {
    qint64 bytes = utf8_size(query);
    for (const QJsonValue& value : values) bytes += value_bytes(value);
    return bytes;
}

std::chrono::milliseconds SqlBounds::time_limit_for(qint64 carried) const {
    const qint64 timed = std::clamp<qint64>(carried, 0, max_timed_bytes);
    return time_limit + std::chrono::milliseconds(time_per_mib.count() * timed / (qint64(1) << 20));
}

// ---- SqlConnection ----

Result<std::unique_ptr<SqlConnection>> SqlConnection::open(const QString& path, SqlBounds bounds, bool* damaged) {
    if (damaged) *damaged = false;
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail(QStringLiteral("unable to create the folder of %1").arg(path));
    std::error_code ec;
    const fs::file_status status = fs::status(QFile::encodeName(path).toStdString(), ec);
    // A folder, FIFO or device in the file's place: SQLite fails on it or blocks reading it.
    if (!ec && fs::exists(status) && !fs::is_regular_file(status)) {
        if (damaged) *damaged = true;
        return fail(QStringLiteral("not a regular file"));
    }
    install_bounded_allocator();
    sqlite3* db = nullptr;
    // The path is canonical: a symbolic link put in its place meanwhile is refused.
    const int rc =
        sqlite3_open_v2(path.toUtf8().constData(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, temp_bounded_vfs());
    std::unique_ptr<SqlConnection> connection(new SqlConnection(db, bounds));
    TempGaugeScope counted(&connection->temp_);
    if (rc != SQLITE_OK) return fail(db ? sqlite_error(db) : QString::fromUtf8(sqlite3_errstr(rc)));
    if (auto hardened = connection->harden(); !hardened) return hardened.error();
    // The first read of the file: a garbage header, or a file shorter than its header says.
    connection->start_clock(bounds.time_limit);
    if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK) {
        if (damaged) *damaged = is_damage(sqlite3_extended_errcode(db));
        return fail(sqlite_error(db));
    }
    // The temporary database gives its freed pages back at each commit: a page's
    // temporary table dropped no longer counts against its temporary storage.
    // Set once the file is known readable (the pragma reads the schema), before the authorizer.
    if (sqlite3_exec(db, "PRAGMA temp.auto_vacuum = FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(sqlite_error(db));
    connection->drop_strays(path);
    sqlite3_set_authorizer(db, &SqlConnection::authorize, connection.get());
    return connection;
}

Result<void> SqlConnection::harden() {
    sqlite3_busy_handler(db_, &SqlConnection::on_busy, this);
    // Set before the authorizer, which refuses every PRAGMA of a page.
    if (sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(sqlite_error(db_));
    for (const DbConfigSetting& setting : kDbConfig) {
        int now = -1;
        if (sqlite3_db_config(db_, setting.op, setting.value, &now) != SQLITE_OK || now != setting.value)
            return fail(QStringLiteral("unable to restrict the database connection (setting %1)").arg(setting.op));
    }
    for (const LimitSetting& limit : kLimits) sqlite3_limit(db_, limit.id, limit.value);
    sqlite3_progress_handler(db_, kProgressSteps, &SqlConnection::on_progress, this);
    if (register_bounded_functions(db_, &SqlConnection::must_stop, this) != SQLITE_OK)
        return fail(
            QStringLiteral("unable to restrict the database connection (functions): %1").arg(sqlite_error(db_)));
    return {};
}

// What a page's statements do, and SQLite's own steps inside them: read and
// write rows (a new table's or index's schema entry among them), call
// functions, read settings, and make tables and indexes in the file itself.
// Everything else is refused, ATTACH and the setting of a PRAGMA first of all.
int SqlConnection::authorize(void* self, int action, const char* a, const char* b, const char* db, const char*) {
    auto* connection = static_cast<SqlConnection*>(self);
    if (changes_schema(action)) connection->touched_schema_ = true;
    switch (action) {
        case SQLITE_SELECT:
        case SQLITE_READ:
        case SQLITE_RECURSIVE:
        case SQLITE_INSERT:
        case SQLITE_UPDATE:
        case SQLITE_DELETE:
        case SQLITE_REINDEX:  // asked by CREATE INDEX for the index it fills
            return SQLITE_OK;
        case SQLITE_CREATE_TABLE:
        case SQLITE_CREATE_INDEX:
            // "CREATE TABLE temp.x" comes as an ordinary table of the database "temp".
            if (db && qstrcmp(db, "main") == 0) return SQLITE_OK;
            connection->refusal_ = unauthorized_text(action, a, b, db);
            return SQLITE_DENY;
        case SQLITE_ATTACH:  // VACUUM attaches its target too
            connection->refusal_ = QStringLiteral("not authorized: ATTACH and VACUUM would open another database file");
            return SQLITE_DENY;
        case SQLITE_PRAGMA:
            // A setting may be read, never set: some settings open files elsewhere,
            // others undo what harden() set.
            if (!b) return SQLITE_OK;
            connection->refusal_ =
                QStringLiteral("not authorized: PRAGMA %1 = %2").arg(QString::fromUtf8(a), QString::fromUtf8(b));
            return SQLITE_DENY;
        case SQLITE_FUNCTION:
            for (const char* name : kRefusedFunctions) {
                if (b && qstricmp(b, name) == 0) {
                    connection->refusal_ = QStringLiteral("not authorized: %1()").arg(QString::fromUtf8(name));
                    return SQLITE_DENY;
                }
            }
            return SQLITE_OK;
        default: connection->refusal_ = unauthorized_text(action, a, b, db); return SQLITE_DENY;
    }
}

namespace {

QString quoted_name(QString name) { return '"' + name.replace('"', QStringLiteral("\"\"")) + '"'; }

// The rows of one query, each value as text, or the error.
Result<std::vector<QStringList>> rows_of(sqlite3* db, const char* query) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, query, -1, &raw, nullptr) != SQLITE_OK) return fail(sqlite_error(db));
    Statement stmt(raw);
    std::vector<QStringList> rows;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        QStringList row;
        for (int i = 0; i < sqlite3_column_count(raw); ++i)
            row << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(raw, i)),
                                     sqlite3_column_bytes(raw, i));
        rows.push_back(row);
    }
    if (rc != SQLITE_DONE) return fail(sqlite_error(db));
    return rows;
}

Result<void> exec(sqlite3* db, const QString& sql) {
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(sqlite_error(db));
    return {};
}

// Drops one virtual table, its rows kept first in an ordinary table beside it
// (they may be a user's: a page could have made one in the place of its own
// table); answers where they went, if it held any.
Result<std::optional<QString>> drop_virtual_table(sqlite3* db, const QString& name) {
    // Fails here when its module is missing: then nothing can read it, nor drop it.
    auto counted = rows_of(db, ("SELECT count(*) FROM main." + quoted_name(name)).toUtf8().constData());
    if (!counted) return counted.error();
    if (counted.value().at(0).at(0) == "0") {
        if (auto dropped = exec(db, "DROP TABLE main." + quoted_name(name)); !dropped) return dropped.error();
        return std::optional<QString>();
    }
    auto names = rows_of(db, "SELECT name FROM main.sqlite_schema");
    if (!names) return names.error();
    QSet<QString> taken;
    for (const QStringList& row : names.value()) taken.insert(row.at(0).toLower());
    QString kept = name + "_kept";
    for (int n = 2; taken.contains(kept.toLower()); ++n) kept = name + "_kept_" + QString::number(n);
    if (auto began = exec(db, "BEGIN"); !began) return began.error();
    auto moved = exec(db, "CREATE TABLE main." + quoted_name(kept) + " AS SELECT * FROM main." + quoted_name(name) +
                              "; DROP TABLE main." + quoted_name(name) + "; COMMIT");
    if (!moved) {
        // The file as it was; never a transaction left open for the pages' statements.
        if (!sqlite3_get_autocommit(db)) (void)exec(db, "ROLLBACK");
        return moved.error();
    }
    return std::optional<QString>(kept);
}

}  // namespace

void SqlConnection::drop_strays(const QString& path) {
    // Triggers first, each named, before a view or table takes its own with it.
    auto strays = rows_of(db_,
                          "SELECT type, name, sql FROM main.sqlite_schema WHERE type IN ('trigger', 'view', 'table') "
                          "ORDER BY CASE type WHEN 'trigger' THEN 0 WHEN 'view' THEN 1 ELSE 2 END, rowid");
    if (!strays) {
        log::record(log::Level::Warn, kLogTarget,
                    QStringLiteral("the schema of %1 could not be read for triggers, views and virtual tables: %2")
                        .arg(path, strays.error().text)
                        .toStdString());
        return;
    }
    for (const QStringList& stray : strays.value()) {
        const QString& type = stray.at(0);
        const QString& name = stray.at(1);
        const bool virtual_table =
            type == "table" && stray.at(2).simplified().startsWith("CREATE VIRTUAL TABLE", Qt::CaseInsensitive);
        if (type == "table" && !virtual_table) continue;
        const QString what =
            QStringLiteral("%1 \"%2\"").arg(virtual_table ? QStringLiteral("virtual table") : type, name);
        Result<std::optional<QString>> dropped = std::optional<QString>();
        if (virtual_table) {
            dropped = drop_virtual_table(db_, name);
        } else if (auto done =
                       exec(db_, QStringLiteral("DROP %1 IF EXISTS main.%2").arg(type.toUpper(), quoted_name(name)));
                   !done) {
            dropped = done.error();
        }
        QString told;
        if (!dropped) {
            told = QStringLiteral(
                       "the database file %1 holds %2, which no page may make, and it could not be dropped: "
                       "%3; %4")
                       .arg(path, what, dropped.error().text,
                            virtual_table ? QStringLiteral("it stays in the file")
                                          : QStringLiteral("the program's connections never run it"));
        } else if (dropped.value()) {
            told = QStringLiteral(
                       "the database file %1 held %2, which no page may make; its rows were kept in the "
                       "table \"%3\", and it was dropped")
                       .arg(path, what, *dropped.value());
        } else {
            told =
                QStringLiteral("the database file %1 held %2, which no page may make; it was dropped").arg(path, what);
        }
        log::record(log::Level::Warn, kLogTarget, told.toStdString());
    }
}

int SqlConnection::on_progress(void* self) {
    auto* connection = static_cast<SqlConnection*>(self);
    if (connection->stop_ != SqlStop::None) return 1;
    if (SteadyClock::now() < connection->deadline_) return 0;
    connection->timed_out_ = true;
    return 1;
}

bool SqlConnection::must_stop(void* self) { return on_progress(self) != 0; }

int SqlConnection::on_busy(void* self, int) {
    auto* connection = static_cast<SqlConnection*>(self);
    if (connection->stop_ != SqlStop::None || SteadyClock::now() >= connection->deadline_) return 0;
    sqlite3_sleep(10);
    return 1;
}

Error SqlConnection::failure() {
    if (!refusal_.isEmpty()) return fail(refusal_);
    // Told apart from a full disk, which passes: this statement would fail again.
    if (temp_.refused) {
        // The temporary database, left in its error state, is rolled back and
        // shrunk at its next read: done now, to give its files back at once.
        sqlite3_exec(db_, "SELECT count(*) FROM temp.sqlite_schema", nullptr, nullptr, nullptr);
        return fail(temp_full_text(temp_.account->bound));
    }
    // A large block refused to a statement that had to stop: ended as the interrupt would have.
    if ((sqlite3_errcode(db_) & 0xff) == SQLITE_NOMEM && large_ && large_->refused()) {
        if (stop_ != SqlStop::None) return fail(stopped_text(stop_));
        return fail(overran_text(limit_));
    }
    met_damage_ = is_damage(sqlite3_extended_errcode(db_));
    moved_ = sqlite3_extended_errcode(db_) == SQLITE_READONLY_DBMOVED;
    if ((sqlite3_errcode(db_) & 0xff) == SQLITE_INTERRUPT) {
        if (stop_ != SqlStop::None) return fail(stopped_text(stop_));
        if (timed_out_) return fail(overran_text(limit_));
    }
    return fail(sqlite_error(db_));
}

void SqlConnection::start_clock(std::chrono::milliseconds limit) {
    timed_out_ = false;
    limit_ = limit;
    deadline_ = SteadyClock::now() + limit;
}

bool SqlConnection::file_moved() {
    if (moved_) return true;
    // SQLite compares the file at the path with the one it holds (a stat of the path).
    int moved = 0;
    return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0;
}

std::optional<std::vector<SchemaEntry>> SqlConnection::schema() {
    if (stop_ != SqlStop::None) return std::nullopt;
    start_clock(bounds_.time_limit);
    TempGaugeScope counted(&temp_);
    return read_schema(db_);
}

void SqlConnection::create_schema(const std::vector<SchemaEntry>& schema) {
    if (stop_ != SqlStop::None) return;
    start_clock(bounds_.time_limit);
    TempGaugeScope counted(&temp_);
    qm::create_schema(db_, schema);
}

SqlConnection::~SqlConnection() { sqlite3_close_v2(db_); }

void SqlConnection::interrupt() { sqlite3_interrupt(db_); }

Result<ExecuteOutcome> SqlConnection::execute(const QString& query, const QJsonArray& values,
                                              std::optional<std::chrono::milliseconds> limit) {
    const sqlite3_int64 before = sqlite3_total_changes64(db_);
    auto ran = run(query, values, nullptr, limit);
    if (!ran) return ran.error();
    return ExecuteOutcome{static_cast<qint64>(sqlite3_total_changes64(db_) - before),
                          static_cast<qint64>(sqlite3_last_insert_rowid(db_))};
}

Result<QJsonArray> SqlConnection::select(const QString& query, const QJsonArray& values,
                                         std::optional<std::chrono::milliseconds> limit) {
    QJsonArray rows;
    auto ran = run(query, values, &rows, limit);
    if (!ran) return ran.error();
    return rows;
}

Result<void> SqlConnection::run(const QString& query, const QJsonArray& values, QJsonArray* rows,
                                std::optional<std::chrono::milliseconds> limit) {
    if (stop_ != SqlStop::None) return fail(stopped_text(stop_));
    refusal_.clear();
    TempGaugeScope counted(&temp_);
    LargeAllocationScope large(&SqlConnection::must_stop, this);
    large_ = &large;
    struct Forget {
        const LargeAllocationScope*& large;
        ~Forget() { large = nullptr; }
    } forget{large_};
    temp_.refused = false;
    met_damage_ = false;
    moved_ = false;
    touched_schema_ = false;
    // Counting a 50 MB text's bytes takes a while: once per command.
    start_clock(limit ? *limit : bounds_.time_limit_for(carried_bytes(query, values)));
    qint64 answer_bytes = 0;
    const QByteArray sql = query.toUtf8();
    // SQLite reads a query only up to a NUL: what follows would never be run.
    if (const qsizetype nul = sql.indexOf('\0'); nul >= 0)
        return fail(QStringLiteral("invalid query: a NUL character at byte %1").arg(nul));
    const char* tail = sql.constData();
    const char* const end = tail + sql.size();
    qsizetype used = 0;
    while (tail < end) {
        sqlite3_stmt* raw = nullptr;
        const char* rest = nullptr;
        if (const int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &rest); rc != SQLITE_OK) {
            // The program outgrew SQLITE_LIMIT_VDBE_OP, which SQLite tells as out of memory.
            if ((rc & 0xff) == SQLITE_NOMEM && !large.refused()) return fail(too_large_text());
            return failure();
        }
        Statement stmt(raw);
        if (rest <= tail) break;  // nothing more was read: never spin on the same text
        tail = rest;
        if (!stmt) continue;  // only blanks or a comment

        const int placeholders = sqlite3_bind_parameter_count(raw);
        const bool last = only_blank(rest, end);
        if (used + placeholders > values.size() || (last && used + placeholders != values.size()))
            return fail(count_mismatch(values.size(), used + placeholders));
        {
            // The values are held already, as the page sent them: their copies
            // for SQLite are never refused, however late the statement gets here.
            LargeAllocationScope bound_values(&never_stops, nullptr);
            for (int i = 1; i <= placeholders; ++i, ++used) {
                const int rc = bind_value(raw, i, values.at(used));
                if (rc == kBadBytes)
                    return fail(QStringLiteral("value %1 holds bytes that are not valid base64").arg(used + 1));
                if (rc != SQLITE_OK) return failure();
            }
        }
        for (;;) {
            const int rc = sqlite3_step(raw);
            if (rc == SQLITE_ROW) {
                if (!rows) continue;
                if (rows->size() >= bounds_.max_answer_rows)
                    return fail(QStringLiteral("answer too large: more than %1 rows").arg(bounds_.max_answer_rows));
                answer_bytes += row_bytes(raw);
                if (answer_bytes > bounds_.max_answer_bytes)
                    return fail(QStringLiteral("answer too large: more than %1 bytes").arg(bounds_.max_answer_bytes));
                rows->append(row_object(raw));
                continue;
            }
            if (rc == SQLITE_DONE) break;
            return failure();
        }
    }
    if (used != values.size()) return fail(count_mismatch(values.size(), used));
    return {};
}

Result<QString> sqlite_path(const QString& connection, const QString& config_dir) {
    if (!connection.startsWith(kScheme))
        return fail(QStringLiteral("unsupported connection string: %1 (expected sqlite:<file name>)").arg(connection));
    const QString name = connection.mid(kScheme.size());
    const QString cleaned = QDir::cleanPath(name);
    const Error outside =
        fail(QStringLiteral("invalid database file name: %1 (a file inside the configuration directory)").arg(name));
    if (name.isEmpty() || name.contains(QChar(0)) || QDir::isAbsolutePath(name) || cleaned == "." || cleaned == ".." ||
        cleaned.startsWith("../"))
        return outside;
    // Checked as the file scope checks a path: after every symbolic link is followed.
    const auto dir = canonical_path(QDir::cleanPath(config_dir));
    const auto file = canonical_path(QDir::cleanPath(config_dir + "/" + cleaned));
    if (!dir || !file || !file->startsWith(*dir == "/" ? *dir : *dir + "/")) return outside;
    return *file;
}

QString damaged_file_name(const QString& path, const QDateTime& local_time) {
    return path + ".damaged-" + local_time.toString("yyyy-MM-dd_HH-mm-ss");
}

namespace {

// Renames the damaged file and what SQLite keeps beside it, so that a stale
// journal never meets the new database.
Result<void> keep_aside(const QString& path, const QString& kept) {
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string from = QFile::encodeName(path + suffix).toStdString();
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(from, ec))) continue;
        fs::rename(from, QFile::encodeName(kept + suffix).toStdString(), ec);
        if (ec)
            return fail(QStringLiteral("cannot move %1 to %2: %3")
                            .arg(path + suffix, kept + suffix, QString::fromStdString(ec.message())));
    }
    return {};
}

}  // namespace

Result<OpenedDatabase> open_database(const QString& path, const Clock& clock, SqlBounds bounds,
                                     const std::vector<SchemaEntry>& known) {
    bool damaged = false;
    auto opened = SqlConnection::open(path, bounds, &damaged);
    if (opened) return OpenedDatabase{std::move(opened.value()), std::nullopt, {}, {}};
    if (!damaged) return opened.error();
    return begin_anew(path, opened.error().text, clock, bounds, known);
}

Result<OpenedDatabase> begin_anew(const QString& path, const QString& damage, const Clock& clock, SqlBounds bounds,
                                  const std::vector<SchemaEntry>& known) {
    const QString first = damaged_file_name(path, clock.local_now());
    QString kept = first;
    for (int n = 2; QFileInfo::exists(kept) || QFileInfo(kept).isSymLink(); ++n)
        kept = first + "-" + QString::number(n);
    if (auto moved = keep_aside(path, kept); !moved) return moved.error();
    auto carried = salvage_database(kept, path, known);
    if (!carried) return carried.error();
    auto fresh = SqlConnection::open(path, bounds);
    if (!fresh) return fresh.error();
    return OpenedDatabase{std::move(fresh.value()), kept, damage, std::move(carried.value())};
}

// ---- SqlService ----

// A statement under way, answered once: by its own thread, or by the watchdog.
struct SqlService::Run {
    std::mutex mutex;
    bool over = false;
    Respond respond;
    std::chrono::milliseconds limit;
    SteadyClock::time_point give_up_at;
};

struct SqlService::Database {
    QString connection;
    QString path;
    std::map<QString, int> holders;         // loads by window label; guarded by SqlService::mutex_
    std::shared_ptr<SqlConnection> sqlite;  // used on the queue's thread; set and stopped under mutex_
    // Its last connection went (with an overrun, or its file moved): the next
    // statement opens one. Guarded by mutex_.
    bool let_go = false;
    std::vector<SchemaEntry> schema;  // as last seen on a sound file; used on the queue's thread
    QString running_label;            // whose command is under way; guarded by SqlService::mutex_
    std::shared_ptr<Run> running;     // guarded by SqlService::mutex_
    // Statements sent and not yet taken, by window; the queue holds one turn for each.
    std::map<QString, std::deque<std::function<void()>>> waiting;  // guarded by SqlService::mutex_
    QString last_served;                                           // guarded by SqlService::mutex_
    SerialQueue queue;                                             // last: joined before the connection goes
};

SqlService::SqlService(QString config_dir, Recovered recovered, const Clock& clock, SqlBounds bounds,
                       const platform::DescriptorGauge& descriptors)
    : config_dir_(std::move(config_dir)),
      recovered_(std::move(recovered)),
      clock_(clock),
      bounds_(bounds),
      descriptors_(descriptors),
      watchdog_([this] { watch(); }) {
    // Before this service's first use of SQLite, which the watchdog never makes.
    install_bounded_allocator();
}

SqlService::~SqlService() {
    std::map<QString, std::shared_ptr<Database>> open;
    std::vector<std::shared_ptr<Database>> closing;
    std::vector<std::pair<Respond, Error>> answers;
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
        for (auto& [name, db] : open_)
            if (db->sqlite) db->sqlite->stop(SqlStop::Ending);
        for (auto& db : closing_)
            if (db->sqlite) db->sqlite->stop(SqlStop::Ending);
        // Exit waits for no statement: one that does not look at the clock would hold it.
        for (auto& [name, db] : open_) give_up(*db, fail(stopped_text(SqlStop::Ending)), answers);
        for (auto& db : closing_) give_up(*db, fail(stopped_text(SqlStop::Ending)), answers);
        open.swap(open_);
        closing.swap(closing_);
    }
    watchdog_wake_.notify_all();
    may_start_.notify_all();
    watchdog_.join();
    for (auto& [respond, error] : answers) respond(std::move(error));
    // Joined outside the lock: a queued task still takes it, and finds the service ending.
}

void SqlService::watch() {
    std::unique_lock lock(mutex_);
    while (!ending_) {
        std::optional<SteadyClock::time_point> next;
        std::vector<std::pair<Respond, Error>> answers;
        const auto now = SteadyClock::now();
        auto look = [&](Database& db) {
            if (!db.running) return;
            if (now >= db.running->give_up_at) {
                give_up(db, fail(overran_text(db.running->limit)), answers);
            } else if (!next || db.running->give_up_at < *next) {
                next = db.running->give_up_at;
            }
        };
        for (auto& [name, db] : open_) look(*db);
        for (auto& db : closing_) look(*db);
        if (!answers.empty()) {
            lock.unlock();
            for (auto& [respond, error] : answers) respond(std::move(error));
            lock.lock();
            continue;
        }
        if (next)
            watchdog_wake_.wait_until(lock, *next);
        else
            watchdog_wake_.wait(lock);
    }
}

void SqlService::give_up(Database& db, const Error& why, std::vector<std::pair<Respond, Error>>& answers) {
    std::shared_ptr<Run> run = std::exchange(db.running, nullptr);
    if (!run) return;
    WindowLoad& load = window(db.running_label);
    {
        std::lock_guard hold(run->mutex);
        if (run->over) return;  // it answered meanwhile and goes on by itself
        run->over = true;
        // Counted down by its thread once the statement returns.
        ++*load.given_up;
    }
    --load.running;
    may_start_.notify_all();
    const QString label = std::exchange(db.running_label, QString());
    if (std::shared_ptr<SqlConnection> stuck = std::exchange(db.sqlite, nullptr)) {
        // Ends it at SQLite's next look; its thread holds the connection and closes it then.
        stuck->stop(ending_ ? SqlStop::Ending : SqlStop::PageGone);
        stuck->interrupt();
    }
    db.let_go = true;
    db.queue.let_go_of_current();
    if (!ending_)
        log::record(log::Level::Warn, kLogTarget,
                    QStringLiteral("a statement of window %1 on %2 was given up on: %3; later statements "
                                   "use a new connection")
                        .arg(label, db.connection, why.text)
                        .toStdString());
    answers.emplace_back(std::move(run->respond), why);
}

void SqlService::load(const QString& label, const QString& connection, Respond respond) {
    auto path = sqlite_path(connection, config_dir_);
    if (!path) return respond(path.error());
    std::lock_guard lock(mutex_);
    reap();
    if (!loaded_by(label, connection) && databases_of(label) >= bounds_.max_databases)
        return respond(fail(QStringLiteral("too many databases: a window may hold %1 at once; close one first")
                                .arg(bounds_.max_databases)));
    auto& db = open_[connection];
    if (!db) {
        db = std::make_shared<Database>();
        db->connection = connection;
        db->path = path.value();
    }
    ++db->holders[label];
    Database* raw = db.get();
    db->queue.post([this, raw, label, respond = std::move(respond)] {
        {
            std::lock_guard lock(mutex_);
            if (raw->sqlite) return respond(QJsonValue(raw->connection));
        }
        auto opened = open_for_load(*raw);
        if (!opened) {
            {
                std::lock_guard lock(mutex_);
                auto it = open_.find(raw->connection);
                if (it != open_.end() && it->second.get() == raw) release(it->second, label, false);
            }
            respond(opened.error());
            return;
        }
        remember_schema(*raw, *opened.value().connection);
        {
            std::lock_guard lock(mutex_);
            raw->sqlite = std::move(opened.value().connection);
            raw->let_go = false;
            if (ending_) raw->sqlite->stop(SqlStop::Ending);
        }
        // Told before the answer, so that the page that loads hears of it first.
        if (opened.value().kept && recovered_)
            recovered_(Recovery{label,
                                raw->connection,
                                raw->path,
                                *opened.value().kept,
                                opened.value().damage,
                                std::move(opened.value().carried),
                                {label}});
        respond(QJsonValue(raw->connection));
    });
}

std::shared_ptr<SqlService::Database> SqlService::loaded_by(const QString& label, const QString& connection) {
    auto it = open_.find(connection);
    if (it == open_.end() || !it->second->holders.contains(label)) return nullptr;
    return it->second;
}

qsizetype SqlService::databases_of(const QString& label) const {
    return std::count_if(open_.begin(), open_.end(),
                         [&](const auto& db) { return db.second->holders.contains(label); });
}

Result<OpenedDatabase> SqlService::open_for_load(const Database& db) {
    {
        std::lock_guard lock(mutex_);
        // Loads opening at the same time count too: each will take a descriptor.
        if (auto room = check_descriptor_reserve(descriptors_, opening_); !room) return room.error();
        ++opening_;
    }
    auto opened = open_database(db.path, clock_, bounds_, db.schema);
    std::lock_guard lock(mutex_);
    --opening_;
    return opened;
}

void SqlService::execute(const QString& label, const QString& connection, QString query, QJsonArray values,
                         Respond respond) {
    run_queued(label, connection, std::move(respond), std::move(query), std::move(values), false);
}

void SqlService::select(const QString& label, const QString& connection, QString query, QJsonArray values,
                        Respond respond) {
    run_queued(label, connection, std::move(respond), std::move(query), std::move(values), true);
}

SqlService::WindowLoad& SqlService::window(const QString& label) {
    WindowLoad& load = windows_[label];
    if (!load.temp) load.temp = std::make_shared<TempAccount>(bounds_.max_temp_bytes);
    return load;
}

std::optional<Error> SqlService::given_up_refusal(const QString& label) {
    const int own = *window(label).given_up;
    if (own >= bounds_.max_given_up_running) return fail(refused_text(own));
    if (own == 0) return std::nullopt;
    int total = 0;
    for (const auto& [name, load] : windows_) total += *load.given_up;
    if (total >= bounds_.max_given_up_total) return fail(refused_text(total));
    return std::nullopt;
}

std::optional<Error> SqlService::refusal(const Database& db, const QString& label, quint64 epoch) {
    if (ending_) return fail(stopped_text(SqlStop::Ending));
    if (page_epochs_[label] != epoch) return fail(stopped_text(SqlStop::PageGone));
    // A load whose opening failed leaves nothing for the statements queued behind it.
    if (!db.sqlite && !db.let_go) return fail(not_loaded(db.connection));
    return given_up_refusal(label);
}

void SqlService::run_queued(const QString& label, const QString& connection, Respond respond, QString query,
                            QJsonArray values, bool rows) {
    std::lock_guard lock(mutex_);
    auto db = loaded_by(label, connection);
    if (!db) return respond(fail(not_loaded(connection)));
    // Answered at once while the window's statements given up on fill the bound.
    if (auto refused = given_up_refusal(label)) return respond(*refused);
    Database* raw = db.get();
    const quint64 epoch = page_epochs_[label];
    WindowLoad& load = window(label);
    // Waits for its window's turn: the database's thread takes the windows'
    // statements in turn, so that a save waits on no more than one statement of
    // each other window holding the database, however many it sent.
    raw->waiting[label].push_back([this, raw, label, epoch, given_up = load.given_up, temp = load.temp,
                                   query = std::move(query), values = std::move(values), rows,
                                   respond = std::move(respond)] {
        const std::chrono::milliseconds limit = bounds_.time_limit_for(carried_bytes(query, values));
        const Command command = [&query, &values, rows, limit, &temp](SqlConnection& sqlite) -> Result<QJsonValue> {
            sqlite.charge_temp_to(temp);
            if (rows) {
                auto answer = sqlite.select(query, values, limit);
                if (!answer) return answer.error();
                return QJsonValue(answer.value());
            }
            auto done = sqlite.execute(query, values, limit);
            if (!done) return done.error();
            return QJsonValue(QJsonObject{{"rowsAffected", done.value().rows_affected},
                                          {"lastInsertId", done.value().last_insert_id}});
        };
        std::shared_ptr<SqlConnection> sqlite;
        {
            std::unique_lock lock(mutex_);
            std::optional<Error> refused;
            // Every statement of the window under way may yet be given up on: one
            // more starts only while its bound still has room for them all.
            while (!(refused = refusal(*raw, label, epoch)) &&
                   *window(label).given_up + window(label).running >= bounds_.max_given_up_running)
                may_start_.wait(lock);
            if (refused) return respond(*refused);
            ++window(label).running;
            sqlite = raw->sqlite;
        }
        // Gives the statement's place up once it is answered.
        auto answer_with = [this, &respond, &label](Result<QJsonValue> answer) {
            {
                std::lock_guard lock(mutex_);
                --window(label).running;
            }
            may_start_.notify_all();
            respond(std::move(answer));
        };
        // The last connection went with a statement given up on, or its file was replaced.
        if (const bool moved = sqlite && sqlite->file_moved(); !sqlite || moved) {
            auto fresh = open_again(*raw, label, moved);
            if (!fresh) return answer_with(fresh.error());
            sqlite = std::move(fresh.value());
        }
        auto run = std::make_shared<Run>();
        run->respond = respond;
        run->limit = limit;
        run->give_up_at = SteadyClock::now() + run->limit + kGiveUpGrace;
        {
            std::lock_guard lock(mutex_);
            raw->running_label = label;
            raw->running = run;
            if (!ending_) sqlite->resume();
        }
        watchdog_wake_.notify_all();
        auto answer = command(*sqlite);
        {
            std::lock_guard hold(run->mutex);
            if (run->over) {
                // Given up on: the caller has its answer and the queue another thread;
                // the service may be gone. Only the connection is left, closed here.
                sqlite.reset();
                --*given_up;
                return;
            }
            run->over = true;
        }
        {
            std::lock_guard lock(mutex_);
            raw->running.reset();
        }
        if (!answer && sqlite->met_damage()) {
            sqlite.reset();  // closed before its file moves
            answer = recover(*raw, label, answer.error(), command);
        } else if (!answer && sqlite->file_moved()) {
            // Replaced between the look before it and its first write, which changed nothing.
            auto fresh = open_again(*raw, label, true);
            answer = fresh ? command(*fresh.value()) : Result<QJsonValue>(fresh.error());
        }
        {
            std::lock_guard lock(mutex_);
            raw->running_label.clear();
            sqlite = raw->sqlite;  // the one it ran on last
        }
        if (answer && sqlite && sqlite->touched_schema()) remember_schema(*raw, *sqlite);
        answer_with(std::move(answer));
    });
    db->queue.post([this, raw] {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            next = take_turn(*raw);
        }
        if (next) next();
    });
}

std::function<void()> SqlService::take_turn(Database& db) {
    // The first window after the one served last, in the order of their labels, round and round.
    auto it = db.waiting.upper_bound(db.last_served);
    if (it == db.waiting.end()) it = db.waiting.begin();
    if (it == db.waiting.end()) return {};
    std::function<void()> next = std::move(it->second.front());
    it->second.pop_front();
    db.last_served = it->first;
    if (it->second.empty()) db.waiting.erase(it);
    return next;
}

Result<QJsonValue> SqlService::recover(Database& db, const QString& label, Error met, const Command& command) {
    std::shared_ptr<SqlConnection> damaged;
    {
        std::lock_guard lock(mutex_);
        damaged.swap(db.sqlite);
    }
    damaged.reset();  // closed before its file moves
    auto fresh = begin_anew(db.path, met.text, clock_, bounds_, db.schema);
    std::vector<QString> windows;
    {
        std::lock_guard lock(mutex_);
        if (fresh) {
            db.sqlite = std::move(fresh.value().connection);
        } else if (auto again = SqlConnection::open(db.path, bounds_)) {
            // Left where it was: the statements go on meeting the damage and failing.
            db.sqlite = std::move(again.value());
        }
        if (db.sqlite && ending_) db.sqlite->stop(SqlStop::Ending);
        for (const auto& [holder, loads] : db.holders) windows.push_back(holder);
    }
    if (!fresh) {
        log::error(kLogTarget, QStringLiteral("damaged database %1 (%2) could not be replaced: %3")
                                   .arg(db.path, met.text, fresh.error().text)
                                   .toStdString());
        return met;
    }
    if (recovered_)
        recovered_(Recovery{label, db.connection, db.path, *fresh.value().kept, met.text,
                            std::move(fresh.value().carried), std::move(windows)});
    // A statement that fails as damaged changed nothing: it runs again on the new file.
    return db.sqlite ? command(*db.sqlite) : Result<QJsonValue>(fail(not_loaded(db.connection)));
}

Result<std::shared_ptr<SqlConnection>> SqlService::open_again(Database& db, const QString& label, bool moved) {
    {
        // Until a connection is open again, each statement tries anew.
        std::lock_guard lock(mutex_);
        db.sqlite.reset();
        db.let_go = true;
    }
    if (moved)
        log::record(log::Level::Warn, kLogTarget,
                    QStringLiteral("the database file %1 was replaced or moved while %2 was open; it is opened again")
                        .arg(db.path, db.connection)
                        .toStdString());
    auto opened = open_database(db.path, clock_, bounds_, db.schema);
    if (!opened) return opened.error();
    std::shared_ptr<SqlConnection> sqlite = std::move(opened.value().connection);
    // Moved away or removed: a new file was made, and the pages' tables are begun in it.
    if (auto schema = sqlite->schema(); schema && schema->empty()) sqlite->create_schema(db.schema);
    remember_schema(db, *sqlite);
    std::vector<QString> windows;
    {
        std::lock_guard lock(mutex_);
        db.sqlite = sqlite;
        db.let_go = false;
        if (ending_) sqlite->stop(SqlStop::Ending);
        for (const auto& [holder, loads] : db.holders) windows.push_back(holder);
    }
    if (opened.value().kept && recovered_)
        recovered_(Recovery{label, db.connection, db.path, *opened.value().kept, opened.value().damage,
                            std::move(opened.value().carried), std::move(windows)});
    return sqlite;
}

void SqlService::remember_schema(Database& db, SqlConnection& sqlite) {
    if (auto schema = sqlite.schema()) db.schema = std::move(*schema);
}

void SqlService::close(const QString& label, const std::optional<QString>& connection, Respond respond) {
    std::lock_guard lock(mutex_);
    if (connection) {
        auto db = loaded_by(label, *connection);
        if (!db) return respond(fail(not_loaded(*connection)));
        release(db, label, true);
    } else {
        release_all(label);
    }
    respond(QJsonValue(true));
}

void SqlService::page_closed(const QString& label) {
    std::lock_guard lock(mutex_);
    ++page_epochs_[label];
    may_start_.notify_all();
    auto stop_page = [&label](const std::shared_ptr<Database>& db) {
        if (db->sqlite && db->running_label == label) db->sqlite->stop(SqlStop::PageGone);
    };
    for (auto& [name, db] : open_) stop_page(db);
    for (auto& db : closing_) stop_page(db);
    release_all(label);
    reap();
}

void SqlService::release_all(const QString& label) {
    std::vector<std::shared_ptr<Database>> held;
    for (auto& [name, db] : open_)
        if (db->holders.contains(label)) held.push_back(db);
    for (auto& db : held) release(db, label, true);
}

void SqlService::release(std::shared_ptr<Database> db, const QString& label, bool all) {
    auto it = db->holders.find(label);
    if (it == db->holders.end()) return;
    if (all || --it->second == 0) db->holders.erase(it);
    if (!db->holders.empty()) return;
    // The last window let go: close after the statements already queued.
    Database* raw = db.get();
    db->queue.post([this, raw] {
        std::shared_ptr<SqlConnection> closing;
        std::lock_guard lock(mutex_);
        closing.swap(raw->sqlite);
    });
    db->queue.finish();
    closing_.push_back(db);
    open_.erase(db->connection);
}

void SqlService::reap() {
    std::erase_if(closing_, [](const std::shared_ptr<Database>& db) { return db->queue.finished(); });
}

// ---- plug-in ----

namespace {

class SqlPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("sql"); }

    Result<void> setup(App& app) override {
        service_ = std::make_unique<SqlService>(app.dirs().config, [&app](const SqlService::Recovery& r) {
            QStringList counts;
            QJsonObject carried;
            for (const CarriedRows& table : r.carried) {
                counts << QStringLiteral("%1 of %2").arg(table.rows).arg(table.table);
                carried.insert(table.table, table.rows);
            }
            const QString what = counts.isEmpty() ? QStringLiteral("nothing could be read from it")
                                                  : "the rows that could be read carried over: " + counts.join(", ");
            log::error(kLogTarget, QStringLiteral("damaged database %1 (%2) kept as %3; a new database was started, %4")
                                       .arg(r.path, r.damage, r.kept, what)
                                       .toStdString());
            const QJsonObject payload{{"db", r.connection}, {"kept", r.kept}, {"carried", carried}};
            for (const QString& window : r.windows) app.emit_to(window, QStringLiteral("database-recovered"), payload);
        });
        return {};
    }

    bool handle(App& app, Invocation& inv) override {
        static const CommandTable<SqlPlugin> commands{
            {"load", &SqlPlugin::load},
            {"execute", [](SqlPlugin& self, App&, Invocation& inv) { self.run_statement(inv, &SqlService::execute); }},
            {"select", [](SqlPlugin& self, App&, Invocation& inv) { self.run_statement(inv, &SqlService::select); }},
            {"close", &SqlPlugin::close},
        };
        if (!commands.knows(inv.command)) return false;
        if (!service_) return args::answer(inv, fail(QStringLiteral("the SQL service is not running")));
        return commands.dispatch(*this, app, inv);
    }

    void on_page_closed(App&, const QString& label) override {
        if (service_) service_->page_closed(label);
    }

    // The statement under way is stopped and queued ones are dropped: exit never waits on a page.
    void on_exit(App&) override { service_.reset(); }

private:
    void close(App&, Invocation& inv) {
        std::optional<QString> db;
        if (args::given(inv.args, "db")) {
            auto name = args::string(inv.args, "db", inv.command);
            if (!name) return inv.respond(name.error());
            db = name.value();
        }
        service_->close(inv.caller.label, db, inv.respond);
    }

    void load(App&, Invocation& inv) {
        auto db = args::string(inv.args, "db", inv.command);
        if (!db) return inv.respond(db.error());
        service_->load(inv.caller.label, db.value(), inv.respond);
    }

    using Statement = void (SqlService::*)(const QString&, const QString&, QString, QJsonArray, Respond);
    void run_statement(Invocation& inv, Statement statement) {
        auto db = args::string(inv.args, "db", inv.command);
        if (!db) return inv.respond(db.error());
        auto query = args::string(inv.args, "query", inv.command);
        if (!query) return inv.respond(query.error());
        auto values = args::array_or_empty(inv.args, "values", inv.command);
        if (!values) return inv.respond(values.error());
        (service_.get()->*statement)(inv.caller.label, db.value(), query.value(), values.value(), inv.respond);
    }

    std::unique_ptr<SqlService> service_;
};

}  // namespace

std::unique_ptr<Plugin> sql_plugin() { return std::make_unique<SqlPlugin>(); }

}  // namespace qm
