#include "services/fs_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QSaveFile>
#include <deque>
#include <filesystem>
#include <system_error>

#include "config/app_context.h"
#include "services/service_args.h"
#include "shell/app.h"
#include "shell/json_bytes.h"

namespace qm {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxLinks = 40;

fs::path native(const QString& path) { return fs::path(QFile::encodeName(path).toStdString()); }
QString from_native(const fs::path& path) { return QFile::decodeName(QByteArray::fromStdString(path.string())); }

QString parent_of(const QString& path) {
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QString() : path.left(slash);  // "" is the root
}

QString xdg_home(const char* variable, const char* below_home) {
    const QString value = qEnvironmentVariable(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) return QDir::cleanPath(value);
    return QDir::cleanPath(QDir::homePath() + "/" + below_home);
}

QString identifier_of(const AppDirs& dirs) { return QFileInfo(dirs.config).fileName(); }

// The directory a scope variable names, or nullopt.
std::optional<QString> scope_variable(const QString& name, const AppDirs& dirs) {
    if (name == "APPCONFIG") return dirs.config;
    if (name == "APPDATA") return dirs.data;
    if (name == "APPLOCALDATA") return dirs.local_data;
    if (name == "APPLOG") return dirs.log;
    if (name == "APPCACHE") return xdg_home("XDG_CACHE_HOME", ".cache") + "/" + identifier_of(dirs);
    if (name == "HOME") return QDir::homePath();
    return std::nullopt;
}

// "*" and "?" within one name.
bool name_matches(QStringView pattern, QStringView name) {
    if (pattern.isEmpty()) return name.isEmpty();
    if (pattern.front() == '*') {
        for (qsizetype skip = 0; skip <= name.size(); ++skip)
            if (name_matches(pattern.mid(1), name.mid(skip))) return true;
        return false;
    }
    if (name.isEmpty()) return false;
    if (pattern.front() != '?' && pattern.front() != name.front()) return false;
    return name_matches(pattern.mid(1), name.mid(1));
}

// "**" stands for any number of names.
bool names_match(const QStringList& pattern, qsizetype p, const QStringList& names, qsizetype n) {
    if (p == pattern.size()) return n == names.size();
    if (pattern[p] == "**") {
        for (qsizetype k = n; k <= names.size(); ++k)
            if (names_match(pattern, p + 1, names, k)) return true;
        return false;
    }
    if (n == names.size() || !name_matches(pattern[p], names[n])) return false;
    return names_match(pattern, p + 1, names, n + 1);
}

QString reason(const QFileDevice& file) { return file.errorString(); }

}  // namespace

std::optional<QString> base_directory(int number, const AppDirs& dirs) {
    switch (number) {
    case 2: return xdg_home("XDG_CACHE_HOME", ".cache");
    case 3: return xdg_home("XDG_CONFIG_HOME", ".config");
    case 4:
    case 5: return xdg_home("XDG_DATA_HOME", ".local/share");
    case 12: return QDir::tempPath();
    case 13: return dirs.config;
    case 14: return dirs.data;
    case 15: return dirs.local_data;
    case 16: return xdg_home("XDG_CACHE_HOME", ".cache") + "/" + identifier_of(dirs);
    case 17: return dirs.log;
    case 21: return QDir::homePath();
    default: return std::nullopt;
    }
}

std::optional<QString> canonical_path(const QString& absolute) {
    std::deque<QString> pending;
    for (const QString& part : absolute.split('/', Qt::SkipEmptyParts)) pending.push_back(part);
    QString current;  // "" is the root
    int links = 0;
    while (!pending.empty()) {
        const QString part = pending.front();
        pending.pop_front();
        if (part == ".") continue;
        if (part == "..") {
            current = parent_of(current);
            continue;
        }
        const QString next = current + "/" + part;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(native(next), ec);
        if (ec || !fs::is_symlink(status)) {  // a real entry, or nothing yet
            current = next;
            continue;
        }
        if (++links > kMaxLinks) return std::nullopt;
        const fs::path target = fs::read_symlink(native(next), ec);
        if (ec) return std::nullopt;
        const QString text = from_native(target);
        if (text.startsWith('/')) current.clear();
        const QStringList target_parts = text.split('/', Qt::SkipEmptyParts);
        for (auto it = target_parts.rbegin(); it != target_parts.rend(); ++it) pending.push_front(*it);
    }
    return current.isEmpty() ? QStringLiteral("/") : current;
}

bool FileScope::allows(const QString& canonical) const {
    if (denies(canonical)) return false;
    for (const QString& pattern : scope_.allowed)
        if (matches(pattern, canonical)) return true;
    return false;
}

