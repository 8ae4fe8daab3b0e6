#pragma once
// How the web engine runs. Our pages are a few small windows of one local
// origin, not a browser: they share one renderer, leave out the helpers a
// browser keeps ready, reach no host through WebRTC, and draw on the CPU
// unless the user chose otherwise.
#include <QByteArray>
#include <optional>

namespace qm {

// The user's own switches (QTWEBENGINE_CHROMIUM_FLAGS), then each of ours
// whose name they do not give: theirs always win. Applying it to its own
// result changes nothing, so a restarted instance gets the same switches.
QByteArray web_engine_switches(const QByteArray& user_switches, bool sandbox_disabled);

// True unless the user picked a Qt Quick backend of their own.
bool draws_in_software();

// An environment variable set for the life of the scope; the earlier value
// (or its absence) comes back afterwards, so programs we start later (a
// restart, a browser opened for a link) see the user's environment.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const QByteArray& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<QByteArray> before_;
};

// For the construction of the application object: with software drawing no
// OpenGL context is needed, and making one loads the whole GL stack (Mesa,
// LLVM) for nothing. Empty when the user set the GL integration or a backend.
std::optional<ScopedEnv> without_gl_for_software_drawing();

}  // namespace qm
