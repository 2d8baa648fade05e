#include "platform/x11/X11RepaintWatch.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>

#include "platform/x11/X11CaptureConnection.h"

namespace tavrine {

namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

// The DAMAGE extension's wire format (version 1.1): the three requests used here, the version's
// reply and the notification. libxcb's generated binding of it is not needed for so little.
xcb_extension_t damageExtension = {"DAMAGE", 0};

constexpr uint8_t kDamageQueryVersion = 0;
constexpr uint8_t kDamageCreate = 1;
constexpr uint8_t kDamageDestroy = 2;
constexpr uint8_t kDamageNotify = 0;
constexpr uint8_t kReportRawRectangles = 0;

struct DamageQueryVersionRequest {
    uint8_t majorOpcode = 0;
    uint8_t minorOpcode = kDamageQueryVersion;
    uint16_t length = 0;
    uint32_t clientMajorVersion = 1;
    uint32_t clientMinorVersion = 1;
};
static_assert(sizeof(DamageQueryVersionRequest) == 12);

struct DamageQueryVersionReply {
    uint8_t responseType;
    uint8_t pad0;
    uint16_t sequence;
    uint32_t length;
    uint32_t majorVersion;
    uint32_t minorVersion;
    uint8_t pad1[16];
};
static_assert(sizeof(DamageQueryVersionReply) == 32);

struct DamageCreateRequest {
    uint8_t majorOpcode = 0;
    uint8_t minorOpcode = kDamageCreate;
    uint16_t length = 0;
    uint32_t damage = 0;
    uint32_t drawable = 0;
    uint8_t level = kReportRawRectangles;
    uint8_t pad[3] = {};
};
static_assert(sizeof(DamageCreateRequest) == 16);

struct DamageDestroyRequest {
    uint8_t majorOpcode = 0;
    uint8_t minorOpcode = kDamageDestroy;
    uint16_t length = 0;
    uint32_t damage = 0;
};
static_assert(sizeof(DamageDestroyRequest) == 8);

struct DamageNotifyEvent {
    uint8_t responseType;
    uint8_t level;
    uint16_t sequence;
    uint32_t drawable;
    uint32_t damage;
    uint32_t timestamp;
    xcb_rectangle_t area;
    xcb_rectangle_t geometry;
};
static_assert(sizeof(DamageNotifyEvent) == 32);

// Sends one request of the extension; its sequence number, or 0 when it could not be sent.
template <typename Request>
unsigned int sendDamageRequest(xcb_connection_t* c, Request& request, bool hasReply) {
    xcb_protocol_request_t protocol{};
    protocol.count = 1;
    protocol.ext = &damageExtension;
    protocol.opcode = request.minorOpcode;
    protocol.isvoid = hasReply ? 0 : 1;
    // xcb fills in the request's first two bytes and its length, and needs two free entries
    // before the parts it is given.
    struct iovec parts[3];
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    return xcb_send_request(c, hasReply ? XCB_REQUEST_CHECKED : 0, parts + 2, &protocol);
}

void roundTrip(xcb_connection_t* c) {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

// How the repaint a watch waits for stands: once the screen has changed (our windows left, the
// window was raised), everything that change uncovered is drawn on, every window whose client
// the server told to repaint has drawn where it was told, and then nothing is drawn for a quiet
// time.
struct RepaintProgress {
    // When the change was seen; nothing counts before it.
    std::optional<Clock::time_point> changedAt;
    // Uncovered and not drawn on since.
    QRegion unpainted;
    // What the server told the client of a window beneath to repaint, for each window that has
    // not drawn there since.
    std::map<quint32, QRegion> awaited;
    std::optional<Clock::time_point> lastDrawn;

    void drawn(const QRegion& region) {
        unpainted -= region;
        lastDrawn = Clock::now();
        // Drawn after its Expose: the client has answered it.
        for (auto it = awaited.begin(); it != awaited.end();)
            it = it->second.intersects(region) ? awaited.erase(it) : std::next(it);
    }

    enum class Step { repainted, timeUp, goOn };
    // Once the events at hand are dealt with: whether the repaint is done, the time is up (until
    // the change, `changeBy`; after it, `repaintLimit`), or else, having slept until the next
    // event or the next moment that matters, to go on.
    Step next(xcb_connection_t* c, Clock::time_point now, Clock::time_point changeBy,
              std::chrono::microseconds repaintLimit, std::chrono::microseconds quiet) const {
        const bool painted = changedAt && unpainted.isEmpty() && awaited.empty() && lastDrawn;
        if (painted && now - *lastDrawn >= quiet) return Step::repainted;
        const Clock::time_point deadline =
            changedAt ? *changedAt + std::chrono::duration_cast<Clock::duration>(repaintLimit)
                      : changeBy;
        if (now >= deadline) return Step::timeUp;
        const Clock::time_point wake = painted ? std::min(deadline, *lastDrawn + quiet) : deadline;
        const auto micros =
            std::chrono::duration_cast<std::chrono::microseconds>(wake - now).count();
        pollfd fd{xcb_get_file_descriptor(c), POLLIN, 0};
        const timespec timeout{time_t(micros / 1'000'000), long(micros % 1'000'000) * 1000};
        ::ppoll(&fd, 1, &timeout, nullptr);
        return Step::goOn;
    }
};

// Ends what a watch asked of the server: its damage object (when it made one) and the events it
// chose on the root and on the windows whose repaint it watched.
void stopWatching(xcb_connection_t* c, xcb_window_t root, quint32 damage,
                  const std::map<quint32, QPoint>& repainting) {
    if (!c || xcb_connection_has_error(c)) return;
    if (damage) {
        DamageDestroyRequest destroy;
        destroy.damage = damage;
        sendDamageRequest(c, destroy, false);
    }
    const uint32_t none = 0;
    for (const auto& [window, origin] : repainting)
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &none);
    xcb_change_window_attributes(c, root, XCB_CW_EVENT_MASK, &none);
    xcb_flush(c);
}

}  // namespace

