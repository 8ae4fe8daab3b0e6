/*
 * Builds a clipboard history with make_history, overwrites one page with overwrite_page, and
 * checks what salvage_database copies into a fresh file. That copy must hold exactly the rows
 * still readable, with the original schema and id sequence. rows_of reads a query's rows as JSON
 * objects, so pristine and salvaged rows compare field by field. The second test feeds files with
 * nothing readable and expects success, no tables carried and an empty schema.
 */
#include "services/sql_salvage.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include "services/sql_service.h"
#include "tests/services/damaged_history.h"

namespace qm {
namespace {

// An unopenable file or failing query yields an empty array, so both compare as no rows.
QJsonArray rows_of(const QString& path, const char* query) {
    auto db = SqlConnection::open(path);
    if (!db) return {};
    auto rows = db.value()->select(query, {});
    return rows ? rows.value() : QJsonArray{};
}

// The history as the pages make it, with one page overwritten; what can still be
// read comes over as it was, ids and links included, and nothing else.
TEST(SalvageDatabase, EveryReadableEntryTagAndLinkComesOverAsItWas) {
    struct Case {
        const char* name;
        std::function<int(const QString&)> page;  // which page to overwrite
        int lost_entries;                         // at most: one page of the fixture's entries
        int lost_links;                           // at most, besides those of lost entries
    };
    // Each case gives the page to overwrite and the most entries or extra links its loss may cost.
    const std::vector<Case> cases = {
        {"page 2, the root of the entries", [](const QString&) { return 2; }, 3000, 0},
        {"page 3, the id counter", [](const QString&) { return 3; }, 0, 0},
        {"a page of entries halfway", [](const QString& path) { return page_count(path) / 2; }, 60, 0},
        {"the last page, of links", [](const QString& path) { return page_count(path); }, 0, 450},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString pristine = dir.filePath("pristine.db");
        const QString damaged = dir.filePath("damaged.db");
        const QString fresh = dir.filePath("fresh.db");
        ASSERT_TRUE(make_history(pristine, 3000));
        ASSERT_TRUE(QFile::copy(pristine, damaged));
        ASSERT_TRUE(overwrite_page(damaged, c.page(damaged)));

        auto carried = salvage_database(damaged, fresh);
        ASSERT_TRUE(carried) << carried.error().text.toStdString();

        const QJsonArray before = rows_of(pristine, "SELECT * FROM clipboard_items ORDER BY id");
        const QJsonArray after = rows_of(fresh, "SELECT * FROM clipboard_items ORDER BY id");
        ASSERT_EQ(before.size(), 3000);
        // Each carried entry is the one it was; the lost ones are one run of neighbours.
        qsizetype j = 0;
        std::vector<qint64> lost;
        for (const auto& row : before) {
            if (j < after.size() && after[j].toObject().value("id") == row.toObject().value("id"))
                EXPECT_EQ(after[j++], row);
            else
                lost.push_back(row.toObject().value("id").toInteger());
        }
        // j reaching the end shows every salvaged row matched a pristine one, in order.
        EXPECT_EQ(j, after.size()) << "rows that were not in the damaged file";
        EXPECT_LE(int(lost.size()), c.lost_entries);
        EXPECT_EQ(lost.empty(), c.lost_entries == 0) << "the page held no entries";
        if (!lost.empty()) {
            // Lost ids form one contiguous run, e.g. ids 1501 to 1560 give 1560 - 1501 + 1 = 60
            // lost rows.
            EXPECT_EQ(lost.back() - lost.front() + 1, qint64(lost.size()));
        }

        EXPECT_EQ(rows_of(fresh, "SELECT * FROM tags ORDER BY id"),
                  rows_of(pristine, "SELECT * FROM tags ORDER BY id"));
        // Links come over unless their own page was lost; those of lost entries go.
        QJsonArray links_possible;
        // Links of lost entries cannot come over, so they are left out of the possible set.
        for (const auto& link : rows_of(pristine, "SELECT * FROM item_tags ORDER BY item_id, tag_id"))
            if (std::find(lost.begin(), lost.end(), link.toObject().value("item_id").toInteger()) == lost.end())
                links_possible.append(link);
        const QJsonArray links = rows_of(fresh, "SELECT * FROM item_tags ORDER BY item_id, tag_id");
        for (const auto& link : links) EXPECT_TRUE(links_possible.contains(link));
        // Beyond those, at most lost_links more may be missing, such as the ones on an overwritten
        // links page.
        EXPECT_LE(links_possible.size() - links.size(), c.lost_links);
        // If any link could survive, at least one must.
        EXPECT_EQ(links.isEmpty(), links_possible.isEmpty());

        // One count per table, in the order entries, tags, links.
        ASSERT_EQ(carried.value().size(), 3u);
        EXPECT_EQ(carried.value()[0].table, "clipboard_items");
        EXPECT_EQ(carried.value()[0].rows, after.size());
        EXPECT_EQ(carried.value()[1].table, "tags");
        EXPECT_EQ(carried.value()[1].rows, 3);
        EXPECT_EQ(carried.value()[2].table, "item_tags");
        EXPECT_EQ(carried.value()[2].rows, links.size());

        // The schema is the pages' own, indexes included, and ids go on after the highest.
        EXPECT_EQ(
            rows_of(fresh, "SELECT type, name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            rows_of(pristine,
                    "SELECT type, name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY name"));
        auto next = SqlConnection::open(fresh);
        ASSERT_TRUE(next);
        ASSERT_TRUE(next.value()->execute("INSERT INTO clipboard_items (content, copy_time) VALUES ('next', 1)", {}));
        auto id = next.value()->select("SELECT max(id) AS id FROM clipboard_items", {});
        ASSERT_TRUE(id);
        // The next insert must get 3001, so ids continue after the pristine highest even when
        // every entry was lost.
        EXPECT_EQ(id.value()[0].toObject().value("id").toInteger(), 3001);
        // The salvaged file must pass SQLite's quick_check as well as hold the right rows.
        EXPECT_EQ(rows_of(fresh, "PRAGMA quick_check"), (QJsonArray{QJsonObject{{"quick_check", "ok"}}}));
    }
}

TEST(SalvageDatabase, AFileWithNothingReadableCarriesNothing) {
    QTemporaryDir dir;
    const QString fresh = dir.filePath("fresh.db");
    struct Case {
        const char* name;
        std::function<bool(const QString&)> make;
    };
    const std::vector<Case> cases = {
        {"garbage",
         [](const QString& p) {
             QFile f(p);
             return f.open(QIODevice::WriteOnly) && f.write(QByteArray("garbage!").repeated(1024)) > 0;
         }},
        {"schema page overwritten", [](const QString& p) { return make_history(p, 50) && overwrite_page(p, 1); }},
        {"a folder", [](const QString& p) { return QDir().mkpath(p); }},
        {"missing", [](const QString&) { return true; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own source path, so one case's leftovers cannot affect another.
        const QString damaged = dir.filePath(QString("damaged-%1.db").arg(c.name));
        ASSERT_TRUE(c.make(damaged));
        // Removed each round so the empty-schema check sees only this case's output.
        QFile::remove(fresh);
        auto carried = salvage_database(damaged, fresh);
        ASSERT_TRUE(carried) << carried.error().text.toStdString();
        EXPECT_TRUE(carried.value().empty());
        // Even with nothing carried, the fresh file must open as a database with an empty schema.
        EXPECT_EQ(rows_of(fresh, "SELECT count(*) AS n FROM sqlite_schema"), (QJsonArray{QJsonObject{{"n", 0}}}));
    }
}

}  // namespace
}  // namespace qm
