// The functions a page's connection makes again (instr, replace, the trims,
// like, glob) answer what SQLite's own answer, value for value and error for
// error, and end with the statement's time limit where SQLite's run for hours.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <chrono>
#include <ctime>
#include <random>
#include <thread>

#include "services/sql_service.h"
#include "tests/core/fake_app.h"

namespace qm {
namespace {

using Millis = std::chrono::milliseconds;

// What SQLite's built-ins answer, from a plain connection.
class Builtins {
public:
    Builtins() {
        sqlite3_open(":memory:", &db_);
        sqlite3_limit(db_, SQLITE_LIMIT_LENGTH, 64 << 20);  // as a page's connection
    }
    ~Builtins() { sqlite3_close(db_); }
    QString answer(const QString& query, const QJsonArray& values = {}) {
        sqlite3_stmt* stmt = nullptr;
        const QByteArray sql = query.toUtf8();
        if (sqlite3_prepare_v2(db_, sql.constData(), -1, &stmt, nullptr) != SQLITE_OK)
            return QString::fromUtf8(sqlite3_errmsg(db_));
        for (int i = 0; i < values.size(); ++i) {
            const QByteArray text = values[i].toString().toUtf8();
            sqlite3_bind_text(stmt, i + 1, text.constData(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        }
        QJsonValue out;
        if (const int rc = sqlite3_step(stmt); rc == SQLITE_ROW) {
            out = QJsonObject{{"t", QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)))},
                              {"q", QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)))}};
        } else {
            out = QString::fromUtf8(sqlite3_errmsg(db_));
        }
        sqlite3_finalize(stmt);
        return QJsonDocument(QJsonArray{out}).toJson(QJsonDocument::Compact);
    }

private:
    sqlite3* db_ = nullptr;
};

// The same on a page's connection: the row's type and quoted value, or the error.
QString ours(SqlConnection& db, const QString& query, const QJsonArray& values = {}) {
    auto rows = db.select(query, values);
    return QJsonDocument(QJsonArray{rows ? rows.value().at(0) : QJsonValue(rows.error().text)})
        .toJson(QJsonDocument::Compact);
}

QString typed(const QString& expr) { return QStringLiteral("SELECT typeof(%1) AS t, quote(%1) AS q").arg(expr); }

class SqlFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        // Time enough for the largest inputs on a busy machine: this is about results.
        auto opened = SqlConnection::open(dir_.filePath("f.db"), SqlBounds{Millis(60000)});
        ASSERT_TRUE(opened) << opened.error().text.toStdString();
        db_ = std::move(opened.value());
    }
    QTemporaryDir dir_;
    std::unique_ptr<SqlConnection> db_;
    Builtins builtins_;
};

