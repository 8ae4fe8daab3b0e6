#include "shell/page_policy.h"

#include "shell/scheme_handler.h"

namespace qm {

bool is_own_page(const QUrl& url) {
    return url.isValid() && url.scheme() == QLatin1String(kPageScheme) && url.host() == QLatin1String("localhost") &&
           url.userInfo().isEmpty() && url.port() == -1;
}

bool navigation_allowed(const QUrl& url) { return is_own_page(url); }

bool subresource_allowed(const QUrl& url) {
    if (is_own_page(url)) return true;
    if (url.scheme() == QLatin1String("data")) return true;
    // A blob: address names the origin that made it; only our pages' own.
    if (url.scheme() == QLatin1String("blob")) return is_own_page(QUrl(url.path()));
    return false;
}

QByteArray content_security_policy() {
    // 'unsafe-inline' styles: the component library puts its styles in
    // <style> elements and the views bind style attributes (tag colours).
    // Scripts only from the bundle: no inline script, no eval. The web
    // engine's scheme replies carry no headers, so the policy travels in the
    // document, where frame-ancestors is ignored: no other origin ever loads
    // in a window to frame ours (frame-src keeps ours from framing anything).
    return QByteArrayLiteral(
        "default-src 'none'; "
        "script-src 'self'; "
        "style-src 'self' 'unsafe-inline'; "
        "img-src 'self' blob: data:; "
        "font-src 'self'; "
        "connect-src 'self' blob:; "
        "worker-src 'none'; "
        "frame-src 'none'; "
        "child-src 'none'; "
        "media-src 'none'; "
        "manifest-src 'none'; "
        "object-src 'none'; "
        "base-uri 'none'; "
        "form-action 'none'");
}

namespace {

// The start of the document's <head> element ("<head>" or "<head ...>", any case).
qsizetype head_start(const QByteArray& html) {
    const QByteArray lower = html.toLower();
    for (qsizetype at = lower.indexOf("<head"); at >= 0; at = lower.indexOf("<head", at + 1)) {
        const char next = at + 5 < lower.size() ? lower.at(at + 5) : '\0';
        if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r') return at;
    }
    return -1;
}

}  // namespace

QByteArray with_content_security_policy(const QByteArray& html) {
    const QByteArray meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + content_security_policy() + "\">";
    const qsizetype head = head_start(html);
    if (head >= 0) {
        const qsizetype end = html.indexOf('>', head);
        if (end >= 0) return QByteArray(html).insert(end + 1, meta);
    }
    return meta + html;
}

}  // namespace qm
