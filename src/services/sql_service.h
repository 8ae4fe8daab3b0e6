#pragma once
// "sql": the pages' SQLite databases. A connection string names a file in the
// configuration directory; the windows that load the same string share one
// connection with its own worker thread.
#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "shell/plugin.h"
#include "shell/result.h"

struct sqlite3;

namespace qm {

class SerialQueue;

struct ExecuteOutcome {
    qint64 rows_affected = 0;
    qint64 last_insert_id = 0;
};

// One open database with foreign keys on. Not thread-safe: one thread at a time.
class SqlConnection {
public:
    static Result<std::unique_ptr<SqlConnection>> open(const QString& path);
    ~SqlConnection();
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;

    // Runs every statement of `query`; `values` bind their "?" placeholders in turn.
    Result<ExecuteOutcome> execute(const QString& query, const QJsonArray& values);
    // The rows of every statement of `query`, each an object keyed by column name.
    Result<QJsonArray> select(const QString& query, const QJsonArray& values);

private:
    explicit SqlConnection(sqlite3* db) : db_(db) {}
    Result<void> run(const QString& query, const QJsonArray& values, QJsonArray* rows);

    sqlite3* db_;
};

// The file a connection string names: "sqlite:<file>" inside `config_dir`.
Result<QString> sqlite_path(const QString& connection, const QString& config_dir);

// The registry of open databases by connection string. Every answer comes
// through `respond`, from the database's worker thread.
class SqlService {
public:
    explicit SqlService(QString config_dir);
    ~SqlService();  // waits for statements under way

    void load(const QString& label, const QString& connection, Respond respond);
    void execute(const QString& label, const QString& connection, QString query, QJsonArray values, Respond respond);
    void select(const QString& label, const QString& connection, QString query, QJsonArray values, Respond respond);
    // Without a connection string: every database of the window.
    void close(const QString& label, const std::optional<QString>& connection, Respond respond);
    void page_closed(const QString& label);

private:
    struct Database;
    std::shared_ptr<Database> loaded_by(const QString& label, const QString& connection);
    // Runs `statement` on the connection's worker thread, behind what is already queued there.
    void run_queued(const QString& label, const QString& connection, Respond respond,
                    std::function<Result<QJsonValue>(SqlConnection&)> statement);
    void release(std::shared_ptr<Database> db, const QString& label, bool all);  // under mutex_
    void release_all(const QString& label);                                       // under mutex_
    void reap();                                                                          // under mutex_

    QString config_dir_;
    std::mutex mutex_;
    std::map<QString, std::shared_ptr<Database>> open_;
    std::vector<std::shared_ptr<Database>> closing_;
};

std::unique_ptr<Plugin> sql_plugin();

}  // namespace qm
