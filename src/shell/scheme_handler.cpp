/*
 * Serves the embedded pages on the shell's own scheme. Registration marks the scheme secure and
 * CORS-enabled; the handler answers requests for host localhost either from the blob store or from
 * the asset table. Blob paths take their bytes using the window key read from the request's
 * headers. Other paths go through the asset lookup, and HTML documents get the content policy
 * inserted before they are served.
 */
#include "shell/scheme_handler.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "core/assets.h"
#include "core/blob_store.h"
#include "shell/page_policy.h"

namespace qm {

void register_page_scheme() {
    QWebEngineUrlScheme scheme(kPageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // No LocalAccessAllowed: a page of ours reads no file:// address.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

// The fetching window's key, put on the request by that window's interceptor.
QByteArray window_key_of(const QWebEngineUrlRequestJob& job) {
    const auto headers = job.requestHeaders();
    // HTTP header names are case-insensitive, so the key is matched whatever case it arrives in.
    for (auto it = headers.begin(); it != headers.end(); ++it)
        if (it.key().compare(kBlobWindowHeader, Qt::CaseInsensitive) == 0) return it.value();
    return {};
}

}  // namespace

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
    const QUrl url = job->requestUrl();
    // Any other host fails as not found.
    if (url.host() != QLatin1String("localhost")) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    const QString raw_path = url.path(QUrl::FullyEncoded);
    if (raw_path.startsWith(QLatin1String(kBlobPathPrefix))) {
        // sizeof counts the terminating NUL, so subtracting one leaves the prefix length and mid
        // keeps only the part after it.
        auto bytes = blobs_.take(raw_path.mid(int(sizeof kBlobPathPrefix) - 1), window_key_of(*job));
        if (!bytes) {
            job->fail(QWebEngineUrlRequestJob::UrlNotFound);
            return;
        }
        // Parented to the job, the buffer is deleted with it.
        auto* buffer = new QBuffer(job);
        buffer->setData(std::move(*bytes));
        buffer->open(QIODevice::ReadOnly);
        job->reply("application/octet-stream", buffer);
        return;
    }
    // The raw (still percent-encoded) path: decoding is the asset lookup's job.
    auto served = serve_asset(assets_, raw_path);
    if (!served) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    auto* buffer = new QBuffer(job);
    // A prefix match also catches types carrying parameters, such as text/html; charset=utf-8.
    const bool document = served->mime_type.startsWith("text/html");
    buffer->setData(document ? with_content_security_policy(served->body) : served->body);
    buffer->open(QIODevice::ReadOnly);
    job->reply(served->mime_type, buffer);
}

}  // namespace qm
