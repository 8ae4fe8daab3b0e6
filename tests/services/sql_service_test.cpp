#include "services/sql_service.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "common/json_bytes.h"
#include "common/log.h"
#include "tests/core/fake_app.h"
#include "tests/services/damaged_history.h"
#include "tests/services/fake_descriptors.h"
#include "tests/services/held_statements.h"

namespace qm {
namespace {

using testing::Answer;
using testing::call;
using testing::FakeApp;
using testing::HeldStatements;

QString text_of(const Result<QJsonValue>& r) { return r ? QString() : r.error().text; }

using Millis = std::chrono::milliseconds;
using std::chrono::steady_clock;

// Counts to infinity: holds a connection until something stops it.
constexpr const char* kEndless =
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c";

Millis since(steady_clock::time_point start) { return std::chrono::duration_cast<Millis>(steady_clock::now() - start); }

QByteArray file_bytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool write_bytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// A fixed local time, for the names of kept files.
class FixedClock : public Clock {
public:
    QDateTime local_now() const override { return QDateTime(QDate(2026, 12, 13), QTime(12, 30, 5)); }
};

class SqlConnectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        auto opened = SqlConnection::open(dir_.filePath("t.db"));
        ASSERT_TRUE(opened) << opened.error().text.toStdString();
        db_ = std::move(opened.value());
    }
    QTemporaryDir dir_;
    std::unique_ptr<SqlConnection> db_;
};

TEST_F(SqlConnectionTest, ValuesRoundTripByTheirStoredKind) {
    ASSERT_TRUE(db_->execute("CREATE TABLE t (n INTEGER PRIMARY KEY, v)", {}));
    struct Case {
        QJsonValue in;
        const char* stored_type;
        QJsonValue out;
    };
    const QByteArray blob("\x00\x01\xfe\xff", 4);
    const std::vector<Case> cases = {
        {QJsonValue::Null, "null", QJsonValue::Null},
        {true, "integer", 1},
        {false, "integer", 0},
        {42, "integer", 42},
        {-7, "integer", -7},
        {9007199254740992.0, "integer", QJsonValue(qint64(9007199254740992))},
        {1700000000123.0, "integer", QJsonValue(qint64(1700000000123))},
        {1.5, "real", 1.5},
        {-0.25, "real", -0.25},
        {"text", "text", "text"},
        {"", "text", ""},
        {QString::fromUtf8("剪贴板 😀"), "text", QString::fromUtf8("剪贴板 😀")},
        {bytes_to_json(blob), "blob", bytes_to_json(blob)},
        {bytes_to_json(QByteArray()), "blob", bytes_to_json(QByteArray())},
        {QJsonArray{1, "a"}, "text", "[1,\"a\"]"},
        {QJsonObject{{"k", 2}}, "text", "{\"k\":2}"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        auto inserted = db_->execute("INSERT INTO t (n, v) VALUES (?, ?)", QJsonArray{qint64(i), c.in});
        ASSERT_TRUE(inserted) << inserted.error().text.toStdString();
        auto rows = db_->select("SELECT v, typeof(v) AS kind FROM t WHERE n = ?", QJsonArray{qint64(i)});
        ASSERT_TRUE(rows);
        ASSERT_EQ(rows.value().size(), 1);
        const QJsonObject row = rows.value().at(0).toObject();
        EXPECT_EQ(row.value("kind").toString().toStdString(), c.stored_type);
        EXPECT_EQ(row.value("v"), c.out) << QJsonDocument(row).toJson().toStdString();
    }
}

TEST_F(SqlConnectionTest, ExecuteAnswersRowsAffectedAndLastInsertId) {
    ASSERT_TRUE(db_->execute("CREATE TABLE items (id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL)", {}));
    for (const char* content : {"a", "b", "c"})
        ASSERT_TRUE(db_->execute("INSERT INTO items (content) VALUES (?)", {content}));
    auto inserted = db_->execute("INSERT INTO items (content) VALUES (?)", {"d"});
    ASSERT_TRUE(inserted);
    EXPECT_EQ(inserted.value().rows_affected, 1);
    EXPECT_EQ(inserted.value().last_insert_id, 4);
    auto updated = db_->execute("UPDATE items SET content = content || '!' WHERE id < ?", {4});
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated.value().rows_affected, 3);
    // A statement that changes nothing reports nothing, whatever came before.
    auto created = db_->execute("CREATE TABLE IF NOT EXISTS items (x)", {});
    ASSERT_TRUE(created);
    EXPECT_EQ(created.value().rows_affected, 0);
}

TEST_F(SqlConnectionTest, ForeignKeysAreEnforcedAndJsonFunctionsWork) {
    ASSERT_TRUE(
        db_->execute("CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
                     "CREATE TABLE item_tags (tag_id INTEGER, FOREIGN KEY (tag_id) REFERENCES tags (id) "
                     "ON DELETE CASCADE)",
                     {}));
    auto orphan = db_->execute("INSERT INTO item_tags (tag_id) VALUES (?)", {99});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().text, "FOREIGN KEY constraint failed");

    ASSERT_TRUE(db_->execute("INSERT INTO tags (id, name) VALUES (1, 'red'), (2, 'blue')", {}));
    ASSERT_TRUE(db_->execute("INSERT INTO item_tags (tag_id) VALUES (1), (1), (2)", {}));
    ASSERT_TRUE(db_->execute("DELETE FROM tags WHERE id = ?", {1}));
    auto rows = db_->select(
        "SELECT json_group_array(json_object('id', t.id, 'name', t.name)) AS tags_json "
        "FROM tags t INNER JOIN item_tags it ON t.id = it.tag_id",
        {});
    ASSERT_TRUE(rows) << rows.error().text.toStdString();
    EXPECT_EQ(rows.value().at(0).toObject().value("tags_json").toString(), R"([{"id":2,"name":"blue"}])");

    auto duplicate = db_->execute("INSERT INTO tags (name) VALUES (?)", {"blue"});
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error().text, "UNIQUE constraint failed: tags.name");
}

TEST_F(SqlConnectionTest, ErrorsAnswerSqliteTextAndPlaceholderMismatches) {
    struct Case {
        QString query;
        QJsonArray values;
        const char* error;
    };
    const auto with_nul = [](const char* before, const char* after) {
        return QString::fromUtf8(before) + QChar(0) + QString::fromUtf8(after);
    };
    ASSERT_TRUE(db_->execute("CREATE TABLE t (a, b)", {}));
    const std::vector<Case> cases = {
        {"SELECT * FROM missing", {}, "no such table: missing"},
        {"SELEC 1", {}, "near \"SELEC\": syntax error"},
        {"INSERT INTO t VALUES (?, ?)", {1}, "1 values given for 2 placeholders"},
        {"INSERT INTO t VALUES (?, ?)", {1, 2, 3}, "3 values given for 2 placeholders"},
        {"SELECT 1", {1}, "1 values given for 0 placeholders"},
        {"INSERT INTO t VALUES (?, ?)",
         {QJsonObject{{"__bytes__", "!!not base64"}}, 1},
         "value 1 holds bytes that are not valid base64"},
        // SQLite would stop reading at the NUL and never get past it.
        {with_nul("select 1", ""), {}, "invalid query: a NUL character at byte 8"},
        {with_nul("", "SELECT 1"), {}, "invalid query: a NUL character at byte 0"},
        {with_nul("INSERT INTO t VALUES (1, 2); ", "DELETE FROM t"), {}, "invalid query: a NUL character at byte 29"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        auto r = db_->select(c.query, c.values);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text.toStdString(), c.error);
    }
    auto count = db_->select("SELECT COUNT(*) AS n FROM t", {});
    ASSERT_TRUE(count);
    EXPECT_EQ(count.value().at(0).toObject().value("n").toInteger(), 0) << "a refused statement wrote nothing";
}

TEST_F(SqlConnectionTest, SeveralStatementsTakeTheirValuesInTurn) {
    auto done = db_->execute("CREATE TABLE t (a); INSERT INTO t VALUES (?); INSERT INTO t VALUES (?), (?);", {1, 2, 3});
    ASSERT_TRUE(done) << done.error().text.toStdString();
    EXPECT_EQ(done.value().rows_affected, 3);
    auto rows = db_->select("SELECT a FROM t ORDER BY a", {});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows.value(), (QJsonArray{QJsonObject{{"a", 1}}, QJsonObject{{"a", 2}}, QJsonObject{{"a", 3}}}));
}

