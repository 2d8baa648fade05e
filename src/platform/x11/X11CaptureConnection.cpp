/*
 * Reads pixels, monitors and client windows from the X server over a private connection.
 * Operations take the lock, let Impl connect if needed and send their requests; a broken
 * connection merely yields null replies, so the lookups check for that before returning. A grab
 * picks a pixel buffer nobody else holds, has the server write into a shared-memory segment and
 * copies the rows over, or fetches them in bands with GetImage when shared memory fails. The
 * segment, the atoms and the MIT-SHM flags last as long as one connection, while the pixel buffers
 * outlive it.
 */
#include "platform/x11/X11CaptureConnection.h"

#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xproto.h>

#include <QColorSpace>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/screen/ScreenCaptureTypes.h"
#include "platform/x11/WindowRestack.h"

namespace tavrine {

namespace {

// Xcb allocates replies with malloc and leaves them to the caller, so they must be released with
// free, not delete.
template <typename T>
struct FreeDeleter {
    void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XcbReply = std::unique_ptr<T, FreeDeleter<T>>;

[[noreturn]] void throwServiceError(int code, const QString& text) {
    throw ScreenCaptureServiceError(code, text);
}

// The error may be null, as when the connection broke; both numbers then read 0. A BadMatch from
// GetImage gives "X error 8 (major 73) during grab".
QString xErrorText(const char* what, const xcb_generic_error_t* e) {
    return QStringLiteral("X error %1 (major %2) during %3")
        .arg(e ? e->error_code : 0)
        .arg(e ? e->major_code : 0)
        .arg(QString::fromLatin1(what));
}

QString cut(QString s, int max) {
    if (s.size() > max) s.truncate(max);
    return s;
}

// One shared-memory segment attached on both sides.
struct ShmSegment {
    // A non-null data marks a live segment; size is the page-rounded length, which munmap needs
    // again.
    xcb_shm_seg_t seg = 0;
    void* data = nullptr;
    size_t size = 0;
};

}  // namespace

// Does no locking itself: the public methods call into it with m_mutex held.
struct X11CaptureConnection::Impl {
    xcb_connection_t* c = nullptr;
    xcb_screen_t* screen = nullptr;
    bool shmChecked = false;
    bool shmAvailable = false;
    bool shmFd = false;  // MIT-SHM 1.2: segments passed as file descriptors
    bool lastGrabUsedShm = false;
    ShmSegment segment;
    // The pixels of recent grabs, one per size (one per display when each display is grabbed),
    // written over by the next grab of that size once nobody else holds them: a fresh
    // multi-megabyte image costs a page fault per 4 KiB on first touch, which can take longer
    // than the grab itself.
    std::vector<QImage> recycled;
    // Bounds the memory kept: four 3840x2160 buffers at 4 bytes a pixel come to about 133 MB.
    static constexpr size_t kRecycledLimit = 4;

    // QImage shares pixels by reference count, and grab hands out a copy that shares them with the
    // list entry. isDetached is therefore true only once the callers have dropped their copies,
    // which is what makes an entry free to overwrite.
    bool hasFreeBuffer(QSize size) const {
        for (const QImage& image : recycled)
            if (image.size() == size && image.isDetached()) return true;
        return false;
    }

    // Keeps a buffer made ahead for a later grab, in the place of one somebody else still holds
    // (it stays theirs) when the list is full.
    void adoptSpare(QImage spare) {
        // Asked again because another thread may have added or freed a buffer of this size while
        // the spare was being made without the lock.
        if (hasFreeBuffer(spare.size())) return;
        if (recycled.size() < kRecycledLimit) {
            recycled.push_back(std::move(spare));
            return;
        }
        auto slot = std::find_if(recycled.begin(), recycled.end(),
                                 [](const QImage& image) { return !image.isDetached(); });
        // With a full list of free buffers, all of other sizes, no slot is found and the spare is
        // dropped; unlike bufferFor, this does not push out a reusable buffer.
        if (slot != recycled.end()) *slot = std::move(spare);
    }

