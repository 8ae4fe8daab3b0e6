#include "services/sql_salvage.h"

#include <sqlite3.h>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <limits>
#include <memory>
#include <optional>

namespace qm {
namespace {

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

struct StatementFinalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

// Past this many failed reads of one table the rest of it is given up: a page
// deep in a large tree can hide thousands of rowids, never billions.
constexpr int kFailedReadsPerTable = 1 << 16;

Connection open_file(const QString& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &db, flags | SQLITE_OPEN_NOFOLLOW, nullptr);
    Connection connection(db);
    if (rc != SQLITE_OK) return nullptr;
    // Another program may hold the file for a moment.
    sqlite3_busy_timeout(db, 2000);
    return connection;
}

Statement prepare(sqlite3* db, const QString& sql) {
    sqlite3_stmt* stmt = nullptr;
    const QByteArray text = sql.toUtf8();
    if (sqlite3_prepare_v2(db, text.constData(), static_cast<int>(text.size()), &stmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(stmt);
        return nullptr;
    }
    return Statement(stmt);
}

bool run(sqlite3* db, const QString& sql) {
    return sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

QString quoted(QString name) { return '"' + name.replace('"', QStringLiteral("\"\"")) + '"'; }

QString text_column(sqlite3_stmt* stmt, int column) {
    return QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, column)),
                             sqlite3_column_bytes(stmt, column));
}

bool internal(const QString& name) { return name.startsWith(QStringLiteral("sqlite_"), Qt::CaseInsensitive); }

std::optional<qint64> single_integer(sqlite3* db, const QString& sql) {
    Statement stmt = prepare(db, sql);
    if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW || sqlite3_column_type(stmt.get(), 0) != SQLITE_INTEGER)
        return std::nullopt;
    return sqlite3_column_int64(stmt.get(), 0);
}

// Copies the rows of one table; `read` yields the rowid first, then the columns
// that `write` takes after its rowid.
class RowCopier {
public:
    RowCopier(sqlite3_stmt* read, sqlite3_stmt* write, int columns) : read_(read), write_(write), columns_(columns) {}

    // Every readable row with a rowid in [lo, hi]. A read that fails goes on
    // after its last good row; a range that fails at once is halved, down to
    // single rowids, which are skipped.
    void copy_range(qint64 lo, qint64 hi) {
        if (lo > hi || failures_left_ <= 0) return;
        sqlite3_bind_int64(read_, 1, lo);
        sqlite3_bind_int64(read_, 2, hi);
        std::optional<qint64> last;
        int rc;
        while ((rc = sqlite3_step(read_)) == SQLITE_ROW) {
            last = sqlite3_column_int64(read_, 0);
            write_row();
        }
        sqlite3_reset(read_);
        if (rc == SQLITE_DONE) return;
        --failures_left_;
        if (last) {
            if (*last < hi) copy_range(*last + 1, hi);
            return;
        }
        if (lo == hi) return;
        // Halved as unsigned: the whole range of rowids does not fit a signed difference.
        const qint64 mid = lo + static_cast<qint64>((static_cast<quint64>(hi) - static_cast<quint64>(lo)) / 2);
        copy_range(lo, mid);
        copy_range(mid + 1, hi);
    }

    // For a table without rowids: the rows up to the first that fails.
    void copy_all() {
        while (sqlite3_step(read_) == SQLITE_ROW) write_row();
        sqlite3_reset(read_);
    }

private:
    void write_row() {
        for (int i = 0; i < columns_; ++i) sqlite3_bind_value(write_, i + 1, sqlite3_column_value(read_, i));
        // A row the new schema refuses (a damaged value breaking a constraint) stays behind.
        (void)sqlite3_step(write_);
        sqlite3_reset(write_);
    }

    sqlite3_stmt* read_;
    sqlite3_stmt* write_;
    int columns_;
    int failures_left_ = kFailedReadsPerTable;
};

void copy_table(sqlite3* from, sqlite3* to, const QString& table) {
    // The columns as the new, healthy schema names them.
    Statement shape = prepare(to, "SELECT * FROM " + quoted(table));
    if (!shape) return;
    QStringList columns;
    for (int i = 0; i < sqlite3_column_count(shape.get()); ++i)
        columns << quoted(QString::fromUtf8(sqlite3_column_name(shape.get(), i)));
    const QString list = columns.join(", ");
    QStringList marks;
    for (int i = 0; i <= columns.size(); ++i) marks << "?";

    Statement by_rowid =
        prepare(from, QStringLiteral("SELECT rowid, %1 FROM %2 WHERE rowid BETWEEN ?1 AND ?2 ORDER BY rowid")
                          .arg(list, quoted(table)));
    if (by_rowid) {
        Statement write = prepare(
            to, QStringLiteral("INSERT INTO %1 (rowid, %2) VALUES (%3)").arg(quoted(table), list, marks.join(", ")));
        if (!write) return;
        // The ends of the tree when they can be read; else the whole range of rowids.
        const qint64 lo = single_integer(from, "SELECT min(rowid) FROM " + quoted(table))
                              .value_or(std::numeric_limits<qint64>::min());
        const qint64 hi = single_integer(from, "SELECT max(rowid) FROM " + quoted(table))
                              .value_or(std::numeric_limits<qint64>::max());
        RowCopier(by_rowid.get(), write.get(), static_cast<int>(columns.size()) + 1).copy_range(lo, hi);
        return;
    }
    Statement scan = prepare(from, QStringLiteral("SELECT %1 FROM %2").arg(list, quoted(table)));
    marks.removeLast();
    Statement write =
        prepare(to, QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(quoted(table), list, marks.join(", ")));
    if (scan && write) RowCopier(scan.get(), write.get(), static_cast<int>(columns.size())).copy_all();
}

