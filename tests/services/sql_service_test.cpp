#include "services/sql_service.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <gtest/gtest.h>

#include "shell/json_bytes.h"
#include "tests/shell/fake_app.h"

namespace qm {
namespace {

using testing::Answer;
using testing::call;
using testing::FakeApp;

QString text_of(const Result<QJsonValue>& r) { return r ? QString() : r.error().text; }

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
    for (const char* content : {"a", "b", "c"}) ASSERT_TRUE(db_->execute("INSERT INTO items (content) VALUES (?)", {content}));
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
    ASSERT_TRUE(db_->execute("CREATE TABLE tags (id INTEGER PRIMARY KEY, name TEXT UNIQUE);"
                             "CREATE TABLE item_tags (tag_id INTEGER, FOREIGN KEY (tag_id) REFERENCES tags (id) "
                             "ON DELETE CASCADE)",
                             {}));
    auto orphan = db_->execute("INSERT INTO item_tags (tag_id) VALUES (?)", {99});
    ASSERT_FALSE(orphan);
    EXPECT_EQ(orphan.error().text, "FOREIGN KEY constraint failed");

    ASSERT_TRUE(db_->execute("INSERT INTO tags (id, name) VALUES (1, 'red'), (2, 'blue')", {}));
    ASSERT_TRUE(db_->execute("INSERT INTO item_tags (tag_id) VALUES (1), (1), (2)", {}));
    ASSERT_TRUE(db_->execute("DELETE FROM tags WHERE id = ?", {1}));
    auto rows = db_->select("SELECT json_group_array(json_object('id', t.id, 'name', t.name)) AS tags_json "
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
        const char* query;
        QJsonArray values;
        const char* error;
    };
    ASSERT_TRUE(db_->execute("CREATE TABLE t (a, b)", {}));
    const std::vector<Case> cases = {
        {"SELECT * FROM missing", {}, "no such table: missing"},
        {"SELEC 1", {}, "near \"SELEC\": syntax error"},
        {"INSERT INTO t VALUES (?, ?)", {1}, "1 values given for 2 placeholders"},
        {"INSERT INTO t VALUES (?, ?)", {1, 2, 3}, "3 values given for 2 placeholders"},
        {"SELECT 1", {1}, "1 values given for 0 placeholders"},
        {"INSERT INTO t VALUES (?, ?)", {QJsonObject{{"__bytes__", "!!not base64"}}, 1}, "value 1 holds bytes that are not valid base64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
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
    // The database name is taken by a folder.
    ASSERT_TRUE(QDir().mkpath(config() + "/taken.db"));
    SqlService sql(config());
    auto loaded = run([&](Respond r) { sql.load("main", "sqlite:taken.db", r); });
    ASSERT_FALSE(loaded);
    EXPECT_EQ(text_of(loaded), "unable to open database file");
    auto after = run([&](Respond r) { sql.select("main", "sqlite:taken.db", "SELECT 1", {}, r); });
    EXPECT_EQ(text_of(after), "database sqlite:taken.db is not loaded");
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
        {"select", {{"db", "sqlite:clipboard.db"}, {"query", "SELECT 1"}, {"values", "x"}},
         "invalid args `values` for command `select`: expected an array"},
        {"select", {{"db", "sqlite:clipboard.db"}, {"query", "SELECT 1"}}, "database sqlite:clipboard.db is not loaded"},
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
    auto rows = call(*plugin, app, "select", {{"db", "sqlite:clipboard.db"}, {"query", "SELECT ? AS a"}, {"values", QJsonArray{5}}});
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows.value(), QJsonValue(QJsonArray{QJsonObject{{"a", 5}}}));
    auto done = call(*plugin, app, "execute", {{"db", "sqlite:clipboard.db"}, {"query", "CREATE TABLE x (a)"}, {"values", QJsonValue()}});
    ASSERT_TRUE(done);
    EXPECT_EQ(done.value(), QJsonValue(QJsonObject{{"rowsAffected", 0}, {"lastInsertId", 0}}));
    EXPECT_EQ(call(*plugin, app, "close", {}).value(), QJsonValue(true));
    plugin->on_exit(app);
    EXPECT_EQ(text_of(call(*plugin, app, "load", {{"db", "sqlite:clipboard.db"}})), "the SQL service is not running");
}

}  // namespace
}  // namespace qm
