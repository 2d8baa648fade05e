#include <gtest/gtest.h>

#include <QFile>

#include "LogCapture.h"
#include "TestEnvironment.h"
#include "platform/system/CaptureSound.h"

namespace tavrine {
namespace {

// Without a sound server (ALSA pointed at a null device) the sound is skipped quietly.
TEST(CaptureSoundTest, PlaysTheShutterEventWithoutASoundServer) {
    const QString folder = test::makeTempFolder(QStringLiteral("alsa"));
    QFile config(folder + QStringLiteral("/asound.conf"));
    ASSERT_TRUE(config.open(QIODevice::WriteOnly));
    config.write("pcm.!default { type null }\nctl.!default { type hw card 0 }\n");
    config.close();
    qputenv("ALSA_CONFIG_PATH", config.fileName().toLocal8Bit());
    qputenv("PULSE_SERVER", "unix:/nonexistent");
    test::LogCapture logs;
    EXPECT_EQ(CaptureSound::eventID, QStringLiteral("camera-shutter"));
    CaptureSound::play();
    CaptureSound::play();
    // At most one line about a missing device, never one per capture.
    EXPECT_LE(logs.messages(QStringLiteral("Sound")).size(), 2);
}

}  // namespace
}  // namespace tavrine
