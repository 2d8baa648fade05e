#pragma once

// A system tray for the end-to-end tests: trayer docked at the top right of screen 0 (120 x 32
// pixels), started by absolute path and stopped by its PID, and where our icon shows in it.
#include <xcb/xcb.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <QStringList>
#include <QTest>
#include <cstdlib>
#include <cstring>

#include "TestEnvironment.h"
#include "XvfbServer.h"

namespace tavrine {

// The tray host owns the system tray selection of screen 0 once it is up.
inline bool trayHostReady() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool ready = false;
    if (!xcb_connection_has_error(c)) {
        const char* name = "_NET_SYSTEM_TRAY_S0";
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
        if (atom) {
            xcb_get_selection_owner_reply_t* owner =
                xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
            ready = owner && owner->owner != XCB_NONE;
            std::free(owner);
            std::free(atom);
        }
    }
    xcb_disconnect(c);
    return ready;
}

// The icon's dark pixels inside the tray host's strip at the top right; their bounding box, or
// an empty rectangle while the icon is not there.
inline QRect iconInTray(const QImage& screen) {
    QRect box;
    int n = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = screen.width() - 120; x < screen.width(); ++x) {
            const QColor c = screen.pixelColor(x, y);
            if (qAbs(c.red() - 0x2b) < 12 && qAbs(c.green() - 0x3a) < 12 &&
                qAbs(c.blue() - 0x55) < 12) {
                box |= QRect(x, y, 1, 1);
                ++n;
            }
        }
    return n > 20 ? box : QRect();
}

// trayer as a child of the test: up once it owns the tray selection; stopped by its PID.
class TrayHost {
public:
    TrayHost() = default;
    TrayHost(const TrayHost&) = delete;
    TrayHost& operator=(const TrayHost&) = delete;
    ~TrayHost() { stop(); }

    bool start() {
        m_pid = test::startChild(
            QStringLiteral("/usr/bin/trayer"),
            {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
             QStringLiteral("right"), QStringLiteral("--widthtype"), QStringLiteral("pixel"),
             QStringLiteral("--width"), QStringLiteral("120"), QStringLiteral("--heighttype"),
             QStringLiteral("pixel"), QStringLiteral("--height"), QStringLiteral("32"),
             QStringLiteral("--transparent"), QStringLiteral("false")});
        return m_pid > 0 && QTest::qWaitFor([] { return trayHostReady(); }, test::kEventWaitMs);
    }
    void stop() {
        if (m_pid > 0) test::stopChild(m_pid);
        m_pid = -1;
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

}  // namespace tavrine