TEST_F(SqlConnectionTest, HostileStatementsAreRefusedWithTheirReasons) {
    QTemporaryDir outside;
    ASSERT_TRUE(outside.isValid());
    const QString elsewhere = outside.filePath("elsewhere.db");
    ASSERT_TRUE(db_->execute("CREATE TABLE t (a); INSERT INTO t VALUES (1)", {}));
    const QString deep = QString("SELECT 1") + QString(" + 1").repeated(100);
    QStringList columns, terms, arguments, calls;
    for (int i = 0; i < 101; ++i) columns << QString::number(i);
    for (int i = 0; i < 90; ++i) calls << QStringLiteral("length(?1) + length(?2) + length(?3)");
    for (int i = 0; i < 11; ++i) terms << QStringLiteral("SELECT %1").arg(i);
    for (int i = 0; i < 33; ++i) arguments << QString::number(i);
    struct Case {
        QString query;
        QString error;
    };
    const std::vector<Case> cases = {
        // Other files: read, written or created.
        {"ATTACH DATABASE '" + elsewhere + "' AS x",
         "not authorized: ATTACH and VACUUM would open another database file"},
        {"VACUUM INTO '" + elsewhere + "'", "not authorized: ATTACH and VACUUM would open another database file"},
        {"VACUUM", "not authorized: ATTACH and VACUUM would open another database file"},
        {"PRAGMA temp_store_directory = '" + outside.path() + "'",
         "not authorized: PRAGMA temp_store_directory = " + outside.path()},
        // Native pointers and code.
        {"SELECT fts3_tokenizer('simple')", "not authorized: fts3_tokenizer()"},
        {"SELECT fts3_tokenizer('forged', x'4141414141414141')", "not authorized: fts3_tokenizer()"},
        {"SELECT load_extension('" + outside.filePath("x.so") + "')", "not authorized: load_extension()"},
        // Settings a page would undo the connection's hardening with.
        {"PRAGMA trusted_schema = ON", "not authorized: PRAGMA trusted_schema = ON"},
        {"PRAGMA writable_schema = 1", "not authorized: PRAGMA writable_schema = 1"},
        {"PRAGMA foreign_keys = OFF", "not authorized: PRAGMA foreign_keys = OFF"},
        {"SELECT * FROM pragma_table_info('t')", "not authorized: PRAGMA table_info = t"},
        // Untrusted schema: a table's constraint calls only harmless functions.
        {"CREATE TABLE j (a CHECK (json(a) IS NOT NULL)); INSERT INTO j VALUES ('[]')", "unsafe use of json()"},
        // Limits far above the pages' statements and values. What one function
        // call builds is bounded too: the clock is not looked at inside it.
        {"SELECT length(zeroblob(67108865))", "string or blob too big"},
        {"SELECT length(printf('%.*c', 2147483647, 'x'))", "not authorized: printf()"},
        {"SELECT length(FORMAT('%.*c', 2147483647, 'x'))", "not authorized: format()"},
        {"SELECT length(hex(zeroblob(33554433)))", "string or blob too big"},
        {"SELECT " + columns.join(", "), "too many columns in result set"},
        {deep, "Expression tree is too large (maximum depth 100)"},
        {terms.join(" UNION ALL "), "too many terms in compound SELECT"},
        {"SELECT ?101", "variable number must be between ?1 and ?100"},
        {"SELECT json_array(" + arguments.join(", ") + ")", "too many arguments on function json_array"},
        {"SELECT '" + QString(100'000, 'x') + "'", "statement too long"},
        // A flat list of calls runs without a look at the clock: its length is bounded.
        {"SELECT " + calls.join(", "), "statement too large: it needs more than 500 operations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.left(120).toStdString());
        auto r = db_->select(c.query, {});
        ASSERT_FALSE(r) << QJsonDocument(r.value()).toJson().toStdString();
        EXPECT_EQ(r.error().text, c.error);
    }
    EXPECT_FALSE(QFile::exists(elsewhere));
    // A setting may be read.
    auto keys = db_->select("PRAGMA foreign_keys", {});
    ASSERT_TRUE(keys) << keys.error().text.toStdString();
    EXPECT_EQ(keys.value(), (QJsonArray{QJsonObject{{"foreign_keys", 1}}}));
    // Refusals leave the connection as it was.
    auto rows = db_->select("SELECT a FROM t", {});
    ASSERT_TRUE(rows) << rows.error().text.toStdString();
    EXPECT_EQ(rows.value(), (QJsonArray{QJsonObject{{"a", 1}}}));
    auto orphan = db_->execute(
        "CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (p REFERENCES p (id));"
        "INSERT INTO c VALUES (5)",
        {});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().text, "FOREIGN KEY constraint failed");
}

// Runs `sql` on the file at `path` as another program would: none of the service's settings.
bool exec_elsewhere(const QString& path, const char* sql) {
    sqlite3* db = nullptr;
    const bool opened = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK;
    char* error = nullptr;
    const bool done = opened && sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK;
    if (error) ADD_FAILURE() << error;
    sqlite3_free(error);
    sqlite3_close(db);
    return done;
}

// What another program adds to the file while a connection holds it: its
// shadow tables stay read-only, and its views and triggers never run.
TEST_F(SqlConnectionTest, WhatAnotherProgramAddsMeanwhileStaysHarmless) {
    ASSERT_TRUE(db_->execute("CREATE TABLE t (a); CREATE TABLE seen (a)", {}));
    ASSERT_TRUE(
        exec_elsewhere(dir_.filePath("t.db"),
                       "CREATE VIRTUAL TABLE f USING fts4(x); CREATE VIEW v AS SELECT * FROM dbstat;"
                       "CREATE VIEW plain AS SELECT * FROM t;"
                       "CREATE TRIGGER wipe AFTER INSERT ON t BEGIN DELETE FROM t; INSERT INTO seen VALUES (1); END"));
    struct Case {
        const char* query;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"DELETE FROM f_segdir", "table f_segdir may not be modified"},
        // Untrusted schema: no unsafe table behind a view; and no view is used at all.
        {"SELECT * FROM v", "unsafe use of virtual table \"dbstat\""},
        {"SELECT * FROM plain", "access to view \"plain\" prohibited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        auto r = db_->select(c.query, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text.toStdString(), c.error);
    }
    ASSERT_TRUE(db_->execute("INSERT INTO t VALUES (1), (2)", {}));
    auto rows = db_->select("SELECT (SELECT count(*) FROM t) AS t, (SELECT count(*) FROM seen) AS seen", {});
    ASSERT_TRUE(rows) << rows.error().text.toStdString();
    EXPECT_EQ(rows.value(), (QJsonArray{QJsonObject{{"t", 2}, {"seen", 0}}}));
}

// A page's statements: the pages' own are allowed; nothing that runs unseen
// (a trigger, view or virtual table) and no temporary object, in any spelling,
// nor what the pages never do (drops, alterations, transactions).
TEST_F(SqlConnectionTest, APageMakesNoTriggerViewVirtualTableOrTemporaryObject) {
    const QString hidden = ": a page makes no trigger, view or virtual table";
    const QString temporary = ": a page makes no temporary table, index, trigger or view";
    const QString transaction = ": each statement of a page commits by itself";
    struct Case {
        QString query;
        QJsonArray values;
        QString error;  // empty: allowed
    };
    const std::vector<Case> cases = {
        // The pages' own, as they send them.
        {"CREATE TABLE IF NOT EXISTS clipboard_items (id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL, "
         "copy_time INTEGER NOT NULL, is_topped BOOLEAN DEFAULT 0, top_time INTEGER, type TEXT DEFAULT 'text', "
         "file_path TEXT)",
         {},
         {}},
        {"CREATE TABLE IF NOT EXISTS tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, color "
         "TEXT, "
         "created_at INTEGER NOT NULL)",
         {},
         {}},
        {"CREATE TABLE IF NOT EXISTS item_tags (item_id INTEGER, tag_id INTEGER, FOREIGN KEY (item_id) REFERENCES "
         "clipboard_items (id) ON DELETE CASCADE, FOREIGN KEY (tag_id) REFERENCES tags (id) ON DELETE CASCADE, "
         "PRIMARY KEY (item_id, tag_id))",
         {},
         {}},
        {"CREATE INDEX IF NOT EXISTS idx_clipboard_items_list_order ON clipboard_items "
         "(is_topped, (CASE WHEN is_topped = 1 THEN top_time ELSE copy_time END))",
         {},
         {}},
        {"CREATE INDEX IF NOT EXISTS idx_clipboard_items_content_prefix ON clipboard_items (substr(content, 1, 32))",
         {},
         {}},
        // Made again, as every page's start does.
        {"CREATE TABLE IF NOT EXISTS tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, color "
         "TEXT, "
         "created_at INTEGER NOT NULL)",
         {},
         {}},
        {"CREATE INDEX IF NOT EXISTS idx_clipboard_items_content_prefix ON clipboard_items (substr(content, 1, 32))",
         {},
         {}},
        {"INSERT INTO clipboard_items (content, copy_time, type, file_path) VALUES (?, ?, ?, ?)",
         {"first", 1, "text", QJsonValue()},
         {}},
        {"SELECT id FROM clipboard_items WHERE type = ? AND substr(content, 1, 32) = substr(?, 1, 32) LIMIT 1",
         {"text", "first"},
         {}},
        {"UPDATE clipboard_items SET copy_time = ? WHERE id = (SELECT id FROM clipboard_items WHERE type = ? AND "
         "substr(content, 1, 32) = substr(?, 1, 32) AND content = ? LIMIT 1)",
         {2, "text", "first", "first"},
         {}},
        {"SELECT id FROM clipboard_items WHERE type = ? AND file_path = ?", {"image", "/x.png"}, {}},
        {"UPDATE clipboard_items SET copy_time = ? WHERE id = ?", {3, 1}, {}},
        {"INSERT INTO tags (name, color, created_at) VALUES (?, ?, ?)", {"red", "#f00", 4}, {}},
        {"SELECT id FROM tags WHERE id = ?", {1}, {}},
        {"SELECT * FROM item_tags WHERE item_id = ? AND tag_id = ?", {1, 1}, {}},
        {"INSERT OR IGNORE INTO item_tags (item_id, tag_id) VALUES (?, ?)", {1, 1}, {}},
        {"SELECT COUNT(*) as total FROM clipboard_items ci INNER JOIN item_tags it ON ci.id = it.item_id INNER JOIN "
         "tags t ON it.tag_id = t.id WHERE t.id = ? AND ci.content LIKE ?",
         {1, "%fir%"},
         {}},
        {"SELECT ci.id, substr(ci.content, 1, 4096) as content, ci.copy_time, ci.is_topped, ci.top_time, ci.type, "
         "ci.file_path, (SELECT json_group_array(json_object('id', t.id, 'name', t.name, 'color', t.color, "
         "'created_at', t.created_at)) FROM tags t INNER JOIN item_tags it ON t.id = it.tag_id WHERE it.item_id = "
         "ci.id) as tags_json FROM clipboard_items ci WHERE ci.content LIKE ? ORDER BY ci.is_topped DESC, CASE WHEN "
         "ci.is_topped = 1 THEN ci.top_time ELSE ci.copy_time END DESC, ci.id DESC LIMIT ? OFFSET ?",
         {"%fir%", 10, 0},
         {}},
        {"UPDATE clipboard_items SET is_topped = ?, top_time = ? WHERE id = ?", {1, 5, 1}, {}},
        {"SELECT * FROM clipboard_items WHERE id = ?", {1}, {}},
        {"UPDATE tags SET name = ?, color = ? WHERE id = ?", {"blue", QJsonValue(), 1}, {}},
        {"SELECT * FROM tags ORDER BY created_at ASC", {}, {}},
        // SQLite's own steps inside a page's statements, and a setting read.
        {"WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3) SELECT sum(x) FROM c", {}, {}},
        {"SELECT value FROM json_each(?)", {"[1, 2]"}, {}},
        {"PRAGMA foreign_keys", {}, {}},
        {"CREATE TABLE copied AS SELECT content FROM clipboard_items", {}, {}},
        {"CREATE TABLE main.other (a); CREATE INDEX main.other_a ON other (a)", {}, {}},

        // What would run unseen on every window's statements.
        {"CREATE TRIGGER main.t AFTER INSERT ON clipboard_items BEGIN DELETE FROM clipboard_items; END",
         {},
         "not authorized: CREATE TRIGGER t" + hidden},
        {"CREATE TRIGGER IF NOT EXISTS t BEFORE DELETE ON tags BEGIN SELECT 1; END",
         {},
         "not authorized: CREATE TRIGGER t" + hidden},
        // Made in "temp", and said so, though SQLite tells it as the table's database.
        {"CREATE TRIGGER temp.t BEFORE INSERT ON main.clipboard_items BEGIN SELECT RAISE(IGNORE); END",
         {},
         "not authorized: CREATE TRIGGER t" + hidden},
        {"CREATE VIEW v AS SELECT * FROM clipboard_items", {}, "not authorized: CREATE VIEW v" + hidden},
        {"CREATE VIEW temp.v AS SELECT 1", {}, "not authorized: CREATE VIEW v" + hidden},
        {"CREATE VIRTUAL TABLE f USING fts4(x)", {}, "not authorized: CREATE VIRTUAL TABLE f USING fts4" + hidden},
        {"CREATE VIRTUAL TABLE temp.f USING fts5(x)", {}, "not authorized: CREATE VIRTUAL TABLE f USING fts5" + hidden},
        {"CREATE VIRTUAL TABLE r USING rtree(id, a, b)",
         {},
         "not authorized: CREATE VIRTUAL TABLE r USING rtree" + hidden},
        // Temporary objects: the windows share the connection.
        {"CREATE TEMP TRIGGER t BEFORE INSERT ON main.clipboard_items BEGIN SELECT RAISE(IGNORE); END",
         {},
         "not authorized: CREATE TEMP TRIGGER t" + temporary},
        {"CREATE TEMPORARY TRIGGER t AFTER UPDATE ON tags BEGIN SELECT 1; END",
         {},
         "not authorized: CREATE TEMP TRIGGER t" + temporary},
        {"CREATE TEMP TABLE clipboard_items AS SELECT * FROM main.clipboard_items WHERE 0",
         {},
         "not authorized: CREATE TEMP TABLE clipboard_items" + temporary},
        {"CREATE TEMPORARY TABLE x (a)", {}, "not authorized: CREATE TEMP TABLE x" + temporary},
        {"CREATE TABLE temp.x (a)", {}, "not authorized: CREATE TABLE temp.x" + temporary},
        {"CREATE TABLE IF NOT EXISTS TEMP.clipboard_items (a)",
         {},
         "not authorized: CREATE TABLE temp.clipboard_items" + temporary},
        {"CREATE TEMP VIEW v AS SELECT 1", {}, "not authorized: CREATE TEMP VIEW v" + temporary},
        {"CREATE TEMPORARY VIEW v AS SELECT 1", {}, "not authorized: CREATE TEMP VIEW v" + temporary},
        // What the pages never do.
        {"DROP TABLE clipboard_items", {}, "not authorized: DROP TABLE clipboard_items"},
        {"DROP INDEX idx_clipboard_items_list_order", {}, "not authorized: DROP INDEX idx_clipboard_items_list_order"},
        {"ALTER TABLE tags RENAME TO labels", {}, "not authorized: ALTER TABLE tags"},
        {"ALTER TABLE tags ADD COLUMN x", {}, "not authorized: ALTER TABLE tags"},
        {"ANALYZE", {}, "not authorized: ANALYZE"},
        {"BEGIN", {}, "not authorized: BEGIN" + transaction},
        {"BEGIN IMMEDIATE", {}, "not authorized: BEGIN" + transaction},
        {"SAVEPOINT s", {}, "not authorized: SAVEPOINT s" + transaction},
        {"DETACH DATABASE temp", {}, "not authorized: DETACH temp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        auto r = db_->execute(c.query, c.values);
        if (c.error.isEmpty()) {
            EXPECT_TRUE(r) << r.error().text.toStdString();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text, c.error);
        }
    }
    // Nothing refused was made, and the pages' rows and schema are all there.
    auto made = db_->select(
        "SELECT (SELECT group_concat(type || ' ' || name, ', ') FROM (SELECT type, name FROM main.sqlite_schema "
        "ORDER BY rowid)) AS main, (SELECT count(*) FROM temp.sqlite_schema) AS temp",
        {});
    ASSERT_TRUE(made) << made.error().text.toStdString();
    EXPECT_EQ(
        made.value(),
        (QJsonArray{QJsonObject{{"main",
                                 "table clipboard_items, table sqlite_sequence, table tags, index "
                                 "sqlite_autoindex_tags_1, table item_tags, index sqlite_autoindex_item_tags_1, index "
                                 "idx_clipboard_items_list_order, index idx_clipboard_items_content_prefix, table "
                                 "copied, table other, index other_a"},
                                {"temp", 0}}}));
    // A save is stored, and the refusals left no transaction open.
    ASSERT_TRUE(db_->execute("INSERT INTO clipboard_items (content, copy_time) VALUES (?, ?)", {"second", 6}));
    auto rows = db_->select("SELECT group_concat(content) AS saved FROM clipboard_items", {});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows.value(), (QJsonArray{QJsonObject{{"saved", "first,second"}}}));
    auto file = SqlConnection::open(dir_.filePath("t.db"));
    ASSERT_TRUE(file);
    EXPECT_EQ(file.value()->select("SELECT count(*) AS n FROM clipboard_items", {}).value(),
              (QJsonArray{QJsonObject{{"n", 2}}}));
}

TEST_F(SqlConnectionTest, ThePagesStatementsAndTheirLargestValuesStillWork) {
    const char* schema[] = {
        "CREATE TABLE IF NOT EXISTS clipboard_items (id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL, "
        "copy_time INTEGER NOT NULL, is_topped BOOLEAN DEFAULT 0, top_time INTEGER, type TEXT DEFAULT 'text', "
        "file_path TEXT)",
        "CREATE TABLE IF NOT EXISTS tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, color TEXT, "
        "created_at INTEGER NOT NULL)",
        "CREATE TABLE IF NOT EXISTS item_tags (item_id INTEGER, tag_id INTEGER, FOREIGN KEY (item_id) REFERENCES "
        "clipboard_items (id) ON DELETE CASCADE, FOREIGN KEY (tag_id) REFERENCES tags (id) ON DELETE CASCADE, "
        "PRIMARY KEY (item_id, tag_id))",
        "CREATE INDEX IF NOT EXISTS idx_clipboard_items_list_order ON clipboard_items "
        "(is_topped, (CASE WHEN is_topped = 1 THEN top_time ELSE copy_time END))",
    };
    for (const char* statement : schema) ASSERT_TRUE(db_->execute(statement, {})) << statement;
    // A 50 MB copy, stored, found again and read back whole.
    const QString big(50'000'000, QChar(u'x'));
    ASSERT_TRUE(db_->execute("INSERT INTO clipboard_items (content, copy_time, type, file_path) VALUES (?, ?, ?, ?)",
                             {big, 1, "text", QJsonValue()}));
    ASSERT_TRUE(db_->execute("INSERT INTO tags (name, color, created_at) VALUES (?, ?, ?)", {"red", "#f00", 2}));
    ASSERT_TRUE(db_->execute("INSERT OR IGNORE INTO item_tags (item_id, tag_id) VALUES (?, ?)", {1, 1}));
    // The largest programs of the pages (a save of a known text, the count with a
    // tag, deletes with their cascades) fit the bound on operations.
    ASSERT_TRUE(
        db_->execute("UPDATE clipboard_items SET copy_time = ? WHERE id = (SELECT id FROM clipboard_items "
                     "WHERE type = ? AND substr(content, 1, 32) = substr(?, 1, 32) AND content = ? LIMIT 1)",
                     {3, "text", "zz", "zz"}));
    ASSERT_TRUE(
        db_->select("SELECT COUNT(*) as total FROM clipboard_items ci INNER JOIN item_tags it ON ci.id = "
                    "it.item_id INNER JOIN tags t ON it.tag_id = t.id WHERE t.id = ? AND ci.content LIKE ?",
                    {1, "%x%"}));
    ASSERT_TRUE(db_->execute("DELETE FROM tags WHERE id = ?", {99}));
    ASSERT_TRUE(db_->execute("DELETE FROM clipboard_items WHERE id = ?", {99}));
    ASSERT_TRUE(
        db_->execute("DELETE FROM clipboard_items WHERE id IN (SELECT item_id FROM item_tags WHERE tag_id = ?)", {99}));
    auto same = db_->select("SELECT id FROM clipboard_items WHERE content = ? AND type = ?", {big, "text"});
    ASSERT_TRUE(same) << same.error().text.toStdString();
    EXPECT_EQ(same.value().size(), 1);
    auto page = db_->select(
        "SELECT DISTINCT ci.*, (SELECT json_group_array(json_object('id', t.id, 'name', t.name, 'color', t.color, "
        "'created_at', t.created_at)) FROM tags t INNER JOIN item_tags it ON t.id = it.tag_id WHERE it.item_id = "
        "ci.id) "
        "as tags_json FROM clipboard_items ci INNER JOIN item_tags it ON ci.id = it.item_id INNER JOIN tags t ON "
        "it.tag_id = t.id WHERE t.id = ? AND ci.content LIKE ? ORDER BY ci.is_topped DESC, CASE WHEN ci.is_topped = 1 "
        "THEN ci.top_time ELSE ci.copy_time END DESC, ci.id DESC LIMIT ? OFFSET ?",
        {1, "%xx%", 10, 0});
    ASSERT_TRUE(page) << page.error().text.toStdString();
    ASSERT_EQ(page.value().size(), 1);
    EXPECT_EQ(page.value().at(0).toObject().value("content").toString().size(), big.size());
    EXPECT_EQ(page.value().at(0).toObject().value("tags_json").toString(),
              R"([{"id":1,"name":"red","color":"#f00","created_at":2}])");
}

TEST_F(SqlConnectionTest, AnAnswerIsBoundedInRowsAndBytes) {
    // A time limit that a slow (sanitized, loaded) machine never reaches: the row bound must answer first.
    auto roomy = SqlConnection::open(dir_.filePath("roomy.db"), SqlBounds{Millis(120000)});
    ASSERT_TRUE(roomy);
    auto& db = *roomy.value();
    auto huge =
        db.select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 3000000) SELECT x FROM c", {});
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().text, "answer too large: more than 100000 rows");
    auto most =
        db.select("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 100000) SELECT x FROM c", {});
    ASSERT_TRUE(most) << most.error().text.toStdString();
    EXPECT_EQ(most.value().size(), 100000);

    auto opened = SqlConnection::open(dir_.filePath("small.db"), SqlBounds{Millis(5000), 100, 1000});
    ASSERT_TRUE(opened);
    auto& small = *opened.value();
    auto fits = small.select("SELECT ? AS a", {QString(995, 'x')});  // 1 byte of name, 995 of text
    ASSERT_TRUE(fits) << fits.error().text.toStdString();
    auto wide = small.select("SELECT ? AS a UNION ALL SELECT ?", {QString(600, 'x'), QString(600, 'y')});
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().text, "answer too large: more than 1000 bytes");
    // execute keeps no rows, so it has no answer to bound.
    EXPECT_TRUE(small.execute(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000) SELECT x FROM c", {}));
}

