/*
 * Turns key chords into passive X11 grabs on the root windows, and the key events these bring into
 * pressed and released signals. create() gathers the connection, the key symbol table and the
 * roots; the constructor settles auto-repeat and the lock masks before it installs the event
 * filter. grab(), ungrab() and regrabAll() work on m_chords and send their requests through
 * sendGrabs(), which needs m_lockCombinations to be filled. In the filter a press is matched
 * against m_chords and noted in m_down, and the release is matched against m_down alone.
 */
#include "platform/x11/KeyGrabber.h"

#include <X11/keysym.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <cstdlib>
// The XKB header names a member "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

const Logger& grabLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"),
                               QStringLiteral("GlobalShortcuts"));
    return logger;
}

// The bits that take part in comparing chords. grab() and ungrab() cut a chord down to them and
// the filter does the same to an event's state, so both sides must keep using this one mask.
constexpr quint16 kRelevantModifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4;
// The X error for a key and modifier pair that another client already holds; sendGrabs() keeps it
// out of its log because grabFailed() reports it.
constexpr uint8_t kBadAccess = 10;

}  // namespace

struct X11KeyGrabber::Impl {
    xcb_connection_t* connection = nullptr;
    std::vector<xcb_window_t> roots;
    xcb_key_symbols_t* symbols = nullptr;
    QHash<quint8, quint32> pendingReleaseTime;  // keycode -> time of a release that may be a repeat

    // Frees the symbol table only: the connection is Qt's and must not be closed here.
    ~Impl() {
        if (symbols) xcb_key_symbols_free(symbols);
    }

    // One keysym can sit on several keys, so the result is a list, empty when no key has it. The
    // array from xcb ends with XCB_NO_SYMBOL and belongs to the caller, hence the free().
    std::vector<xcb_keycode_t> keycodesFor(quint32 keysym) const {
        std::vector<xcb_keycode_t> out;
        xcb_keycode_t* codes = xcb_key_symbols_get_keycode(symbols, keysym);
        if (!codes) return out;
        for (xcb_keycode_t* c = codes; *c != XCB_NO_SYMBOL; ++c) out.push_back(*c);
        std::free(codes);
        return out;
    }

    bool isRoot(xcb_window_t w) const {
        for (xcb_window_t r : roots)
            if (r == w) return true;
        return false;
    }
};

quint32 unshiftedKeysymForKeycode(quint32 keycode) {
    auto* app = qGuiApp;
    auto* x11 = app ? app->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    // X keycodes have 8 bits: without the range check 300 would be cut to 44 and give the keysym
    // of another key.
    if (!x11 || !x11->connection() || keycode > 255) return 0;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(x11->connection());
    if (!symbols) return 0;
    const xcb_keysym_t sym = xcb_key_symbols_get_keysym(symbols, xcb_keycode_t(keycode), 0);
    xcb_key_symbols_free(symbols);
    return sym;
}

std::unique_ptr<X11KeyGrabber> X11KeyGrabber::create(QObject* parent) {
    auto* app = qGuiApp;
    if (!app) return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !x11->connection()) return nullptr;
    auto impl = std::make_unique<Impl>();
    impl->connection = x11->connection();
    impl->symbols = xcb_key_symbols_alloc(impl->connection);
    // The null returns here and below let the other methods use the symbol table and at least one
    // root without checking.
    if (!impl->symbols) return nullptr;
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(impl->connection)); it.rem;
         xcb_screen_next(&it))
        impl->roots.push_back(it.data->root);
    if (impl->roots.empty()) return nullptr;
    return std::unique_ptr<X11KeyGrabber>(new X11KeyGrabber(std::move(impl), parent));
}

X11KeyGrabber::X11KeyGrabber(std::unique_ptr<Impl> impl, QObject* parent)
    : KeyGrabBackend(parent), m_impl(std::move(impl)) {
    // The lock masks must be known before the first grab: with m_lockCombinations empty,
    // sendGrabs() would send no request and still return true.
    enableDetectableAutoRepeat();
    refreshLockMasks();
    QCoreApplication::instance()->installNativeEventFilter(this);
}

X11KeyGrabber::~X11KeyGrabber() {
    if (auto* app = QCoreApplication::instance()) app->removeNativeEventFilter(this);
    // Grabs last as long as the connection, which is not closed with this object, so they are
    // given back one by one.
    for (const KeyChord& c : std::as_const(m_chords)) sendGrabs(c, false);
    xcb_flush(m_impl->connection);
}

