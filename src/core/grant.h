#pragma once
// Which command keys a page may call, from which windows, and the global
// scopes of the file-access and opener services.
#include <QString>
#include <QStringList>
#include <optional>

namespace qm {

struct Scope {
    QStringList allowed;  // patterns: "$APPDATA/**", "https://*"
    QStringList denied;
};

class Grant {
public:
    virtual ~Grant() = default;
    // nullopt when allowed; otherwise "Command <key> not allowed by ACL".
    virtual std::optional<QString> check(const QString& key, const QString& label, bool local) const = 0;
    virtual const Scope& scope(const QString& plugin) const = 0;  // empty scope when none
};

}  // namespace qm
