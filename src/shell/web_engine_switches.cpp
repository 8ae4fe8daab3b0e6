#include "shell/web_engine_switches.h"

#include <QList>
#include <QtGlobal>

namespace qm {

namespace {

QByteArray switch_name(const QByteArray& token) {
    const qsizetype equals = token.indexOf('=');
    return equals < 0 ? token : token.left(equals);
}

}  // namespace

QByteArray web_engine_switches(const QByteArray& user_switches, bool sandbox_disabled) {
    QList<QByteArray> named;
    for (const QByteArray& token : user_switches.simplified().split(' '))
        if (!token.isEmpty()) named << switch_name(token);

    // All windows show pages of the one origin: one renderer serves them all.
    QList<QByteArray> ours{QByteArrayLiteral("--process-per-site")};
    // The zygotes only exist to start sandboxed renderers quickly; without the
    // sandbox they are two idle processes (Chromium refuses this with it).
    if (sandbox_disabled || named.contains(QByteArrayLiteral("--no-sandbox"))) ours << QByteArrayLiteral("--no-zygote");

    QByteArray result = user_switches.simplified();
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
