#include "services/sql_service.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <sqlite3.h>

#include "platform/paths.h"
#include "services/serial_queue.h"
#include "services/service_args.h"
#include "shell/app.h"
#include "shell/json_bytes.h"

namespace qm {
namespace {

constexpr int kBusyTimeoutMs = 5000;
const QString kScheme = QStringLiteral("sqlite:");
constexpr int kBadBytes = -1;  // not an SQLite code: a bytes value that does not decode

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

int bind_value(sqlite3_stmt* stmt, int index, const QJsonValue& value) {
    switch (value.type()) {
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        return sqlite3_bind_null(stmt, index);
    case QJsonValue::Bool:
        return sqlite3_bind_int(stmt, index, value.toBool() ? 1 : 0);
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
    case SQLITE_INTEGER:
        return QJsonValue(static_cast<qint64>(sqlite3_column_int64(stmt, column)));
    case SQLITE_FLOAT:
        return QJsonValue(sqlite3_column_double(stmt, column));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
        return QJsonValue(QString::fromUtf8(text, sqlite3_column_bytes(stmt, column)));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, column));
        return bytes_to_json(QByteArray(data, sqlite3_column_bytes(stmt, column)));
    }
    default:
        return QJsonValue(QJsonValue::Null);
    }
}

QJsonObject row_object(sqlite3_stmt* stmt) {
    QJsonObject row;
    const int columns = sqlite3_column_count(stmt);
    for (int i = 0; i < columns; ++i) row.insert(QString::fromUtf8(sqlite3_column_name(stmt, i)), column_value(stmt, i));
    return row;
}

QString not_loaded(const QString& connection) { return QStringLiteral("database %1 is not loaded").arg(connection); }

}  // namespace

// ---- SqlConnection ----