TEST(SqlConnectionTime, AStatementIsStoppedAtItsTimeLimit) {
    QTemporaryDir dir;
    auto opened = SqlConnection::open(dir.filePath("t.db"), SqlBounds{Millis(300)});
    ASSERT_TRUE(opened);
    SqlConnection& db = *opened.value();
    auto start = steady_clock::now();
    auto endless = db.select(kEndless, {});
    ASSERT_FALSE(endless);
    EXPECT_EQ(endless.error().text, "statement stopped: it ran longer than 300 ms");
    EXPECT_LT(since(start), Millis(3000));
    // Every command has its own time.
    ASSERT_TRUE(db.select(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT 1000) SELECT sum(x) FROM c", {}));
}

TEST(SqlConnectionTime, AStatementStoppedFromOutsideEndsAtOnceAndStaysStoppedUntilResumed) {
    QTemporaryDir dir;
    auto opened = SqlConnection::open(dir.filePath("t.db"));
    ASSERT_TRUE(opened);
    SqlConnection& db = *opened.value();
    for (SqlStop why : {SqlStop::PageGone, SqlStop::Ending}) {
        const auto start = steady_clock::now();
        std::thread stopper([&db, why] {
            std::this_thread::sleep_for(Millis(100));
            db.stop(why);
        });
        auto stopped = db.execute(kEndless, {});
        stopper.join();
        ASSERT_FALSE(stopped);
        EXPECT_EQ(stopped.error().text, why == SqlStop::Ending ? "statement stopped: the program is ending"
                                                               : "statement stopped: its page went away");
        EXPECT_LT(since(start), Millis(2000)) << "well before the 5 s limit";
        // Stopped until resumed.
        EXPECT_FALSE(db.select("SELECT 1", {}));
        db.resume();
        EXPECT_TRUE(db.select("SELECT 1", {}));
    }
}

// The save of a large copy gets time for its bytes; a small statement keeps its bound.
TEST(SqlConnectionTime, TheTimeLimitGrowsWithTheBytesAStatementCarries) {
    const QString mib(1 << 20, QChar(u'x'));
    struct Case {
        const char* name;
        QString query;
        QJsonArray values;
        qint64 bytes;
        qint64 limit_ms;
    };
    const std::vector<Case> cases = {
        {"a small statement", "SELECT 1", {}, 8, 5000},
        {"texts by their UTF-8 bytes",
         "SELECT ?, ?, ?",
         {QString("ab"), QString::fromUtf8("é中"), QString::fromUtf8("😀")},
         14 + 2 + 5 + 4,
         5000},
        {"bytes by what the base64 holds", "SELECT ?", {bytes_to_json(QByteArray(3 << 20, 'b'))}, 8 + (3 << 20), 6200},
        {"a 50 MB copy", "INSERT INTO t VALUES (?)", {QString(50'000'000, QChar(u'x'))}, 24 + 50'000'000, 24073},
        {"a text of 3-byte characters", "SELECT ?", {QString(1 << 20, QChar(u'中'))}, 8 + (3 << 20), 6200},
        {"values past 64 MiB count as 64 MiB",
         "SELECT ?",
         {QString(25 << 20, QChar(u'中'))},
         8 + (qint64(75) << 20),
         30600},
    };
    const SqlBounds bounds;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(carried_bytes(c.query, c.values), c.bytes);
        EXPECT_EQ(bounds.time_limit_for(c.bytes).count(), c.limit_ms);
    }

    // An endless statement is stopped at the limit its bytes give, and one without them at the base.
    QTemporaryDir dir;
    auto opened =
        SqlConnection::open(dir.filePath("t.db"), SqlBounds{.time_limit = Millis(300), .time_per_mib = Millis(4000)});
    ASSERT_TRUE(opened);
    SqlConnection& db = *opened.value();
    const QString endless_with_value = QString(kEndless) + " WHERE length(?) > 0";
    auto start = steady_clock::now();
    auto carried = db.select(endless_with_value, {mib.left(mib.size() / 2)});
    ASSERT_FALSE(carried);
    const qint64 limit = 300 + 4000 * (endless_with_value.size() + mib.size() / 2) / (1 << 20);
    EXPECT_EQ(carried.error().text, QStringLiteral("statement stopped: it ran longer than %1 ms").arg(limit));
    EXPECT_GE(since(start), Millis(limit));
    start = steady_clock::now();
    auto small = db.select(kEndless, {});
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().text, "statement stopped: it ran longer than 300 ms");
    EXPECT_LT(since(start), Millis(limit));
}