    // Returns a buffer of exactly this size that only the list holds, making one when there is
    // none. It may still contain an earlier grab or uninitialised memory, so the caller must write
    // every pixel. The reference points into the vector and is good only until the list changes,
    // so the lock must be held while it is used.
    QImage& bufferFor(QSize size) {
        for (QImage& image : recycled)
            if (image.size() == size && image.isDetached()) return image;
        QImage fresh(size, QImage::Format_RGB32);
        // X11 has no colour management: screen pixels are taken as sRGB. Tagged here, once,
        // so that tagging them later does not copy them.
        fresh.setColorSpace(QColorSpace(QColorSpace::SRgb));
        // Forget a buffer that somebody else still holds (it stays theirs), else the oldest.
        auto slot = std::find_if(recycled.begin(), recycled.end(),
                                 [](const QImage& image) { return !image.isDetached(); });
        if (recycled.size() < kRecycledLimit) {
            recycled.push_back(std::move(fresh));
            return recycled.back();
        }
        if (slot == recycled.end()) slot = recycled.begin();
        *slot = std::move(fresh);
        return *slot;
    }
    // The order follows the names in initAtoms; topLevelWindows reads slots by position, so both
    // must change together.
    xcb_atom_t atoms[9] = {};
    bool atomsReady = false;

    ~Impl() { disconnect(); }

    // The segment goes first, because detaching needs the open connection and unmapping needs
    // shmFd, both cleared below. Atoms and the MIT-SHM answers belong to one connection and are
    // asked for again after the next connect. The recycled images are plain memory and stay.
    void disconnect() {
        releaseSegment();
        if (c) xcb_disconnect(c);
        c = nullptr;
        screen = nullptr;
        shmChecked = shmAvailable = shmFd = false;
        atomsReady = false;
    }

    void releaseSegment() {
        if (segment.data) {
            // A broken connection cannot carry the detach request; the local mapping is still
            // undone below.
            if (c && !xcb_connection_has_error(c)) {
                xcb_shm_detach(c, segment.seg);
                xcb_flush(c);
            }
            // Unmapping must match how ensureSegment mapped. checkShm settles shmFd once per
            // connection, before the first segment, so it still tells.
            if (shmFd)
                ::munmap(segment.data, segment.size);
            else
                ::shmdt(segment.data);
        }
        segment = {};
    }

    // Leaves c and screen usable or throws. A healthy connection is kept; a broken one is torn
    // down and replaced.
    void connect() {
        if (X11CaptureConnection::isWaylandSession())
            throwServiceError(
                ScreenCaptureServiceError::kMissingEntitlements,
                QStringLiteral("Screen capture needs an X11 session; this is a Wayland session"));
        if (c && !xcb_connection_has_error(c)) return;
        disconnect();
        int screenNumber = 0;
        // xcb_connect reports failure through a connection object in an error state, which still
        // has to be given to xcb_disconnect.
        xcb_connection_t* conn = xcb_connect(nullptr, &screenNumber);
        if (!conn || xcb_connection_has_error(conn)) {
            if (conn) xcb_disconnect(conn);
            throwServiceError(ScreenCaptureServiceError::kMissingEntitlements,
                              QStringLiteral("No connection to the X server"));
        }
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
        // The screen number comes from the display name: ":0.1" gives 1, so one step reaches the
        // second root. rem drops to 0 when there are too few screens.
        for (int i = 0; i < screenNumber && it.rem; ++i) xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(conn);
            throwServiceError(ScreenCaptureServiceError::kMissingEntitlements,
                              QStringLiteral("The X server has no screen"));
        }
        // Set only after the last check, so a throw above leaves both fields null.
        c = conn;
        screen = it.data;
    }

    // Tells a dead connection from an ordinary X error after replies came back null. Disconnecting
    // before the throw lets the next operation open a new connection.
    void checkConnection(const char* what) {
        if (xcb_connection_has_error(c)) {
            disconnect();
            throwServiceError(ScreenCaptureServiceError::kConnectionLost,
                              QStringLiteral("The connection to the X server broke during %1")
                                  .arg(QString::fromLatin1(what)));
        }
    }

