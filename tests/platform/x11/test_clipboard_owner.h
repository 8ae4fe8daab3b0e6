/*
 * A clipboard owner that runs on its own X connection and a background thread, and answers
 * selection requests on a schedule the test sets. The constructor interns atoms, starts serve()
 * and can take CLIPBOARD at once. serve() wakes every millisecond. It drains events: handle()
 * queues each SelectionRequest with a due time, and marks an INCR piece as taken when its property
 * is deleted. It then answers due requests through answer() and advances INCR transfers through
 * step(). The test thread calls take(), resume() and replace(): resume() hands off through mutex_
 * and written_, and replace() shares offer data with answer() under data_mutex_.
 */
#pragma once
// A clipboard owner of the tests' own, on its own X connection and thread: it
// answers in its own time, serves INCR in pieces of the size asked for, can
// stall in the middle of a transfer, and calls a hook before each answer.
#include <xcb/xcb.h>

#include <QByteArray>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qm::testing {

class TestClipboardOwner {
public:
    // The defaults answer at once, in a single piece, and never stall.
    struct Options {
        std::vector<std::pair<std::string, QByteArray>> targets = {};  // offered in this order, with TARGETS
        std::chrono::milliseconds answer_delay{0};
        bool silent = false;    // never answers
        std::size_t piece = 0;  // > 0: every transfer as INCR in pieces of this many bytes
        std::chrono::milliseconds piece_delay{0};
        // SIZE_MAX, the default, means no transfer ever reaches the stall.
        std::size_t stall_after = SIZE_MAX;  // pieces sent before the transfer stalls until resume()
        std::function<void(const std::string& target)> before_answer = {};  // on the owner's thread, before notifying
        // Example: 500 ms here and answer_delay 0 make the first request due after 500 ms and
        // every later one at once.
        std::optional<std::chrono::milliseconds> first_answer_delay =
            {};  // the first request's, in place of answer_delay
    };

    // xcb_connect returns a connection in an error state rather than null, so each failed attempt
    // is still disconnected. After ten failures the constructor returns with ok_ false and no
    // thread started.
    explicit TestClipboardOwner(Options options, bool take_now = true) : options_(std::move(options)) {
        for (int attempt = 0; attempt < 10; ++attempt) {  // the server may refuse one now and then
            conn_ = xcb_connect(nullptr, nullptr);
            if (!xcb_connection_has_error(conn_)) break;
            xcb_disconnect(conn_);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (xcb_connection_has_error(conn_)) return;
        // A 1x1 InputOnly window under the first screen's root. It is never mapped and only serves
        // as the selection owner.
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        window_ = xcb_generate_id(conn_);
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        clipboard_ = atom("CLIPBOARD");
        targets_ = atom("TARGETS");
        incr_ = atom("INCR");
        // Atoms are interned here, before the thread starts. After that, only replace() changes
        // offered_, and only its data, under data_mutex_.
        for (const auto& [name, data] : options_.targets) offered_.push_back({atom(name), name, data});
        ok_ = true;
        thread_ = std::thread([this] { serve(); });
        if (take_now) take();
    }

    // stop_ ends serve() within about a millisecond, and the join comes before the disconnect so
    // the thread never uses a closed connection.
    ~TestClipboardOwner() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(conn_);
    }

    bool ok() const { return ok_; }
    bool broken() const { return xcb_connection_has_error(conn_) != 0; }

    // Takes the clipboard; returns once the server has made this the owner.
    void take() {
        // The X server handles one client's requests in order, so the GetSelectionOwner round trip
        // returns only after SetSelectionOwner is done. Its reply is freed unread.
        xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
        std::free(xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr));
    }

    // Lets a stalled transfer go on: its next piece is written at once.
    // Returns once the server has it.
    void resume() {
        {
            // resumed_ is set under the lock, then the wait lasts until step() has written the
            // piece, or until 5 s pass. A timeout returns just the same.
            std::lock_guard lock(mutex_);
            resumed_ = true;
        }
        std::unique_lock lock(mutex_);
        written_.wait_for(lock, std::chrono::seconds(5), [&] { return resumed_written_; });
    }

    // Counts every SelectionRequest, including TARGETS and those a silent owner ignores.
    int requests() const { return requests_; }

    // Serves other data for a target it offers, without taking the clipboard again.
    void replace(const std::string& target, QByteArray data) {
        // Every offer with that name gets the new data, and an unknown name changes nothing. A
        // running INCR transfer keeps the copy it took.
        std::lock_guard lock(data_mutex_);
        for (Offer& o : offered_) {
            if (o.name == target) o.data = std::move(data);
        }
    }