bool FileScope::leads_to_allowed(const QString& dir) const {
    for (const QString& pattern : scope_.allowed) {
        if (!pattern.startsWith('$')) continue;
        auto root = scope_variable(pattern.mid(1).section('/', 0, 0), dirs_);
        if (!root) continue;
        auto canonical_root = canonical_path(*root);
        if (canonical_root && canonical_root->startsWith(dir + "/") && !denies(dir)) return true;
    }
    return false;
}

bool FileScope::denies(const QString& path) const {
    for (const QString& pattern : scope_.denied)
        if (matches(pattern, path)) return true;
    return false;
}

bool FileScope::matches(const QString& pattern, const QString& canonical) const {
    QString root;
    QString rest = pattern;
    if (pattern.startsWith('$')) {
        const qsizetype slash = pattern.indexOf('/');
        const QString name = pattern.mid(1, slash < 0 ? -1 : slash - 1);
        auto dir = scope_variable(name, dirs_);
        if (!dir) return false;
        // The variable's directory is compared as a literal, canonical like the path.
        auto canonical_dir = canonical_path(*dir);
        if (!canonical_dir) return false;
        root = *canonical_dir == "/" ? QString() : *canonical_dir;
        rest = slash < 0 ? QString() : pattern.mid(slash);
        if (canonical != root && !canonical.startsWith(root + "/") && !(root.isEmpty() && canonical == "/"))
            return false;
    } else if (!pattern.startsWith('/')) {
        return false;
    }
    const QStringList names = canonical.mid(root.size()).split('/', Qt::SkipEmptyParts);
    return names_match(rest.split('/', Qt::SkipEmptyParts), 0, names, 0);
}

Result<QString> resolve_in_scope(const PathRequest& request, const AppDirs& dirs, const FileScope& scope,
                                 bool keep_last_link) {
    QString joined = request.path;
    if (!QDir::isAbsolutePath(request.path) && request.base_dir) {
        auto base = base_directory(*request.base_dir, dirs);
        if (!base) return fail(QStringLiteral("unknown base directory: %1").arg(*request.base_dir));
        joined = request.path.isEmpty() ? *base : *base + "/" + request.path;
    }
    const Error forbidden = fail(QStringLiteral("forbidden path: ") + joined);
    if (!QDir::isAbsolutePath(joined) || joined.contains(QChar(0))) return forbidden;

    std::optional<QString> canonical;
    const QString last = joined.section('/', -1);
    if (keep_last_link && !last.isEmpty() && last != "." && last != "..") {
        auto parent = canonical_path(joined.left(joined.size() - last.size()));
        if (parent) canonical = (*parent == "/" ? QString() : *parent) + "/" + last;
    } else {
        canonical = canonical_path(joined);
    }
    if (!canonical || !scope.allows(*canonical)) return forbidden;
    return *canonical;
}

Result<QByteArray> read_whole_file(const QString& path, const QString& shown) {
    if (QFileInfo(path).isDir()) return fail(QStringLiteral("failed to read %1: Is a directory").arg(shown));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return fail(QStringLiteral("failed to read %1: %2").arg(shown, reason(file)));
    QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return fail(QStringLiteral("failed to read %1: %2").arg(shown, reason(file)));
    return data;
}

Result<void> write_whole_file(const QString& path, const QString& shown, const QByteArray& data, bool append,
                              bool create) {
    const auto failed = [&](const QString& why) { return fail(QStringLiteral("failed to write %1: %2").arg(shown, why)); };
    if (!create && !QFileInfo::exists(path)) return failed(QStringLiteral("No such file or directory"));
    if (QFileInfo(path).isDir()) return failed(QStringLiteral("Is a directory"));
    if (append) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) return failed(reason(file));
        if (file.write(data) != data.size()) return failed(reason(file));
        return {};
    }
    // Readers see the old content or the new one, never a part.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return failed(reason(file));
    if (file.write(data) != data.size()) {
        file.cancelWriting();
        return failed(reason(file));
    }
    if (!file.commit()) return failed(reason(file));
    return {};
}

Result<void> remove_path(const QString& path, const QString& shown, bool recursive) {
    const fs::path target = native(path);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target, ec);
    if (ec || !fs::exists(status)) return fail(QStringLiteral("failed to remove %1: No such file or directory").arg(shown));
    // remove_all removes symbolic links inside, never what they point to.
    if (fs::is_directory(status) && recursive)
        fs::remove_all(target, ec);
    else
        fs::remove(target, ec);
    if (ec) return fail(QStringLiteral("failed to remove %1: %2").arg(shown, QString::fromStdString(ec.message())));
    return {};
}