    void checkShm() {
        if (shmChecked) return;
        // Set before the query so that a missing extension or a failed query is remembered too,
        // and not repeated until disconnect clears it.
        shmChecked = true;
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_shm_id);
        if (!ext || !ext->present) return;
        XcbReply<xcb_shm_query_version_reply_t> v(
            xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
        if (!v) return;
        shmAvailable = true;
        // Versions 1.2 and 2.0 give true; 1.1 gives false and takes the shmget path.
        shmFd = v->major_version > 1 || (v->major_version == 1 && v->minor_version >= 2);
    }

    // Keeps the one segment when it is large enough, else replaces it. The old one is released
    // first, so after a failure there is none and the caller must do without. Expects checkShm to
    // have found the extension.
    bool ensureSegment(size_t size) {
        if (segment.data && segment.size >= size) return true;
        releaseSegment();
        // Round up to whole pages, with room for a little growth.
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        // With 4096-byte pages, a 1366x768 grab needs 4196352 bytes, or 1024.5 pages, and gets
        // 1025 pages, 4198400 bytes.
        const size_t want = (size + page - 1) / page * page;
        ShmSegment s;
        s.seg = xcb_generate_id(c);
        s.size = want;
        if (shmFd) {
            const int fd = ::memfd_create("tavrine-capture", MFD_CLOEXEC);
            if (fd < 0) return false;
            // A new memfd has length 0, and touching mapped pages beyond its end raises SIGBUS, so
            // it is sized before use.
            if (::ftruncate(fd, off_t(want)) != 0) {
                ::close(fd);
                return false;
            }
            void* p = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (p == MAP_FAILED) {
                ::close(fd);
                return false;
            }
            // The server takes over the descriptor; xcb closes our copy after sending it.
            xcb_generic_error_t* e =
                xcb_request_check(c, xcb_shm_attach_fd_checked(c, s.seg, fd, 0));
            // The descriptor is not closed on either outcome, since it went with the request;
            // closing it again could hit an unrelated file opened meanwhile.
            if (e) {
                std::free(e);
                ::munmap(p, want);
                return false;
            }
            s.data = p;
        } else {
            // A System V segment outlives its process unless marked for removal, so both the
            // failed and the successful shmat lead to IPC_RMID.
            const int id = ::shmget(IPC_PRIVATE, want, IPC_CREAT | 0600);
            if (id < 0) return false;
            void* p = ::shmat(id, nullptr, 0);
            if (p == reinterpret_cast<void*>(-1)) {
                ::shmctl(id, IPC_RMID, nullptr);
                return false;
            }
            // The checked request waits for the server's answer, so the removal mark below is set
            // only once the server has attached or refused.
            xcb_generic_error_t* e = xcb_request_check(c, xcb_shm_attach_checked(c, s.seg, id, 0));
            // Both sides are attached (or the server failed); the segment goes away with them.
            ::shmctl(id, IPC_RMID, nullptr);
            if (e) {
                std::free(e);
                ::shmdt(p);
                return false;
            }
            s.data = p;
        }
        // Stored only after both sides are attached, so releaseSegment never sees a half-made
        // segment.
        segment = s;
        return true;
    }

    // Bits per pixel of the root depth's pixmap format, 0 when unknown.
    int bitsPerPixel() const {
        // Depth counts the meaningful bits; depth 24 is usually stored in 32, and the copy loops
        // depend on the stored size.
        xcb_format_iterator_t it = xcb_setup_pixmap_formats_iterator(xcb_get_setup(c));
        for (; it.rem; xcb_format_next(&it))
            if (it.data->depth == screen->root_depth) return it.data->bits_per_pixel;
        return 0;
    }

