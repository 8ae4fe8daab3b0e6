#pragma once
// Window-state persistence in ".window-state.json": restores each window when
// it is created, saves the open windows at a normal exit.
#include <QJsonObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>

#include "core/plugin.h"
#include "core/window.h"

namespace qm {

inline constexpr char kWindowStateFile[] = ".window-state.json";

// The file's contents by label; unreadable or malformed entries are skipped.
std::map<QString, WindowState> parse_window_states(const QByteArray& json);
QByteArray serialize_window_states(const std::map<QString, WindowState>& states);

std::unique_ptr<Plugin> window_state_plugin();

}  // namespace qm