TEST_F(SqlFunctionsTest, AnswersEqualSqlitesOwnOnNormalAndEdgeInputs) {
    // Bytes that are not UTF-8 are made with CAST(x'..' AS TEXT).
    const QStringList exprs = {
        // instr: characters for text, bytes for two blobs, text for a blob and a text.
        "instr('abcabc', 'ca')",
        "instr('abc', 'd')",
        "instr('abc', '')",
        "instr('', '')",
        "instr('', 'a')",
        "instr(NULL, 'a')",
        "instr('a', NULL)",
        "instr(NULL, NULL)",
        "instr('héllo wörld', 'wö')",
        "instr('日本語のテキスト', 'テ')",
        "instr(x'0102030405', x'0304')",
        "instr(x'0102', x'')",
        "instr(x'61c3a962', 'b')",
        "instr('aéb', x'62')",
        "instr(12345, 34)",
        "instr(1.5, '.')",
        "instr('abc' || char(0) || 'def', 'de')",
        "instr(CAST(x'80414280' AS TEXT), CAST(x'80' AS TEXT))",
        "instr(CAST(x'41804280' AS TEXT), CAST(x'8042' AS TEXT))",
        "instr(CAST(x'c3a9c3a9' AS TEXT), CAST(x'a9' AS TEXT))",
        "instr(CAST(x'41c3c3a9' AS TEXT), CAST(x'c3a9' AS TEXT))",
        "instr(x'c3a9', x'a9')",
        "instr(hex(zeroblob(3000000)) || 'x', '0x')",
        "instr('aaaaaaaaab', 'aab')",
        // replace: bytes, left to right, without overlaps.
        "replace('aaaa', 'aa', 'b')",
        "replace('abcabc', 'bc', '')",
        "replace('abc', '', 'x')",
        "replace(5, '', 'x')",
        "replace(x'616263', 'b', 'x')",
        "replace('abc', 'b', NULL)",
        "replace(NULL, 'b', 'x')",
        "replace('abc', NULL, 'x')",
        "replace('héhé', 'é', 'e')",
        "replace('abc', x'00', 'x')",
        "replace('a' || char(0) || 'b', char(0), '-')",
        "replace(123123, 23, 9)",
        "replace('xyz', 'xyzw', 'q')",
        "replace('aaa', 'a', 'bb')",
        "replace(CAST(x'c3a9' AS TEXT), CAST(x'a9' AS TEXT), 'X')",
        "length(replace(hex(zeroblob(1000000)), '0', '00'))",
        "length(replace(hex(zeroblob(20000000)), '0', '00'))",
        // the trims: one character set, first fitting character each time.
        "trim('  ab  ')",
        "ltrim('  ab  ')",
        "rtrim('  ab  ')",
        "trim('xxabyx', 'xy')",
        "ltrim('xxabyx', 'yx')",
        "rtrim('xxabyx', 'xy')",
        "trim('ab', '')",
        "trim('ab', NULL)",
        "trim(NULL, 'a')",
        "trim(NULL)",
        "trim('éaé', 'é')",
        "trim('日本日', '日')",
        "trim(12300, 0)",
        "trim(x'206120')",
        "trim('aaa', 'a')",
        "trim('abcab', 'ab' || char(0) || 'c')",
        "rtrim(CAST(x'41c3a980' AS TEXT), CAST(x'80' AS TEXT))",
        "ltrim(CAST(x'c3a9a9' AS TEXT), CAST(x'c3a9' AS TEXT))",
        "rtrim(CAST(x'41c3a9a9' AS TEXT), CAST(x'c3a9a9' AS TEXT))",
        "ltrim(CAST(x'c3a9a941' AS TEXT), CAST(x'c3' || x'c3a9a9' AS TEXT))",
        // like: % and _, ASCII case folded, ESCAPE, blobs never match.
        "'abc' LIKE 'a%'",
        "'abc' LIKE 'A_C'",
        "'ABC' LIKE 'abc'",
        "'É' LIKE 'é'",
        "'é' LIKE '_'",
        "'abc' LIKE '%'",
        "'' LIKE '%'",
        "'' LIKE '_'",
        "'a%c' LIKE 'a\\%c' ESCAPE '\\'",
        "'abc' LIKE 'a\\%c' ESCAPE '\\'",
        "'a_c' LIKE 'a\\_c' ESCAPE '\\'",
        "'abc' LIKE 'a%%%c'",
        "'abc' LIKE 'a%_'",
        "'abc' LIKE 'a%__%'",
        "'ab' LIKE 'a%__'",
        "'a%' LIKE 'a%%' ESCAPE '%'",
        "'a_' LIKE 'a__' ESCAPE '_'",
        "'ab' LIKE 'ab\\' ESCAPE '\\'",
        "'abc' LIKE 'abc' ESCAPE 'xy'",
        "'abc' LIKE 'abc' ESCAPE ''",
        "'abc' LIKE 'abc' ESCAPE NULL",
        "NULL LIKE 'a'",
        "'a' LIKE NULL",
        "x'61' LIKE 'a'",
        "'a' LIKE x'61'",
        "x'61' LIKE NULL",
        "like('a%', 'abc')",
        "like('a!%', 'a%', '!')",
        "123 LIKE '1%3'",
        "'héllo wörld' LIKE '%WÖ%'",
        "'héllo wörld' LIKE '%wö%'",
        "'日本語' LIKE '%本%'",
        "'abc' LIKE '%' || char(0) || 'x'",
        "'ab' || char(0) || 'c' LIKE 'ab'",
        "'Ж' LIKE 'ж'",
        "'%abc%' LIKE '%\\%%' ESCAPE '\\'",
        "'aXb' LIKE 'a' || CAST(x'c3' AS TEXT) || 'b'",
        "'a' LIKE 'a' ESCAPE 'é'",
        "'aéb' LIKE 'aééb' ESCAPE 'é'",
        "length(hex(zeroblob(100000))) || '' LIKE '2%'",
        "hex(zeroblob(50000)) LIKE '%1'",
        "hex(zeroblob(20000)) LIKE '%' || hex(zeroblob(100)) || '%'",
        "'x' LIKE hex(zeroblob(25001))",
        // glob: * ? [sets] [^...] ranges, case kept.
        "'abc' GLOB 'a*'",
        "'abc' GLOB 'A*'",
        "'abc' GLOB '?b?'",
        "'abc' GLOB '[a-c]bc'",
        "'abc' GLOB '[^a]bc'",
        "']' GLOB '[]]'",
        "'-' GLOB '[a-]'",
        "'b' GLOB '[a-c-e]'",
        "'abc' GLOB '*[c]'",
        "'abc' GLOB '*[x]'",
        "'a' GLOB '[a'",
        "'abc' GLOB 'a[]bc'",
        "'a*c' GLOB 'a[*]c'",
        "'é' GLOB '[à-ê]'",
        "'é' GLOB '?'",
        "x'616263' GLOB 'a*'",
        "NULL GLOB '*'",
        "'*' GLOB NULL",
        "glob('a?', 'ab')",
        "'ab' GLOB '*[^b]'",
        "'日本語' GLOB '*本*'",
        "'aaa' GLOB '*?*?*?'",
        "'aa' GLOB '*?*?*?'",
    };
    for (const QString& expr : exprs) {
        SCOPED_TRACE(expr.toStdString());
        EXPECT_EQ(ours(*db_, typed(expr)), builtins_.answer(typed(expr)));
    }
}