struct X11RepaintWatcher::Impl {
    // Guards the connection; held only inside one call, on the caller's thread.
    std::mutex mutex;
    // One watch at a time.
    std::atomic<bool> busy{false};
    xcb_connection_t* c = nullptr;
    xcb_window_t root = 0;
    QRect rootRect;
    uint8_t damageEvent = 0;
    // The server has XFIXES, which tells the shape of a window.
    bool hasShapes = false;
    // The server has no DAMAGE extension: never asked again.
    bool unsupported = false;

    ~Impl() { disconnect(); }

    void disconnect() {
        if (c) xcb_disconnect(c);
        c = nullptr;
    }

    bool connect() {
        if (unsupported || X11CaptureConnection::isWaylandSession()) return false;
        if (c && !xcb_connection_has_error(c)) return true;
        disconnect();
        int screenNumber = 0;
        xcb_connection_t* conn = xcb_connect(nullptr, &screenNumber);
        if (!conn || xcb_connection_has_error(conn)) {
            if (conn) xcb_disconnect(conn);
            return false;
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &damageExtension);
        if (!it.rem || !ext || !ext->present) {
            xcb_disconnect(conn);
            unsupported = it.rem > 0;
            return false;
        }
        DamageQueryVersionRequest request;
        const unsigned int sequence = sendDamageRequest(conn, request, true);
        xcb_generic_error_t* error = nullptr;
        XcbReply<DamageQueryVersionReply> version(static_cast<DamageQueryVersionReply*>(
            sequence ? xcb_wait_for_reply(conn, sequence, &error) : nullptr));
        std::free(error);
        if (!version || version->majorVersion < 1) {
            xcb_disconnect(conn);
            unsupported = true;
            return false;
        }
        XcbReply<xcb_xfixes_query_version_reply_t> fixes(
            xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 5, 0), nullptr));
        hasShapes = fixes && fixes->major_version >= 2;
        c = conn;
        root = it.data->root;
        rootRect = QRect(0, 0, it.data->width_in_pixels, it.data->height_in_pixels);
        damageEvent = ext->first_event + kDamageNotify;
        return true;
    }

    // The child of the root that holds a window (the window itself when it is one), or 0 when it
    // is gone.
    xcb_window_t topLevelOf(xcb_window_t window) {
        for (int depth = 0; depth < 16 && window; ++depth) {
            XcbReply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
            if (!tree) return 0;
            if (tree->parent == root || tree->parent == XCB_NONE) return window;
            window = tree->parent;
        }
        return 0;
    }

    // What a viewable window covers on the screen, its shape included (a round badge covers only
    // its disc), in root pixels; `outer` is its rectangle with its borders.
    QRegion coverageOf(xcb_window_t window, const QRect& outer, int border) {
        if (!hasShapes) return QRegion(outer);
        const auto region = xcb_generate_id(c);
        xcb_xfixes_create_region_from_window(c, region, window, XCB_SHAPE_SK_BOUNDING);
        XcbReply<xcb_xfixes_fetch_region_reply_t> fetched(
            xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, region), nullptr));
        xcb_xfixes_destroy_region(c, region);
        if (!fetched) return QRegion(outer);
        const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(fetched.get());
        const int count = xcb_xfixes_fetch_region_rectangles_length(fetched.get());
        // The bounding shape is relative to the window's origin, inside its border.
        QRegion shape;
        for (int i = 0; i < count; ++i)
            shape += QRect(outer.x() + border + rects[i].x, outer.y() + border + rects[i].y,
                           rects[i].width, rects[i].height);
        return shape.intersected(outer);
    }

    struct Placed {
        xcb_window_t window;
        QRect outer;  // borders included, root pixels
        int border;
        // Some client asked for Expose events on it.
        bool exposureAsked;
        QPoint inner() const { return outer.topLeft() + QPoint(border, border); }
    };

    // The windows among these children of one window (whose inside starts at `origin` on the
    // root) that are on screen and drawn, bottom to top; one round trip for all of them.
    std::vector<Placed> viewableAmong(const std::vector<xcb_window_t>& windows, QPoint origin) {
        struct Cookies {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_geometry_cookie_t geometry;
        };
        std::vector<Cookies> asked;
        asked.reserve(windows.size());
        for (xcb_window_t window : windows)
            asked.push_back({xcb_get_window_attributes(c, window), xcb_get_geometry(c, window)});
        std::vector<Placed> viewable;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            XcbReply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c, asked[i].attributes, nullptr));
            XcbReply<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(c, asked[i].geometry, nullptr));
            if (!attributes || !geometry || attributes->map_state != XCB_MAP_STATE_VIEWABLE ||
                attributes->_class == XCB_WINDOW_CLASS_INPUT_ONLY)
                continue;
            const int border = geometry->border_width;
            viewable.push_back({windows[i],
                                QRect(origin.x() + geometry->x, origin.y() + geometry->y,
                                      geometry->width + 2 * border, geometry->height + 2 * border),
                                border,
                                (attributes->all_event_masks & XCB_EVENT_MASK_EXPOSURE) != 0});
        }
        return viewable;
    }

    // Among these windows and the windows inside them (8 levels and 512 windows at most), those
    // that meet `area` and whose client asked to be told when to repaint, each with where its
    // inside starts on the root.
    std::map<quint32, QPoint> toldToRepaint(std::vector<Placed> level, const QRegion& area) {
        std::map<quint32, QPoint> repainting;
        std::size_t looked = 0;
        for (int depth = 0; depth < 8 && !level.empty() && looked < 512; ++depth) {
            looked += level.size();
            for (const Placed& window : level)
                if (window.exposureAsked) repainting[window.window] = window.inner();
            std::vector<xcb_query_tree_cookie_t> asked;
            asked.reserve(level.size());
            for (const Placed& window : level) asked.push_back(xcb_query_tree(c, window.window));
            std::vector<Placed> next;
            for (std::size_t i = 0; i < level.size(); ++i) {
                XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, asked[i], nullptr));
                if (!tree || xcb_query_tree_children_length(tree.get()) == 0) continue;
                const xcb_window_t* children = xcb_query_tree_children(tree.get());
                const std::vector<xcb_window_t> inside(
                    children, children + xcb_query_tree_children_length(tree.get()));
                for (Placed& child : viewableAmong(inside, level[i].inner()))
                    if (area.intersects(child.outer)) next.push_back(child);
            }
            level = std::move(next);
        }
        return repainting;
    }

    // The root's children, bottom to top.
    std::vector<xcb_window_t> rootChildren() {
        XcbReply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (!tree) return {};
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        return {children, children + xcb_query_tree_children_length(tree.get())};
    }

    // Where a top-level window is and what of it the top-level windows above it cover, now.
    struct Covering {
        std::optional<Placed> placed;
        QRegion shown;    // what it covers of the screen, its shape included
        QRegion covered;  // the part of that which windows above it cover
    };
    Covering coveringOf(xcb_window_t top) {
        Covering out;
        const std::vector<Placed> viewable = viewableAmong(rootChildren(), QPoint(0, 0));
        std::size_t at = viewable.size();
        for (std::size_t i = 0; i < viewable.size(); ++i)
            if (viewable[i].window == top) at = i;
        if (at == viewable.size()) return out;
        out.placed = viewable[at];
        out.shown = coverageOf(top, viewable[at].outer, viewable[at].border).intersected(rootRect);
        for (std::size_t above = at + 1; above < viewable.size(); ++above)
            out.covered += out.shown.intersected(viewable[above].outer);
        return out;
    }

    void drainEvents() {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) std::free(e);
    }
};

