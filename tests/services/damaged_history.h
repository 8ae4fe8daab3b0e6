#pragma once
// A history file as the pages build it, and a way to damage one of its pages
// with the header left intact, for the SQL service's recovery tests.
#include <QDir>
#include <QFile>
#include <QString>

#include "services/sql_service.h"

namespace qm {

// The pages' schema, 3 tags, `entries` texts of about 80 bytes (ids 1...),
// every 7th linked to a tag, the 10th pinned.
inline bool make_history(const QString& path, int entries) {
    auto db = SqlConnection::open(path);
    if (!db) return false;
    const char* schema =
        "CREATE TABLE IF NOT EXISTS clipboard_items (id INTEGER PRIMARY KEY AUTOINCREMENT, content TEXT NOT NULL, "
        "copy_time INTEGER NOT NULL, is_topped BOOLEAN DEFAULT 0, top_time INTEGER, type TEXT DEFAULT 'text', "
        "file_path TEXT);"
        "CREATE TABLE IF NOT EXISTS tags (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT NOT NULL UNIQUE, color TEXT, "
        "created_at INTEGER NOT NULL);"
        "CREATE TABLE IF NOT EXISTS item_tags (item_id INTEGER, tag_id INTEGER, "
        "FOREIGN KEY (item_id) REFERENCES clipboard_items (id) ON DELETE CASCADE, "
        "FOREIGN KEY (tag_id) REFERENCES tags (id) ON DELETE CASCADE, PRIMARY KEY (item_id, tag_id));"
        "CREATE INDEX IF NOT EXISTS idx_clipboard_items_list_order ON clipboard_items "
        "(is_topped, (CASE WHEN is_topped = 1 THEN top_time ELSE copy_time END));"
        "CREATE INDEX IF NOT EXISTS idx_clipboard_items_content_prefix ON clipboard_items (substr(content, 1, 32));";
    if (!db.value()->execute(schema, {})) return false;
    const char* fill =
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < ?) "
        "INSERT INTO clipboard_items (content, copy_time, type) "
        "SELECT 'entry ' || x || ' ' || substr(hex(zeroblob(40)), 1, 70), 1700000000000 + x, 'text' FROM c;"
        "UPDATE clipboard_items SET is_topped = 1, top_time = 1800000000000 WHERE id = 10;"
        "INSERT INTO tags (name, color, created_at) VALUES ('work', '#f00', 1), ('home', NULL, 2), ('keys', '#0f0', 3);"
        "INSERT INTO item_tags (item_id, tag_id) SELECT id, 1 + id % 3 FROM clipboard_items WHERE id % 7 = 0;";
    return bool(db.value()->execute(fill, {entries}));
}

inline int page_count(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return 0;
    const QByteArray header = file.read(18);
    const int page_size = (uchar(header[16]) << 8) | uchar(header[17]);
    return int(file.size() / page_size);
}

// Overwrites page `page` (from 1) with bytes no page holds; page 1 keeps its
// 100-byte file header.
inline bool overwrite_page(const QString& path, int page) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite)) return false;
    const QByteArray header = file.read(18);
    const int page_size = (uchar(header[16]) << 8) | uchar(header[17]);
    const qint64 start = qint64(page - 1) * page_size + (page == 1 ? 100 : 0);
    const qint64 length = page_size - (page == 1 ? 100 : 0);
    return file.seek(start) && file.write(QByteArray(length, char(0xA5))) == length;
}

}  // namespace qm
