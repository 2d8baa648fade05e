/*
 * Plays a themed sound event through one libcanberra context that is created on the first play()
 * and kept for the life of the process.
 */
#include "platform/system/CaptureSound.h"

#include <canberra.h>

#include "platform/foundation/Logger.h"

namespace tavrine {

namespace {

const Logger& soundLog() {
    static const Logger log(QStringLiteral("com.tavrine.app"), QStringLiteral("Sound"));
    return log;
}

// One context for the whole process, made on first use; null when libcanberra cannot start.
ca_context* soundContext() {
    // The initialiser runs once, so a null from a failed creation is kept too: it is logged that
    // one time, and later plays return at once without trying again.
    static ca_context* context = [] {
        ca_context* c = nullptr;
        if (const int rc = ca_context_create(&c); rc != CA_SUCCESS) {
            soundLog().error(QStringLiteral("Capture sound unavailable: {}"),
                             {pub(QString::fromUtf8(ca_strerror(rc)))});
            return static_cast<ca_context*>(nullptr);
        }
        ca_context_change_props(c, CA_PROP_APPLICATION_NAME, "Tavrine", CA_PROP_APPLICATION_ID,
                                "com.tavrine.app", nullptr);
        return c;
    }();
    return context;
}

}  // namespace

void CaptureSound::play() {
    ca_context* context = soundContext();
    if (!context) return;
    const QByteArray event = eventID.toUtf8();
    const int rc = ca_context_play(context, 0, CA_PROP_EVENT_ID, event.constData(),
                                   CA_PROP_EVENT_DESCRIPTION, "Screenshot taken", nullptr);
    if (rc != CA_SUCCESS) {
        // Stays set for the process, so a session without a sound server logs one line rather than
        // one per capture.
        static bool logged = false;
        if (!logged) {
            logged = true;
            soundLog().error(QStringLiteral("Capture sound failed: {}"),
                             {pub(QString::fromUtf8(ca_strerror(rc)))});
        }
    }
}

}  // namespace tavrine