TEST(SqlitePath, ConnectionStringsNameFilesInsideTheConfigDirectory) {
    const QString config = "/home/u/.config/com.zov.Quillmark";
    struct Case {
        const char* connection;
        const char* path;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"sqlite:clipboard.db", "/home/u/.config/com.zov.Quillmark/clipboard.db"},
        {"sqlite:./data/x.db", "/home/u/.config/com.zov.Quillmark/data/x.db"},
        {"sqlite:a/../b.db", "/home/u/.config/com.zov.Quillmark/b.db"},
        {"sqlite:../x.db", ""},
        {"sqlite:a/../../x.db", ""},
        {"sqlite:/etc/x.db", ""},
        {"sqlite:", ""},
        {"sqlite:.", ""},
        {"postgres://x", ""},
        {"clipboard.db", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        auto path = sqlite_path(c.connection, config);
        if (*c.path) {
            ASSERT_TRUE(path) << path.error().text.toStdString();
            EXPECT_EQ(path.value().toStdString(), c.path);
        } else {
            EXPECT_FALSE(path);
        }
    }
}

TEST(SqlitePath, ALinkIsFollowedBeforeTheCheck) {
    QTemporaryDir root;
    const QString config = root.filePath("config");
    ASSERT_TRUE(QDir().mkpath(config + "/sub"));
    ASSERT_TRUE(write_bytes(root.filePath("other.db"), "another program's data"));
    ASSERT_TRUE(QFile::link(root.filePath("other.db"), config + "/linked.db"));
    ASSERT_TRUE(QFile::link(root.path(), config + "/up"));
    ASSERT_TRUE(QFile::link(config + "/sub", config + "/inside"));
    ASSERT_TRUE(QFile::link("sub/real.db", config + "/relative.db"));
    struct Case {
        const char* connection;
        QString path;  // empty: refused
    };
    const std::vector<Case> cases = {
        {"sqlite:linked.db", {}},
        {"sqlite:up/other.db", {}},
        {"sqlite:up/new.db", {}},
        {"sqlite:inside/x.db", config + "/sub/x.db"},
        {"sqlite:relative.db", config + "/sub/real.db"},
        {"sqlite:plain.db", config + "/plain.db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.connection);
        auto path = sqlite_path(c.connection, config);
        if (c.path.isEmpty()) {
            ASSERT_FALSE(path) << path.value().toStdString();
            EXPECT_EQ(path.error().text,
                      QStringLiteral("invalid database file name: %1 (a file inside the configuration "
                                     "directory)")
                          .arg(QString(c.connection).mid(7)));
        } else {
            ASSERT_TRUE(path) << path.error().text.toStdString();
            EXPECT_EQ(path.value(), c.path);
        }
    }
    SqlService sql(config);
    Answer loaded;
    sql.load("main", "sqlite:linked.db", loaded.respond());
    EXPECT_EQ(text_of(loaded.get()),
              "invalid database file name: linked.db (a file inside the configuration directory)");
    EXPECT_EQ(file_bytes(root.filePath("other.db")), "another program's data");
}

class SqlServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(root_.isValid()); }
    Result<QJsonValue> run(const std::function<void(Respond)>& fn) {
        Answer answer;
        fn(answer.respond());
        return answer.get();
    }
    QTemporaryDir root_;
    QString config() const { return root_.path() + "/config/com.zov.Quillmark"; }
};

TEST_F(SqlServiceTest, LoadCreatesTheFolderAndTheFileAndAnswersTheString) {
    SqlService sql(config());
    auto loaded = run([&](Respond r) { sql.load("main", "sqlite:clipboard.db", r); });
    ASSERT_TRUE(loaded) << text_of(loaded).toStdString();
    EXPECT_EQ(loaded.value().toString(), "sqlite:clipboard.db");
    EXPECT_TRUE(QFile::exists(config() + "/clipboard.db"));
}

