/*
 * Wraps SQLite's default VFS so that each file opened through it is forwarded to the default one,
 * while the temporary files opened on a thread inside a TempGaugeScope are also counted against
 * that gauge's window account. vfs_open puts the real file right after a BoundedFile header and
 * installs forwarding methods of the real file's version. A temporary file gets a Counted record:
 * file_write charges only growth past the furthest byte written and answers SQLITE_FULL past the
 * bound. Truncation and close give bytes back through Counted::shrink, the latest charge first.
 * temp_bounded_vfs registers the wrapper once, without making it the default.
 */
#include "services/sql_temp_storage.h"

#include <sqlite3.h>
#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace qm {
namespace {

// The gauge of the innermost TempGaugeScope alive on this thread, or null; it is read only when a
// file opens, so a file keeps the gauge it was opened under.
thread_local TempGauge* t_gauge = nullptr;

// Files opened with none of these flags and with a name are never counted.
constexpr int kTemporaryKinds =
    SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TRANSIENT_DB;

// A temporary file's share of its windows' accounts: what each grew it by.
struct Counted {
    // Its account is read at each write, so growth is charged to whatever account the gauge holds
    // at that moment.
    TempGauge* gauge;
    sqlite3_int64 size = 0;  // the furthest byte written
    // Each account charged and by how much, in order of growth; growths on the same account in a
    // row share one entry.
    std::vector<std::pair<std::shared_ptr<TempAccount>, sqlite3_int64>> charges;

    // Gives back what lies past `to`, the latest growth first.
    void shrink(sqlite3_int64 to) {
        // Example: size 100, charges [(A,60),(B,40)], shrink(30): B gives back 40 and is dropped
        // (size 60), then A gives back 30 and keeps 30 (size 30).
        while (size > to && !charges.empty()) {
            auto& [account, bytes] = charges.back();
            const sqlite3_int64 back = std::min(bytes, size - to);
            account->bytes -= back;
            bytes -= back;
            size -= back;
            if (bytes == 0) charges.pop_back();
        }
        // Growth written while the gauge had no account has no charge, so the loop can end with
        // charges empty and size still past `to`.
        size = std::min(size, to);
    }
};

// The default VFS's file, after our own head.
struct BoundedFile {
    // Must stay first: SQLite hands back the sqlite3_file pointer, which is cast straight to
    // BoundedFile.
    sqlite3_file base;
    Counted* counted;  // only for temporary files opened inside a scope
    // The real file lives in the bytes after this header, inside the szOsFile that SQLite
    // allocates per file.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
static_assert(sizeof(BoundedFile) % 8 == 0, "the real file follows aligned");

// The default VFS found at registration; every call here is forwarded to it.
sqlite3_vfs* g_root = nullptr;
sqlite3_vfs g_vfs;

BoundedFile* bounded(sqlite3_file* file) { return reinterpret_cast<BoundedFile*>(file); }
sqlite3_file* real(sqlite3_file* file) { return bounded(file)->real(); }

int file_close(sqlite3_file* file) {
    BoundedFile* f = bounded(file);
    // The real file is closed first; its charges are given back and Counted freed whatever that
    // close returns.
    const int rc = f->real()->pMethods->xClose(f->real());
    if (f->counted) {
        f->counted->shrink(0);
        delete std::exchange(f->counted, nullptr);
    }
    return rc;
}

int file_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return real(file)->pMethods->xRead(real(file), buffer, amount, offset);
}

int file_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    // Rewriting bytes already inside the file costs nothing. Example: size 4096, writing 1024
    // bytes at 3584 grows it by 512.
    if (Counted* counted = bounded(file)->counted; counted && offset + amount > counted->size) {
        const sqlite3_int64 growth = offset + amount - counted->size;
        const std::shared_ptr<TempAccount>& account = counted->gauge->account;
        if (account) {
            // Once a statement is refused, what it writes next undoes it (its
            // journals, the temporary database given back): let through, up to
            // the bound once more, so that the files shrink again.
            const qint64 bound = counted->gauge->refused ? 2 * account->bound : account->bound;
            // The growth is reserved before the check because the account is shared by every
            // connection of the window; with bound 1000 and 900 held, growth 200 reaches 1100 and
            // is undone without writing.
            if (account->bytes.fetch_add(growth) + growth > bound) {
                account->bytes -= growth;
                counted->gauge->refused = true;
                return SQLITE_FULL;
            }
            // A gauge whose account changed since the last charge starts a new entry, so shrinking
            // pays each account back what it was charged.
            if (counted->charges.empty() || counted->charges.back().first != account)
                counted->charges.emplace_back(account, 0);
            counted->charges.back().second += growth;
        }
        // The size advances even when no account was charged, which keeps later growth measured
        // from the real end.
        counted->size = offset + amount;
    }
    return real(file)->pMethods->xWrite(real(file), buffer, amount, offset);
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
    const int rc = real(file)->pMethods->xTruncate(real(file), size);
    // Only a truncation the real file accepted gives bytes back; a size at or past the counted one
    // gives nothing.
    if (Counted* counted = bounded(file)->counted; counted && rc == SQLITE_OK) counted->shrink(size);
    return rc;
}

