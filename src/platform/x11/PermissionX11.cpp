#include "platform/x11/PermissionX11.h"

#include <QString>
#include <QtGlobal>

namespace tavrine::x11permission {

bool isWaylandSession() {
    if (qEnvironmentVariable("XDG_SESSION_TYPE")
            .compare(QLatin1String("wayland"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    return qEnvironmentVariable("DISPLAY").isEmpty();
}

}  // namespace tavrine::x11permission