X11RepaintWatcher::X11RepaintWatcher() : d(std::make_shared<Impl>()) {}

X11RepaintWatcher::~X11RepaintWatcher() = default;

bool X11RepaintWatcher::prepare() {
    std::lock_guard lock(d->mutex);
    return d->connect();
}

std::unique_ptr<X11RepaintWatcher::Watch> X11RepaintWatcher::watch(
    const std::vector<quint32>& windows) {
    if (d->busy.exchange(true)) return nullptr;
    std::lock_guard lock(d->mutex);
    if (!d->connect()) {
        d->busy = false;
        return nullptr;
    }
    xcb_connection_t* c = d->c;

    std::set<quint32> tops;
    for (quint32 window : windows)
        if (const xcb_window_t top = d->topLevelOf(window)) tops.insert(top);
    // The root's children, bottom to top.
    std::vector<xcb_window_t> stack;
    if (!tops.empty()) stack = d->rootChildren();
    const std::vector<Impl::Placed> viewable = d->viewableAmong(stack, QPoint(0, 0));
    // What of ours is on screen is what no other window above it covers.
    std::map<quint32, QRegion> shown;
    QRegion area;
    std::size_t topmost = 0;
    for (std::size_t i = 0; i < viewable.size(); ++i) {
        if (!tops.count(viewable[i].window)) continue;
        QRegion visible = d->coverageOf(viewable[i].window, viewable[i].outer, viewable[i].border)
                              .intersected(d->rootRect);
        for (std::size_t above = i + 1; above < viewable.size(); ++above)
            if (!tops.count(viewable[above].window)) visible -= viewable[above].outer;
        shown[viewable[i].window] = visible;
        area += visible;
        topmost = i;
    }

    // What hiding them uncovers belongs to the windows beneath: the root, the other top-level
    // windows below the topmost of ours, and the windows inside those, each where it meets that
    // area. The server fills what it uncovers of each with the window's background (when it has
    // one) and then sends it an Expose event; a window whose client asked for those is repainted
    // by that client after the event, a frame or more later for many. Those are watched here.
    std::map<quint32, QPoint> repainting;
    if (!area.isEmpty()) {
        std::vector<Impl::Placed> level;
        XcbReply<xcb_get_window_attributes_reply_t> rootAttributes(
            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, d->root), nullptr));
        if (rootAttributes && (rootAttributes->all_event_masks & XCB_EVENT_MASK_EXPOSURE))
            repainting[d->root] = QPoint(0, 0);
        for (std::size_t i = 0; i < topmost && i < viewable.size(); ++i)
            if (!tops.count(viewable[i].window) && area.intersects(viewable[i].outer))
                level.push_back(viewable[i]);
        repainting.merge(d->toldToRepaint(std::move(level), area));
    }

    DamageCreateRequest create;
    create.damage = xcb_generate_id(c);
    create.drawable = d->root;
    sendDamageRequest(c, create, false);
    const uint32_t exposure = XCB_EVENT_MASK_EXPOSURE;
    for (const auto& [window, origin] : repainting)
        if (window != d->root)
            xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &exposure);
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY |
                          (repainting.count(d->root) ? XCB_EVENT_MASK_EXPOSURE : 0);
    xcb_change_window_attributes(c, d->root, XCB_CW_EVENT_MASK, &mask);
    // All of it is in effect before anything is hidden; what came before is of no interest.
    roundTrip(c);
    d->drainEvents();
    if (xcb_connection_has_error(c)) {
        d->disconnect();
        d->busy = false;
        return nullptr;
    }
    return std::unique_ptr<Watch>(
        new Watch(d, std::move(shown), std::move(area), create.damage, std::move(repainting)));
}

