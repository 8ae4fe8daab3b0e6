#include "platform/x11/clipboard_reader_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QImageReader>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "monitor/clipboard_image.h"
#include "platform/x11/clipboard_image_decoder.h"

namespace qm {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct EventDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using XcbPtr = std::unique_ptr<T, EventDeleter>;

// What a conversion of the clipboard gave.
enum class Outcome {
    ok,
    absent,    // no owner, or the owner does not offer the target
    failed,    // refused, broken or cut short: the clipboard's content is unknown
    given_up,  // the owner stopped answering; asked again after a pause, or once another program owns the clipboard
};

struct Transfer {
    Outcome outcome = Outcome::failed;
    xcb_atom_t type = XCB_ATOM_NONE;
    QByteArray data;
    QString error;
    bool same_as_known = false;  // the data equal what the caller knew; `data` is left empty
};

// Gathers the data of a transfer. While it equals what the caller already
// holds, nothing is copied: the reads of a large unchanged image then cost no
// allocation of its size.
class Received {
public:
    explicit Received(const QByteArray* known) : known_(known), diverged_(!known || known->isEmpty()) {}

    void append(const char* bytes, qsizetype length) {
        if (!diverged_) {
            if (offset_ + length <= known_->size() && std::memcmp(known_->constData() + offset_, bytes, length) == 0) {
                offset_ += length;
                return;
            }
            diverged_ = true;
            data_ = known_->left(offset_);
        }
        data_.append(bytes, length);
    }
    qsizetype size() const { return diverged_ ? data_.size() : offset_; }
    bool same_as_known() const { return !diverged_ && offset_ == known_->size(); }
    QByteArray take() { return diverged_ ? std::move(data_) : known_->left(offset_); }

private:
    const QByteArray* known_;
    bool diverged_;
    qsizetype offset_ = 0;
    QByteArray data_;
};

Transfer absent(QString why) { return {Outcome::absent, XCB_ATOM_NONE, {}, std::move(why)}; }
Transfer failed(QString why) { return {Outcome::failed, XCB_ATOM_NONE, {}, std::move(why)}; }

// How a wait for the owner ended.
enum class Wait { matched, timed_out, owner_changed, stopped };

// Windows kept for transfers given up on: an owner that answers late writes
// there, never into a later transfer.
constexpr std::size_t kRetiredWindows = 4;

}  // namespace

