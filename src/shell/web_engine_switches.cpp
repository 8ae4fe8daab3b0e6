#include "shell/web_engine_switches.h"

#include <QList>
#include <QtGlobal>

namespace qm {

namespace {

QByteArray switch_name(const QByteArray& token) {
    const qsizetype equals = token.indexOf('=');
    return equals < 0 ? token : token.left(equals);
}

// Split at blanks outside double quotes, as the web engine reads the variable;
// the quotes stay in the token, so a value may hold blanks.
QList<QByteArray> split_switches(const QByteArray& line) {
    QList<QByteArray> tokens;
    QByteArray token;
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') quoted = !quoted;
        if (!quoted && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
            if (!token.isEmpty()) tokens << token;
            token.clear();
        } else {
            token += c;
        }
    }
    if (!token.isEmpty()) tokens << token;
    return tokens;
}

}  // namespace

QByteArray web_engine_switches(const QByteArray& user_switches, bool sandbox_disabled) {
    const QList<QByteArray> theirs = split_switches(user_switches);
    QList<QByteArray> named;
    for (const QByteArray& token : theirs) named << switch_name(token);

    // All windows show pages of the one origin: one renderer serves them all.
    QList<QByteArray> ours{QByteArrayLiteral("--process-per-site")};
    // The zygotes only exist to start sandboxed renderers quickly; without the
    // sandbox they are two idle processes (Chromium refuses this with it).
    if (sandbox_disabled || named.contains(QByteArrayLiteral("--no-sandbox"))) ours << QByteArrayLiteral("--no-zygote");
    // WebRTC's connections pass neither the request filter nor the content
    // policy, and no switch removes its constructors (a new frame has them
    // afresh): its sockets are shut instead. No UDP at all (STUN, TURN over
    // UDP, host candidates); what is left (TURN over TCP, TCP candidates and
    // those named by a host name) goes through a host resolver that resolves
    // nothing, neither a name (no DNS query for a name a page chose) nor an
    // address. The pages come through our scheme and resolve nothing. Its own
    // probe of the default route passes neither: engine_sockets.h refuses it.
    ours << QByteArrayLiteral("--force-webrtc-ip-handling-policy=disable_non_proxied_udp")
         << QByteArrayLiteral("--host-resolver-rules=\"MAP * ~NOTFOUND\"");

    QByteArray result = theirs.join(' ');
    for (const QByteArray& token : ours) {
        if (named.contains(switch_name(token))) continue;
        if (!result.isEmpty()) result += ' ';
        result += token;
    }
    return result;
}

bool draws_in_software() {
    return !qEnvironmentVariableIsSet("QT_QUICK_BACKEND") && !qEnvironmentVariableIsSet("QSG_RHI_BACKEND");
}

ScopedEnv::ScopedEnv(const char* name, const QByteArray& value) : name_(name) {
    if (qEnvironmentVariableIsSet(name)) before_ = qgetenv(name);
    qputenv(name, value);
}

ScopedEnv::~ScopedEnv() {
    if (before_)
        qputenv(name_, *before_);
    else
        qunsetenv(name_);
}

std::optional<ScopedEnv> without_gl_for_software_drawing() {
    if (draws_in_software() && !qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        return std::optional<ScopedEnv>(std::in_place, "QT_XCB_GL_INTEGRATION", QByteArrayLiteral("none"));
    return std::nullopt;
}

}  // namespace qm