TEST_F(SqlServiceTest, AWindowSharingTheDatabaseDoesNotBreakTheOther) {
    SqlService sql(config());
    const QString db = "sqlite:clipboard.db";
    ASSERT_TRUE(run([&](Respond r) { sql.load("main", db, r); }));
    ASSERT_TRUE(run([&](Respond r) { sql.execute("main", db, "CREATE TABLE t (a)", {}, r); }));
    ASSERT_TRUE(run([&](Respond r) { sql.load("tags", db, r); }));
    ASSERT_TRUE(run([&](Respond r) { sql.execute("tags", db, "INSERT INTO t VALUES (?)", {1}, r); }));

    ASSERT_TRUE(run([&](Respond r) { sql.close("tags", db, r); }));
    auto after_close = run([&](Respond r) { sql.execute("tags", db, "INSERT INTO t VALUES (2)", {}, r); });
    EXPECT_EQ(text_of(after_close), "database sqlite:clipboard.db is not loaded");
    auto rows = run([&](Respond r) { sql.select("main", db, "SELECT count(*) AS n FROM t", {}, r); });
    ASSERT_TRUE(rows) << text_of(rows).toStdString();
    EXPECT_EQ(rows.value().toArray().at(0).toObject().value("n").toInteger(), 1);

    // A second load by the same page and the end of another page change nothing for main.
    ASSERT_TRUE(run([&](Respond r) { sql.load("tags", db, r); }));
    sql.page_closed("tags");
    ASSERT_TRUE(run([&](Respond r) { sql.execute("main", db, "INSERT INTO t VALUES (3)", {}, r); }));

    sql.page_closed("main");
    auto gone = run([&](Respond r) { sql.select("main", db, "SELECT 1", {}, r); });
    EXPECT_EQ(text_of(gone), "database sqlite:clipboard.db is not loaded");
    // Data outlives the connection.
    ASSERT_TRUE(run([&](Respond r) { sql.load("main", db, r); }));
    rows = run([&](Respond r) { sql.select("main", db, "SELECT a FROM t ORDER BY a", {}, r); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows.value().toArray().size(), 2);
}

TEST_F(SqlServiceTest, StatementsRunOffTheCallingThreadInTheOrderSent) {
    SqlService sql(config());
    const QString db = "sqlite:order.db";
    std::thread::id answered_on;
    ASSERT_TRUE(run([&](Respond r) {
        sql.load("main", db, [&, r](Result<QJsonValue> v) {
            answered_on = std::this_thread::get_id();
            r(std::move(v));
        });
    }));
    EXPECT_NE(answered_on, std::this_thread::get_id());

    ASSERT_TRUE(run([&](Respond r) { sql.execute("main", db, "CREATE TABLE seq (n)", {}, r); }));
    // Sent without waiting, as a page does; each answer would be lost if the order slipped.
    std::vector<Answer> answers(300);
    for (int i = 0; i < 300; ++i) sql.execute("main", db, "INSERT INTO seq VALUES (?)", {i}, answers[i].respond());
    auto rows = run([&](Respond r) { sql.select("main", db, "SELECT n FROM seq ORDER BY rowid", {}, r); });
    for (auto& a : answers) ASSERT_TRUE(a.get());
    ASSERT_TRUE(rows);
    const QJsonArray list = rows.value().toArray();
    ASSERT_EQ(list.size(), 300);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(list.at(i).toObject().value("n").toInteger(), i);
}

TEST_F(SqlServiceTest, AFileThatCannotBeOpenedFailsTheLoadAndLeavesNothingLoaded) {
    // The database's folder is taken by a file.
    ASSERT_TRUE(QDir().mkpath(config()));
    ASSERT_TRUE(write_bytes(config() + "/taken", "a file"));
    SqlService sql(config());
    auto loaded = run([&](Respond r) { sql.load("main", "sqlite:taken/x.db", r); });
    ASSERT_FALSE(loaded);
    EXPECT_EQ(text_of(loaded), "unable to create the folder of " + config() + "/taken/x.db");
    auto after = run([&](Respond r) { sql.select("main", "sqlite:taken/x.db", "SELECT 1", {}, r); });
    EXPECT_EQ(text_of(after), "database sqlite:taken/x.db is not loaded");
    EXPECT_EQ(file_bytes(config() + "/taken"), "a file");
}

// A window holds at most 16 databases, each connection string once; closing
// one, closing all, or the page's end frees its share.
TEST_F(SqlServiceTest, AWindowHoldsAtMost16DatabasesUntilItClosesThemOrItsPageEnds) {
    SqlService sql(config());
    const QString too_many = "too many databases: a window may hold 16 at once; close one first";
    auto load = [&](const QString& label, const QString& db) {
        return text_of(run([&](Respond r) { sql.load(label, db, r); }));
    };
    auto fill = [&](const QString& label, const QString& prefix) {
        for (int i = 0; i < 16; ++i)
            if (!load(label, QStringLiteral("sqlite:%1-%2.db").arg(prefix).arg(i)).isEmpty()) return i;
        return 16;
    };
    ASSERT_EQ(fill("about", "many"), 16);

    struct Case {
        const char* what;
        QString label, db;
        QString error;  // empty: loaded
    };
    const Case cases[] = {
        {"a 17th", "about", "sqlite:refused.db", too_many},
        {"one it holds, loaded again", "about", "sqlite:many-3.db", ""},
        {"another spelling of a file it holds is another connection", "about", "sqlite:./many-3.db", too_many},
        {"another window has a bound of its own", "tags", "sqlite:other.db", ""},
        {"another window sharing one the first holds", "tags", "sqlite:many-0.db", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(c.label, c.db), c.error);
    }
    EXPECT_FALSE(QFile::exists(config() + "/refused.db")) << "a refused load makes no file";
    EXPECT_EQ(text_of(run([&](Respond r) { sql.select("about", "sqlite:refused.db", "SELECT 1", {}, r); })),
              "database sqlite:refused.db is not loaded");

    // Closing one makes room for one.
    ASSERT_TRUE(run([&](Respond r) { sql.close("about", QStringLiteral("sqlite:many-0.db"), r); }));
    EXPECT_EQ(load("about", "sqlite:refused.db"), "");
    EXPECT_EQ(load("about", "sqlite:one-more.db"), too_many);
    // Closing all of them, or the page's end, frees the whole share.
    ASSERT_TRUE(run([&](Respond r) { sql.close("about", std::nullopt, r); }));
    EXPECT_EQ(fill("about", "after-close"), 16);
    EXPECT_EQ(load("about", "sqlite:one-more.db"), too_many);
    sql.page_closed("about");
    EXPECT_EQ(fill("about", "after-end"), 16);
    EXPECT_EQ(load("about", "sqlite:one-more.db"), too_many);
    // What the other window holds was never touched.
    EXPECT_TRUE(run([&](Respond r) { sql.select("tags", "sqlite:many-0.db", "SELECT 1", {}, r); }));
}

// A load that opens a connection for a window already holding a database is
// refused while the program has no more descriptors left than it keeps for its
// own files; one that shares an open connection takes none and goes through,
// and a window's first database (its page's history) is not held to it.
TEST_F(SqlServiceTest, ALoadThatOpensAConnectionLeavesTheProgramItsReserveOfDescriptors) {
    testing::FakeDescriptors descriptors(100, 4096);
    SqlService sql(config(), {}, Clock::system(), SqlBounds{}, descriptors);
    auto load = [&](const QString& label, const QString& db) {
        return text_of(run([&](Respond r) { sql.load(label, db, r); }));
    };
    ASSERT_EQ(load("main", "sqlite:clipboard.db"), "");
    const QString reserve =
        "too many open files: the program has 3840 of its 4096 descriptors open and keeps the last 256 for its own "
        "files; try again once some are closed";
    struct Case {
        const char* what;
        long open;
        QString label, db;
        QString error;  // empty: loaded
    };
    // In order: each database loaded is held by its window for the cases after it.
    const Case cases[] = {
        {"a second database of a window", 3840, "main", "sqlite:many-1.db", reserve},
        {"a window's first database is not held to the reserve", 3840, "about", "sqlite:many-2.db", ""},
        {"nor with every descriptor open", 4096, "settings", "sqlite:many-3.db", ""},
        {"that window's second is", 3840, "about", "sqlite:many-1.db", reserve},
        {"one that another window holds open", 3840, "tags", "sqlite:clipboard.db", ""},
        {"one that another window holds open, as a window's second", 4096, "tags", "sqlite:many-2.db", ""},
        {"one the window holds already", 4096, "main", "sqlite:clipboard.db", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        descriptors.set_open(c.open);
        EXPECT_EQ(load(c.label, c.db), c.error);
    }
    EXPECT_EQ(text_of(run([&](Respond r) { sql.select("about", "sqlite:many-1.db", "SELECT 1", {}, r); })),
              "database sqlite:many-1.db is not loaded");
    EXPECT_TRUE(run([&](Respond r) { sql.select("about", "sqlite:many-2.db", "SELECT 1", {}, r); }));
    EXPECT_TRUE(run([&](Respond r) { sql.select("tags", "sqlite:clipboard.db", "SELECT 1", {}, r); }));
    // Once descriptors were closed elsewhere, the same load goes through.
    descriptors.set_open(3839);
    EXPECT_EQ(load("about", "sqlite:many-1.db"), "");
    EXPECT_TRUE(run([&](Respond r) { sql.select("about", "sqlite:many-1.db", "SELECT 1", {}, r); }));
    // A window that closed its databases has its first again.
    descriptors.set_open(3840);
    ASSERT_TRUE(run([&](Respond r) { sql.close("about", std::nullopt, r); }));
    EXPECT_EQ(load("about", "sqlite:many-4.db"), "");
}

TEST_F(SqlServiceTest, APageThatGoesStopsItsStatementAndDropsItsQueuedOnes) {
    SqlService sql(config());
    const QString db = "sqlite:clipboard.db";
    ASSERT_TRUE(run([&](Respond r) { sql.load("main", db, r); }));
    ASSERT_TRUE(run([&](Respond r) { sql.load("tags", db, r); }));
    Answer endless, queued, from_main;
    sql.select("tags", db, kEndless, {}, endless.respond());
    sql.execute("tags", db, "CREATE TABLE late (a)", {}, queued.respond());
    sql.select("main", db, "SELECT 7 AS n", {}, from_main.respond());
    std::this_thread::sleep_for(Millis(200));  // the endless statement is under way
    const auto start = steady_clock::now();
    sql.page_closed("tags");
    EXPECT_EQ(text_of(endless.get()), "statement stopped: its page went away");
    EXPECT_EQ(text_of(queued.get()), "statement stopped: its page went away");
    auto rows = from_main.get();
    ASSERT_TRUE(rows) << text_of(rows).toStdString();
    EXPECT_EQ(rows.value(), QJsonValue(QJsonArray{QJsonObject{{"n", 7}}}));
    EXPECT_LT(since(start), Millis(2000)) << "well before the 5 s limit";
    auto late =
        run([&](Respond r) { sql.select("main", db, "SELECT name FROM sqlite_schema WHERE name = 'late'", {}, r); });
    ASSERT_TRUE(late);
    EXPECT_TRUE(late.value().toArray().isEmpty()) << "a dropped statement did not run";
    // The window's next page starts afresh.
    ASSERT_TRUE(run([&](Respond r) { sql.load("tags", db, r); }));
    EXPECT_TRUE(run([&](Respond r) { sql.select("tags", db, "SELECT 1", {}, r); }));
}

TEST_F(SqlServiceTest, TheEndOfTheServiceNeverWaitsOnABusyConnection) {
    auto sql = std::make_unique<SqlService>(config());
    const QString db = "sqlite:clipboard.db";
    ASSERT_TRUE(run([&](Respond r) { sql->load("main", db, r); }));
    Answer endless, queued;
    sql->select("main", db, kEndless, {}, endless.respond());
    sql->execute("main", db, "CREATE TABLE late (a)", {}, queued.respond());
    std::this_thread::sleep_for(Millis(200));
    const auto start = steady_clock::now();
    sql.reset();
    EXPECT_LT(since(start), Millis(2000)) << "well before the 5 s limit";
    EXPECT_EQ(text_of(endless.get()), "statement stopped: the program is ending");
    EXPECT_EQ(text_of(queued.get()), "statement stopped: the program is ending");
}

TEST_F(SqlServiceTest, AStatementThatRunsTooLongLetsTheOthersThrough) {
    SqlService sql(config(), {}, Clock::system(), SqlBounds{Millis(300)});
    const QString db = "sqlite:clipboard.db";
    ASSERT_TRUE(run([&](Respond r) { sql.load("tags", db, r); }));
    ASSERT_TRUE(run([&](Respond r) { sql.load("main", db, r); }));
    Answer endless, after;
    sql.select("tags", db, kEndless, {}, endless.respond());
    sql.execute("main", db, "CREATE TABLE t (a)", {}, after.respond());
    EXPECT_EQ(text_of(endless.get()), "statement stopped: it ran longer than 300 ms");
    EXPECT_TRUE(after.get());
}

// Heavy calls side by side and no loop: SQLite looks at the clock only on a jump,
// so nothing inside the statement stops it. Each column reads the bound text of
// 16 MiB digits as a number, in place, twice: no large block is asked for once
// the value is bound, and the statement runs on for seconds after it is given
// up on.
// (A value named twice through a subquery would be copied, a large block.)
QString flat_heavy_statement() {
    QStringList calls;
    for (int i = 0; i < 100; ++i) calls << "?1 + ?1";
    return "SELECT " + calls.join(", ");
}
QJsonArray flat_heavy_values() { return {QString(16 << 20, QChar(u'1'))}; }

// A 200 ms limit that the bound value does not lengthen.
SqlBounds short_bounds() {
    SqlBounds bounds{Millis(200)};
    bounds.time_per_mib = Millis(0);
    return bounds;
}

// The processor time this process has used.
Millis process_cpu() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto of = [](const timeval& t) { return Millis(qint64(t.tv_sec) * 1000 + t.tv_usec / 1000); };
    return of(usage.ru_utime) + of(usage.ru_stime);
}

// Calls that each build a large value, side by side: past its time limit the
// statement gets no large block and ends, rather than running on for many
// seconds on a core after its answer was given.
TEST_F(SqlServiceTest, AFlatStatementOfLargeValuesStopsUsingTheProcessorAtItsLimit) {
    const struct {
        const char* name;
        QString call;
        QJsonArray values;
    } cases[] = {
        {"built by hex", "length(upper(hex(zeroblob(16000000))))", {}},
        {"copied from a bound value", "length(substr(?1, 2))", {QString(16 << 20, QChar(u'y'))}},
        {"made real from a zeroblob", "length(zeroblob(30000000) || x'00')", {}},
    };
    for (const auto& c : cases) {
        SqlService sql(config(), {}, Clock::system(), short_bounds());
        const QString db = "sqlite:clipboard.db";
        ASSERT_TRUE(run([&](Respond r) { sql.load("main", db, r); }));
        QStringList calls;
        for (int i = 0; i < 40; ++i) calls << c.call;  // within the bound on operations
        auto answer = run([&](Respond r) { sql.select("main", db, "SELECT " + calls.join(", "), c.values, r); });
        EXPECT_EQ(text_of(answer), "statement stopped: it ran longer than 200 ms") << c.name;
        // What it still uses once answered: nothing else runs in the process.
        // Run to its end, each statement keeps a core busy for seconds more
        // (about 2 s of these 2); a machine busy with other work can add a
        // few hundred ms of the kernel's own to what ends it.
        std::this_thread::sleep_for(Millis(300));
        const Millis before = process_cpu();
        std::this_thread::sleep_for(Millis(2000));
        EXPECT_LT(process_cpu() - before, Millis(1000)) << c.name << ": the statement runs on";
        // The database goes on, on the same connection or a new one.
        EXPECT_TRUE(run([&](Respond r) { sql.select("main", db, "SELECT 1", {}, r); })) << c.name;
    }
}

TEST_F(SqlServiceTest, AStatementThatNeverLooksAtTheClockIsGivenUpOnAndTheDatabaseGoesOn) {
    HeldStatements held;  // before the service opens a connection
    auto sql = std::make_unique<SqlService>(config(), SqlService::Recovered{}, Clock::system(), short_bounds());
    const QString db = "sqlite:clipboard.db";
    ASSERT_TRUE(run([&](Respond r) { sql->load("main", db, r); }));
    ASSERT_TRUE(
        run([&](Respond r) { sql->execute("main", db, "CREATE TABLE t (a); INSERT INTO t VALUES (1)", {}, r); }));

    Answer flat, next;
    sql->select("main", db, flat_heavy_statement(), flat_heavy_values(), flat.respond());
    sql->select("main", db, "SELECT a FROM t", {}, next.respond());
    // Its own end would answer rows: this answer is the give-up's, at its limit
    // (how late a loaded machine gives it is not what is asked here).
    EXPECT_EQ(text_of(flat.get()), "statement stopped: it ran longer than 200 ms");
    // The statements behind it run on a new connection, while the old one still works.
    auto rows = next.get();
    ASSERT_TRUE(rows) << text_of(rows).toStdString();
    EXPECT_EQ(rows.value(), QJsonValue(QJsonArray{QJsonObject{{"a", 1}}}));
    auto more = run([&](Respond r) { sql->select("main", db, "SELECT count(*) AS n FROM t", {}, r); });
    ASSERT_TRUE(more) << text_of(more).toStdString();

    // Nor does the end of the service wait for one: it ends while the statement
    // still runs. (Should it wait, the statement is let go after a minute, and
    // the end comes too late to pass.)
    Answer at_exit;
    sql->select("main", db, HeldStatements::kQuery, {}, at_exit.respond());
    ASSERT_TRUE(held.wait_running(1));
    std::atomic<bool> ended{false};
    std::thread late([&] {
        for (int i = 0; i < 600 && !ended; ++i) std::this_thread::sleep_for(Millis(100));
        held.let_go();
    });
    sql.reset();
    ended = true;
    EXPECT_EQ(held.running(), 1) << "the service ended only once its statement did";
    late.join();
    EXPECT_EQ(text_of(at_exit.get()), "statement stopped: the program is ending");
}

// Waits until `db` answers statements again (the statements given up on ended).
Result<QJsonValue> once_answered(SqlService& sql, const QString& label, const QString& db, const QString& query,
                                 const QJsonArray& values = {}) {
    const auto until = steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
        Answer answer;
        sql.execute(label, db, query, values, answer.respond());
        auto done = answer.get();
        if (done || !done.error().text.startsWith("statement refused:") || steady_clock::now() > until) return done;
        std::this_thread::sleep_for(Millis(100));
    }
}

// Statements given up on go on burning a core each: two at most of a window, all
// its databases together; past that its statements are refused at once, until
// one of them ends.
TEST_F(SqlServiceTest, StatementsGivenUpOnAreBoundedAndLaterOnesRefusedUntilTheyEnd) {
    const QString refused = "statement refused: 2 statements given up on are still running";
    const QString overran = "statement stopped: it ran longer than 200 ms";
    {
        HeldStatements held;
        SqlService sql(config(), {}, Clock::system(), short_bounds());
        const QString db = "sqlite:clipboard.db";
        ASSERT_TRUE(run([&](Respond r) { sql.load("main", db, r); }));
        ASSERT_TRUE(run([&](Respond r) { sql.execute("main", db, "CREATE TABLE t (a)", {}, r); }));
        // Sent without waiting, as a hostile page would.
        std::vector<Answer> flat(6);
        for (auto& answer : flat) sql.select("main", db, HeldStatements::kQuery, {}, answer.respond());
        Answer save;
        sql.execute("main", db, "INSERT INTO t VALUES (1)", {}, save.respond());
        EXPECT_EQ(text_of(flat[0].get()), overran);
        EXPECT_EQ(text_of(flat[1].get()), overran);
        for (std::size_t i = 2; i < flat.size(); ++i) EXPECT_EQ(text_of(flat[i].get()), refused) << i;
        EXPECT_EQ(text_of(save.get()), refused);
        // A new one is answered at once, while they run: it waits on neither of them.
        const auto start = steady_clock::now();
        EXPECT_EQ(text_of(run([&](Respond r) { sql.select("main", db, "SELECT 1", {}, r); })), refused);
        EXPECT_LT(since(start), Millis(5000));
        EXPECT_EQ(held.running(), 2);
        // Once they end, the save gets through.
        held.let_go();
        auto saved = once_answered(sql, "main", db, "INSERT INTO t VALUES (1)");
        ASSERT_TRUE(saved) << text_of(saved).toStdString();
        auto rows = run([&](Respond r) { sql.select("main", db, "SELECT count(*) AS n FROM t", {}, r); });
        EXPECT_EQ(rows.value(), QJsonValue(QJsonArray{QJsonObject{{"n", 1}}}));
    }
    {
        // One statement on each of three databases: two may be given up on, the third never starts.
        HeldStatements held;
        SqlService sql(config(), {}, Clock::system(), short_bounds());
        const QStringList dbs{"sqlite:a.db", "sqlite:b.db", "sqlite:c.db"};
        for (const QString& db : dbs) ASSERT_TRUE(run([&](Respond r) { sql.load("main", db, r); }));
        std::vector<Answer> flat(dbs.size());
        for (qsizetype i = 0; i < dbs.size(); ++i)
            sql.select("main", dbs[i], HeldStatements::kQuery, {}, flat[i].respond());
        QStringList answers;
        for (auto& answer : flat) answers << text_of(answer.get());
        answers.sort();
        EXPECT_EQ(answers, (QStringList{refused, overran, overran}));  // sorted
        EXPECT_EQ(held.running(), 2);
        held.let_go();
        ASSERT_TRUE(once_answered(sql, "main", "sqlite:c.db", "CREATE TABLE t (a)"));
    }
}