void X11KeyGrabber::enableDetectableAutoRepeat() {
    xcb_connection_t* c = m_impl->connection;
    // A client has to negotiate XKB before its other XKB requests are accepted.
    auto useCookie = xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION);
    xcb_xkb_use_extension_reply_t* use = xcb_xkb_use_extension_reply(c, useCookie, nullptr);
    const bool supported = use && use->supported;
    std::free(use);
    if (!supported) {
        grabLogger().error("XKB is not available; held shortcut keys may repeat");
        return;
    }
    // The first flag argument selects what to change and the second gives its new value. The reply
    // holds the flags now in force, which is why the result is read from there and not assumed.
    auto cookie = xcb_xkb_per_client_flags(c, XCB_XKB_ID_USE_CORE_KBD,
                                           XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT,
                                           XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT, 0, 0, 0);
    xcb_xkb_per_client_flags_reply_t* reply = xcb_xkb_per_client_flags_reply(c, cookie, nullptr);
    m_detectableAutoRepeat =
        reply && (reply->value & XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT);
    std::free(reply);
    if (!m_detectableAutoRepeat)
        grabLogger().error("Detectable auto-repeat refused; filtering repeats by time");
}

// A passive grab matches the modifier state exactly, so a grab for Control alone does not fire
// while Num Lock is on. This finds the bits the lock keys use and lists every mix of them for
// sendGrabs().
void X11KeyGrabber::refreshLockMasks() {
    xcb_connection_t* c = m_impl->connection;
    quint16 numLock = 0;
    quint16 scrollLock = 0;
    auto cookie = xcb_get_modifier_mapping(c);
    if (xcb_get_modifier_mapping_reply_t* reply =
            xcb_get_modifier_mapping_reply(c, cookie, nullptr)) {
        const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
        const int perModifier = reply->keycodes_per_modifier;
        for (int mod = 0; mod < 8; ++mod) {
            for (int i = 0; i < perModifier; ++i) {
                // The table has one row of perModifier keycodes for each of the 8 modifiers. With
                // 4 per row, Mod2 is row 4, entries 16 to 19, and its mask is 1 << 4 = 0x10.
                const xcb_keycode_t code = codes[mod * perModifier + i];
                if (code == XCB_NO_SYMBOL) continue;
                for (int col = 0; col < 4; ++col) {
                    const xcb_keysym_t sym = xcb_key_symbols_get_keysym(m_impl->symbols, code, col);
                    if (sym == XK_Num_Lock) numLock = quint16(1u << mod);
                    if (sym == XK_Scroll_Lock) scrollLock = quint16(1u << mod);
                }
            }
        }
        std::free(reply);
    }
    // A lock that shares a bit with a chord modifier cannot be told apart from it; leave it out.
    QList<quint16> locks{quint16(XCB_MOD_MASK_LOCK)};
    if (numLock && !(numLock & kRelevantModifiers)) locks << numLock;
    // Two locks on the same bit are listed once, otherwise each combination with that bit would be
    // grabbed twice.
    if (scrollLock && scrollLock != numLock && !(scrollLock & kRelevantModifiers))
        locks << scrollLock;
    m_lockCombinations.clear();
    // Counts through the subsets, one bit per lock. With Caps Lock 0x02 and Num Lock 0x10, subsets
    // 0 to 3 give the masks 0x00, 0x02, 0x10 and 0x12.
    for (int subset = 0; subset < (1 << locks.size()); ++subset) {
        quint16 mask = 0;
        for (int i = 0; i < locks.size(); ++i)
            if (subset & (1 << i)) mask |= locks[i];
        m_lockCombinations << mask;
    }
}

// Sends one request per root, keycode and lock combination: one root, one key and four
// combinations make 4 requests. False means only that no key has the keysym; a refused grab still
// returns true and is told through grabFailed(), before this returns.
bool X11KeyGrabber::sendGrabs(const KeyChord& chord, bool grab) {
    xcb_connection_t* c = m_impl->connection;
    const auto keycodes = m_impl->keycodesFor(chord.keysym);
    if (keycodes.empty()) return false;
    std::vector<xcb_void_cookie_t> cookies;
    for (xcb_window_t root : m_impl->roots) {
        for (xcb_keycode_t code : keycodes) {
            for (quint16 lock : std::as_const(m_lockCombinations)) {
                const quint16 mods = chord.modifiers | lock;
                // Events go to the root even while one of our own windows has the focus.
                cookies.push_back(grab ? xcb_grab_key_checked(c, 0, root, mods, code,
                                                              XCB_GRAB_MODE_ASYNC,
                                                              XCB_GRAB_MODE_ASYNC)
                                       : xcb_ungrab_key_checked(c, code, root, mods));
            }
        }
    }
    // One round trip answers every request; a chord another client holds answers BadAccess.
    bool failed = false;
    for (const auto& cookie : cookies) {
        if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
            if (grab) failed = true;
            if (error->error_code != kBadAccess)
                grabLogger().error("Key grab request failed with X error {}",
                                   {int(error->error_code)});
            std::free(error);
        }
    }
    // Emitted once per chord, however many of its requests were refused.
    if (failed) Q_EMIT grabFailed(chord);
    return true;
}

