#pragma once
// The table type the build writes for the embedded web application: entries
// sorted by key, found by binary search without allocating.
#include <algorithm>
#include <span>
#include <string_view>

#include "core/assets.h"

namespace qm {

class SortedAssetTable : public AssetTable {
public:
    constexpr SortedAssetTable(std::span<const AssetEntry> sorted_entries,
                               std::span<const std::string_view> script_hashes)
        : entries_(sorted_entries), script_hashes_(script_hashes) {}

    const AssetEntry* find(std::string_view key) const override {
        const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                         [](const AssetEntry& e, std::string_view k) { return e.key < k; });
        return it != entries_.end() && it->key == key ? &*it : nullptr;
    }
    std::span<const AssetEntry> entries() const override { return entries_; }

    // SHA-256 of each script the entry document loads, as content-security-policy
    // sources ("'sha256-<base64>'"). Carried for a policy the program does not declare.
    std::span<const std::string_view> script_hashes() const { return script_hashes_; }

private:
    std::span<const AssetEntry> entries_;
    std::span<const std::string_view> script_hashes_;
};

// The script hashes of embedded_assets().
std::span<const std::string_view> embedded_script_hashes();

}  // namespace qm