    // grab copies pixels as 32-bit words and counts 4 bytes each with no row padding. That holds
    // only for 32 stored bits; other layouts are refused rather than copied with wrong colours.
    void checkPixelFormat() const {
        const xcb_setup_t* setup = xcb_get_setup(c);
        if (bitsPerPixel() != 32 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
            (screen->root_depth != 24 && screen->root_depth != 32))
            throwServiceError(
                ScreenCaptureServiceError::kProtocolError,
                QStringLiteral("Unsupported root pixel format (depth %1)").arg(screen->root_depth));
    }

    // Sends the nine requests before reading a reply, so the set costs about one round trip
    // instead of nine. A failed lookup leaves XCB_ATOM_NONE in its slot.
    void initAtoms() {
        if (atomsReady) return;
        static const char* names[] = {
            "_NET_CLIENT_LIST_STACKING", "_NET_WM_PID",      "_NET_WM_NAME", "UTF8_STRING",
            "_NET_FRAME_EXTENTS",        "_NET_CLIENT_LIST", "WM_STATE",     "_NET_WM_WINDOW_TYPE",
            "_NET_ACTIVE_WINDOW"};
        xcb_intern_atom_cookie_t cookies[9];
        for (int i = 0; i < 9; ++i)
            cookies[i] = xcb_intern_atom(c, 0, uint16_t(std::strlen(names[i])), names[i]);
        for (int i = 0; i < 9; ++i) {
            XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, cookies[i], nullptr));
            atoms[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        }
        atomsReady = true;
    }
};

X11CaptureConnection::X11CaptureConnection() : d(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
X11CaptureConnection::~X11CaptureConnection() = default;

bool X11CaptureConnection::isWaylandSession() {
    return qEnvironmentVariable("XDG_SESSION_TYPE")
               .compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0;
}

// A success leaves the connection open for the next operation.
bool X11CaptureConnection::isUsable() {
    std::lock_guard lock(m_mutex);
    try {
        d->connect();
        return true;
    } catch (const ScreenCaptureServiceError&) {
        return false;
    }
}

// Throws when the new connection fails, with the old one already closed; the next operation tries
// again.
void X11CaptureConnection::reconnect() {
    std::lock_guard lock(m_mutex);
    d->disconnect();
    d->connect();
}

bool X11CaptureConnection::usesSharedMemory() {
    std::lock_guard lock(m_mutex);
    // Set by grabs that got as far as fetching pixels; one lying wholly outside the root leaves it
    // as it was.
    return d->lastGrabUsedShm;
}

QRect X11CaptureConnection::rootGeometry() {
    std::lock_guard lock(m_mutex);
    d->connect();
    // Taken from the setup data received when the connection opened; no request is made.
    return QRect(0, 0, d->screen->width_in_pixels, d->screen->height_in_pixels);
}

std::vector<X11CaptureConnection::Monitor> X11CaptureConnection::monitors() {
    std::lock_guard lock(m_mutex);
    d->connect();
    xcb_connection_t* c = d->c;
    std::vector<Monitor> out;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_randr_id);
    if (ext && ext->present) {
        XcbReply<xcb_randr_query_version_reply_t> v(
            xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        // GetMonitors came with RandR 1.5; an older server falls through to the single monitor
        // below.
        if (v && (v->major_version > 1 || v->minor_version >= 5)) {
            XcbReply<xcb_randr_get_monitors_reply_t> m(xcb_randr_get_monitors_reply(
                c, xcb_randr_get_monitors(c, d->screen->root, 1), nullptr));
            if (m) {
                std::vector<xcb_get_atom_name_cookie_t> cookies;
                for (auto it = xcb_randr_get_monitors_monitors_iterator(m.get()); it.rem;
                     xcb_randr_monitor_info_next(&it)) {
                    Monitor mon;
                    mon.atom = it.data->name;
                    mon.geometry = QRect(it.data->x, it.data->y, it.data->width, it.data->height);
                    mon.primary = it.data->primary;
                    out.push_back(mon);
                    // The name requests go out before the first name reply is read. cookies and
                    // out grow together, so an index means the same monitor in both.
                    cookies.push_back(xcb_get_atom_name(c, it.data->name));
                }
                for (size_t i = 0; i < cookies.size(); ++i) {
                    XcbReply<xcb_get_atom_name_reply_t> n(
                        xcb_get_atom_name_reply(c, cookies[i], nullptr));
                    if (n)
                        out[i].name = QString::fromUtf8(xcb_get_atom_name_name(n.get()),
                                                        xcb_get_atom_name_name_length(n.get()));
                }
            }
        }
    }
    // Must come before the fallback: a broken connection also leaves the list empty and would
    // otherwise pass for a single monitor.
    d->checkConnection("monitor lookup");
    if (out.empty()) {
        // This monitor keeps atom 0 and an empty name, as there is no RandR entry to take them
        // from.
        Monitor mon;
        mon.geometry = QRect(0, 0, d->screen->width_in_pixels, d->screen->height_in_pixels);
        mon.primary = true;
        out.push_back(mon);
    }
    return out;
}

quint32 X11CaptureConnection::atomOf(const QString& name) {
    std::lock_guard lock(m_mutex);
    d->connect();
    const QByteArray n = name.toUtf8();
    // The protocol carries the length in 16 bits, so a name over 65535 bytes gives 0 here rather
    // than being cut by the cast below.
    if (n.isEmpty() || n.size() > 0xffff) return 0;
    // The 1 is only_if_exists: it keeps a lookup from creating the atom on the server.
    XcbReply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
        d->c, xcb_intern_atom(d->c, 1, uint16_t(n.size()), n.constData()), nullptr));
    d->checkConnection("atom lookup");
    return r ? r->atom : 0;
}