// Another window's statements given up on never hold the history window back:
// its saves start at once and are never refused, while that window's own are,
// and past the common bound so are those of every window with one of its own.
TEST_F(SqlServiceTest, StatementsGivenUpOnRefuseOnlyTheirOwnWindow) {
    const QString overran = "statement stopped: it ran longer than 200 ms";
    HeldStatements held;
    SqlService sql(config(), {}, Clock::system(), short_bounds());
    const QString history = "sqlite:clipboard.db";
    ASSERT_TRUE(run([&](Respond r) { sql.load("main", history, r); }));
    ASSERT_TRUE(run([&](Respond r) { sql.execute("main", history, "CREATE TABLE t (a)", {}, r); }));
    for (const QString label : {"about", "settings"})
        for (const char* db : {"sqlite:a.db", "sqlite:b.db"})
            ASSERT_TRUE(run([&](Respond r) { sql.load(label, db, r); }));

    // Two of the about window's, given up on together.
    std::vector<Answer> about(2);
    sql.select("about", "sqlite:a.db", HeldStatements::kQuery, {}, about[0].respond());
    sql.select("about", "sqlite:b.db", HeldStatements::kQuery, {}, about[1].respond());
    for (auto& answer : about) EXPECT_EQ(text_of(answer.get()), overran);
    // The saves go through while those two still run: they wait on neither.
    const auto start = steady_clock::now();
    for (int i = 0; i < 3; ++i) {
        auto saved = run([&](Respond r) { sql.execute("main", history, "INSERT INTO t VALUES (1)", {}, r); });
        EXPECT_TRUE(saved) << text_of(saved).toStdString();
    }
    EXPECT_LT(since(start), Millis(5000));
    EXPECT_EQ(held.running(), 2);
    EXPECT_EQ(text_of(run([&](Respond r) { sql.select("about", "sqlite:a.db", "SELECT 1", {}, r); })),
              "statement refused: 2 statements given up on are still running");

    // Settings has two more given up on: the common bound (4) is reached; it is
    // refused, the history window still is not.
    std::vector<Answer> settings(2);
    sql.select("settings", "sqlite:a.db", HeldStatements::kQuery, {}, settings[0].respond());
    sql.select("settings", "sqlite:b.db", HeldStatements::kQuery, {}, settings[1].respond());
    for (auto& answer : settings) EXPECT_EQ(text_of(answer.get()), overran);
    EXPECT_TRUE(run([&](Respond r) { sql.execute("main", history, "INSERT INTO t VALUES (2)", {}, r); }));
    EXPECT_EQ(held.running(), 4);
    EXPECT_EQ(text_of(run([&](Respond r) { sql.select("settings", "sqlite:a.db", "SELECT 1", {}, r); })),
              "statement refused: 2 statements given up on are still running");
    auto rows = run([&](Respond r) { sql.select("main", history, "SELECT count(*) AS n FROM t", {}, r); });
    EXPECT_EQ(rows.value(), QJsonValue(QJsonArray{QJsonObject{{"n", 4}}}));
}

// Windows sharing a database take turns on its thread: a save waits on one
// statement of another window at most, however many that window sent first.
TEST_F(SqlServiceTest, WindowsSharingADatabaseTakeTurns) {
    SqlService sql(config(), {}, Clock::system(), short_bounds());
    const QString db = "sqlite:clipboard.db";
    for (const QString label : {"about", "main"}) ASSERT_TRUE(run([&](Respond r) { sql.load(label, db, r); }));
    ASSERT_TRUE(run([&](Respond r) { sql.execute("main", db, "CREATE TABLE t (a)", {}, r); }));
    // The order of the answers, whatever each statement takes.
    std::mutex order_mutex;
    std::string order;
    auto noted = [&](char mark, Respond respond) {
        return [&, mark, respond](Result<QJsonValue> r) {
            {
                std::lock_guard lock(order_mutex);
                order += mark;
            }
            respond(std::move(r));
        };
    };
    std::vector<Answer> endless(10);
    for (auto& answer : endless) sql.select("about", db, kEndless, {}, noted('e', answer.respond()));
    Answer save, second;
    sql.execute("main", db, "INSERT INTO t VALUES (1)", {}, noted('1', save.respond()));
    sql.execute("main", db, "INSERT INTO t VALUES (2)", {}, noted('2', second.respond()));
    EXPECT_TRUE(save.get());
    EXPECT_TRUE(second.get());
    for (auto& answer : endless) EXPECT_EQ(text_of(answer.get()), "statement stopped: it ran longer than 200 ms");
    // Each save waits on one statement of the other window, not on all ten.
    EXPECT_EQ(order, "e1e2eeeeeeee");
    // A window's own statements keep their order.
    auto rows = run([&](Respond r) { sql.select("main", db, "SELECT group_concat(a) AS v FROM t", {}, r); });
    EXPECT_EQ(rows.value(), QJsonValue(QJsonArray{QJsonObject{{"v", "1,2"}}}));
}

// Size of the temporary files this process holds open (SQLite unlinks them at once).
qint64 temp_files_bytes() {
    qint64 bytes = 0;
    const QDir fds("/proc/self/fd");
    // Their links lead to deleted files: listed as files (stat follows them), never as "System".
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::Files | QDir::System)) {
        const QString target = QFile::symLinkTarget(fds.filePath(fd));
        struct stat st {};
        if (target.contains("etilqs_") && ::stat(QFile::encodeName(fds.filePath(fd)).constData(), &st) == 0)
            bytes += st.st_size;
    }
    return bytes;
}

// A window's statements write temporary files (sorting, grouping, the rows of
// DISTINCT) up to its bound: past it the statement fails with its own error, not
// a full disk's, the files are given back, and another window's bound is its own.
TEST_F(SqlServiceTest, TemporaryFilesAreBoundedByWindow) {
    // Room for the statements that spill on a sanitizer build of a busy
    // machine: what is measured here is temporary data, never time.
    HeldStatements holding;
    SqlBounds bounds{Millis(90000)};
    bounds.max_temp_bytes = qint64(8) << 20;
    SqlService sql(config(), {}, Clock::system(), bounds);
    const QString db = "sqlite:pages.db";
    for (const QString label : {"about", "main"}) ASSERT_TRUE(run([&](Respond r) { sql.load(label, db, r); }));
    const QString full = "statement stopped: it wrote more than 8 MiB of temporary data";
    // Values of 10,000 bytes, `%1` of them: more than the page cache holds spills to a file.
    const QString values = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c LIMIT %1) ";
    const QString sort = values + "SELECT sum(length(b)) AS n FROM (SELECT randomblob(10000) AS b FROM c ORDER BY b)";
    const QStringList spills = {
        sort,
        values + "SELECT sum(length(b)) AS n FROM (SELECT DISTINCT randomblob(10000) AS b FROM c)",
        values + "SELECT sum(length(b)) AS n FROM (SELECT randomblob(10000) AS b FROM c GROUP BY b)",
    };
    for (const QString& spill : spills) {
        SCOPED_TRACE(spill.toStdString());
        EXPECT_EQ(text_of(run([&](Respond r) { sql.select("about", db, spill.arg(2000), {}, r); })), full);
        EXPECT_LT(temp_files_bytes(), qint64(1) << 20);
        // Given back: the window's next statement has its whole bound.
        auto fits = run([&](Respond r) { sql.select("about", db, spill.arg(600), {}, r); });
        ASSERT_TRUE(fits) << text_of(fits).toStdString();
        EXPECT_EQ(fits.value(), QJsonValue(QJsonArray{QJsonObject{{"n", 6000000}}}));
    }

    // One window's statement holding its sorted values while it works on them
    // (held at its first value until let go) leaves another window its whole bound.
    const QString slow =
        values + "SELECT sum(length(b) * held()) AS n FROM (SELECT randomblob(10000) AS b FROM c ORDER BY b)";
    Answer first;
    sql.select("about", db, slow.arg(600), {}, first.respond());
    ASSERT_TRUE(holding.wait_running(1)) << text_of(first.get()).toStdString();
    EXPECT_GE(temp_files_bytes(), qint64(4) << 20) << "the sorted values wait in a temporary file";
    ASSERT_TRUE(run([&](Respond r) { sql.load("main", "sqlite:other.db", r); }));
    auto sorted = run([&](Respond r) { sql.select("main", "sqlite:other.db", sort.arg(600), {}, r); });
    ASSERT_TRUE(sorted) << text_of(sorted).toStdString();
    EXPECT_EQ(sorted.value(), QJsonValue(QJsonArray{QJsonObject{{"n", 6000000}}}));
    EXPECT_EQ(holding.running(), 1) << "the first statement still holds its values";
    holding.let_go();
    auto done = first.get(std::chrono::seconds(120));
    ASSERT_TRUE(done) << text_of(done).toStdString();
    EXPECT_EQ(done.value(), QJsonValue(QJsonArray{QJsonObject{{"n", 6000000}}}));
}

