#pragma once
// The command grant of the application: which plug-in commands the pages of
// the four windows may call, and the scopes of file access and the opener.
#include <span>
#include <string_view>

#include "core/grant.h"

namespace qm {

class AppGrant : public Grant {
public:
    AppGrant();
    std::optional<QString> check(const QString& key, const QString& label, bool local) const override;
    const Scope& scope(const QString& plugin) const override;

    // Every granted key, sorted.
    std::span<const std::string_view> keys() const;
    // The window labels whose pages are granted.
    std::span<const std::string_view> labels() const;

private:
    Scope fs_;
    Scope opener_;
    Scope none_;
};

const Grant& app_grant();

}  // namespace qm
