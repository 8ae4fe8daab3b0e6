#pragma once
// Carries what can still be read out of a damaged SQLite file into a new one:
// the schema as the file holds it (the pages wrote it), then every readable row
// of every table, read by rowid ranges that are halved around what fails.
#include <QString>
#include <optional>
#include <vector>

#include "common/result.h"

struct sqlite3;

namespace qm {

struct CarriedRows {
    QString table;
    qint64 rows = 0;
};

// One entry of a database's schema, as sqlite_schema holds it.
struct SchemaEntry {
    QString type;
    QString name;
    QString sql;
    bool operator==(const SchemaEntry&) const = default;
};

// The schema in the order it was made, internal entries included; nothing when
// it cannot be read whole.
std::optional<std::vector<SchemaEntry>> read_schema(sqlite3* db);

// Makes the tables of `schema` in `db`, then what is built on them: indexes,
// views and triggers. SQLite's own entries are left to SQLite, and an entry it
// refuses is left out.
void create_schema(sqlite3* db, const std::vector<SchemaEntry>& schema);

// Fills the new database at `fresh` (created when missing) from `damaged`. The
// tables come in the damaged file's schema order. A file whose schema cannot be
// read carries nothing: the new file gets `known` instead (the schema as it was
// last seen, when the file was sound), so that the statements the pages send
// still find their tables. Fails only when `fresh` cannot be written.
Result<std::vector<CarriedRows>> salvage_database(const QString& damaged, const QString& fresh,
                                                  const std::vector<SchemaEntry>& known = {});

}  // namespace qm
