#pragma once
// "sql": the pages' SQLite databases. A connection string names a file in the
// configuration directory; the windows that load the same string share one
// connection with its own worker thread. Every page is untrusted: a connection
// reaches no other file, loads no code, and no statement holds it for long.
#include <QJsonArray>
#include <QJsonValue>
#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/result.h"
#include "core/plugin.h"
#include "platform/clock.h"
#include "platform/descriptors.h"
#include "services/sql_salvage.h"
#include "services/sql_temp_storage.h"

struct sqlite3;

namespace qm {

class SerialQueue;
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
    // Bytes a window's statements may hold in temporary files (temporary
    // tables, sorting, statement journals), all its databases together.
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

// The file a connection string names: "sqlite:<file>" inside `config_dir`,
// canonical (symbolic links resolved) and still inside it.
Result<QString> sqlite_path(const QString& connection, const QString& config_dir);

// The registry of open databases by connection string. The windows sharing a
// database take turns on its thread, one statement each; a window's own keep
// their order. Every answer comes
// through `respond`, from the database's worker thread, or from the service's
// watchdog for a statement that overran its time limit without SQLite looking at
// the clock (one function call, or a flat list of them, runs without a look):
// that statement's thread and connection are let go, to end and close on their
// own, and the database's later statements get a new thread and connection.
// Such a statement keeps a core busy until it ends (the functions whose cost
// grows faster than their input look at the clock, see sql_functions.h): at most
// `max_given_up_running` of one window may still run. A window's statement
// starts only while that bound has room for every statement of it under way to
// be given up on, and is refused while that many given up on run; past
// `max_given_up_total` of every window, a window with one of its own running is
// refused too. No window waits on, or is refused for, another's. A window's
// temporary files are bounded by `max_temp_bytes`. A file
// replaced or moved under its connection is opened again, and the command runs
// on it. A window holds at most `max_databases` databases, and a load that
// opens a connection is refused while the program has no more descriptors than
// it keeps for its own files (see descriptor_reserve.h).
class SqlService {
public:
    // Told that a file was found damaged and a new one begun: before a load is
    // answered when the load found it, before the statement that met it
    // otherwise. `label` is the window whose command met it, `windows` every
    // window holding the database.
    struct Recovery {
        QString label;
        QString connection;
        QString path;
        QString kept;
        QString damage;
        std::vector<CarriedRows> carried;
        std::vector<QString> windows;
    };
    using Recovered = std::function<void(const Recovery&)>;

    explicit SqlService(QString config_dir, Recovered recovered = {}, const Clock& clock = Clock::system(),
                        SqlBounds bounds = {},
                        const platform::DescriptorGauge& descriptors = platform::DescriptorGauge::system());
    ~SqlService();  // stops what is under way, drops what has not started, and waits for no overrun

    // How long past its time limit a statement may run before it is given up on.
    static constexpr std::chrono::milliseconds kGiveUpGrace{250};

    void load(const QString& label, const QString& connection, Respond respond);
    void execute(const QString& label, const QString& connection, QString query, QJsonArray values, Respond respond);
    void select(const QString& label, const QString& connection, QString query, QJsonArray values, Respond respond);
    // Without a connection string: every database of the window.
    void close(const QString& label, const std::optional<QString>& connection, Respond respond);
    // Stops the page's statement under way and drops its queued ones.
    void page_closed(const QString& label);

private:
    struct Database;
    struct Run;
    using Command = std::function<Result<QJsonValue>(SqlConnection&)>;
    std::shared_ptr<Database> loaded_by(const QString& label, const QString& connection);
    // The databases `label` holds, each connection string once. Under mutex_.
    qsizetype databases_of(const QString& label) const;
    // Opens the file of a load, unless that would take a descriptor the program keeps for itself.
    Result<OpenedDatabase> open_for_load(const Database& db);
    // Runs `query` on the connection's worker thread, behind what is already
    // queued there; answers its rows, or what `execute` answers.
    void run_queued(const QString& label, const QString& connection, Respond respond, QString query, QJsonArray values,
                    bool rows);
    // The statement whose turn it is on `db`: each window with one waiting in turn. Under mutex_.
    std::function<void()> take_turn(Database& db);
    // Why a statement of `label` queued at `epoch` may not start now, if it may not. Under mutex_.
    std::optional<Error> refusal(const Database& db, const QString& label, quint64 epoch);
    // After a statement met a damaged file: the file is kept aside, a new one begun
    // with what could be read, and the statement runs again on it.
    Result<QJsonValue> recover(Database& db, const QString& label, Error met, const Command& command);
    // Opens the path again, as a load does, for a connection let go with a statement
    // given up on, or one whose file was replaced or `moved` (logged). A file no
    // longer there is begun with the schema last seen.
    Result<std::shared_ptr<SqlConnection>> open_again(Database& db, const QString& label, bool moved);
    // Keeps the schema the connection sees, for a new file that nothing could be carried into.
    static void remember_schema(Database& db, SqlConnection& sqlite);
    void release(std::shared_ptr<Database> db, const QString& label, bool all);  // under mutex_
    void release_all(const QString& label);                                      // under mutex_
    void reap();                                                                 // under mutex_
    // The watchdog thread: gives up on each statement still running at its time.
    void watch();
    // Answers `db`'s statement under way with `why` and lets its thread and
    // connection go; the answer is left in `answers`, to be given outside mutex_.
    void give_up(Database& db, const Error& why, std::vector<std::pair<Respond, Error>>& answers);  // under mutex_

    QString config_dir_;
    Recovered recovered_;
    const Clock& clock_;
    SqlBounds bounds_;
    const platform::DescriptorGauge& descriptors_;
    std::mutex mutex_;
    bool ending_ = false;
    long opening_ = 0;                        // loads opening their file now; under mutex_
    std::map<QString, quint64> page_epochs_;  // a page's end moves its label on
    std::map<QString, std::shared_ptr<Database>> open_;
    std::vector<std::shared_ptr<Database>> closing_;
    // A window's statements under way (which may still be given up on), those
    // given up on whose threads still run (counted down by those threads, even
    // after the service), and its temporary files.
    struct WindowLoad {
        int running = 0;
        std::shared_ptr<std::atomic<int>> given_up = std::make_shared<std::atomic<int>>(0);
        std::shared_ptr<TempAccount> temp;
    };
    std::map<QString, WindowLoad> windows_;    // by label, under mutex_
    WindowLoad& window(const QString& label);  // under mutex_
    // Why `label`'s statements are refused for those given up on, if they are. Under mutex_.
    std::optional<Error> given_up_refusal(const QString& label);
    std::condition_variable may_start_;      // with mutex_: a statement ended, or was given up on
    std::condition_variable watchdog_wake_;  // with mutex_
    std::thread watchdog_;                   // last: started once the rest is ready
};

std::unique_ptr<Plugin> sql_plugin();

}  // namespace qm