void X11CaptureConnection::raise(quint32 window) {
    std::lock_guard lock(m_mutex);
    d->connect();
    requestRaise(d->c, d->screen->root, window);
    // Notices a broken connection only; an X error about the window itself is not thrown from
    // here.
    d->checkConnection("raise");
}

// Goes over the window list twice: first it sends eight requests per window, then it reads the
// replies in the same order. Thirty windows thus cost about one round trip instead of 240.
std::vector<X11CaptureConnection::Window> X11CaptureConnection::topLevelWindows() {
    std::lock_guard lock(m_mutex);
    d->connect();
    d->initAtoms();
    xcb_connection_t* c = d->c;
    const xcb_window_t root = d->screen->root;
    const xcb_atom_t netClientListStacking = d->atoms[0], netWmPid = d->atoms[1],
                     netWmName = d->atoms[2], utf8 = d->atoms[3], netFrameExtents = d->atoms[4];

    // Bottom-to-top list of client windows: the window manager's stacking list, else the root's
    // mapped children.
    std::vector<xcb_window_t> ids;
    if (netClientListStacking != XCB_ATOM_NONE) {
        XcbReply<xcb_get_property_reply_t> p(xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, netClientListStacking, XCB_ATOM_WINDOW, 0, 4096),
            nullptr));
        if (p && p->format == 32) {
            const auto* w = static_cast<const xcb_window_t*>(xcb_get_property_value(p.get()));
            ids.assign(w, w + xcb_get_property_value_length(p.get()) / 4);
        }
    }
    // Also true when the property exists but is empty or unreadable. It matters below, as the
    // root's children need filtering that a window manager's list does not get.
    const bool fromTree = ids.empty();
    if (fromTree) {
        XcbReply<xcb_query_tree_reply_t> t(
            xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
        if (t) {
            const xcb_window_t* w = xcb_query_tree_children(t.get());
            ids.assign(w, w + std::min(xcb_query_tree_children_length(t.get()), 4096));
        }
    }

    struct Cookies {
        xcb_get_window_attributes_cookie_t attrs;
        xcb_get_geometry_cookie_t geometry;
        xcb_translate_coordinates_cookie_t origin;
        xcb_get_property_cookie_t pid, wmClass, netName, name, extents;
    };
    std::vector<Cookies> cookies;
    cookies.reserve(ids.size());
    for (xcb_window_t w : ids) {
        Cookies k;
        k.attrs = xcb_get_window_attributes(c, w);
        k.geometry = xcb_get_geometry(c, w);
        k.origin = xcb_translate_coordinates(c, w, root, 0, 0);
        k.pid = xcb_get_property(c, 0, w, netWmPid, XCB_ATOM_CARDINAL, 0, 1);
        // Property lengths count 4-byte units: 256 allows 1024 bytes of WM_CLASS, and 1024 below
        // allows 4096 bytes of title.
        k.wmClass = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
        k.netName = xcb_get_property(c, 0, w, netWmName, utf8, 0, 1024);
        k.name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 1024);
        k.extents = xcb_get_property(c, 0, w, netFrameExtents, XCB_ATOM_CARDINAL, 0, 4);
        cookies.push_back(k);
    }

    std::vector<Window> out;
    for (size_t i = 0; i < ids.size(); ++i) {
        const Cookies& k = cookies[i];
        XcbReply<xcb_get_window_attributes_reply_t> attrs(
            xcb_get_window_attributes_reply(c, k.attrs, nullptr));
        XcbReply<xcb_get_geometry_reply_t> geo(xcb_get_geometry_reply(c, k.geometry, nullptr));
        XcbReply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(c, k.origin, nullptr));
        XcbReply<xcb_get_property_reply_t> pid(xcb_get_property_reply(c, k.pid, nullptr));
        XcbReply<xcb_get_property_reply_t> cls(xcb_get_property_reply(c, k.wmClass, nullptr));
        XcbReply<xcb_get_property_reply_t> netName(xcb_get_property_reply(c, k.netName, nullptr));
        XcbReply<xcb_get_property_reply_t> name(xcb_get_property_reply(c, k.name, nullptr));
        XcbReply<xcb_get_property_reply_t> ext(xcb_get_property_reply(c, k.extents, nullptr));
        // The eight replies are taken before this skip, so none stays queued in the connection for
        // a window that vanished.
        if (!attrs || !geo || !origin) continue;  // gone meanwhile
        // Menus and tooltips usually set override_redirect and are dropped here. Windows from the
        // manager's list stay even when unmapped, with viewable telling them apart.
        if (fromTree && (attrs->override_redirect || attrs->map_state != XCB_MAP_STATE_VIEWABLE))
            continue;
        Window win;
        win.id = ids[i];
        win.viewable = attrs->map_state == XCB_MAP_STATE_VIEWABLE;
        int left = 0, right = 0, top = 0, bottom = 0;
        // Four 32-bit values, in the order left, right, top, bottom, make 16 bytes. Other programs
        // set them, so each is capped at 4096, which keeps the sums below within int.
        if (ext && ext->format == 32 && xcb_get_property_value_length(ext.get()) >= 16) {
            const auto* e = static_cast<const uint32_t*>(xcb_get_property_value(ext.get()));
            left = int(std::min<uint32_t>(e[0], 4096));
            right = int(std::min<uint32_t>(e[1], 4096));
            top = int(std::min<uint32_t>(e[2], 4096));
            bottom = int(std::min<uint32_t>(e[3], 4096));
        }
        // A client at (110, 140) sized 800x600 with extents 5, 5, 30, 5 gets the frame (105, 110)
        // sized 810x635.
        win.frame = QRect(origin->dst_x - left, origin->dst_y - top, geo->width + left + right,
                          geo->height + top + bottom);
        if (pid && pid->format == 32 && xcb_get_property_value_length(pid.get()) >= 4)
            win.pid = *static_cast<const uint32_t*>(xcb_get_property_value(pid.get()));
        if (cls && cls->format == 8) {
            const char* v = static_cast<const char*>(xcb_get_property_value(cls.get()));
            const int len = xcb_get_property_value_length(cls.get());
            const QByteArray raw(v, len);
            // WM_CLASS holds instance and class, each ended by a zero byte, so the split gives
            // them as parts 0 and 1. value() returns an empty array for a missing part instead of
            // failing.
            const QList<QByteArray> parts = raw.split('\0');
            if (!parts.isEmpty()) win.wmInstance = cut(QString::fromUtf8(parts.value(0)), 256);
            win.wmClass = cut(QString::fromUtf8(parts.value(1)), 256);
        }
        // The UTF-8 title wins; an absent or empty one falls back to WM_NAME, read as Latin-1.
        if (netName && netName->format == 8 && xcb_get_property_value_length(netName.get()) > 0) {
            win.title = cut(
                QString::fromUtf8(static_cast<const char*>(xcb_get_property_value(netName.get())),
                                  xcb_get_property_value_length(netName.get())),
                1024);
        } else if (name && name->format == 8) {
            win.title = cut(
                QString::fromLatin1(static_cast<const char*>(xcb_get_property_value(name.get())),
                                    xcb_get_property_value_length(name.get())),
                1024);
        }
        out.push_back(std::move(win));
    }
    // A connection dying midway makes the remaining windows look gone, so this check keeps a
    // partial list from being returned.
    d->checkConnection("window lookup");
    std::reverse(out.begin(), out.end());
    return out;
}