Result<std::unique_ptr<SqlConnection>> SqlConnection::open(const QString& path) {
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return fail(QStringLiteral("unable to create the folder of %1").arg(path));
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        const QString text = db ? sqlite_error(db) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close(db);
        return fail(text);
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    if (sqlite3_exec(db, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK) {
        const QString text = sqlite_error(db);
        sqlite3_close(db);
        return fail(text);
    }
    return std::unique_ptr<SqlConnection>(new SqlConnection(db));
}

SqlConnection::~SqlConnection() { sqlite3_close_v2(db_); }

Result<ExecuteOutcome> SqlConnection::execute(const QString& query, const QJsonArray& values) {
    const sqlite3_int64 before = sqlite3_total_changes64(db_);
    auto ran = run(query, values, nullptr);
    if (!ran) return ran.error();
    return ExecuteOutcome{static_cast<qint64>(sqlite3_total_changes64(db_) - before),
                          static_cast<qint64>(sqlite3_last_insert_rowid(db_))};
}

Result<QJsonArray> SqlConnection::select(const QString& query, const QJsonArray& values) {
    QJsonArray rows;
    auto ran = run(query, values, &rows);
    if (!ran) return ran.error();
    return rows;
}

Result<void> SqlConnection::run(const QString& query, const QJsonArray& values, QJsonArray* rows) {
    const QByteArray sql = query.toUtf8();
    const char* tail = sql.constData();
    const char* const end = tail + sql.size();
    qsizetype used = 0;
    while (tail < end) {
        sqlite3_stmt* raw = nullptr;
        const char* rest = nullptr;
        if (sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &rest) != SQLITE_OK)
            return fail(sqlite_error(db_));
        Statement stmt(raw);
        tail = rest;
        if (!stmt) continue;  // only blanks or a comment

        const int placeholders = sqlite3_bind_parameter_count(raw);
        const bool last = only_blank(rest, end);
        if (used + placeholders > values.size() || (last && used + placeholders != values.size()))
            return fail(count_mismatch(values.size(), used + placeholders));
        for (int i = 1; i <= placeholders; ++i, ++used) {
            const int rc = bind_value(raw, i, values.at(used));
            if (rc == kBadBytes)
                return fail(QStringLiteral("value %1 holds bytes that are not valid base64").arg(used + 1));
            if (rc != SQLITE_OK) return fail(sqlite_error(db_));
        }
        for (;;) {
            const int rc = sqlite3_step(raw);
            if (rc == SQLITE_ROW) {
                if (rows) rows->append(row_object(raw));
                continue;
            }
            if (rc == SQLITE_DONE) break;
            return fail(sqlite_error(db_));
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
    if (name.isEmpty() || name.contains(QChar(0)) || QDir::isAbsolutePath(name) || cleaned == "." || cleaned == ".." ||
        cleaned.startsWith("../"))
        return fail(QStringLiteral("invalid database file name: %1 (a file inside the configuration directory)")
                        .arg(name));
    return QDir::cleanPath(config_dir + "/" + cleaned);
}

// ---- SqlService ----

struct SqlService::Database {
    QString connection;
    QString path;
    std::map<QString, int> holders;         // loads by window label; guarded by SqlService::mutex_
    std::unique_ptr<SqlConnection> sqlite;  // touched only on the queue's thread
    SerialQueue queue;                      // last: joined before the connection goes
};

SqlService::SqlService(QString config_dir) : config_dir_(std::move(config_dir)) {}

SqlService::~SqlService() {
    std::map<QString, std::shared_ptr<Database>> open;
    std::vector<std::shared_ptr<Database>> closing;
    {
        std::lock_guard lock(mutex_);
        open.swap(open_);
        closing.swap(closing_);
    }
    // Joined outside the lock: a queued load may still take it.
}

void SqlService::load(const QString& label, const QString& connection, Respond respond) {
    auto path = sqlite_path(connection, config_dir_);
    if (!path) return respond(path.error());
    std::lock_guard lock(mutex_);
    reap();
    auto& db = open_[connection];
    if (!db) {
        db = std::make_shared<Database>();
        db->connection = connection;
        db->path = path.value();
    }
    ++db->holders[label];
    Database* raw = db.get();
    db->queue.post([this, raw, label, respond = std::move(respond)] {
        if (!raw->sqlite) {
            auto opened = SqlConnection::open(raw->path);
            if (!opened) {
                std::lock_guard lock(mutex_);
                auto it = open_.find(raw->connection);
                if (it != open_.end() && it->second.get() == raw) release(it->second, label, false);
                respond(opened.error());
                return;
            }
            raw->sqlite = std::move(opened.value());
        }
        respond(QJsonValue(raw->connection));
    });
}

std::shared_ptr<SqlService::Database> SqlService::loaded_by(const QString& label, const QString& connection) {
    auto it = open_.find(connection);
    if (it == open_.end() || !it->second->holders.contains(label)) return nullptr;
    return it->second;
}

void SqlService::execute(const QString& label, const QString& connection, QString query, QJsonArray values,
                         Respond respond) {
    run_queued(label, connection, std::move(respond),
               [query = std::move(query), values = std::move(values)](SqlConnection& sqlite) -> Result<QJsonValue> {
                   auto done = sqlite.execute(query, values);
                   if (!done) return done.error();
                   return QJsonValue(QJsonObject{{"rowsAffected", done.value().rows_affected},
                                                 {"lastInsertId", done.value().last_insert_id}});
               });
}

void SqlService::select(const QString& label, const QString& connection, QString query, QJsonArray values,
                        Respond respond) {
    run_queued(label, connection, std::move(respond),
               [query = std::move(query), values = std::move(values)](SqlConnection& sqlite) -> Result<QJsonValue> {
                   auto rows = sqlite.select(query, values);
                   if (!rows) return rows.error();
                   return QJsonValue(rows.value());
               });
}

void SqlService::run_queued(const QString& label, const QString& connection, Respond respond,
                            std::function<Result<QJsonValue>(SqlConnection&)> statement) {
    std::lock_guard lock(mutex_);
    auto db = loaded_by(label, connection);
    if (!db) return respond(fail(not_loaded(connection)));
    Database* raw = db.get();
    db->queue.post([raw, statement = std::move(statement), respond = std::move(respond)] {
        // A load whose opening failed leaves nothing for the statements queued behind it.
        if (!raw->sqlite) return respond(fail(not_loaded(raw->connection)));
        respond(statement(*raw->sqlite));
    });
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
    db->queue.post([raw] { raw->sqlite.reset(); });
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
        service_ = std::make_unique<SqlService>(app.dirs().config);
        return {};
    }

    bool handle(App&, Invocation& inv) override {
        const QString& cmd = inv.command;
        if (cmd != "load" && cmd != "execute" && cmd != "select" && cmd != "close") return false;
        if (!service_) return args::answer(inv, fail(QStringLiteral("the SQL service is not running")));
        if (cmd == "close") {
            std::optional<QString> db;
            if (args::given(inv.args, "db")) {
                auto name = args::string(inv.args, "db", cmd);
                if (!name) return args::answer(inv, name.error());
                db = name.value();
            }
            service_->close(inv.caller.label, db, inv.respond);
            return true;
        }
        auto db = args::string(inv.args, "db", cmd);
        if (!db) return args::answer(inv, db.error());
        if (cmd == "load") {
            service_->load(inv.caller.label, db.value(), inv.respond);
            return true;
        }
        auto query = args::string(inv.args, "query", cmd);
        if (!query) return args::answer(inv, query.error());
        auto values = args::array_or_empty(inv.args, "values", cmd);
        if (!values) return args::answer(inv, values.error());
        if (cmd == "execute")
            service_->execute(inv.caller.label, db.value(), query.value(), values.value(), inv.respond);
        else
            service_->select(inv.caller.label, db.value(), query.value(), values.value(), inv.respond);
        return true;
    }

    void on_page_closed(App&, const QString& label) override {
        if (service_) service_->page_closed(label);
    }

    // Statements under way finish before the program ends.
    void on_exit(App&) override { service_.reset(); }

private:
    std::unique_ptr<SqlService> service_;
};

}  // namespace

std::unique_ptr<Plugin> sql_plugin() { return std::make_unique<SqlPlugin>(); }

}  // namespace qm
