#include "platform/x11/clipboard_reader_x11.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "clipboard_image.h"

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
    absent,  // no owner, or the owner does not offer the target
    failed,  // timed out, refused or broken: the clipboard's content is unknown
};

struct Transfer {
    Outcome outcome = Outcome::failed;
    xcb_atom_t type = XCB_ATOM_NONE;
    QByteArray data;
    QString error;
    bool same_as_known = false;  // the data equal what the caller knew; `data` is left empty
};

// Gathers the data of a transfer. While it equals what the caller already
// holds, nothing is copied: the safety-net reads of a large unchanged image
// then cost no allocation of its size.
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
        xcb_screen_t* screen = xcb_setup_roots_iterator(setup).data;
        if (!screen) return;
        intern_atoms();

        window_ = xcb_generate_id(conn_);
        const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, -10, -10, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);

        const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(conn_, &xcb_xfixes_id);
        if (xfixes && xfixes->present) {
            XcbPtr<xcb_xfixes_query_version_reply_t> version(
                xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
            if (version) {
                xfixes_first_event_ = xfixes->first_event;
                has_xfixes_ = true;
                xcb_xfixes_select_selection_input(
                    conn_, window_, atoms_.clipboard,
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

    Result<QString> read_text() {
        if (!usable()) return fail("no connection to the X server");
        std::vector<xcb_atom_t> offered;
        if (Transfer t = offered_targets(offered); t.outcome != Outcome::ok) return settle(t);

        const xcb_atom_t preferred[] = {atoms_.utf8_string, atoms_.text_plain_utf8, XCB_ATOM_STRING, atoms_.text};
        const auto* choice = std::find_first_of(std::begin(preferred), std::end(preferred), offered.begin(), offered.end());
        if (choice == std::end(preferred)) return fail("the clipboard holds no text");

        Transfer t = convert(*choice);
        if (t.outcome != Outcome::ok) return settle(t);
        // STRING is Latin-1 by definition; everything else we asked for is UTF-8.
        if (t.type == XCB_ATOM_STRING) return QString::fromLatin1(t.data);
        return QString::fromUtf8(t.data);
    }

    Result<ClipboardImage> read_image() {
        if (!usable()) return fail("no connection to the X server");
        std::vector<xcb_atom_t> offered;
        if (Transfer t = offered_targets(offered); t.outcome != Outcome::ok) return settle(t);
        if (std::find(offered.begin(), offered.end(), atoms_.image_png) == offered.end()) {
            return fail("the clipboard holds no image");
        }
        Transfer t = convert(atoms_.image_png, &cached_png_);
        if (t.outcome != Outcome::ok) return settle(t);

        // Unchanged data decodes to the same pixels; the copy shares the buffer.
        if (t.same_as_known) return cached_image_;
        Result<ClipboardImage> decoded = decode_png(t.data);
        if (!decoded) return decoded.error();
        cached_png_ = t.data;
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
            {&atoms_.clipboard, "CLIPBOARD"},   {&atoms_.targets, "TARGETS"},
            {&atoms_.utf8_string, "UTF8_STRING"}, {&atoms_.text, "TEXT"},
            {&atoms_.text_plain_utf8, "text/plain;charset=utf-8"},
            {&atoms_.image_png, "image/png"},   {&atoms_.incr, "INCR"},
            {&atoms_.property, "QUILLMARK_CLIPBOARD"},
        };
        std::vector<xcb_intern_atom_cookie_t> cookies;
        for (const Name& n : names) cookies.push_back(xcb_intern_atom(conn_, 0, std::strlen(n.name), n.name));
        for (std::size_t i = 0; i < cookies.size(); ++i) {
            XcbPtr<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(conn_, cookies[i], nullptr));
            if (reply) *names[i].atom = reply->atom;
        }
    }

    // An owner whose read failed may hold anything now: count it as a change so
    // the next cycle reads again instead of trusting the last complete read.
    Error settle(const Transfer& t) {
        if (t.outcome == Outcome::failed) ++changes_;
        return fail(t.error);
    }

    Transfer offered_targets(std::vector<xcb_atom_t>& offered) {
        XcbPtr<xcb_get_selection_owner_reply_t> owner(
            xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, atoms_.clipboard), nullptr));
        if (!owner) return failed("no connection to the X server");
        if (owner->owner == XCB_WINDOW_NONE) return absent("the clipboard is empty");

        Transfer t = convert(atoms_.targets);
        if (t.outcome == Outcome::absent) {
            // An owner without TARGETS: ask for the common types directly.
            offered = {atoms_.utf8_string, XCB_ATOM_STRING, atoms_.image_png};
            return {Outcome::ok, XCB_ATOM_NONE, {}, {}};
        }
        if (t.outcome != Outcome::ok) return t;
        const auto* atoms = reinterpret_cast<const xcb_atom_t*>(t.data.constData());
        offered.assign(atoms, atoms + t.data.size() / sizeof(xcb_atom_t));
        return t;
    }

    // `known`: data the caller holds already (see Received).
    Transfer convert(xcb_atom_t target, const QByteArray* known = nullptr) {
        drain_events();
        xcb_delete_property(conn_, window_, atoms_.property);
        xcb_convert_selection(conn_, window_, atoms_.clipboard, target, atoms_.property, XCB_CURRENT_TIME);
        xcb_flush(conn_);

        const auto started = SteadyClock::now();
        XcbPtr<xcb_generic_event_t> event = wait_for(
            [&](const xcb_generic_event_t* e) {
                if ((e->response_type & 0x7f) != XCB_SELECTION_NOTIFY) return false;
                const auto* n = reinterpret_cast<const xcb_selection_notify_event_t*>(e);
                return n->requestor == window_ && n->selection == atoms_.clipboard && n->target == target;
            },
            started + std::chrono::milliseconds(timeouts_.answer_ms));
        if (!event) return failed(wait_failure("the clipboard owner did not answer"));
        const auto* notify = reinterpret_cast<const xcb_selection_notify_event_t*>(event.get());
        if (notify->property == XCB_ATOM_NONE) return absent("the clipboard owner refused the conversion");

        Received received(known);
        std::optional<Property> first = take_property(&received);
        if (!first) return failed("the clipboard data could not be read");
        Transfer t{Outcome::ok, first->type, {}, {}};
        if (first->type == atoms_.incr) {
            t = receive_incremental(received, started + std::chrono::milliseconds(timeouts_.transfer_ms));
            if (t.outcome != Outcome::ok) return t;
        }
        t.same_as_known = received.same_as_known();
        if (!t.same_as_known) t.data = received.take();
        return t;
    }

    struct Property {
        xcb_atom_t type;
        int length;
    };

    // Reads the transfer property into `received`, and deletes it: the
    // deletion also asks an INCR owner for its next chunk.
    std::optional<Property> take_property(Received* received) {
        XcbPtr<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            conn_,
            xcb_get_property(conn_, 1, window_, atoms_.property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
            nullptr));
        if (!reply) return std::nullopt;
        const int length = xcb_get_property_value_length(reply.get());
        if (reply->type != atoms_.incr) {
            received->append(static_cast<const char*>(xcb_get_property_value(reply.get())), length);
        }
        return Property{reply->type, length};
    }

    Transfer receive_incremental(Received& received, SteadyClock::time_point transfer_deadline) {
        Transfer whole{Outcome::ok, XCB_ATOM_NONE, {}, {}};
        for (;;) {
            const auto deadline =
                std::min(transfer_deadline, SteadyClock::now() + std::chrono::milliseconds(timeouts_.answer_ms));
            XcbPtr<xcb_generic_event_t> event = wait_for(
                [&](const xcb_generic_event_t* e) {
                    if ((e->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
                    const auto* n = reinterpret_cast<const xcb_property_notify_event_t*>(e);
                    return n->window == window_ && n->atom == atoms_.property &&
                           n->state == XCB_PROPERTY_NEW_VALUE;
                },
                deadline);
            if (!event) return failed(wait_failure("the clipboard owner stopped sending"));
            std::optional<Property> chunk = take_property(&received);
            if (!chunk) return failed("the clipboard data could not be read");
            if (chunk->length == 0) return whole;  // the empty chunk ends the transfer
            whole.type = chunk->type;
        }
    }

    QString wait_failure(const char* timeout_text) const {
        if (interrupted_) return "the read was interrupted";
        if (xcb_connection_has_error(conn_)) return "the connection to the X server broke";
        return timeout_text;
    }

    template <class Match>
    XcbPtr<xcb_generic_event_t> wait_for(Match match, SteadyClock::time_point deadline) {
        for (;;) {
            while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_)) {
                XcbPtr<xcb_generic_event_t> event(raw);
                if (match(raw)) return event;
                note_event(raw);
            }
            if (xcb_connection_has_error(conn_) || interrupted_) return nullptr;
            if (!wait_readable(deadline)) return nullptr;
        }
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

    void drain_events() {
        while (xcb_generic_event_t* raw = xcb_poll_for_event(conn_)) {
            note_event(raw);
            std::free(raw);
        }
    }

    void note_event(const xcb_generic_event_t* event) {
        if (has_xfixes_ && (event->response_type & 0x7f) == xfixes_first_event_ + XCB_XFIXES_SELECTION_NOTIFY) {
            ++changes_;
        }
    }

    X11ReaderTimeouts timeouts_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    bool ready_ = false;
    bool has_xfixes_ = false;
    std::uint8_t xfixes_first_event_ = 0;
    std::uint64_t changes_ = 0;
    std::atomic<bool> interrupted_{false};
    int wake_fd_ = -1;  // made readable by interrupt()
    Atoms atoms_;
    QByteArray cached_png_;
    ClipboardImage cached_image_;
};

X11ClipboardReader::X11ClipboardReader(const char* display, X11ReaderTimeouts timeouts)
    : impl_(std::make_unique<Impl>(display, timeouts)) {}

X11ClipboardReader::~X11ClipboardReader() = default;

bool X11ClipboardReader::connected() const { return impl_->usable(); }
Result<QString> X11ClipboardReader::read_text() { return impl_->read_text(); }
Result<ClipboardImage> X11ClipboardReader::read_image() { return impl_->read_image(); }
std::optional<std::uint64_t> X11ClipboardReader::change_count() { return impl_->change_count(); }
bool X11ClipboardReader::wait_for_change(std::chrono::milliseconds timeout) {
    return impl_->wait_for_change(timeout);
}
void X11ClipboardReader::interrupt() { impl_->interrupt(); }

std::unique_ptr<ClipboardReader> system_clipboard_reader() { return std::make_unique<X11ClipboardReader>(); }

}  // namespace qm