Result<void> create_parents(const QString& path, const FileScope& scope) {
    QStringList missing;
    for (QString dir = parent_of(path); !dir.isEmpty() && !QFileInfo::exists(dir); dir = parent_of(dir))
        missing.prepend(dir);
    for (const QString& dir : missing) {
        if (!scope.allows(dir) && !scope.leads_to_allowed(dir)) return fail(QStringLiteral("forbidden path: ") + dir);
        if (!QDir().mkdir(dir) && !QFileInfo(dir).isDir())
            return fail(QStringLiteral("failed to create the folder %1").arg(dir));
    }
    return {};
}

// ---- FileResources ----

FileResources::FileResources() = default;
FileResources::~FileResources() = default;

qint64 FileResources::add(const QString& owner, std::unique_ptr<QFile> file) {
    const qint64 rid = next_rid_++;
    entries_.emplace(rid, Entry{owner, std::move(file)});
    return rid;
}

Result<qint64> FileResources::write(const QString& owner, qint64 rid, const QByteArray& data) {
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.owner != owner) return fail(QStringLiteral("unknown resource id: %1").arg(rid));
    QFile& file = *it->second.file;
    const qint64 written = file.write(data);
    if (written != data.size() || !file.flush())
        return fail(QStringLiteral("failed to write %1: %2").arg(file.fileName(), reason(file)));
    return written;
}

Result<void> FileResources::close(const QString& owner, qint64 rid) {
    auto it = entries_.find(rid);
    if (it == entries_.end() || it->second.owner != owner) return fail(QStringLiteral("unknown resource id: %1").arg(rid));
    entries_.erase(it);
    return {};
}

void FileResources::close_all(const QString& owner) {
    std::erase_if(entries_, [&](const auto& entry) { return entry.second.owner == owner; });
}

// ---- plug-ins ----

namespace {

std::shared_ptr<FileWork> shared_file_work(App& app) {
    app.manage(std::make_shared<FileWork>());
    return app.state<FileWork>();
}

// A closed page's open files close after its operations already queued.
void close_files_of_page(const std::shared_ptr<FileWork>& work, const QString& label) {
    if (!work) return;
    FileWork* raw = work.get();  // tasks must not own the queue they run on
    work->queue.post([raw, label] { raw->resources.close_all(label); });
}

Result<PathRequest> path_request(const Invocation& inv, const QJsonObject& options) {
    auto path = args::string(inv.args, "path", inv.command);
    if (!path) return path.error();
    PathRequest request{path.value(), std::nullopt};
    if (args::given(options, "baseDir")) {
        auto base = args::integer(options, "baseDir", inv.command);
        if (!base) return args::invalid("options.baseDir", inv.command, "an integer");
        request.base_dir = static_cast<int>(base.value());
    }
    return request;
}

class FsPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("fs"); }

    Result<void> setup(App& app) override {
        work_ = shared_file_work(app);
        dirs_ = app.dirs();
        const Grant* grant = app.context().grant;
        scope_ = std::make_shared<FileScope>(grant ? grant->scope("fs") : Scope{}, dirs_);
        return {};
    }

    bool handle(App&, Invocation& inv) override {
        const QString& cmd = inv.command;
        if (cmd != "exists" && cmd != "read_file" && cmd != "write_text_file" && cmd != "create" && cmd != "write" &&
            cmd != "remove")
            return false;
        if (!work_) return args::answer(inv, fail(QStringLiteral("file access is not running")));
        if (cmd == "write") return write(inv);

        auto options = args::object_or_empty(inv.args, "options", cmd);
        if (!options) return args::answer(inv, options.error());
        auto request = path_request(inv, options.value());
        if (!request) return args::answer(inv, request.error());

        auto scope = scope_;
        const AppDirs dirs = dirs_;
        const PathRequest req = request.value();
        const QString shown = req.path;
        Respond respond = inv.respond;

        if (cmd == "exists") {
            work_->queue.post([=] {
                auto path = resolve_in_scope(req, dirs, *scope);
                if (!path) return respond(path.error());
                respond(QJsonValue(QFileInfo::exists(path.value())));
            });
        } else if (cmd == "read_file") {
            work_->queue.post([=] {
                auto path = resolve_in_scope(req, dirs, *scope);
                if (!path) return respond(path.error());
                auto data = read_whole_file(path.value(), shown);
                if (!data) return respond(data.error());
                respond(bytes_to_json(data.value()));
            });
        } else if (cmd == "write_text_file") {
            return write_text_file(inv, options.value(), req);
        } else if (cmd == "create") {
            FileWork* work = work_.get();  // tasks must not own the queue they run on
            const QString owner = inv.caller.label;
            work_->queue.post([=] {
                auto path = resolve_in_scope(req, dirs, *scope);
                if (!path) return respond(path.error());
                auto parents = create_parents(path.value(), *scope);
                if (!parents) return respond(parents.error());
                auto file = std::make_unique<QFile>(path.value());
                if (!file->open(QIODevice::WriteOnly | QIODevice::Truncate))
                    return respond(fail(QStringLiteral("failed to create %1: %2").arg(shown, file->errorString())));
                respond(QJsonValue(work->resources.add(owner, std::move(file))));
            });
        } else {
            auto recursive = args::boolean_or(options.value(), "recursive", cmd, false);
            if (!recursive) return args::answer(inv, args::invalid("options.recursive", cmd, "a boolean"));
            const bool all = recursive.value();
            work_->queue.post([=] {
                auto path = resolve_in_scope(req, dirs, *scope, true);
                if (!path) return respond(path.error());
                auto removed = remove_path(path.value(), shown, all);
                if (!removed) return respond(removed.error());
                respond(QJsonValue());
            });
        }
        return true;
    }

    void on_page_closed(App&, const QString& label) override { close_files_of_page(work_, label); }

    // File operations already sent finish before the program ends.
    void on_exit(App&) override {
        if (work_) work_->queue.join();
    }

