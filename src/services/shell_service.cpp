#include "services/shell_service.h"

#include <QProcess>
#include <QRegularExpression>
#include <QUrl>

#include "core/app.h"
#include "services/service_args.h"

namespace qm {
namespace {

class XdgOpener : public UrlOpener {
public:
    Result<void> open(const QString& url) override {
        if (!QProcess::startDetached(QStringLiteral("xdg-open"), {url}))
            return fail(QStringLiteral("failed to open %1: xdg-open could not be started").arg(url));
        return {};
    }
};

class ShellPlugin : public Plugin {
public:
    explicit ShellPlugin(std::shared_ptr<UrlOpener> opener) : opener_(std::move(opener)) {}

    QString name() const override { return QStringLiteral("shell"); }

    bool handle(App&, Invocation& inv) override {
        if (inv.command != "open") return false;
        inv.respond(open(inv));
        return true;
    }

private:
    Result<QJsonValue> open(const Invocation& inv) {
        auto path = args::string(inv.args, "path", inv.command);
        if (!path) return path.error();
        if (args::given(inv.args, "with"))
            return fail(QStringLiteral("shell open refused: opening with a named program is not supported"));
        auto address = shell_openable(path.value());
        if (!address) return address.error();
        auto opened = opener_->open(address.value());
        if (!opened) return opened.error();
        return QJsonValue();
    }

    std::shared_ptr<UrlOpener> opener_;
};

}  // namespace

std::shared_ptr<UrlOpener> desktop_url_opener() { return std::make_shared<XdgOpener>(); }

Result<QString> shell_openable(const QString& address) {
    static const QRegularExpression allowed(QStringLiteral("^(mailto:|tel:|https?://)[^\\s\\x00-\\x1f\\x7f]+$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const bool shaped = allowed.match(address).hasMatch();
    if (!shaped || !QUrl(address, QUrl::StrictMode).isValid())
        return fail(
            QStringLiteral("shell open refused: only mailto:, tel:, http:// and https:// addresses are allowed"));
    return address;
}

std::unique_ptr<Plugin> shell_plugin(std::shared_ptr<UrlOpener> opener) {
    return std::make_unique<ShellPlugin>(std::move(opener));
}

}  // namespace qm