class X11ClipboardReader::Impl {
public:
    Impl(const char* display, X11ReaderTimeouts timeouts) : timeouts_(timeouts) {
        wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // X servers refuse a connection now and then when clients come and go
        // quickly; without one the monitor would be blind for the whole run.
        for (int attempt = 0;; ++attempt) {
            conn_ = xcb_connect(display, nullptr);
            if (!xcb_connection_has_error(conn_) || attempt == 4) break;
            xcb_disconnect(conn_);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (xcb_connection_has_error(conn_)) return;
        const xcb_setup_t* setup = xcb_get_setup(conn_);
        screen_ = xcb_setup_roots_iterator(setup).data;
        if (!screen_) return;
        intern_atoms();

        window_ = make_window(0);
        requestor_ = make_window(XCB_EVENT_MASK_PROPERTY_CHANGE);

        const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(conn_, &xcb_xfixes_id);
        if (xfixes && xfixes->present) {
            XcbPtr<xcb_xfixes_query_version_reply_t> version(
                xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
            if (version) {
                xfixes_first_event_ = xfixes->first_event;
                has_xfixes_ = true;
                xcb_xfixes_select_selection_input(conn_, window_, atoms_.clipboard,
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                      XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                      XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
            }
        }
        xcb_flush(conn_);
        ready_ = wake_fd_ >= 0;
    }

    ~Impl() {
        if (ready_ && !xcb_connection_has_error(conn_)) {
            xcb_destroy_window(conn_, window_);
            xcb_destroy_window(conn_, requestor_);
            for (xcb_window_t w : retired_) xcb_destroy_window(conn_, w);
            xcb_flush(conn_);
        }
        xcb_disconnect(conn_);
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }

    bool usable() const { return ready_ && !xcb_connection_has_error(conn_); }

    void interrupt() {
        interrupted_ = true;
        // Never read back: every later wait ends at once too.
        const std::uint64_t one = 1;
        if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    }

    bool wait_for_change(std::chrono::milliseconds timeout) {
        if (!usable() || !has_xfixes_) return false;
        const std::uint64_t before = changes_;
        drain_events();
        if (changes_ == before && !interrupted_) {
            wait_readable(SteadyClock::now() + timeout);
            drain_events();
        }
        return true;
    }

    std::optional<std::uint64_t> change_count() {
        if (!usable() || !has_xfixes_) return std::nullopt;
        drain_events();
        return changes_;
    }

    // XFixes tells of every new owner; the owner query confirms that the
    // notifications still flow and that the last read saw this owner.
    bool owner_unchanged() {
        if (!usable() || !has_xfixes_ || !last_read_owner_) return false;
        drain_events();
        if (owner_changes_ != last_read_generation_ || silent_now()) return false;
        const std::optional<xcb_window_t> owner = current_owner();
        drain_events();
        return owner && *owner == *last_read_owner_ && owner_changes_ == last_read_generation_;
    }

    // The owner as the last owner query or XFixes notification gave it.
    bool known_empty() {
        if (!usable() || !has_xfixes_) return false;
        drain_events();
        return known_owner_ == XCB_WINDOW_NONE;
    }

    std::vector<QString> take_notices() { return std::exchange(notices_, {}); }

    Result<QString> read_text() {
        if (!usable()) return fail("no connection to the X server");
        const std::vector<xcb_atom_t>* offered = nullptr;
        if (Transfer t = offered_targets(offered); t.outcome != Outcome::ok) return settle(t);

        // UTF-8 first; text/plain has no charset of its own and is taken as UTF-8.
        const xcb_atom_t preferred[] = {atoms_.utf8_string, atoms_.text_plain_utf8, atoms_.text_plain, XCB_ATOM_STRING,
                                        atoms_.text};
        const auto* choice =
            std::find_first_of(std::begin(preferred), std::end(preferred), offered->begin(), offered->end());
        if (choice == std::end(preferred)) return fail("the clipboard holds no text");

        Transfer t = convert(*choice);
        if (t.outcome != Outcome::ok) return settle(t);
        // STRING is Latin-1 by definition; everything else we asked for is UTF-8.
        if (t.type == XCB_ATOM_STRING) return QString::fromLatin1(t.data);
        return QString::fromUtf8(t.data);
    }

    Result<ClipboardImage> read_image() {
        if (!usable()) return fail("no connection to the X server");
        const std::vector<xcb_atom_t>* offered = nullptr;
        if (Transfer t = offered_targets(offered); t.outcome != Outcome::ok) return settle(t);
        const xcb_atom_t target = image_target(*offered);
        if (target == XCB_ATOM_NONE) return fail("the clipboard holds no image");

        Transfer t = convert(target, target == cached_target_ ? &cached_data_ : nullptr);
        if (t.outcome != Outcome::ok) return settle(t);

        // Unchanged data decode to the same pixels; the copy shares the buffer.
        if (t.same_as_known) return cached_image_;
        Result<ClipboardImage> decoded = decode_clipboard_image(t.data, atom_name(target));
        if (!decoded) {
            notice("image skipped: " + decoded.error().text);
            return decoded.error();
        }
        cached_target_ = target;
        cached_data_ = t.data;
        cached_image_ = decoded.value();
        return decoded;
    }

private:
    struct Atoms {
        xcb_atom_t clipboard = XCB_ATOM_NONE;
        xcb_atom_t targets = XCB_ATOM_NONE;
        xcb_atom_t utf8_string = XCB_ATOM_NONE;
        xcb_atom_t text = XCB_ATOM_NONE;
        xcb_atom_t text_plain_utf8 = XCB_ATOM_NONE;
        xcb_atom_t text_plain = XCB_ATOM_NONE;
        xcb_atom_t image_png = XCB_ATOM_NONE;
        xcb_atom_t incr = XCB_ATOM_NONE;
        xcb_atom_t property = XCB_ATOM_NONE;  // where owners put what we ask for
    };

    void intern_atoms() {
        struct Name {
            xcb_atom_t* atom;
            const char* name;
        };
        const Name names[] = {
            {&atoms_.clipboard, "CLIPBOARD"},
            {&atoms_.targets, "TARGETS"},
            {&atoms_.utf8_string, "UTF8_STRING"},
            {&atoms_.text, "TEXT"},
            {&atoms_.text_plain_utf8, "text/plain;charset=utf-8"},
            {&atoms_.text_plain, "text/plain"},
            {&atoms_.image_png, "image/png"},
            {&atoms_.incr, "INCR"},
            {&atoms_.property, "QUILLMARK_CLIPBOARD"},
        };
        std::vector<xcb_intern_atom_cookie_t> cookies;
        for (const Name& n : names) cookies.push_back(xcb_intern_atom(conn_, 0, std::strlen(n.name), n.name));
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookies[i], nullptr));
            if (reply) {
                *names[i].atom = reply->atom;
                atom_names_[reply->atom] = names[i].name;
            }
        }
    }