private:
    bool write_text_file(Invocation& inv, const QJsonObject& options, const PathRequest& req) {
        const QString& cmd = inv.command;
        QByteArray data;
        const QJsonValue given = inv.args.value("data");
        if (given.isString()) {
            data = given.toString().toUtf8();
        } else if (auto bytes = bytes_from_json(given)) {
            data = *bytes;
        } else {
            return args::answer(inv, args::invalid("data", cmd, "a string or bytes"));
        }
        auto append = args::boolean_or(options, "append", cmd, false);
        if (!append) return args::answer(inv, args::invalid("options.append", cmd, "a boolean"));
        auto create = args::boolean_or(options, "create", cmd, true);
        if (!create) return args::answer(inv, args::invalid("options.create", cmd, "a boolean"));

        auto scope = scope_;
        const AppDirs dirs = dirs_;
        Respond respond = inv.respond;
        const bool appending = append.value();
        const bool creating = create.value();
        work_->queue.post([=] {
            auto path = resolve_in_scope(req, dirs, *scope);
            if (!path) return respond(path.error());
            if (creating) {
                auto parents = create_parents(path.value(), *scope);
                if (!parents) return respond(parents.error());
            }
            auto written = write_whole_file(path.value(), req.path, data, appending, creating);
            if (!written) return respond(written.error());
            respond(QJsonValue());
        });
        return true;
    }

    bool write(Invocation& inv) {
        auto rid = args::integer(inv.args, "rid", inv.command);
        if (!rid) return args::answer(inv, rid.error());
        auto data = args::bytes(inv.args, "data", inv.command);
        if (!data) return args::answer(inv, data.error());
        FileWork* work = work_.get();
        const QString owner = inv.caller.label;
        const qint64 id = rid.value();
        const QByteArray bytes = data.value();
        Respond respond = inv.respond;
        work_->queue.post([=] {
            auto written = work->resources.write(owner, id, bytes);
            if (!written) return respond(written.error());
            respond(QJsonValue(written.value()));
        });
        return true;
    }

    std::shared_ptr<FileWork> work_;
    std::shared_ptr<FileScope> scope_;
    AppDirs dirs_;
};

class ResourcesPlugin : public Plugin {
public:
    QString name() const override { return QStringLiteral("resources"); }

    Result<void> setup(App& app) override {
        work_ = shared_file_work(app);
        return {};
    }

    bool handle(App&, Invocation& inv) override {
        if (inv.command != "close") return false;
        if (!work_) return args::answer(inv, fail(QStringLiteral("file access is not running")));
        auto rid = args::integer(inv.args, "rid", inv.command);
        if (!rid) return args::answer(inv, rid.error());
        FileWork* work = work_.get();
        const QString owner = inv.caller.label;
        const qint64 id = rid.value();
        Respond respond = inv.respond;
        work_->queue.post([=] {
            auto closed = work->resources.close(owner, id);
            if (!closed) return respond(closed.error());
            respond(QJsonValue());
        });
        return true;
    }

    void on_page_closed(App&, const QString& label) override { close_files_of_page(work_, label); }

private:
    std::shared_ptr<FileWork> work_;
};

}  // namespace

std::unique_ptr<Plugin> fs_plugin() { return std::make_unique<FsPlugin>(); }
std::unique_ptr<Plugin> resources_plugin() { return std::make_unique<ResourcesPlugin>(); }

}  // namespace qm
