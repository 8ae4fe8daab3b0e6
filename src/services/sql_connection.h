#pragma once
// One SQLite database opened for the pages' statements: foreign keys on,
// hardened against untrusted statements (no other file, no code loaded, no
// trigger, view or temporary object made, bounded time and memory), and how a
// damaged file is kept aside and begun anew.
#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "common/result.h"
#include "platform/clock.h"
#include "services/sql_salvage.h"
#include "services/sql_temp_storage.h"

struct sqlite3;

namespace qm {

class LargeAllocationScope;

// Bounds on what one command may cost: its running time and the size of its answer.
struct SqlBounds {
    // A command's time: time_limit, and time_per_mib more for each MiB it carries
    // (its SQL text and bound values) up to max_timed_bytes, the largest value a
    // row holds. The save of a large copy writes every byte of it, and a busy
    // machine writes slowly; a page's small statements keep the base.
    std::chrono::milliseconds time_limit{5000};
    qsizetype max_answer_rows = 100'000;
    qint64 max_answer_bytes = qint64(256) << 20;  // text and blob bytes, column names included
    std::chrono::milliseconds time_per_mib{400};
    qint64 max_timed_bytes = qint64(64) << 20;
    // Statements given up on that may still run on their own threads: of one
    // window, and of every window together. Past its own bound a window's new
    // statements are refused until one ends; past the common one, so are those
    // of a window that has one of its own still running. A window with none
    // running is never refused for another's.
    int max_given_up_running = 2;
    int max_given_up_total = 4;
    // Bytes a window's statements may hold in temporary files (sorting,
    // statement journals), all its databases together.
    qint64 max_temp_bytes = qint64(1) << 30;
    // Databases (distinct connection strings) one window may hold loaded at
    // once; the pages hold one.
    int max_databases = 16;

    std::chrono::milliseconds time_limit_for(qint64 carried_bytes) const;
};

// What a command carries: the UTF-8 bytes of its SQL text and of its bound values.
qint64 carried_bytes(const QString& query, const QJsonArray& values);

// Why a statement under way is stopped from outside.
enum class SqlStop { None, PageGone, Ending };

struct ExecuteOutcome {
    qint64 rows_affected = 0;
    qint64 last_insert_id = 0;
};

// One open database with foreign keys on, hardened for untrusted statements.
// Not thread-safe: one thread at a time, except stop().
class SqlConnection {
public:
    // `damaged` (when given) tells whether a failure came from the file itself: not
    // a regular file, not a database, or malformed.
    static Result<std::unique_ptr<SqlConnection>> open(const QString& path, SqlBounds bounds = {},
                                                       bool* damaged = nullptr);
    ~SqlConnection();
    SqlConnection(const SqlConnection&) = delete;
    SqlConnection& operator=(const SqlConnection&) = delete;

    // Runs every statement of `query`; `values` bind their "?" placeholders in turn.
    // `limit` is the command's time limit when its caller has worked it out already.
    Result<ExecuteOutcome> execute(const QString& query, const QJsonArray& values,
                                   std::optional<std::chrono::milliseconds> limit = std::nullopt);
    // The rows of every statement of `query`, each an object keyed by column name.
    Result<QJsonArray> select(const QString& query, const QJsonArray& values,
                              std::optional<std::chrono::milliseconds> limit = std::nullopt);

    // From any thread: the command under way, and every later one until resume(), ends
    // with the reason's error.
    void stop(SqlStop why) { stop_ = why; }
    void resume() { stop_ = SqlStop::None; }
    // From any thread: asks SQLite to end the statement under way at its next look.
    void interrupt();
    // The window whose temporary files the next commands charge; by default the connection's own.
    void charge_temp_to(std::shared_ptr<TempAccount> account) { temp_.account = std::move(account); }

    // Whether the last failure came from the file itself (malformed, not a database).
    bool met_damage() const { return met_damage_; }
    // Whether the file at the path is no longer the one open (replaced, moved or
    // removed), or the last failure said so: writes to it fail read-only.
    bool file_moved();
    // Whether the last command may have changed the schema (it made, dropped or altered something).
    bool touched_schema() const { return touched_schema_; }
    // The schema as the file holds it now; nothing when it cannot be read.
    std::optional<std::vector<SchemaEntry>> schema();
    // Makes `schema` in the file (see qm::create_schema).
    void create_schema(const std::vector<SchemaEntry>& schema);

private:
    SqlConnection(sqlite3* db, SqlBounds bounds) : db_(db), bounds_(bounds) {
        temp_.account = std::make_shared<TempAccount>(bounds.max_temp_bytes);
    }
    Result<void> harden();
    // Drops from the file at `path` what no page may make any more: triggers,
    // views and virtual tables (an earlier build let pages make them).
    void drop_strays(const QString& path);
    Result<void> run(const QString& query, const QJsonArray& values, QJsonArray* rows,
                     std::optional<std::chrono::milliseconds> limit);
    void start_clock(std::chrono::milliseconds limit);
    Error failure();  // the error of the call that just failed
    static int authorize(void* self, int action, const char* a, const char* b, const char* db, const char* trigger);
    static int on_progress(void* self);
    static bool must_stop(void* self);
    static int on_busy(void* self, int count);

    sqlite3* db_;
    SqlBounds bounds_;
    std::atomic<SqlStop> stop_{SqlStop::None};
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::milliseconds limit_{};  // of the command under way
    bool timed_out_ = false;
    QString refusal_;  // what the authorizer refused last
    bool met_damage_ = false;
    bool moved_ = false;
    bool touched_schema_ = false;
    const LargeAllocationScope* large_ = nullptr;  // of the command under way
    TempGauge temp_;  // outlives the connection's files: declared after db_, and db_ closed first
};

// Opens the database at `path`; a damaged file is first renamed beside itself
// with the local time (and its journal with it), and a new database begun with
// what could still be read from it, or with the `known` schema when nothing could.
struct OpenedDatabase {
    std::unique_ptr<SqlConnection> connection;
    std::optional<QString> kept;       // where a damaged file went
    QString damage;                    // what was wrong with it
    std::vector<CarriedRows> carried;  // rows carried over, by table
};
Result<OpenedDatabase> open_database(const QString& path, const Clock& clock, SqlBounds bounds = {},
                                     const std::vector<SchemaEntry>& known = {});
// The same for a file found damaged while open: its connection is already closed.
Result<OpenedDatabase> begin_anew(const QString& path, const QString& damage, const Clock& clock, SqlBounds bounds = {},
                                  const std::vector<SchemaEntry>& known = {});
QString damaged_file_name(const QString& path, const QDateTime& local_time);

// The answer of a statement stopped from outside, and of one that ran past `limit`.
QString stopped_text(SqlStop why);
QString overran_text(std::chrono::milliseconds limit);

}  // namespace qm