// A history file replaced while the program runs (a backup restored, a sync
// tool's copy renamed over it), moved away or removed: the next command opens the
// path again and runs there, and the pages' tables are found in a new file too.
TEST_F(SqlServiceTest, AFileReplacedMovedOrRemovedUnderItsConnectionIsOpenedAgain) {
    const QString path = config() + "/clipboard.db";
    struct Case {
        const char* name;
        std::function<bool()> change;
        qint64 rows_after;  // in the file at the path, the new save included
    };
    const std::vector<Case> cases = {
        {"a copy renamed over it",
         [&] { return QFile::copy(path, path + ".x") && std::rename(qPrintable(path + ".x"), qPrintable(path)) == 0; },
         3},
        {"moved away", [&] { return QFile::rename(path, path + ".moved"); }, 1},
        {"removed", [&] { return QFile::remove(path); }, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(config()).removeRecursively();
        SqlService sql(config());
        const QString db = "sqlite:clipboard.db";
        ASSERT_TRUE(run([&](Respond r) { sql.load("main", db, r); }));
        ASSERT_TRUE(run([&](Respond r) {
            sql.execute("main", db,
                        "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, a); CREATE INDEX t_a ON t (a)", {}, r);
        }));
        ASSERT_TRUE(run([&](Respond r) { sql.execute("main", db, "INSERT INTO t (a) VALUES (1), (2)", {}, r); }));
        ASSERT_TRUE(c.change());
        auto saved = run([&](Respond r) { sql.execute("main", db, "INSERT INTO t (a) VALUES (3)", {}, r); });
        ASSERT_TRUE(saved) << text_of(saved).toStdString();
        auto rows = run([&](Respond r) { sql.select("main", db, "SELECT count(*) AS n FROM t", {}, r); });
        ASSERT_TRUE(rows) << text_of(rows).toStdString();
        EXPECT_EQ(rows.value(), QJsonValue(QJsonArray{QJsonObject{{"n", c.rows_after}}}));
        // What the service answers is what the file at the path holds.
        auto direct = SqlConnection::open(path);
        ASSERT_TRUE(direct);
        auto names = direct.value()->select("SELECT group_concat(name) AS names FROM sqlite_schema", {});
        ASSERT_TRUE(names);
        EXPECT_EQ(names.value(), QJsonValue(QJsonArray{QJsonObject{{"names", "t,sqlite_sequence,t_a"}}}));
        EXPECT_EQ(direct.value()->select("SELECT max(a) AS a FROM t", {}).value(),
                  QJsonValue(QJsonArray{QJsonObject{{"a", 3}}}));
    }
}

// A damaged history in each form the disk can leave it: kept beside itself, and a new one begun.
TEST_F(SqlServiceTest, ADamagedFileIsKeptBesideAndANewDatabaseBegun) {
    const QString path = config() + "/clipboard.db";
    const QString kept = path + ".damaged-2026-12-13_12-30-05";
    QByteArray healthy;
    {
        ASSERT_TRUE(QDir().mkpath(config()));
        auto made = SqlConnection::open(config() + "/healthy.db");
        ASSERT_TRUE(made);
        ASSERT_TRUE(made.value()->execute("CREATE TABLE t (a); INSERT INTO t VALUES (?)", {QString(20000, 'h')}));
    }
    healthy = file_bytes(config() + "/healthy.db");
    ASSERT_GT(healthy.size(), 8192);
    struct Case {
        const char* name;
        std::function<bool()> damage;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"garbage header", [&] { return write_bytes(path, QByteArray("garbage!").repeated(1024)); },
         "file is not a database"},
        {"truncated", [&] { return write_bytes(path, healthy.left(healthy.size() / 2)); },
         "database disk image is malformed"},
        {"cut to its first bytes", [&] { return write_bytes(path, healthy.left(60)); },
         "database disk image is malformed"},
        {"folder", [&] { return QDir().mkpath(path + "/inner"); }, "not a regular file"},
        {"FIFO", [&] { return mkfifo(QFile::encodeName(path).constData(), 0600) == 0; }, "not a regular file"},
    };
    FixedClock clock;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(config()).removeRecursively();
        ASSERT_TRUE(QDir().mkpath(config()));
        ASSERT_TRUE(c.damage());
        const bool is_file = QFileInfo(path).isFile();
        const QByteArray before = is_file ? file_bytes(path) : QByteArray();
        ASSERT_TRUE(write_bytes(path + "-journal", "stale journal"));

        std::vector<SqlService::Recovery> told;
        SqlService sql(
            config(), [&](const SqlService::Recovery& r) { told.push_back(r); }, clock);
        auto loaded = run([&](Respond r) { sql.load("main", "sqlite:clipboard.db", r); });
        ASSERT_TRUE(loaded) << text_of(loaded).toStdString();
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].label, "main");
        EXPECT_EQ(told[0].connection, "sqlite:clipboard.db");
        EXPECT_EQ(told[0].path, path);
        EXPECT_EQ(told[0].kept, kept);
        EXPECT_EQ(told[0].damage.toStdString(), c.reason);
        // Kept as it was, with its journal; the new database records.
        if (is_file) {
            EXPECT_EQ(file_bytes(kept), before);
        } else {
            EXPECT_TRUE(QFileInfo::exists(kept));
            EXPECT_EQ(file_bytes(kept + "-journal"), "stale journal");
        }
        // SQLite may have dropped a journal it could not use; it never meets the new database.
        EXPECT_NE(file_bytes(path + "-journal"), "stale journal");
        // None of these forms leaves its schema readable: nothing comes over.
        EXPECT_TRUE(told[0].carried.empty());
        ASSERT_TRUE(run([&](Respond r) {
            sql.execute("main", "sqlite:clipboard.db", "CREATE TABLE t (a); INSERT INTO t VALUES (1)", {}, r);
        }));
        auto rows = run([&](Respond r) { sql.select("main", "sqlite:clipboard.db", "SELECT a FROM t", {}, r); });
        ASSERT_TRUE(rows) << text_of(rows).toStdString();
        EXPECT_EQ(rows.value().toArray().size(), 1);
        // Told once: the next page's load opens nothing anew.
        ASSERT_TRUE(run([&](Respond r) { sql.load("tags", "sqlite:clipboard.db", r); }));
        EXPECT_EQ(told.size(), 1u);
    }
}

TEST_F(SqlServiceTest, AHealthyOrNewFileIsNeverMoved) {
    std::vector<SqlService::Recovery> told;
    {
        SqlService sql(config(), [&](const SqlService::Recovery& r) { told.push_back(r); });
        ASSERT_TRUE(run([&](Respond r) { sql.load("main", "sqlite:clipboard.db", r); }));
        ASSERT_TRUE(run([&](Respond r) { sql.execute("main", "sqlite:clipboard.db", "CREATE TABLE t (a)", {}, r); }));
    }
    ASSERT_TRUE(write_bytes(config() + "/empty.db", {}));
    SqlService sql(config(), [&](const SqlService::Recovery& r) { told.push_back(r); });
    ASSERT_TRUE(run([&](Respond r) { sql.load("main", "sqlite:clipboard.db", r); }));
    ASSERT_TRUE(run([&](Respond r) { sql.load("main", "sqlite:empty.db", r); }));
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(QDir(config()).entryList(QDir::Files | QDir::NoDotAndDotDot), (QStringList{"clipboard.db", "empty.db"}));
    EXPECT_TRUE(run([&](Respond r) { sql.select("main", "sqlite:clipboard.db", "SELECT * FROM t", {}, r); }));
}

// Collects the lines of the process-wide log while it lives.
class CapturedLog {
public:
    CapturedLog() {
        auto facility = std::make_shared<log::Facility>();
        facility->add_target(std::make_unique<Forward>(lines_));
        log::install(facility);
    }
    ~CapturedLog() { log::uninstall(); }
    std::vector<std::string> lines() const {
        std::lock_guard lock(lines_->mutex);
        return lines_->all;
    }

private:
    struct Lines {
        std::mutex mutex;
        std::vector<std::string> all;
    };
    struct Forward : log::Target {
        explicit Forward(std::shared_ptr<Lines> lines) : lines(std::move(lines)) {}
        void write(log::Level, const std::string& line) override {
            std::lock_guard lock(lines->mutex);
            lines->all.push_back(line);
        }
        std::shared_ptr<Lines> lines;
    };
    std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

// A statement given up on is logged again when it ends, with how long it kept
// running past its answer.
TEST_F(SqlServiceTest, AStatementGivenUpOnIsLoggedWhenItEnds) {
    HeldStatements held;
    CapturedLog log;
    SqlService sql(config(), {}, Clock::system(), short_bounds());
    const QString db = "sqlite:clipboard.db";
    ASSERT_TRUE(run([&](Respond r) { sql.load("main", db, r); }));
    EXPECT_EQ(text_of(run([&](Respond r) { sql.select("main", db, HeldStatements::kQuery, {}, r); })),
              "statement stopped: it ran longer than 200 ms");
    std::this_thread::sleep_for(Millis(300));
    held.let_go();
    const std::regex ended(R"(a statement of window main on sqlite:clipboard\.db given up on ended (\d+) ms later)");
    int ran_on = -1;  // ms, from the record
    auto ended_line = [&] {
        for (const std::string& line : log.lines()) {
            std::smatch found;
            if (std::regex_search(line, found, ended)) ran_on = std::stoi(found[1].str());
        }
        return ran_on >= 0;
    };
    const auto until = steady_clock::now() + std::chrono::seconds(30);
    while (!ended_line() && steady_clock::now() < until) std::this_thread::sleep_for(Millis(20));
    ASSERT_GE(ran_on, 0) << "no record of its end";
    EXPECT_GE(ran_on, 300);
}

// A history made by an earlier build, whose pages could make triggers, views and
// virtual tables: each is dropped when the file is opened, and named in the log;
// no row is lost. A virtual table's rows are kept in a table beside it; one
// whose module is missing cannot be dropped, and stays. A file put in its place
// later is cleaned as it is opened again.
TEST_F(SqlServiceTest, WhatNoPageMayMakeIsDroppedWhenTheFileIsOpened) {
    const QString path = config() + "/clipboard.db";
    ASSERT_TRUE(QDir().mkpath(config()));
    ASSERT_TRUE(make_history(path, 50));
    ASSERT_TRUE(
        exec_elsewhere(path,
                       "CREATE TRIGGER wipe AFTER INSERT ON clipboard_items BEGIN DELETE FROM clipboard_items; END;"
                       "CREATE VIEW recent AS SELECT * FROM clipboard_items ORDER BY copy_time DESC LIMIT 10;"
                       "CREATE TRIGGER \"into \"\"recent\"\"\" INSTEAD OF INSERT ON recent BEGIN SELECT 1; END;"
                       "CREATE VIRTUAL TABLE words USING fts4(word); INSERT INTO words VALUES ('kept'), ('too');"
                       "CREATE VIRTUAL TABLE boxes USING rtree(id, x0, x1);"
                       "PRAGMA writable_schema = ON;"
                       "INSERT INTO sqlite_schema (type, name, tbl_name, rootpage, sql) "
                       "VALUES ('table', 'ghost', 'ghost', 0, 'CREATE VIRTUAL TABLE ghost USING nosuchmodule(a)');"));
    const auto sql_lines = [](const CapturedLog& log) {
        std::vector<std::string> lines;
        for (const std::string& line : log.lines())
            if (line.find("quillmark::sql") != std::string::npos) lines.push_back(line);
        return lines;
    };
    const std::string file = path.toStdString();
    const std::string held = "[WARN quillmark::sql] the database file " + file + " held ";
    CapturedLog log;
    SqlService sql(config());
    const QString db = "sqlite:clipboard.db";
    auto loaded = run([&](Respond r) { sql.load("main", db, r); });
    ASSERT_TRUE(loaded) << text_of(loaded).toStdString();
    EXPECT_EQ(sql_lines(log),
              (std::vector<std::string>{
                  held + "trigger \"wipe\", which no page may make; it was dropped",
                  held + "trigger \"into \"recent\"\", which no page may make; it was dropped",
                  held + "view \"recent\", which no page may make; it was dropped",
                  held + "virtual table \"words\", which no page may make; its rows were kept in the table "
                         "\"words_kept\", and it was dropped",
                  held + "virtual table \"boxes\", which no page may make; it was dropped",
                  "[WARN quillmark::sql] the database file " + file +
                      " holds virtual table \"ghost\", which no page may make, and it could not be dropped: no such "
                      "module: nosuchmodule; it stays in the file",
              }));
    const auto select = [&](const QString& query) {
        auto rows = run([&](Respond r) { sql.select("main", db, query, {}, r); });
        EXPECT_TRUE(rows) << text_of(rows).toStdString();
        return rows ? rows.value() : QJsonValue();
    };
    const QString schema =
        "SELECT group_concat(type || ' ' || name, ', ') AS entries FROM (SELECT type, name FROM sqlite_schema "
        "WHERE name NOT LIKE 'sqlite_%' ORDER BY name)";
    EXPECT_EQ(select(schema),
              QJsonValue(QJsonArray{
                  QJsonObject{{"entries",
                               "table clipboard_items, table ghost, index idx_clipboard_items_content_prefix, index "
                               "idx_clipboard_items_list_order, table item_tags, table tags, table words_kept"}}}));
    EXPECT_EQ(select("SELECT (SELECT count(*) FROM clipboard_items) AS items, (SELECT count(*) FROM tags) AS tags, "
                     "(SELECT count(*) FROM item_tags) AS links, (SELECT group_concat(word) FROM words_kept) AS words"),
              QJsonValue(QJsonArray{QJsonObject{{"items", 50}, {"tags", 3}, {"links", 7}, {"words", "kept,too"}}}));
    const QString insert = "INSERT INTO clipboard_items (content, copy_time, type, file_path) VALUES (?, ?, ?, ?)";
    ASSERT_TRUE(run([&](Respond r) { sql.execute("main", db, insert, {"copied", 2, "text", QJsonValue()}, r); }));
    EXPECT_EQ(select("SELECT count(*) AS n FROM clipboard_items"), QJsonValue(QJsonArray{QJsonObject{{"n", 51}}}));

    // A copy with a trigger of its own renamed over the file: cleaned as it is opened again.
    ASSERT_TRUE(QFile::copy(path, path + ".x"));
    ASSERT_TRUE(exec_elsewhere(
        path + ".x", "CREATE TRIGGER again AFTER INSERT ON clipboard_items BEGIN DELETE FROM clipboard_items; END"));
    ASSERT_EQ(std::rename(qPrintable(path + ".x"), qPrintable(path)), 0);
    const std::size_t before = sql_lines(log).size();
    ASSERT_TRUE(run([&](Respond r) { sql.execute("main", db, insert, {"copied again", 3, "text", QJsonValue()}, r); }));
    const std::vector<std::string> lines = sql_lines(log);
    EXPECT_NE(std::find(lines.begin() + before, lines.end(),
                        held + "trigger \"again\", which no page may make; it was dropped"),
              lines.end());
    EXPECT_EQ(select("SELECT count(*) AS n FROM clipboard_items"), QJsonValue(QJsonArray{QJsonObject{{"n", 52}}}));
    EXPECT_EQ(select("SELECT count(*) AS n FROM sqlite_schema WHERE type IN ('trigger', 'view')"),
              QJsonValue(QJsonArray{QJsonObject{{"n", 0}}}));
}

// A history damaged inside, past the check at opening: the first statement that
// meets the damage keeps the file aside, carries what is readable into a new one
// and runs on it; every window holding the database is told, once.
TEST_F(SqlServiceTest, AStatementThatMeetsDamageLeadsToANewDatabaseWithWhatCouldBeRead) {
    const QString path = config() + "/clipboard.db";
    ASSERT_TRUE(QDir().mkpath(config()));
    ASSERT_TRUE(make_history(path, 3000));
    ASSERT_TRUE(overwrite_page(path, 3));
    const QByteArray damaged = file_bytes(path);
    const QString insert = "INSERT INTO clipboard_items (content, copy_time, type, file_path) VALUES (?, ?, ?, ?)";
    const QJsonArray values{"copied after the damage", 1900000000000.0, "text", QJsonValue()};
    {
        // What every save met before: the id counter's page cannot be read.
        auto direct = SqlConnection::open(path);
        ASSERT_TRUE(direct) << direct.error().text.toStdString();
        auto met = direct.value()->execute(insert, values);
        ASSERT_FALSE(met);
        EXPECT_EQ(met.error().text, "database disk image is malformed");
        EXPECT_TRUE(direct.value()->met_damage());
    }

    std::vector<SqlService::Recovery> told;
    FixedClock clock;
    SqlService sql(
        config(), [&](const SqlService::Recovery& r) { told.push_back(r); }, clock);
    const QString db = "sqlite:clipboard.db";
    ASSERT_TRUE(run([&](Respond r) { sql.load("main", db, r); }));
    ASSERT_TRUE(run([&](Respond r) { sql.load("tags", db, r); }));
    EXPECT_TRUE(told.empty());
    auto saved = run([&](Respond r) { sql.execute("main", db, insert, values, r); });
    ASSERT_TRUE(saved) << text_of(saved).toStdString();
    EXPECT_EQ(saved.value().toObject().value("lastInsertId").toInteger(), 3001);

    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].label, "main");
    EXPECT_EQ(told[0].kept, path + ".damaged-2026-12-13_12-30-05");
    EXPECT_EQ(told[0].damage, "database disk image is malformed");
    EXPECT_EQ(told[0].windows, (std::vector<QString>{"main", "tags"}));
    ASSERT_EQ(told[0].carried.size(), 3u);
    EXPECT_EQ(told[0].carried[0].table, "clipboard_items");
    EXPECT_EQ(told[0].carried[0].rows, 3000);
    EXPECT_EQ(file_bytes(told[0].kept), damaged);

    // Both windows go on with the new file: the old entries, the new one, further saves.
    auto rows = run([&](Respond r) {
        sql.select("tags", db, "SELECT count(*) AS n, max(id) AS last FROM clipboard_items", {}, r);
    });
    ASSERT_TRUE(rows) << text_of(rows).toStdString();
    EXPECT_EQ(rows.value().toArray()[0].toObject(), (QJsonObject{{"n", 3001}, {"last", 3001}}));
    ASSERT_TRUE(run([&](Respond r) { sql.execute("main", db, insert, values, r); }));
    EXPECT_EQ(told.size(), 1u);
}

