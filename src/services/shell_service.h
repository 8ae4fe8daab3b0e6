#pragma once
// "shell": the pages open mailto:, tel:, http:// and https:// addresses with
// the desktop's default handler; nothing else.
#include <QString>
#include <memory>

#include "common/result.h"
#include "core/plugin.h"

namespace qm {

// Hands an address to the desktop's default handler.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual Result<void> open(const QString& url) = 0;
};

// "xdg-open <url>", detached; the address is one argument, never a command line.
std::shared_ptr<UrlOpener> desktop_url_opener();

// The address unchanged when it is one the shell may open, else the refusal text.
Result<QString> shell_openable(const QString& address);

// Refuses a mailto: address that asks for an attachment ("attach" or
// "attachment", in any letter case, percent-encoded or not, with any "+",
// brackets or blanks around the name): some mail clients attach the named
// file unasked. Other addresses pass.
Result<void> check_no_attachment(const QString& address);

std::unique_ptr<Plugin> shell_plugin(std::shared_ptr<UrlOpener> opener = desktop_url_opener());

}  // namespace qm