X11RepaintWatcher::Watch::Watch(std::shared_ptr<Impl> impl, std::map<quint32, QRegion> tops,
                                QRegion area, quint32 damage, std::map<quint32, QPoint> repainting)
    : m_impl(std::move(impl)),
      m_tops(std::move(tops)),
      m_area(std::move(area)),
      m_damage(damage),
      m_repainting(std::move(repainting)) {}

X11RepaintWatcher::Watch::~Watch() {
    end();
}

void X11RepaintWatcher::Watch::end() {
    if (m_ended) return;
    m_ended = true;
    {
        std::lock_guard lock(m_impl->mutex);
        stopWatching(m_impl->c, m_impl->root, m_damage, m_repainting);
    }
    m_impl->busy = false;
}

X11RepaintWatcher::Watch::Outcome X11RepaintWatcher::Watch::wait(
    Clock::time_point goneBy, std::chrono::microseconds repaintLimit,
    std::chrono::microseconds quiet) {
    if (m_ended) return Outcome::repaintLimit;
    Outcome outcome = m_area.isEmpty() ? Outcome::repainted : Outcome::stillShown;
    if (!m_area.isEmpty()) {
        std::lock_guard lock(m_impl->mutex);
        xcb_connection_t* const c = m_impl->c;
        std::map<quint32, QRegion> mapped = m_tops;
        // What our windows still on screen cover: drawing there is theirs.
        QRegion covered = m_area;
        // What they uncovered; the change is the last of ours leaving the screen.
        RepaintProgress repaint;
        while (c && !xcb_connection_has_error(c)) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                const uint8_t type = e->response_type;
                // A synthetic event (0x80) is what a client says, not what the server did.
                if (type == XCB_UNMAP_NOTIFY || type == XCB_DESTROY_NOTIFY) {
                    const xcb_window_t window =
                        type == XCB_UNMAP_NOTIFY
                            ? reinterpret_cast<xcb_unmap_notify_event_t*>(e)->window
                            : reinterpret_cast<xcb_destroy_notify_event_t*>(e)->window;
                    if (const auto gone = mapped.find(window); gone != mapped.end()) {
                        repaint.unpainted += gone->second;
                        mapped.erase(gone);
                        covered = QRegion();
                        for (const auto& [top, region] : mapped) covered += region;
                    }
                } else if (type == XCB_EXPOSE) {
                    const auto* expose = reinterpret_cast<xcb_expose_event_t*>(e);
                    if (const auto at = m_repainting.find(expose->window);
                        at != m_repainting.end()) {
                        const QRect exposed = QRect(at->second + QPoint(expose->x, expose->y),
                                                    QSize(expose->width, expose->height))
                                                  .intersected(m_area.boundingRect());
                        if (m_area.intersects(exposed)) repaint.awaited[expose->window] += exposed;
                    }
                } else if ((type & 0x7f) == m_impl->damageEvent && mapped.size() < m_tops.size()) {
                    const xcb_rectangle_t& r = reinterpret_cast<DamageNotifyEvent*>(e)->area;
                    const QRegion drawn = QRegion(r.x, r.y, r.width, r.height) - covered;
                    if (m_area.intersects(drawn)) repaint.drawn(drawn);
                }
                std::free(e);
            }
            const Clock::time_point now = Clock::now();
            if (mapped.empty() && !repaint.changedAt) {
                repaint.changedAt = now;
                outcome = Outcome::repaintLimit;
            }
            // Until ours have left, only their leaving counts; the repaint's time starts then.
            const RepaintProgress::Step step = repaint.next(c, now, goneBy, repaintLimit, quiet);
            if (step == RepaintProgress::Step::repainted) outcome = Outcome::repainted;
            if (step != RepaintProgress::Step::goOn) break;
        }
    }
    end();
    return outcome;
}

