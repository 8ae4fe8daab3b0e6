#pragma once
// Carries what can still be read out of a damaged SQLite file into a new one:
// the schema as the file holds it (the pages wrote it), then every readable row
// of every table, read by rowid ranges that are halved around what fails.
#include <QString>
#include <vector>

#include "common/result.h"

namespace qm {

struct CarriedRows {
    QString table;
    qint64 rows = 0;
};

// Fills the new database at `fresh` (created when missing) from `damaged`. The
// tables come in the damaged file's schema order; a file whose schema cannot be
// read carries nothing. Fails only when `fresh` cannot be written.
Result<std::vector<CarriedRows>> salvage_database(const QString& damaged, const QString& fresh);

}  // namespace qm
