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
#include "services/sql_connection.h"

namespace qm {

class SerialQueue;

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
// opens a connection for a window already holding one is refused while the
// program has no more descriptors than it keeps for its own files (see
// descriptor_reserve.h).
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
    // Opens the file of a load, unless that would take a descriptor the program
    // keeps for itself; the `first` database of a window is not held to that.
    Result<OpenedDatabase> open_for_load(const Database& db, bool first);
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
