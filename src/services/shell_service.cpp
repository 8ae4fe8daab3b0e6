/*
 * Serves the pages' "open" command. It takes a string path, refuses a "with" program, lets
 * shell_openable check the address's form and mailto: attachments, and hands what passes to the
 * UrlOpener. The default opener starts xdg-open detached. check_no_attachment is also called by
 * the opener plugin, and mail_field_name strips a query field name down to the form a lenient mail
 * client would see.
 */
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
        // Detached, so nothing waits for xdg-open. The call fails only when the process cannot
        // start; xdg-open's own failure to open the address is not seen here.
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
        // Any other command gets false and no answer from this plugin.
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

// A field name as lenient mail clients read it: "+" (a form-encoded blank),
// brackets ("attach[]", "attach[0]") and blanks around it dropped, any letter case.
QString mail_field_name(const QString& raw) {
    const auto around = [](QChar c) {
        return c == '+' || c == '[' || c == ']' || c.isSpace() || c.category() == QChar::Other_Control;
    };
    QStringView name(raw);
    while (!name.isEmpty() && around(name.front())) name = name.mid(1);
    // The cut comes after the leading trim. " attach[0]" becomes "attach[0]", then "attach".
    // "+Attach+" becomes "Attach", then "attach".
    if (const qsizetype bracket = name.indexOf(u'['); bracket >= 0) name = name.left(bracket);
    while (!name.isEmpty() && around(name.back())) name.chop(1);
    return name.toString().toLower();
}

}  // namespace

std::shared_ptr<UrlOpener> desktop_url_opener() { return std::make_shared<XdgOpener>(); }

Result<QString> shell_openable(const QString& address) {
    // Case-insensitive, so "MAILTO:" passes. "http:" without "//" fails, as does any blank or
    // control character anywhere after the scheme.
    static const QRegularExpression allowed(QStringLiteral("^(mailto:|tel:|https?://)[^\\s\\x00-\\x1f\\x7f]+$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const bool shaped = allowed.match(address).hasMatch();
    if (!shaped || !QUrl(address, QUrl::StrictMode).isValid())
        return fail(
            QStringLiteral("shell open refused: only mailto:, tel:, http:// and https:// addresses are allowed"));
    if (auto plain = check_no_attachment(address); !plain) return fail("shell open refused: " + plain.error().text);
    return address;
}

Result<void> check_no_attachment(const QString& address) {
    if (!address.startsWith(QStringLiteral("mailto:"), Qt::CaseInsensitive)) return {};
    // Decoded until nothing changes: a client may decode a doubly encoded name,
    // or an encoded "?" or "&", once more than the standard asks.
    QByteArray text = address.toUtf8();
    // Capped at eight rounds. Example: "%2561" decodes to "%61" in one round and to "a" in the
    // next, so a doubly encoded "attach" is still found.
    for (int round = 0; round < 8; ++round) {
        const QByteArray decoded = QByteArray::fromPercentEncoding(text);
        if (decoded == text) break;
        text = decoded;
    }
    // The whole address is decoded before this search, so an encoded "%3F" also counts as the
    // start of the query.
    const qsizetype query = text.indexOf('?');
    if (query < 0) return {};
    static const QRegularExpression separators(QStringLiteral("[?&;]"));
    // Fields are split on "?", "&" and ";", and the name is the text before the first "=". So
    // "?subject=x;attach=f" is caught at its second field.
    for (const QString& field : QString::fromUtf8(text.mid(query + 1)).split(separators)) {
        const QString name = mail_field_name(field.section('=', 0, 0));
        if (name == QLatin1String("attach") || name == QLatin1String("attachment"))
            return fail(QStringLiteral("a mailto: address may not ask for an attachment"));
    }
    return {};
}

std::unique_ptr<Plugin> shell_plugin(std::shared_ptr<UrlOpener> opener) {
    return std::make_unique<ShellPlugin>(std::move(opener));
}

}  // namespace qm