// Short random texts of the characters that matter to the patterns, against SQLite's own.
TEST_F(SqlFunctionsTest, RandomPatternsAndTextsAnswerAsSqlitesOwn) {
    const QStringList alphabet = {"a", "A", "b", "%", "_", "*", "?", "[", "]", "^", "-", "\\", "é", "É", " ", "日"};
    std::mt19937 random(27);
    auto text = [&](int longest) {
        QString s;
        const int n = static_cast<int>(random() % static_cast<unsigned>(longest + 1));
        for (int i = 0; i < n; ++i) s += alphabet[static_cast<int>(random() % alphabet.size())];
        return s;
    };
    const QStringList queries = {
        typed("?1 LIKE ?2"),    typed("?1 LIKE ?2 ESCAPE '\\'"), typed("?1 GLOB ?2"),
        typed("instr(?1, ?2)"), typed("replace(?1, ?2, '<>')"),  typed("trim(?1, ?2)"),
        typed("ltrim(?1, ?2)"), typed("rtrim(?1, ?2)"),
    };
    for (int i = 0; i < 4000; ++i) {
        const QJsonArray values{text(10), text(6)};
        const QString& query = queries[i % queries.size()];
        ASSERT_EQ(ours(*db_, query, values), builtins_.answer(query, values))
            << query.toStdString() << " with " << values[0].toString().toStdString() << " | "
            << values[1].toString().toStdString();
    }
}

double process_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Whether this process comes to use less than 40 % of a core over half a
// second within `limit`: nothing of it runs on.
bool processor_rests_within(std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    do {
        const double cpu = process_cpu_seconds();
        std::this_thread::sleep_for(Millis(500));
        if (process_cpu_seconds() - cpu < 0.2) return true;
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Calls whose cost grows with the square of their input: SQLite's own run for
// hours on them, out of the progress handler's reach. Each ends with its
// statement (answered or stopped at its limit, never given up on), and leaves no
// core busy behind it.
TEST(SqlFunctionsTime, CallsThatRanForHoursEndWithTheirStatementsLimit) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Long enough to build the large inputs (one flat call each) before the limit.
    SqlService sql(dir.path(), {}, Clock::system(), SqlBounds{Millis(6000)});
    const QString overran = "statement stopped: it ran longer than 6000 ms";
    const QString big = "hex(zeroblob(33554431))";
    // With the answer when it may end in time; undefined: only the limit's error.
    const std::vector<std::pair<QString, QJsonValue>> cases = {
        {"SELECT instr(" + big + ", hex(zeroblob(16777216)) || '1') AS v", 0},
        {"SELECT length(replace(" + big + ", hex(zeroblob(16777216)) || '1', 'x')) AS v", 67108862},
        // A large set whose only fitting character comes last, taken off a large text.
        {"SELECT length(rtrim(hex(zeroblob(4000000)), replace(hex(zeroblob(4000000)), '0', 'a') || '0')) AS v", {}},
        {"SELECT " + big + " LIKE '%' || hex(zeroblob(12000)) || '1' AS v", {}},
        {"SELECT " + big + " GLOB '*' || hex(zeroblob(12000)) || '1' AS v", {}},
    };
    int n = 0;
    for (const auto& [query, answer] : cases) {
        SCOPED_TRACE(query.toStdString());
        const QString db = QStringLiteral("sqlite:runaway%1.db").arg(++n);
        testing::Answer loaded;
        sql.load("about", db, loaded.respond());
        ASSERT_TRUE(loaded.get());
        const auto start = std::chrono::steady_clock::now();
        testing::Answer ran;
        sql.select("about", db, query, {}, ran.respond());
        auto got = ran.get();
        const auto took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
        if (got) {
            ASSERT_FALSE(answer.isUndefined()) << "answered in " << took.count() << " ms";
            EXPECT_EQ(got.value(), QJsonValue(QJsonArray{QJsonObject{{"v", answer}}}));
        } else {
            EXPECT_EQ(got.error().text, overran);
        }
        // Ended by itself: the processor rests, and the window's next statement
        // is not refused. A call that ran for hours never lets it rest; one
        // that ends (or a loaded machine's catching up) does within seconds.
        EXPECT_TRUE(processor_rests_within(std::chrono::seconds(30))) << "took " << took.count() << " ms";
        testing::Answer next;
        sql.select("about", db, "SELECT 1 AS one", {}, next.respond());
        auto one = next.get();
        EXPECT_TRUE(one) << (one ? "" : one.error().text.toStdString());
    }
}

}  // namespace
}  // namespace qm
