#pragma once
// Plug-ins of the shell: a name, a setup run once while the application is
// built, the commands a page may call as "plugin:<name>|<command>", and hooks
// for window creation, page teardown and the exit event.
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <functional>
#include <memory>

#include "common/result.h"

namespace qm {

class App;
class Window;

struct Caller {
    QString label;       // taken from the calling page's own connection, never from arguments
    bool local = false;  // the page is served by the shell itself
};

// One-shot answer to a page. Callable from any thread; a second call is ignored.
using Respond = std::function<void(Result<QJsonValue>)>;

struct Invocation {
    QString command;  // the part after "|"
    QJsonObject args;
    Caller caller;
    Respond respond;
};

class Plugin {
public:
    virtual ~Plugin() = default;
    virtual QString name() const = 0;
    virtual Result<void> setup(App&) { return {}; }
    // Answers through inv.respond (now or later). Returns false for an unknown
    // command; the shell then refuses it.
    virtual bool handle(App&, Invocation&) { return false; }
    virtual void on_window_created(App&, Window&) {}
    // True when on_window_created shows each new window itself (as it was last
    // time, or as declared): the shell then leaves the first show to it.
    virtual bool restores_window_state() const { return false; }
    virtual void on_page_closed(App&, const QString& /*label*/) {}
    virtual void on_exit(App&) {}
};

// A plug-in built from a name and a setup function (the program's own plug-ins).
class SimplePlugin : public Plugin {
public:
    SimplePlugin(QString name, std::function<Result<void>(App&)> setup)
        : name_(std::move(name)), setup_(std::move(setup)) {}
    QString name() const override { return name_; }
    Result<void> setup(App& app) override { return setup_ ? setup_(app) : Result<void>{}; }

private:
    QString name_;
    std::function<Result<void>(App&)> setup_;
};

}  // namespace qm