std::unique_ptr<X11RepaintWatcher::RaiseWatch> X11RepaintWatcher::watchRaise(quint32 window) {
    if (d->busy.exchange(true)) return nullptr;
    std::lock_guard lock(d->mutex);
    if (!d->connect()) {
        d->busy = false;
        return nullptr;
    }
    xcb_connection_t* c = d->c;
    const xcb_window_t top = d->topLevelOf(window);
    // Chosen before the stacking is read, so that no change after the reading goes unseen.
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    if (top) xcb_change_window_attributes(c, d->root, XCB_CW_EVENT_MASK, &mask);
    const Impl::Covering now = top ? d->coveringOf(top) : Impl::Covering{};
    if (!now.placed || xcb_connection_has_error(c)) {
        const uint32_t none = 0;
        if (top) xcb_change_window_attributes(c, d->root, XCB_CW_EVENT_MASK, &none);
        xcb_flush(c);
        if (xcb_connection_has_error(c)) d->disconnect();
        d->busy = false;
        return nullptr;
    }

    // What raising it uncovers belongs to it and to the windows inside it, each where it meets
    // what was covered; the server fills that with each one's background (when it has one) and
    // tells its client, which draws after that. Those are watched.
    std::map<quint32, QPoint> repainting;
    quint32 damage = 0;
    if (!now.covered.isEmpty()) {
        repainting = d->toldToRepaint({*now.placed}, now.covered);
        DamageCreateRequest create;
        create.damage = xcb_generate_id(c);
        create.drawable = d->root;
        sendDamageRequest(c, create, false);
        damage = create.damage;
        const uint32_t exposure = XCB_EVENT_MASK_EXPOSURE;
        for (const auto& [inside, origin] : repainting)
            xcb_change_window_attributes(c, inside, XCB_CW_EVENT_MASK, &exposure);
    }
    // All of it is in effect before the window is raised; what came before is of no interest.
    roundTrip(c);
    d->drainEvents();
    if (xcb_connection_has_error(c)) {
        d->disconnect();
        d->busy = false;
        return nullptr;
    }
    return std::unique_ptr<RaiseWatch>(
        new RaiseWatch(d, top, now.shown, now.covered, damage, std::move(repainting)));
}