// Every page of the file overwritten while it is open, its header among them:
// nothing can be read from it, and the new file gets the schema as the pages
// made it (at the load, and by statements since), so the save that met the
// damage runs again and is stored.
TEST_F(SqlServiceTest, AFileDamagedWholeWhileOpenBeginsANewOneWithThePagesSchema) {
    const QString path = config() + "/clipboard.db";
    ASSERT_TRUE(QDir().mkpath(config()));
    ASSERT_TRUE(make_history(path, 300));
    std::vector<SqlService::Recovery> told;
    FixedClock clock;
    SqlService sql(
        config(), [&](const SqlService::Recovery& r) { told.push_back(r); }, clock);
    const QString db = "sqlite:clipboard.db";
    ASSERT_TRUE(run([&](Respond r) { sql.load("main", db, r); }));
    ASSERT_TRUE(run([&](Respond r) {
        sql.execute("main", db, "CREATE TABLE later (a); CREATE INDEX later_a ON later (a)", {}, r);
    }));
    const QString schema_query = "SELECT type, name, sql FROM sqlite_schema ORDER BY name";
    auto schema = run([&](Respond r) { sql.select("main", db, schema_query, {}, r); });
    ASSERT_TRUE(schema);

    QByteArray noise(QFileInfo(path).size(), Qt::Uninitialized);
    for (qsizetype i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919 + 13) % 251);
    ASSERT_TRUE(write_bytes(path, noise));
    const QString insert = "INSERT INTO clipboard_items (content, copy_time, type, file_path) VALUES (?, ?, ?, ?)";
    auto saved = run([&](Respond r) { sql.execute("main", db, insert, {"copied after", 1, "text", QJsonValue()}, r); });
    ASSERT_TRUE(saved) << text_of(saved).toStdString();
    EXPECT_EQ(saved.value().toObject().value("lastInsertId").toInteger(), 1);

    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].damage, "file is not a database");
    EXPECT_TRUE(told[0].carried.empty());
    EXPECT_EQ(file_bytes(told[0].kept), noise);
    EXPECT_EQ(run([&](Respond r) { sql.select("main", db, schema_query, {}, r); }).value(), schema.value());
    auto rows = run([&](Respond r) {
        sql.select("main", db, "SELECT (SELECT content FROM clipboard_items) AS c, (SELECT count(*) FROM later) AS a",
                   {}, r);
    });
    EXPECT_EQ(rows.value(), QJsonValue(QJsonArray{QJsonObject{{"c", "copied after"}, {"a", 0}}}));
    ASSERT_TRUE(run([&](Respond r) { sql.execute("main", db, insert, {"the next", 2, "text", QJsonValue()}, r); }));
    EXPECT_EQ(told.size(), 1u);
}

TEST(DamagedFileName, ANameTakenByAnEarlierDamageGetsANumber) {
    QTemporaryDir dir;
    const QString path = dir.filePath("clipboard.db");
    FixedClock clock;
    for (int round = 1; round <= 3; ++round) {
        ASSERT_TRUE(write_bytes(path, QByteArray("not sqlite ").repeated(100) + QByteArray::number(round)));
        auto opened = open_database(path, clock);
        ASSERT_TRUE(opened) << opened.error().text.toStdString();
        const QString first = damaged_file_name(path, clock.local_now());
        EXPECT_EQ(*opened.value().kept, round == 1 ? first : first + "-" + QString::number(round));
        EXPECT_TRUE(file_bytes(*opened.value().kept).endsWith(QByteArray::number(round)));
        opened.value().connection.reset();
        ASSERT_TRUE(QFile::remove(path));
    }
}

TEST(SqlPlugin, CommandsCheckTheirArguments) {
    QTemporaryDir root;
    FakeApp app(root.path());
    auto plugin = sql_plugin();
    ASSERT_TRUE(plugin->setup(app));
    struct Case {
        const char* command;
        QJsonObject args;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"load", {}, "invalid args `db` for command `load`: expected a string"},
        {"load", {{"db", 3}}, "invalid args `db` for command `load`: expected a string"},
        {"load", {{"db", "mysql://x"}}, "unsupported connection string: mysql://x (expected sqlite:<file name>)"},
        {"execute", {{"db", "sqlite:clipboard.db"}}, "invalid args `query` for command `execute`: expected a string"},
        {"select",
         {{"db", "sqlite:clipboard.db"}, {"query", "SELECT 1"}, {"values", "x"}},
         "invalid args `values` for command `select`: expected an array"},
        {"select",
         {{"db", "sqlite:clipboard.db"}, {"query", "SELECT 1"}},
         "database sqlite:clipboard.db is not loaded"},
        {"close", {{"db", false}}, "invalid args `db` for command `close`: expected a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto r = call(*plugin, app, c.command, c.args);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text.toStdString(), c.error);
    }
    Answer unknown;
    Invocation inv{"drop_everything", {}, Caller{"main", true}, unknown.respond()};
    EXPECT_FALSE(plugin->handle(app, inv));

    ASSERT_TRUE(call(*plugin, app, "load", {{"db", "sqlite:clipboard.db"}}));
    auto rows = call(*plugin, app, "select",
                     {{"db", "sqlite:clipboard.db"}, {"query", "SELECT ? AS a"}, {"values", QJsonArray{5}}});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows.value(), QJsonValue(QJsonArray{QJsonObject{{"a", 5}}}));
    auto done = call(*plugin, app, "execute",
                     {{"db", "sqlite:clipboard.db"}, {"query", "CREATE TABLE x (a)"}, {"values", QJsonValue()}});
    ASSERT_TRUE(done);
    EXPECT_EQ(done.value(), QJsonValue(QJsonObject{{"rowsAffected", 0}, {"lastInsertId", 0}}));
    EXPECT_EQ(call(*plugin, app, "close", {}).value(), QJsonValue(true));
    plugin->on_exit(app);
    EXPECT_EQ(text_of(call(*plugin, app, "load", {{"db", "sqlite:clipboard.db"}})), "the SQL service is not running");
}

TEST(SqlPlugin, TheWindowWhoseLoadFoundADamagedFileHearsOfItFirst) {
    QTemporaryDir root;
    FakeApp app(root.path());
    ASSERT_TRUE(QDir().mkpath(app.dirs().config + "/clipboard.db"));  // a folder in its place
    auto plugin = sql_plugin();
    ASSERT_TRUE(plugin->setup(app));
    app.hub.listen("main", "database-recovered", EventTarget{false, "main"}, 41);
    app.hub.listen("tags", "database-recovered", EventTarget{false, "tags"}, 42);
    Answer loaded;
    Invocation inv{"load", {{"db", "sqlite:clipboard.db"}}, Caller{"main", true}, [&](Result<QJsonValue> r) {
                       // The event was sent before the answer.
                       EXPECT_EQ(app.sent().size(), 1u);
                       loaded.respond()(std::move(r));
                   }};
    ASSERT_TRUE(plugin->handle(app, inv));
    ASSERT_TRUE(loaded.get());
    const auto sent = app.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].label, "main");
    EXPECT_EQ(sent[0].channel, 41);
    const QJsonObject payload = sent[0].message.toObject().value("payload").toObject();
    EXPECT_EQ(payload.value("db").toString(), "sqlite:clipboard.db");
    EXPECT_TRUE(payload.value("kept").toString().startsWith(app.dirs().config + "/clipboard.db.damaged-"));
    EXPECT_TRUE(QFileInfo(payload.value("kept").toString()).isDir());
    plugin->on_exit(app);
}

}  // namespace
}  // namespace qm