int file_sync(sqlite3_file* file, int flags) { return real(file)->pMethods->xSync(real(file), flags); }
int file_size(sqlite3_file* file, sqlite3_int64* size) { return real(file)->pMethods->xFileSize(real(file), size); }
int file_lock(sqlite3_file* file, int lock) { return real(file)->pMethods->xLock(real(file), lock); }
int file_unlock(sqlite3_file* file, int lock) { return real(file)->pMethods->xUnlock(real(file), lock); }
int file_reserved(sqlite3_file* file, int* out) { return real(file)->pMethods->xCheckReservedLock(real(file), out); }
int file_control(sqlite3_file* file, int op, void* arg) {
    return real(file)->pMethods->xFileControl(real(file), op, arg);
}
int file_sector_size(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
int file_device(sqlite3_file* file) { return real(file)->pMethods->xDeviceCharacteristics(real(file)); }
int file_shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return real(file)->pMethods->xShmMap(real(file), page, size, extend, out);
}
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
int file_shm_unmap(sqlite3_file* file, int remove) { return real(file)->pMethods->xShmUnmap(real(file), remove); }
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return real(file)->pMethods->xFetch(real(file), offset, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

// The methods of the real file's version: SQLite asks for no more than it offers.
sqlite3_io_methods make_methods(int version) {
    // In the field order of sqlite3_io_methods; the version set here decides which later members
    // SQLite may call.
    return {version,       file_close,       file_read,      file_write,   file_truncate,    file_sync,   file_size,
            file_lock,     file_unlock,      file_reserved,  file_control, file_sector_size, file_device, file_shm_map,
            file_shm_lock, file_shm_barrier, file_shm_unmap, file_fetch,   file_unfetch};
}
// One table per version 1 to 3, so the methods offered never go past what the real file has.
const sqlite3_io_methods kMethods[] = {make_methods(1), make_methods(2), make_methods(3)};

int vfs_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    BoundedFile* f = bounded(file);
    // Cleared first, so that an open failing before the real file has methods leaves SQLite
    // nothing to call through us.
    f->base.pMethods = nullptr;
    f->counted = nullptr;
    const int rc = g_root->xOpen(g_root, name, f->real(), flags, out_flags);
    // Closed through us whenever the real file has methods, even after a failure.
    if (const sqlite3_io_methods* methods = f->real()->pMethods)
        f->base.pMethods = &kMethods[std::clamp(methods->iVersion, 1, 3) - 1];
    // Counted only if the open succeeded and a gauge is set on this thread; SQLite opens some
    // temporary files with no name.
    if (rc == SQLITE_OK && t_gauge && (name == nullptr || (flags & kTemporaryKinds)))
        f->counted = new Counted{t_gauge, 0, {}};
    return rc;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync) { return g_root->xDelete(g_root, name, sync); }
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_root->xAccess(g_root, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return g_root->xFullPathname(g_root, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return g_root->xDlOpen(g_root, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { g_root->xDlError(g_root, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return g_root->xDlSym(g_root, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { g_root->xDlClose(g_root, handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) { return g_root->xRandomness(g_root, size, out); }
int vfs_sleep(sqlite3_vfs*, int micros) { return g_root->xSleep(g_root, micros); }
int vfs_current_time(sqlite3_vfs*, double* out) { return g_root->xCurrentTime(g_root, out); }
int vfs_last_error(sqlite3_vfs*, int size, char* out) { return g_root->xGetLastError(g_root, size, out); }
int vfs_current_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_root->xCurrentTimeInt64(g_root, out); }

}  // namespace

const char* temp_bounded_vfs() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_root = sqlite3_vfs_find(nullptr);
        g_vfs = sqlite3_vfs{};
        g_vfs.iVersion = std::min(g_root->iVersion, 2);  // no system calls replaced through us
        // Each file SQLite allocates through us holds the header and the real file behind it.
        g_vfs.szOsFile = static_cast<int>(sizeof(BoundedFile)) + g_root->szOsFile;
        g_vfs.mxPathname = g_root->mxPathname;
        g_vfs.zName = "quillmark-temp-bounded";
        g_vfs.xOpen = vfs_open;
        g_vfs.xDelete = vfs_delete;
        g_vfs.xAccess = vfs_access;
        g_vfs.xFullPathname = vfs_full_pathname;
        g_vfs.xDlOpen = vfs_dl_open;
        g_vfs.xDlError = vfs_dl_error;
        g_vfs.xDlSym = vfs_dl_sym;
        g_vfs.xDlClose = vfs_dl_close;
        g_vfs.xRandomness = vfs_randomness;
        g_vfs.xSleep = vfs_sleep;
        g_vfs.xCurrentTime = vfs_current_time;
        g_vfs.xGetLastError = vfs_last_error;
        g_vfs.xCurrentTimeInt64 = vfs_current_time64;
        // Not made the default: only connections that name this VFS are counted.
        sqlite3_vfs_register(&g_vfs, 0);
    });
    return g_vfs.zName;
}

// The previous gauge is kept so scopes nest; they must end on this thread in the reverse order
// they began.
TempGaugeScope::TempGaugeScope(TempGauge* gauge) : previous_(std::exchange(t_gauge, gauge)) {}
TempGaugeScope::~TempGaugeScope() { t_gauge = previous_; }

}  // namespace qm
