#include "services/sql_connection.h"

#include <sqlite3.h>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>
#include <algorithm>
#include <filesystem>

#include "common/json_bytes.h"
#include "common/log.h"
#include "services/sql_functions.h"
#include "services/sql_memory.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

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

bool is_damage(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

QString too_large_text() {
    return QStringLiteral("statement too large: it needs more than %1 operations").arg(kMaxOperations);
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

QString stopped_text(SqlStop why) {
    return why == SqlStop::Ending ? QStringLiteral("statement stopped: the program is ending")
                                  : QStringLiteral("statement stopped: its page went away");
}

QString overran_text(std::chrono::milliseconds limit) {
    return QStringLiteral("statement stopped: it ran longer than %1 ms").arg(limit.count());
}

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

Result<void> exec(sqlite3* db, const QString& sql) {
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(sqlite_error(db));
    return {};
}

// Whether the table holds a row; fails when it cannot be read (a virtual
// table whose module is missing).
Result<bool> has_rows(sqlite3* db, const QString& name) {
    bool found = false;
    const auto row = [](void* found, int, char**, char**) {
        *static_cast<bool*>(found) = true;
        return 0;
    };
    const QByteArray query = ("SELECT 1 FROM main." + quoted_name(name) + " LIMIT 1").toUtf8();
    if (sqlite3_exec(db, query.constData(), row, &found, nullptr) != SQLITE_OK) return fail(sqlite_error(db));
    return found;
}

// Drops one virtual table, its rows kept first in an ordinary table beside it
// (they may be a user's: a page could have made one in the place of its own
// table); answers where they went, if it held any.
Result<std::optional<QString>> drop_virtual_table(sqlite3* db, const QString& name,
                                                  const std::vector<SchemaEntry>& schema) {
    // Fails here when its module is missing: then nothing can read it, nor drop it.
    auto held = has_rows(db, name);
    if (!held) return held.error();
    if (!held.value()) {
        if (auto dropped = exec(db, "DROP TABLE main." + quoted_name(name)); !dropped) return dropped.error();
        return std::optional<QString>();
    }
    QSet<QString> taken;
    for (const SchemaEntry& entry : schema) taken.insert(entry.name.toLower());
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
    std::optional<std::vector<SchemaEntry>> schema = read_schema(db_);
    if (!schema) {
        log::record(log::Level::Warn, kLogTarget,
                    QStringLiteral("the schema of %1 could not be read for triggers, views and virtual tables: %2")
                        .arg(path, sqlite_error(db_))
                        .toStdString());
        return;
    }
    const auto is_virtual_table = [](const SchemaEntry& entry) {
        return entry.type == "table" && entry.sql.simplified().startsWith("CREATE VIRTUAL TABLE", Qt::CaseInsensitive);
    };
    std::vector<SchemaEntry> strays;
    for (const SchemaEntry& entry : *schema)
        if (entry.type == "trigger" || entry.type == "view" || is_virtual_table(entry)) strays.push_back(entry);
    // Triggers first, each named, before a view or table takes its own with it.
    const auto rank = [](const SchemaEntry& e) { return e.type == "trigger" ? 0 : e.type == "view" ? 1 : 2; };
    std::stable_sort(strays.begin(), strays.end(), [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
    for (const SchemaEntry& stray : strays) {
        const QString& type = stray.type;
        const QString& name = stray.name;
        const bool virtual_table = is_virtual_table(stray);
        const QString what =
            QStringLiteral("%1 \"%2\"").arg(virtual_table ? QStringLiteral("virtual table") : type, name);
        Result<std::optional<QString>> dropped = std::optional<QString>();
        if (virtual_table) {
            dropped = drop_virtual_table(db_, name, *schema);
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

}  // namespace qm
