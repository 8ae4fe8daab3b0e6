#pragma once
// What a page may reach. The pages hold the clipboard history, passwords
// among it, so they load from the shell's own origin and reach nothing else:
// no file, no host. Pure functions of the address, apart from any web engine.
#include <QByteArray>
#include <QUrl>

namespace qm {

// quillmark://localhost/... : the embedded web application.
bool is_own_page(const QUrl& url);

// Whether a window may go to `url` (a link, `location`, a form, a dropped
// file or address): only to the program's own pages.
bool navigation_allowed(const QUrl& url);

// Whether a page may load `url` as a subresource (script, style, image, font,
// XMLHttpRequest, worker, WebSocket, beacon): the own origin, and the blob:
// and data: addresses the pages make themselves (thumbnails, previews).
bool subresource_allowed(const QUrl& url);

// The Content-Security-Policy of every document the shell serves: only what
// the pages use, from their own origin.
QByteArray content_security_policy();

// The document with the policy as the first element of its head, so it
// governs every script and style after it.
QByteArray with_content_security_policy(const QByteArray& html);

}  // namespace qm