X11RepaintWatcher::RaiseWatch::RaiseWatch(std::shared_ptr<Impl> impl, quint32 top, QRegion shown,
                                          QRegion covered, quint32 damage,
                                          std::map<quint32, QPoint> repainting)
    : m_impl(std::move(impl)),
      m_top(top),
      m_shown(std::move(shown)),
      m_covered(std::move(covered)),
      m_damage(damage),
      m_repainting(std::move(repainting)) {}

X11RepaintWatcher::RaiseWatch::~RaiseWatch() {
    end();
}

void X11RepaintWatcher::RaiseWatch::end() {
    if (m_ended) return;
    m_ended = true;
    {
        std::lock_guard lock(m_impl->mutex);
        stopWatching(m_impl->c, m_impl->root, m_damage, m_repainting);
    }
    m_impl->busy = false;
}

X11RepaintWatcher::RaiseWatch::Outcome X11RepaintWatcher::RaiseWatch::wait(
    Clock::time_point raisedBy, std::chrono::microseconds repaintLimit,
    std::chrono::microseconds quiet) {
    if (m_ended || m_covered.isEmpty()) {
        end();
        return Outcome::notRaised;
    }
    Outcome outcome = Outcome::notRaised;
    {
        std::lock_guard lock(m_impl->mutex);
        xcb_connection_t* const c = m_impl->c;
        // What other windows cover of it now.
        QRegion covered = m_covered;
        // Everything the restacking uncovered, and what of it is drawn since; the change is the
        // window's restacking.
        QRegion uncovered;
        RepaintProgress repaint;
        bool gone = false;
        while (c && !xcb_connection_has_error(c) && !gone) {
            while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
                // A synthetic event (0x80) is what a client says, not what the server did.
                const uint8_t type = e->response_type;
                if (type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY ||
                    type == XCB_UNMAP_NOTIFY || type == XCB_DESTROY_NOTIFY ||
                    type == XCB_CIRCULATE_NOTIFY || type == XCB_REPARENT_NOTIFY) {
                    // The stacking changed: what covers the window is read again, here in the
                    // order of the events, so that any drawing reported after this counts.
                    const Impl::Covering now = m_impl->coveringOf(m_top);
                    if (!now.placed) {
                        gone = true;
                    } else {
                        const QRegion newly = covered - now.covered;
                        covered = now.covered;
                        if (!newly.isEmpty()) {
                            uncovered += newly;
                            repaint.unpainted += newly;
                            if (!repaint.changedAt) repaint.changedAt = Clock::now();
                        }
                    }
                } else if (type == XCB_EXPOSE) {
                    const auto* expose = reinterpret_cast<xcb_expose_event_t*>(e);
                    if (const auto at = m_repainting.find(expose->window);
                        at != m_repainting.end()) {
                        const QRegion exposed =
                            m_covered.intersected(QRect(at->second + QPoint(expose->x, expose->y),
                                                        QSize(expose->width, expose->height)));
                        if (!exposed.isEmpty()) repaint.awaited[expose->window] += exposed;
                    }
                } else if ((type & 0x7f) == m_impl->damageEvent) {
                    const xcb_rectangle_t& r = reinterpret_cast<DamageNotifyEvent*>(e)->area;
                    const QRegion drawn =
                        uncovered.intersected(QRect(r.x, r.y, r.width, r.height)) - covered;
                    if (!drawn.isEmpty()) repaint.drawn(drawn);
                }
                std::free(e);
                if (gone) break;
            }
            if (gone) break;
            const Clock::time_point now = Clock::now();
            if (repaint.changedAt) outcome = Outcome::repaintLimit;
            // Until it is restacked, only that counts; the repaint's time starts then.
            const RepaintProgress::Step step = repaint.next(c, now, raisedBy, repaintLimit, quiet);
            if (step == RepaintProgress::Step::repainted) outcome = Outcome::repainted;
            if (step != RepaintProgress::Step::goOn) break;
        }
    }
    end();
    return outcome;
}

}  // namespace tavrine
