#include "services/sql_service.h"

#include <QDir>
#include <QJsonObject>
#include <QStringList>
#include <algorithm>
#include <deque>

#include "common/log.h"
#include "core/app.h"
#include "core/command_table.h"
#include "services/descriptor_reserve.h"
#include "services/fs_service.h"
#include "services/serial_queue.h"
#include "services/service_args.h"
#include "services/sql_memory.h"

namespace qm {
namespace {

using SteadyClock = std::chrono::steady_clock;

const QString kScheme = QStringLiteral("sqlite:");
constexpr std::string_view kLogTarget = "quillmark::sql";

QString not_loaded(const QString& connection) { return QStringLiteral("database %1 is not loaded").arg(connection); }

QString refused_text(int given_up) {
    return QStringLiteral("statement refused: %1 statements given up on are still running").arg(given_up);
}

}  // namespace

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

// ---- SqlService ----

// A statement under way, answered once: by its own thread, or by the watchdog.
struct SqlService::Run {
    std::mutex mutex;
    bool over = false;
    Respond respond;
    std::chrono::milliseconds limit;
    SteadyClock::time_point give_up_at;
    SteadyClock::time_point given_up;  // when it was answered without its end
    bool given_up_at_end = false;      // by the end of the service, which logs nothing of it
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
        run->given_up = SteadyClock::now();
        run->given_up_at_end = ending_;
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
    // A window's one database is what its page needs to work (the history):
    // at most one a window, which only the process's own limit stops.
    const bool first = databases_of(label) == 0;
    auto& db = open_[connection];
    if (!db) {
        db = std::make_shared<Database>();
        db->connection = connection;
        db->path = path.value();
    }
    ++db->holders[label];
    Database* raw = db.get();
    db->queue.post([this, raw, label, first, respond = std::move(respond)] {
        {
            std::lock_guard lock(mutex_);
            if (raw->sqlite) return respond(QJsonValue(raw->connection));
        }
        auto opened = open_for_load(*raw, first);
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

Result<OpenedDatabase> SqlService::open_for_load(const Database& db, bool first) {
    {
        std::lock_guard lock(mutex_);
        // Loads opening at the same time count too: each will take a descriptor.
        if (!first)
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
    raw->waiting[label].push_back([this, raw, label, connection, epoch, given_up = load.given_up, temp = load.temp,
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
                // How long it kept a core busy past its answer: the bounds on
                // runaway calls keep that short.
                if (!run->given_up_at_end)
                    log::record(log::Level::Info, kLogTarget,
                                QStringLiteral("a statement of window %1 on %2 given up on ended %3 ms later")
                                    .arg(label, connection)
                                    .arg(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() -
                                                                                               run->given_up)
                                             .count())
                                    .toStdString());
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