// Ids are never used twice: each counter goes on from the higher of the old
// counter (when readable) and the rows carried.
void carry_sequences(sqlite3* from, sqlite3* to) {
    Statement old = prepare(from, "SELECT name, seq FROM sqlite_sequence");
    Statement raise = prepare(to, "UPDATE sqlite_sequence SET seq = max(seq, ?2) WHERE name = ?1");
    Statement add = prepare(to,
                            "INSERT INTO sqlite_sequence (name, seq) SELECT ?1, ?2 WHERE NOT EXISTS "
                            "(SELECT 1 FROM sqlite_sequence WHERE name = ?1)");
    if (!old || !raise || !add) return;
    while (sqlite3_step(old.get()) == SQLITE_ROW) {
        for (sqlite3_stmt* stmt : {raise.get(), add.get()}) {
            sqlite3_bind_value(stmt, 1, sqlite3_column_value(old.get(), 0));
            sqlite3_bind_value(stmt, 2, sqlite3_column_value(old.get(), 1));
            (void)sqlite3_step(stmt);
            sqlite3_reset(stmt);
        }
    }
}

// Links whose entry or tag was lost point nowhere: they go.
void drop_dangling_rows(sqlite3* db) {
    Statement check = prepare(db, "PRAGMA foreign_key_check");
    if (!check) return;
    std::vector<std::pair<QString, qint64>> dangling;
    while (sqlite3_step(check.get()) == SQLITE_ROW)
        if (sqlite3_column_type(check.get(), 1) == SQLITE_INTEGER)
            dangling.emplace_back(text_column(check.get(), 0), sqlite3_column_int64(check.get(), 1));
    for (const auto& [table, rowid] : dangling) {
        Statement drop = prepare(db, "DELETE FROM " + quoted(table) + " WHERE rowid = ?");
        if (!drop) continue;
        sqlite3_bind_int64(drop.get(), 1, rowid);
        (void)sqlite3_step(drop.get());
    }
}

}  // namespace

void create_schema(sqlite3* db, const std::vector<SchemaEntry>& schema) {
    for (const SchemaEntry& entry : schema)
        if (entry.type == "table" && !internal(entry.name)) (void)run(db, entry.sql);
    for (const SchemaEntry& entry : schema)
        if (entry.type != "table" && !internal(entry.name)) (void)run(db, entry.sql);
}

std::optional<std::vector<SchemaEntry>> read_schema(sqlite3* db) {
    std::vector<SchemaEntry> entries;
    Statement stmt = prepare(db, "SELECT type, name, sql FROM sqlite_schema WHERE sql IS NOT NULL ORDER BY rowid");
    if (!stmt) return std::nullopt;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
        entries.push_back({text_column(stmt.get(), 0), text_column(stmt.get(), 1), text_column(stmt.get(), 2)});
    if (rc != SQLITE_DONE) return std::nullopt;
    return entries;
}

Result<std::vector<CarriedRows>> salvage_database(const QString& damaged, const QString& fresh,
                                                  const std::vector<SchemaEntry>& known) {
    Connection to = open_file(fresh, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (!to) return fail(QStringLiteral("unable to open %1").arg(fresh));
    // A folder or device in the file's place holds nothing to read. Opened for
    // writing so that a journal left by a crash is rolled back before the reading.
    Connection from = QFileInfo(damaged).isFile() ? open_file(damaged, SQLITE_OPEN_READWRITE) : nullptr;
    const std::vector<SchemaEntry> schema =
        from ? read_schema(from.get()).value_or(std::vector<SchemaEntry>{}) : std::vector<SchemaEntry>{};
    if (schema.empty()) {
        // Nothing to carry: the tables the pages made are begun empty.
        if (known.empty()) return std::vector<CarriedRows>{};
        if (!run(to.get(), "BEGIN")) return fail(QString::fromUtf8(sqlite3_errmsg(to.get())));
        create_schema(to.get(), known);
        if (!run(to.get(), "COMMIT")) return fail(QString::fromUtf8(sqlite3_errmsg(to.get())));
        return std::vector<CarriedRows>{};
    }

    if (!run(to.get(), "BEGIN")) return fail(QString::fromUtf8(sqlite3_errmsg(to.get())));
    std::vector<QString> tables;
    for (const SchemaEntry& entry : schema)
        if (entry.type == "table" && !internal(entry.name) && run(to.get(), entry.sql)) tables.push_back(entry.name);
    for (const QString& table : tables) copy_table(from.get(), to.get(), table);
    carry_sequences(from.get(), to.get());
    // Indexes are built over the carried rows; triggers must not fire while they come in.
    for (const SchemaEntry& entry : schema)
        if (entry.type != "table" && !internal(entry.name)) (void)run(to.get(), entry.sql);
    drop_dangling_rows(to.get());
    if (!run(to.get(), "COMMIT")) return fail(QString::fromUtf8(sqlite3_errmsg(to.get())));

    std::vector<CarriedRows> carried;
    for (const QString& table : tables)
        carried.push_back({table, single_integer(to.get(), "SELECT count(*) FROM " + quoted(table)).value_or(0)});
    return carried;
}

}  // namespace qm