void X11CaptureConnection::prepareForGrabs(const std::vector<QSize>& sizes) {
    std::lock_guard lock(m_mutex);
    d->connect();
    d->checkPixelFormat();
    d->checkShm();
    // The connection, its checks and the shared-memory segment are set up now; the pixel memory
    // is not touched until a grab needs it, so that an idle copy holds no screen-sized buffers.
    size_t largest = 0;
    for (const QSize& size : sizes)
        if (!size.isEmpty())
            largest = std::max(largest, size_t(size.width()) * size_t(size.height()) * 4);
    // One segment serves grabs of each size, so the largest decides: 1920x1080 and 2560x1440 give
    // 14745600 bytes. A failure is ignored here, since grab tries again and can use GetImage.
    if (largest > 0 && d->shmAvailable) d->ensureSegment(largest);
}

void X11CaptureConnection::prepareSpareBuffer(QSize size) {
    if (size.isEmpty()) return;
    {
        std::lock_guard lock(m_mutex);
        if (d->hasFreeBuffer(size)) return;
    }
    // Made and touched outside the lock: a grab meanwhile is not held up.
    QImage spare(size, QImage::Format_RGB32);
    if (spare.isNull()) return;
    spare.setColorSpace(QColorSpace(QColorSpace::SRgb));
    // Writing the pixels makes the kernel supply the pages now. The colour does not matter,
    // because grab overwrites it.
    spare.fill(Qt::black);
    std::lock_guard lock(m_mutex);
    d->adoptSpare(std::move(spare));
}