    xcb_window_t make_window(std::uint32_t event_mask) {
        const xcb_window_t id = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id, screen_->root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &event_mask);
        return id;
    }

    // The owner of a transfer given up on may still write into its window:
    // later transfers go to a new one. The oldest is let go; an owner that
    // writes there after so long gets an error from the server.
    void retire_requestor() {
        retired_.push_back(requestor_);
        if (retired_.size() > kRetiredWindows) {
            xcb_destroy_window(conn_, retired_.front());
            retired_.pop_front();
        }
        requestor_ = make_window(XCB_EVENT_MASK_PROPERTY_CHANGE);
    }

    // Names of atoms, asked of the server once each and all at once.
    void learn_names(const std::vector<xcb_atom_t>& atoms) {
        std::vector<std::pair<xcb_atom_t, xcb_get_atom_name_cookie_t>> asked;
        for (xcb_atom_t atom : atoms) {
            if (atom != XCB_ATOM_NONE && !atom_names_.contains(atom))
                asked.emplace_back(atom, xcb_get_atom_name(conn_, atom));
        }
        for (const auto& [atom, cookie] : asked) {
            XcbPtr<xcb_get_atom_name_reply_t> reply(xcb_get_atom_name_reply(conn_, cookie, nullptr));
            atom_names_[atom] =
                reply ? QByteArray(xcb_get_atom_name_name(reply.get()), xcb_get_atom_name_name_length(reply.get()))
                      : QByteArray();
        }
    }

    QByteArray atom_name(xcb_atom_t atom) {
        learn_names({atom});
        return atom_names_[atom];
    }

    // image/png first; then the first other image type, in the owner's order,
    // that Qt reads.
    xcb_atom_t image_target(const std::vector<xcb_atom_t>& offered) {
        if (std::find(offered.begin(), offered.end(), atoms_.image_png) != offered.end()) return atoms_.image_png;
        if (readable_types_.isEmpty()) readable_types_ = QImageReader::supportedMimeTypes();
        learn_names(offered);
        for (xcb_atom_t atom : offered) {
            const QByteArray& name = atom_names_[atom];
            if (name.startsWith("image/") && readable_types_.contains(name)) return atom;
        }
        return XCB_ATOM_NONE;
    }

    // What the reads gave up on, once per owner.
    void notice(const QString& text) {
        if (noticed_generation_ != owner_changes_) {
            noticed_.clear();
            noticed_generation_ = owner_changes_;
        }
        if (std::find(noticed_.begin(), noticed_.end(), text) != noticed_.end()) return;
        noticed_.push_back(text);
        notices_.push_back(text);
    }

    // An owner whose read failed may hold anything now: count it as a change so
    // the next cycle reads again instead of trusting the last complete read.
    // One that stopped answering is no change: it is asked again once its pause
    // is over, or at once when another program owns the clipboard.
    Error settle(const Transfer& t) {
        if (t.outcome == Outcome::failed || (t.outcome == Outcome::given_up && !has_xfixes_)) ++changes_;
        return fail(t.error);
    }

    std::optional<xcb_window_t> current_owner() {
        XcbPtr<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atoms_.clipboard), nullptr));
        if (!owner) return std::nullopt;
        return owner->owner;
    }

    // The targets the owner offers; kept while XFixes tells of no new owner.
    Transfer offered_targets(const std::vector<xcb_atom_t>*& offered) {
        drain_events();
        just_drained_ = false;
        if (silent_now() && SteadyClock::now() < silence_->ask_again) {
            return {Outcome::given_up, XCB_ATOM_NONE, {}, "the clipboard owner did not answer"};
        }
        offered = &offered_;
        if (has_xfixes_ && offered_changes_ == changes_ && offered_generation_ == owner_changes_) {
            just_drained_ = true;
            return {Outcome::ok, XCB_ATOM_NONE, {}, {}};
        }

        const std::uint64_t changes_before = changes_;
        const std::uint64_t generation = owner_changes_;
        const std::optional<xcb_window_t> owner = current_owner();
        if (!owner) return failed("no connection to the X server");
        // Notifications older than this answer may still wait in the queue;
        // taken in order after it, they end on the latest owner again.
        known_owner_ = *owner;
        last_read_owner_ = *owner;
        last_read_generation_ = generation;
        if (*owner == XCB_WINDOW_NONE) return absent("the clipboard is empty");

        Transfer t = convert(atoms_.targets);
        if (t.outcome == Outcome::absent) {
            // An owner without TARGETS: ask for the common types directly.
            offered_ = {atoms_.utf8_string, XCB_ATOM_STRING, atoms_.image_png};
        } else if (t.outcome == Outcome::ok) {
            const auto* atoms = reinterpret_cast<const xcb_atom_t*>(t.data.constData());
            offered_.assign(atoms, atoms + t.data.size() / sizeof(xcb_atom_t));
        } else {
            return t;
        }
        offered_changes_ = changes_before;  // a change meanwhile asks again next time
        offered_generation_ = generation;
        return {Outcome::ok, XCB_ATOM_NONE, {}, {}};
    }

    // `known`: data the caller holds already (see Received). Each transfer
    // has the requestor window to itself, and gives up when another program
    // takes the clipboard meanwhile.
    Transfer convert(xcb_atom_t target, const QByteArray* known = nullptr) {
        drain_events(!std::exchange(just_drained_, false));
        const std::uint64_t generation = owner_changes_;
        const xcb_window_t requestor = requestor_;
        xcb_delete_property(conn_, requestor, atoms_.property);
        xcb_convert_selection(conn_, requestor, atoms_.clipboard, target, atoms_.property, XCB_CURRENT_TIME);
        xcb_flush(conn_);

        const auto started = SteadyClock::now();
        XcbPtr<xcb_generic_event_t> event;
        const Wait answer = wait_for(
            [&](const xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
                const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
                return n->requestor == requestor && n->selection == atoms_.clipboard && n->target == target;
            },
            started + std::chrono::milliseconds(timeouts_.answer_ms), generation, event);
        if (answer != Wait::matched) {
            return abandon(answer, target, QStringLiteral("did not answer within %1 ms").arg(timeouts_.answer_ms),
                           generation);
        }
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        if (notify->property == XCB_ATOM_NONE) return absent("the clipboard owner refused the conversion");

        Received received(known);
        std::optional<Property> first = take_property(requestor, &received);
        if (!first) return failed("the clipboard data could not be read");
        Transfer t{Outcome::ok, first->type, {}, {}};
        if (first->type == atoms_.incr) {
            t = receive_incremental(requestor, target, received, generation,
                                    started + std::chrono::milliseconds(timeouts_.transfer_ms));
            if (t.outcome != Outcome::ok) return t;
        }
        t.same_as_known = received.same_as_known();
        if (!t.same_as_known) t.data = received.take();
        if (silence_ && silence_->generation == generation) silence_.reset();  // it answers again
        return t;
    }

    // Ends a transfer that did not complete; nothing of it is kept.
    Transfer abandon(Wait why, xcb_atom_t target, const QString& timeout_text, std::uint64_t generation) {
        if (why == Wait::stopped) return failed(stop_reason());
        retire_requestor();
        const QString what = " (" + QString::fromLatin1(atom_name(target)) + ")";
        if (why == Wait::owner_changed) {
            notice("clipboard transfer abandoned: another program took the clipboard" + what);
            return failed("the clipboard owner changed");
        }
        notice("clipboard transfer abandoned: the clipboard owner " + timeout_text + what);
        fell_silent(generation);
        return {Outcome::given_up, XCB_ATOM_NONE, {}, "the clipboard owner " + timeout_text};
    }

    struct Property {
        xcb_atom_t type;
        int length;
    };

    // Reads the transfer property into `received`, and deletes it: the
    // deletion also asks an INCR owner for its next chunk.
    std::optional<Property> take_property(xcb_window_t requestor, Received* received) {
        XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 1, requestor, atoms_.property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
            nullptr));
        if (!reply) return std::nullopt;
        const int length = xcb_get_property_value_length(reply.get());
        if (reply->type != atoms_.incr) {
            received->append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
        }
        return Property{reply->type, length};
    }

    Transfer receive_incremental(xcb_window_t requestor, xcb_atom_t target, Received& received,
                                 std::uint64_t generation, SteadyClock::time_point transfer_deadline) {
        Transfer whole{Outcome::ok, XCB_ATOM_NONE, {}, {}};
        for (;;) {
            const auto deadline =
                std::min(transfer_deadline, SteadyClock::now() + std::chrono::milliseconds(timeouts_.answer_ms));
            XcbPtr<xcb_generic_event_t> event;
            const Wait chunk_ready = wait_for(
                [&](const xcb_generic_event_t* e) {
                    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                    const auto* n = reinterpret_cast<const xcb_property_notify_event_t*>(e);
                    return n->window == requestor && n->atom == atoms_.property && n->state == XCB_PROPERTY_NEW_VALUE;
                },
                deadline, generation, event);
            if (chunk_ready != Wait::matched) {
                return abandon(chunk_ready, target,
                               QStringLiteral("stopped sending after %1 bytes").arg(received.size()), generation);
            }
            std::optional<Property> chunk = take_property(requestor, &received);
            if (!chunk) return failed("the clipboard data could not be read");
            if (chunk->length == 0) return whole;  // the empty chunk ends the transfer
            whole.type = chunk->type;
        }
    }

    // A busy owner may answer later: it is asked again after a pause, which
    // grows while it stays silent, so a dead one costs a wait now and then.
    void fell_silent(std::uint64_t generation) {
        std::chrono::milliseconds pause(timeouts_.retry_ms);
        if (silence_ && silence_->generation == generation)
            pause = std::min(2 * silence_->pause, std::chrono::milliseconds(X11ReaderTimeouts::kMaxRetryMs));
        silence_ = Silence{generation, pause, SteadyClock::now() + pause};
    }

    // The current owner is the one that stopped answering. Without XFixes a
    // new owner would go unnoticed, so every read asks.
    bool silent_now() const { return has_xfixes_ && silence_ && silence_->generation == owner_changes_; }

    QString stop_reason() const {
        if (interrupted_) return "the read was interrupted";
        return "the connection to the X server broke";
    }

    // Takes events in the order the server sent them, so that a new owner
    // announced before the awaited event ends the wait.
    template <class Match>
    Wait wait_for(Match match, SteadyClock::time_point deadline, std::uint64_t generation,
                  XcbPtr<xcb_generic_event_t>& matched) {
        // The socket was read just before (see drain_events): until the server
        // has something to say, only what is queued is looked at.
        bool readable = false;
        for (;;) {
            while (xcb_generic_event_t* raw = next_event(std::exchange(readable, false))) {
                XcbPtr<xcb_generic_event_t> event(raw);
                if (match(raw)) {
                    matched = std::move(event);
                    return Wait::matched;
                }
                note_event(raw);
                if (owner_changes_ != generation) return Wait::owner_changed;
            }
            if (xcb_connection_has_error(conn_) || interrupted_) return Wait::stopped;
            if (!wait_readable(deadline)) return Wait::timed_out;
            readable = true;
        }
    }

    // An event; the socket is read only when asked to and nothing is queued.
    // Each read is a system call: at one cycle every 200 ms, the reads that
    // find nothing make a good part of the idle monitor's cost.
    xcb_generic_event_t* next_event(bool read_socket) {
        return read_socket ? xcb_poll_for_event(conn_) : xcb_poll_for_queued_event(conn_);
    }

    // Sleeps until the connection has data, interrupt() is called or the
    // deadline passes; false for the deadline. Only call with xcb's event
    // queue drained, or queued events would wait unseen.
    bool wait_readable(SteadyClock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        pollfd fds[] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), 24 * 3600 * 1000));
        return ::poll(fds, 2, timeout) != 0 || SteadyClock::now() < deadline;
    }

    // `read_socket` false: only what is queued, when the socket was read a
    // moment before with nothing sent since.
    void drain_events(bool read_socket = true) {
        while (xcb_generic_event_t* raw = next_event(read_socket)) {
            note_event(raw);
            std::free(raw);
        }
    }

    void note_event(const xcb_generic_event_t* event) {
        if (!has_xfixes_ || (event->response_type & 0x7f) != xfixes_first_event_ + XCB_XFIXES_SELECTION_NOTIFY) return;
        ++owner_changes_;
        // An owner that went away leaves nothing to read: no change for the
        // monitor, whose next read then waits for no pause.
        const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
        const bool taken = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER;
        known_owner_ = taken ? notify->owner : xcb_window_t{XCB_WINDOW_NONE};
        if (taken && notify->owner != XCB_WINDOW_NONE) ++changes_;
    }

    X11ReaderTimeouts timeouts_;
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;     // receives the XFixes notifications
    xcb_window_t requestor_ = XCB_WINDOW_NONE;  // receives the transfers
    std::deque<xcb_window_t> retired_;
    bool ready_ = false;
    bool has_xfixes_ = false;
    std::uint8_t xfixes_first_event_ = 0;
    std::uint64_t changes_ = 0;        // new owners and failed reads
    std::uint64_t owner_changes_ = 0;  // every XFixes notification: new owners, owners gone
    std::atomic<bool> interrupted_{false};
    // offered_targets() kept the targets and read the socket just before: the
    // conversion that follows at once need not read it again.
    bool just_drained_ = false;
    int wake_fd_ = -1;  // made readable by interrupt()
    Atoms atoms_;
    std::map<xcb_atom_t, QByteArray> atom_names_;
    QList<QByteArray> readable_types_;

    // The targets of the owner, valid while `changes_` and `owner_changes_`
    // stay where they were when they were asked.
    std::vector<xcb_atom_t> offered_;
    std::optional<std::uint64_t> offered_changes_;
    std::uint64_t offered_generation_ = 0;
    // The owner the last read asked, and the owner generation then.
    std::optional<xcb_window_t> last_read_owner_;
    std::uint64_t last_read_generation_ = 0;
    // The clipboard's owner as last heard of; nothing before the first query.
    std::optional<xcb_window_t> known_owner_;
    // The owner generation whose owner stopped answering, and when to ask it again.
    struct Silence {
        std::uint64_t generation;
        std::chrono::milliseconds pause;
        SteadyClock::time_point ask_again;
    };
    std::optional<Silence> silence_;

    std::vector<QString> notices_;
    std::vector<QString> noticed_;
    std::uint64_t noticed_generation_ = 0;

    xcb_atom_t cached_target_ = XCB_ATOM_NONE;
    QByteArray cached_data_;
    ClipboardImage cached_image_;
};

X11ClipboardReader::X11ClipboardReader(const char* display, X11ReaderTimeouts timeouts)
    : impl_(std::make_unique<Impl>(display, timeouts)) {}

X11ClipboardReader::~X11ClipboardReader() = default;

bool X11ClipboardReader::connected() const { return impl_->usable(); }
Result<QString> X11ClipboardReader::read_text() { return impl_->read_text(); }
Result<ClipboardImage> X11ClipboardReader::read_image() { return impl_->read_image(); }
std::optional<std::uint64_t> X11ClipboardReader::change_count() { return impl_->change_count(); }
bool X11ClipboardReader::wait_for_change(std::chrono::milliseconds timeout) { return impl_->wait_for_change(timeout); }
void X11ClipboardReader::interrupt() { impl_->interrupt(); }
bool X11ClipboardReader::owner_unchanged() { return impl_->owner_unchanged(); }
bool X11ClipboardReader::known_empty() { return impl_->known_empty(); }
std::vector<QString> X11ClipboardReader::take_notices() { return impl_->take_notices(); }

std::unique_ptr<ClipboardReader> system_clipboard_reader() { return std::make_unique<X11ClipboardReader>(); }

}  // namespace qm
