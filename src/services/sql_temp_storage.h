#pragma once
// Temporary storage of the pages' statements: the files SQLite makes for
// temporary tables, sorting and statement journals are counted by window, and a
// write past the window's bound is refused (SQLITE_FULL) instead of filling the
// system's temporary folder.
#include <QtGlobal>
#include <atomic>
#include <memory>

namespace qm {

// What one window's statements hold in temporary files, all its databases together.
struct TempAccount {
    explicit TempAccount(qint64 limit) : bound(limit) {}
    const qint64 bound;
    std::atomic<qint64> bytes{0};
};

// A connection's side: the account its statement under way charges, and whether
// a write of that statement was refused. Used on the connection's thread.
struct TempGauge {
    std::shared_ptr<TempAccount> account;
    bool refused = false;
};

// The VFS the pages' databases are opened with: the default one, with the
// temporary files opened on a thread inside a TempGaugeScope counted.
const char* temp_bounded_vfs();

// While alive, temporary files opened on this thread are charged to `gauge`'s account.
class TempGaugeScope {
public:
    explicit TempGaugeScope(TempGauge* gauge);
    ~TempGaugeScope();
    TempGaugeScope(const TempGaugeScope&) = delete;
    TempGaugeScope& operator=(const TempGaugeScope&) = delete;

private:
    TempGauge* previous_;
};

}  // namespace qm