private:
    struct Offer {
        xcb_atom_t atom;
        std::string name;
        QByteArray data;
    };
    // A copied request and the time it should be answered.
    struct Pending {
        xcb_selection_request_event_t request;
        std::chrono::steady_clock::time_point due;
    };
    // One INCR transfer to a requestor: offset is the bytes already written, pieces counts them,
    // and done is set once the empty closing piece is written.
    struct Incremental {
        xcb_window_t requestor = 0;
        xcb_atom_t property = 0;
        xcb_atom_t type = 0;
        QByteArray data;
        qsizetype offset = 0;
        std::size_t pieces = 0;
        bool deleted = false;  // the requestor has taken the last piece
        std::chrono::steady_clock::time_point due;
        bool done = false;
    };

    // only_if_exists is 0, so the atom is created if needed. A failed reply gives XCB_ATOM_NONE.
    xcb_atom_t atom(const std::string& name) {
        xcb_intern_atom_reply_t* reply =
            xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, name.size(), name.c_str()), nullptr);
        const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return a;
    }

    void serve() {
        while (!stop_) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
                handle(event);
                std::free(event);
            }
            const auto now = std::chrono::steady_clock::now();
            // Requests whose time has come are answered in queue order, so a later request with a
            // shorter delay can be answered before an earlier one.
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->due <= now) {
                    answer(it->request);
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
            // Finished transfers stay in transfers_, and step() skips them through done.
            for (Incremental& t : transfers_) step(t, now);
            xcb_flush(conn_);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void handle(const xcb_generic_event_t* event) {
        // Masking 0x7f clears the bit that marks events sent by other clients, so those count like
        // server events.
        const int type = event->response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST) {
            // The count rises before the silent check, and first is true only for the owner's
            // first request ever.
            const bool first = ++requests_ == 1;
            if (options_.silent) return;
            const auto* r = reinterpret_cast<const xcb_selection_request_event_t*>(event);
            const auto delay =
                first && options_.first_answer_delay ? *options_.first_answer_delay : options_.answer_delay;
            pending_.push_back({*r, std::chrono::steady_clock::now() + delay});
        } else if (type == XCB_PROPERTY_NOTIFY) {
            const auto* n = reinterpret_cast<const xcb_property_notify_event_t*>(event);
            // An INCR requestor asks for the next piece by deleting the property, so only
            // deletions matter here.
            if (n->state != XCB_PROPERTY_DELETE) return;
            for (Incremental& t : transfers_) {
                // The deleted guard keeps a repeated delete from pushing the due time back before
                // the next piece is written.
                if (!t.done && t.requestor == n->window && t.property == n->atom && !t.deleted) {
                    t.deleted = true;
                    t.due = std::chrono::steady_clock::now() + options_.piece_delay;
                }
            }
        }
    }

    void answer(const xcb_selection_request_event_t& r) {
        const std::string target_name = r.target == targets_ ? "TARGETS" : name_of(r.target);
        // A request with property None gets its answer in a property named after the target.
        xcb_atom_t property = r.property == XCB_ATOM_NONE ? r.target : r.property;
        if (r.target == targets_) {
            // TARGETS lists itself first, then each offer in order, as 32-bit atoms.
            std::vector<xcb_atom_t> atoms{targets_};
            for (const Offer& o : offered_) atoms.push_back(o.atom);
            xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, r.requestor, property, XCB_ATOM_ATOM, 32, atoms.size(),
                                atoms.data());
        } else if (std::unique_lock data_lock(data_mutex_); const Offer* offer = find(r.target)) {
            if (options_.piece > 0) {
                const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                // Selecting PropertyChange on the requestor's window makes its deletions arrive on
                // this connection as PropertyNotify.
                xcb_change_window_attributes(conn_, r.requestor, XCB_CW_EVENT_MASK, &mask);
                const std::uint32_t size = static_cast<std::uint32_t>(offer->data.size());
                // The INCR property holds the total size as one 32-bit value. The pieces follow in
                // step() after each deletion.
                xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, r.requestor, property, incr_, 32, 1, &size);
                Incremental transfer;
                transfer.requestor = r.requestor;
                transfer.property = property;
                transfer.type = offer->atom;
                transfer.data = offer->data;
                transfers_.push_back(std::move(transfer));
            } else {
                // Format 8, so the length is the data's size in bytes.
                xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, r.requestor, property, offer->atom, 8,
                                    offer->data.size(), offer->data.constData());
            }
        } else {
            // An unknown target is refused with property None in the notification.
            property = XCB_ATOM_NONE;
        }
        // Between the data and the notification: what the hook makes happen
        // meets the answer at its most awkward moment.
        if (options_.before_answer) {
            // The flush puts the data on the server before the hook runs.
            xcb_flush(conn_);
            options_.before_answer(target_name);
        }
        xcb_selection_notify_event_t notify{};
        notify.response_type = XCB_SELECTION_NOTIFY;
        notify.time = r.time;
        notify.requestor = r.requestor;
        notify.selection = r.selection;
        notify.target = r.target;
        notify.property = property;
        // With no event mask, the event goes to the client that created the requestor window.
        xcb_send_event(conn_, 0, r.requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
        xcb_flush(conn_);
    }

    void step(Incremental& t, std::chrono::steady_clock::time_point now) {
        if (t.done) return;
        bool resumed_now = false;
        // Once pieces reaches stall_after, nothing is written until resume(). The first step after
        // resume writes one piece at once, whether or not the last was taken, and later steps go
        // on normally. resumed_ and resumed_written_ are shared by every transfer.
        if (t.pieces >= options_.stall_after) {
            std::lock_guard lock(mutex_);
            if (!resumed_ || resumed_written_) {
                if (!resumed_) return;
            } else {
                resumed_now = true;  // written whether or not the requestor took the last piece
            }
        }
        if (!resumed_now && (!t.deleted || t.due > now)) return;
        // Example: 10 bytes in pieces of 4 are written as 4, 4, 2 and a closing 0, and the empty
        // piece ends the INCR transfer.
        const qsizetype length = std::min<qsizetype>(options_.piece, t.data.size() - t.offset);
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, t.requestor, t.property, t.type, 8, length,
                            t.data.constData() + t.offset);
        t.offset += length;
        ++t.pieces;
        t.deleted = false;
        if (length == 0) t.done = true;
        if (resumed_now) {
            // The GetInputFocus round trip makes sure the server has applied the property change
            // before resume() returns.
            std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // the server has it
            {
                std::lock_guard lock(mutex_);
                resumed_written_ = true;
            }
            written_.notify_all();
        }
    }

    // Returns the first offer with that atom, or null if none has it.
    const Offer* find(xcb_atom_t target) const {
        for (const Offer& o : offered_) {
            if (o.atom == target) return &o;
        }
        return nullptr;
    }

    // "?" names a target that is not offered, in calls to the hook.
    std::string name_of(xcb_atom_t a) {
        for (const Offer& o : offered_) {
            if (o.atom == a) return o.name;
        }
        return "?";
    }

    Options options_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_atom_t clipboard_ = 0, targets_ = 0, incr_ = 0;
    std::vector<Offer> offered_;
    std::vector<Pending> pending_;
    std::vector<Incremental> transfers_;
    // Atomic because the destructor sets it on another thread while serve() reads it.
    std::atomic<bool> stop_{false};
    // Atomic so the test thread can read it while the owner thread counts.
    std::atomic<int> requests_{0};
    bool ok_ = false;
    // Guards resumed_ and resumed_written_, which step() and resume() use on different threads.
    std::mutex mutex_;
    std::mutex data_mutex_;  // the offers' data
    std::condition_variable written_;
    bool resumed_ = false;
    bool resumed_written_ = false;
    std::thread thread_;
};

}  // namespace qm::testing