bool X11CaptureConnection::releaseIdleBuffers() {
    // Does not wait: any operation holding the lock, not just a grab, gives false.
    std::unique_lock lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    // A buffer somebody still holds stays theirs; the others and the segment's pages go.
    std::erase_if(d->recycled, [](const QImage& image) { return image.isDetached(); });
    // shmAvailable stays set, so ensureSegment makes a new segment at the next grab.
    d->releaseSegment();
    return true;
}

QImage X11CaptureConnection::grab(const QRect& rootPixels) {
    std::lock_guard lock(m_mutex);
    d->connect();
    xcb_connection_t* c = d->c;
    const QRect root(0, 0, d->screen->width_in_pixels, d->screen->height_in_pixels);
    const QRect r = rootPixels.intersected(root);
    if (rootPixels.isEmpty())
        throwServiceError(ScreenCaptureServiceError::kProtocolError,
                          QStringLiteral("Empty grab rectangle"));
    d->checkPixelFormat();
    // Sized for the request, not the clipped part, so the caller gets the size asked for even at a
    // screen edge.
    QImage& out = d->bufferFor(rootPixels.size());
    if (out.isNull())
        throwServiceError(ScreenCaptureServiceError::kProtocolError,
                          QStringLiteral("Grab rectangle too large"));
    // A reused buffer still shows its earlier grab, so the part outside the root must be
    // blackened. A rectangle wholly inside skips this, as its pixels are all overwritten.
    if (r != rootPixels) out.fill(Qt::black);
    if (r.isEmpty()) return out;

    // Copies rows of 32-bit pixels into the image, making every pixel opaque.
    auto copyRows = [&](const uint8_t* src, int srcStride) {
        // A request at (-100, 50) is clipped to start at (0, 50), so dx is 100 and dy is 0.
        const int dx = r.x() - rootPixels.x(), dy = r.y() - rootPixels.y();
        for (int y = 0; y < r.height(); ++y) {
            const auto* s = reinterpret_cast<const uint32_t*>(src + size_t(y) * size_t(srcStride));
            auto* t = reinterpret_cast<uint32_t*>(out.scanLine(dy + y)) + dx;
            // The top byte carries no colour at depth 24, while Format_RGB32 expects 0xff there:
            // 0x00336699 becomes 0xff336699.
            for (int x = 0; x < r.width(); ++x) t[x] = s[x] | 0xff000000u;
        }
    };

    d->checkShm();
    const size_t bytes = size_t(r.width()) * size_t(r.height()) * 4;
    if (d->shmAvailable && d->ensureSegment(bytes)) {
        xcb_generic_error_t* e = nullptr;
        XcbReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            c,
            xcb_shm_get_image(c, d->screen->root, int16_t(r.x()), int16_t(r.y()),
                              uint16_t(r.width()), uint16_t(r.height()), ~0u,
                              XCB_IMAGE_FORMAT_Z_PIXMAP, d->segment.seg, 0),
            &e));
        // The reply arrives after the server has filled the segment, so the pixels can be read
        // now. Rows are packed from its start, even when the segment is larger than the grab.
        if (reply) {
            d->lastGrabUsedShm = true;
            copyRows(static_cast<const uint8_t*>(d->segment.data), r.width() * 4);
            return out;
        }
        std::free(e);
        // Throws if the connection died, so that only a refused grab switches shared memory off.
        d->checkConnection("shared-memory grab");
        // A failing shared-memory grab (for example a server that cannot reach the segment)
        // falls back to GetImage from now on.
        d->releaseSegment();
        // Stays off until disconnect makes checkShm ask again.
        d->shmAvailable = false;
    }

    d->lastGrabUsedShm = false;
    // GetImage replies are limited by the maximum request length; grab in bands.
    const int maxBytes = 8 << 20;
    // At 3840 pixels a row takes 15360 bytes, so a band is 546 rows and a height of 2160 is read
    // as 546, 546, 546 and 522.
    const int bandRows = std::max(1, maxBytes / (r.width() * 4));
    for (int y0 = 0; y0 < r.height(); y0 += bandRows) {
        const int rows = std::min(bandRows, r.height() - y0);
        xcb_generic_error_t* e = nullptr;
        XcbReply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
            c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d->screen->root, int16_t(r.x()),
                          int16_t(r.y() + y0), uint16_t(r.width()), uint16_t(rows), ~0u),
            &e));
        if (!reply) {
            // The text is taken and the error freed before either throw below, so neither leaks
            // it.
            const QString text = xErrorText("grab", e);
            std::free(e);
            d->checkConnection("grab");
            throwServiceError(ScreenCaptureServiceError::kProtocolError, text);
        }
        // The loop below reads width times rows words, so a shorter reply must not reach it.
        if (xcb_get_image_data_length(reply.get()) < r.width() * rows * 4)
            throwServiceError(ScreenCaptureServiceError::kProtocolError,
                              QStringLiteral("Short GetImage reply"));
        // y0 places the band within the image: with 546-row bands, the second starts 546 rows
        // below the first.
        const int dx = r.x() - rootPixels.x(), dy = r.y() - rootPixels.y() + y0;
        const uint8_t* src = xcb_get_image_data(reply.get());
        for (int y = 0; y < rows; ++y) {
            const auto* s =
                reinterpret_cast<const uint32_t*>(src + size_t(y) * size_t(r.width()) * 4);
            auto* t = reinterpret_cast<uint32_t*>(out.scanLine(dy + y)) + dx;
            for (int x = 0; x < r.width(); ++x) t[x] = s[x] | 0xff000000u;
        }
    }
    return out;
}

}  // namespace tavrine
