/*
 * Opens link addresses that pages send, through an injected UrlOpener, only after every check
 * passes. setup reads the grant's "opener" scope once, and each open_url call then works in order:
 * it parses the address strictly, rewrites it to its fully encoded form, matches that form against
 * the scope's patterns (denied first), refuses mailto: attachments, and only then calls the
 * opener. opener_scope_allows is also exported, so the scope rule can be checked without a plugin.
 */
#include "services/opener_service.h"

#include <QRegularExpression>
#include <QUrl>

#include "config/app_context.h"
#include "core/app.h"
#include "core/command_table.h"
#include "services/service_args.h"

namespace qm {
namespace {

// Only "*" is special; "?" and "[" are ordinary characters of an address.
bool wildcard_matches(const QString& pattern, const QString& text) {
    QStringList parts = pattern.split('*');
    for (QString& part : parts) part = QRegularExpression::escape(part);
    // Anchored, so the pattern must cover the whole address and not just a part of it.
    // DotMatchesEverything lets "*" also run across line breaks.
    const QRegularExpression expression(QRegularExpression::anchoredPattern(parts.join(QStringLiteral(".*"))),
                                        QRegularExpression::DotMatchesEverythingOption);
    return expression.match(text).hasMatch();
}

class OpenerPlugin : public Plugin {
public:
    explicit OpenerPlugin(std::shared_ptr<UrlOpener> opener) : opener_(std::move(opener)) {}

    QString name() const override { return QStringLiteral("opener"); }

    Result<void> setup(App& app) override {
        const Grant* grant = app.context().grant;
        if (grant) scope_ = grant->scope("opener");
        return {};
    }

    // The table is static, so it is built once and shared by every instance. reveal_item_in_dir is
    // always answered with an error.
    bool handle(App& app, Invocation& inv) override {
        using Commands = CommandTable<OpenerPlugin>;
        static const Commands commands{
            {"open_url", Commands::answering(&OpenerPlugin::open_url)},
            {"reveal_item_in_dir",
             [](OpenerPlugin&, App&, Invocation& inv) {
                 inv.respond(fail(QStringLiteral("revealing files is not available")));
             }},
        };
        return commands.dispatch(*this, app, inv);
    }

private:
    Result<QJsonValue> open_url(const Invocation& inv) {
        auto url = args::string(inv.args, "url", inv.command);
        if (!url) return url.error();
        // Every policy refusal answers with this same text, and the attachment check only adds its
        // reason to it.
        const Error refused = fail(QStringLiteral("Not allowed to open url ") + url.value());
        if (args::given(inv.args, "with")) return refused;
        // StrictMode rejects malformed addresses, and an empty scheme rejects relative text such
        // as "page.html".
        const QUrl parsed(url.value(), QUrl::StrictMode);
        if (!parsed.isValid() || parsed.scheme().isEmpty()) return refused;
        // The patterns and the opener see the normalized form, so an address gets the same verdict
        // whether the page percent-encoded it or not.
        const QString normal = parsed.toString(QUrl::FullyEncoded);
        if (!opener_scope_allows(scope_, normal)) return refused;
        if (auto plain = check_no_attachment(normal); !plain) return fail(refused.text + ": " + plain.error().text);
        auto opened = opener_->open(normal);
        if (!opened) return opened.error();
        return QJsonValue();
    }

    std::shared_ptr<UrlOpener> opener_;
    Scope scope_;
};

}  // namespace

// A denial wins over any allowance, and an address that no pattern matches is refused.
bool opener_scope_allows(const Scope& scope, const QString& url) {
    for (const QString& pattern : scope.denied)
        if (wildcard_matches(pattern, url)) return false;
    for (const QString& pattern : scope.allowed)
        if (wildcard_matches(pattern, url)) return true;
    return false;
}

std::unique_ptr<Plugin> opener_plugin(std::shared_ptr<UrlOpener> opener) {
    return std::make_unique<OpenerPlugin>(std::move(opener));
}

}  // namespace qm