bool X11KeyGrabber::grab(const KeyChord& chord) {
    const KeyChord clean{chord.keysym, quint16(chord.modifiers & kRelevantModifiers)};
    if (m_chords.contains(clean)) return true;
    // Checked before the insert so that a chord without a key does not stay in m_chords. A chord
    // refused by the server does stay, and regrabAll() asks for it again.
    if (m_impl->keycodesFor(clean.keysym).empty()) return false;
    m_chords.insert(clean);
    return sendGrabs(clean, true);
}

void X11KeyGrabber::ungrab(const KeyChord& chord) {
    const KeyChord clean{chord.keysym, quint16(chord.modifiers & kRelevantModifiers)};
    if (!m_chords.remove(clean)) return;
    sendGrabs(clean, false);
    // A key of this chord may still be down; forgetting it keeps its later release from emitting
    // released() for a chord no longer grabbed.
    for (auto it = m_down.begin(); it != m_down.end();) {
        if (it.value() == clean)
            it = m_down.erase(it);
        else
            ++it;
    }
}

void X11KeyGrabber::regrabAll() {
    // This pass has to come before refreshLockMasks(), since an ungrab must name the lock
    // combinations the grab was made with.
    for (const KeyChord& c : std::as_const(m_chords)) sendGrabs(c, false);
    refreshLockMasks();
    // Keycodes can mean other keys after a mapping change, so a key held across it gives no
    // released().
    m_down.clear();
    for (const KeyChord& c : std::as_const(m_chords)) sendGrabs(c, true);
}

bool X11KeyGrabber::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t" || !message) return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit only marks events that came through SendEvent and is not part of the type.
    const uint8_t type = event->response_type & ~0x80;

    if (type == XCB_MAPPING_NOTIFY) {
        auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
        xcb_refresh_keyboard_mapping(m_impl->symbols, mapping);
        // Button mappings do not affect keys. The regrab waits for the event loop, which keeps its
        // round trips out of the filter, and is dropped if this object is destroyed first.
        if (mapping->request != XCB_MAPPING_POINTER)
            QTimer::singleShot(0, this, [this] { regrabAll(); });
        return false;  // Qt keeps its own keymap up to date too
    }
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) return false;

    auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
    // Events from the grabs name a root as their event window; others are left to Qt.
    if (!m_impl->isRoot(key->event)) return false;
    const quint8 code = key->detail;

    if (type == XCB_KEY_PRESS) {
        // value() gives 0 for a missing keycode too, so contains() is needed to keep an event with
        // time 0 from passing as a repeat.
        if (m_impl->pendingReleaseTime.value(code, 0) == key->time &&
            m_impl->pendingReleaseTime.contains(code)) {
            // Release and press at the same moment: the server repeating a held key.
            m_impl->pendingReleaseTime.remove(code);
            return true;
        }
        if (m_down.contains(code)) return true;  // held key, repeated press
        // Drops lock and pointer button bits: with Num Lock on Mod2, a state of 0x114 (button 1,
        // Num Lock, Control) becomes 0x04, plain Control.
        const quint16 mods = key->state & kRelevantModifiers;
        for (const KeyChord& chord : std::as_const(m_chords)) {
            if (chord.modifiers != mods) continue;
            const auto codes = m_impl->keycodesFor(chord.keysym);
            if (std::find(codes.begin(), codes.end(), code) == codes.end()) continue;
            m_down.insert(code, chord);
            Q_EMIT pressed(chord);
            return true;
        }
        return false;
    }

    // Key release: reported for the chord's key whatever modifiers are still held.
    if (!m_down.contains(code)) return false;
    if (m_detectableAutoRepeat) {
        // take() removes the entry before the slots run, so they already see the key as up.
        Q_EMIT released(m_down.take(code));
        return true;
    }
    // Without detectable auto-repeat a held key sends release+press pairs with one time stamp;
    // wait until the events already read have been seen before deciding.
    m_impl->pendingReleaseTime.insert(code, key->time);
    QTimer::singleShot(0, this, [this, code, time = key->time] {
        auto it = m_impl->pendingReleaseTime.find(code);
        // After a release at 5000 and a press at 5000 the entry is gone and nothing is emitted. If
        // a newer release at 5400 has replaced the time, that release's own timer decides.
        if (it == m_impl->pendingReleaseTime.end() || it.value() != time) return;
        m_impl->pendingReleaseTime.erase(it);
        // ungrab() or regrabAll() may have cleared the key while the timer was waiting.
        if (m_down.contains(code)) Q_EMIT released(m_down.take(code));
    });
    return true;
}

}  // namespace tavrine
