/*
 * Drives ScreenCaptureManager against a fake service, a fake clock and a shell script standing in
 * for the command-line capture tool, then checks which back end answered, which error reached the
 * caller, and what state and log lines remain. The fixture hands the manager closures over its own
 * fields, so a test steers it by changing a field or the fake service, runs a coroutine with
 * runTask and reads the results. Service failures disable the service at once, spend a budget of
 * three, or leave it untouched; a disabled service sends areas to the tool or refuses them,
 * depending on the reason. Shareable content is cached per manager, so tests that edit the
 * application list after a capture call make() again. A derived fixture adds a scripted frame
 * source for frozen snapshots.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>

#include "EngineTestSupport.h"
#include "FakeTime.h"
#include "LogCapture.h"
#include "TestEnvironment.h"
#include "capture_engine/OneShotFrozenDisplayStreamCapture.h"
#include "capture_engine/ScreenCaptureManager.h"
#include "fakes/FakeFrameSource.h"

using namespace tavrine;
using namespace tavrine::test;

namespace {

using Kind = CaptureError::Kind;

// Returns the error as an exception_ptr so it can be stored in a fake's field and thrown later, or
// rethrown inside a coroutine. The message carries the code, which is why log assertions can look
// for texts such as "service error -3811". The domain is a parameter because the same code means
// something else outside the service's own domain.
std::exception_ptr serviceError(
    int code, const QString& domain = QString::fromLatin1(ScreenCaptureServiceError::kDomain)) {
    return std::make_exception_ptr(
        ScreenCaptureServiceError(code, QStringLiteral("service error %1").arg(code), domain));
}

// Writes an executable /bin/sh script and returns its path.
QString writeScript(const QString& folder, const QString& name, const QString& body) {
    const QString path = folder + QLatin1Char('/') + name;
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(("#!/bin/sh\n" + body + "\n").toUtf8());
    f.close();
    // The owner execute bit is needed for the script to be started as a program through its #!
    // line.
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

// Member order matters here: the manager holds raw pointers to time and closures over this object,
// and being declared last it is destroyed first, while those are still alive.
class ManagerTest : public ::testing::Test {
protected:
    FakeTime time;
    std::shared_ptr<FakeScreenCaptureService> service = FakeScreenCaptureService::singleDisplay();
    // Read through a closure at the moment the manager asks, so a test can flip it after make()
    // without rebuilding the manager.
    bool preflight = true;
    // Decides whether a false preflight counts as a denial. With authority true, a service failure
    // under a false preflight ends in noPermission; with authority false, the tool is still tried.
    bool authority = true;
    LogCapture logs;
    // Script, sample image and recorded arguments live apart from imageFolder, so a test can
    // demand that imageFolder is empty after a capture without seeing the fixture's own files.
    QString toolFolder = makeTempFolder(QStringLiteral("tool"));
    QString imageFolder = makeTempFolder(QStringLiteral("img"));
    QString toolImage = toolFolder + QStringLiteral("/tool.png");
    QString toolPath;
    std::unique_ptr<ScreenCaptureManager> manager;

    void SetUp() override {
        // The tool stand-in records its arguments and copies a known image to the output path.
        patternImage(QSize(101, 51), 8).save(toolImage);
        // The script writes its arguments one per line, then the bodiless loop walks through them
        // so that $last ends up as the final argument, the output path. The two-argument arg()
        // call fills %1 and %2 in one pass; the %s belongs to printf and is left alone.
        toolPath = writeScript(toolFolder, QStringLiteral("tool.sh"),
                               QStringLiteral("printf '%s\\n' \"$@\" > '%1/args.txt'\n"
                                              "for last; do :; done\n"
                                              "cp '%2' \"$last\"")
                                   .arg(toolFolder, toolImage));
        // Lists this very process among the shareable applications, so that the manager can find
        // itself and build a self-excluding filter. Tests of the missing-application path clear
        // this list again.
        service->content.applications.push_back(ShareableApplication{
            ::getpid(), QStringLiteral("com.tavrine.app"), QStringLiteral("Tavrine")});
        // Must come after toolPath is set, because make() copies the path into the dependencies.
        make();
    }

    // Runs while the fixture's members still exist, so leftover background work finishes before
    // the objects it may refer to are destroyed.
    void TearDown() override { drainBackgroundWork(); }

    // Replaces the manager with a new one that has a zero failure count, no disable reason and an
    // empty content cache. It also picks up the current service pointer: a test that assigns a
    // different object to service has to call this again, while changes made inside the same fake
    // are seen without it.
    void make() {
        ScreenCaptureManager::Dependencies c;
        c.permissionDependencies.cgPreflight = [this] { return preflight; };
        c.cgPreflightAuthorityProvider = [this] { return authority; };
        c.service = service;
        c.clock = &time;
        c.scheduler = &time;
        // Tests call handleApplicationDidBecomeActive() themselves, so a real activation on the
        // test desktop must not reset the state halfway through.
        c.observeApplicationActivation = false;
        c.screenshotTool.executable = toolPath;
        c.screenshotTool.temporaryDirectory = [this] { return imageFolder; };
        manager = std::make_unique<ScreenCaptureManager>(std::move(c));
    }

    // Gives the arguments of the latest script run, since the script overwrites the file, or an
    // empty list if it has not run. Skipping empty parts removes the piece after the final
    // newline, but it would also hide an empty argument.
    QStringList toolArguments() const {
        QFile f(toolFolder + QStringLiteral("/args.txt"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // The mere existence of args.txt is the sign of a run, so a test that runs several cases has
    // to call forgetToolRun() in between.
    bool toolRan() const { return QFile::exists(toolFolder + QStringLiteral("/args.txt")); }
    void forgetToolRun() { QFile::remove(toolFolder + QStringLiteral("/args.txt")); }
    QStringList engineLines() const { return logs.messages(QStringLiteral("ScreenCapture")); }
    // Counts lines that hold the fragment anywhere. Checks that use engineLines().contains()
    // instead compare whole lines, so the two are not interchangeable.
    int linesContaining(const QString& fragment) const {
        int n = 0;
        for (const auto& l : engineLines()) n += l.contains(fragment) ? 1 : 0;
        return n;
    }
};

// --- Failure budget and back-end choice ----------------------------------------------------------

TEST_F(ManagerTest, ThreeTransientFailuresDisableTheServiceAndAreasStillCaptureThroughTheTool) {
    // Counts filtered and unfiltered grabs together. Both closures must throw: a filtered grab
    // that fails is retried unfiltered, and if that retry succeeded the capture would succeed and
    // no failure would be counted.
    int serviceGrabs = 0;
    service->filtered = [&](const ContentFilter&, const StreamConfiguration&) -> QImage {
        ++serviceGrabs;
        throw ScreenCaptureServiceError(ScreenCaptureServiceError::kProtocolError,
                                        QStringLiteral("X error 8"));
    };
    service->unfiltered = [&](const QRectF&) -> QImage {
        ++serviceGrabs;
        throw ScreenCaptureServiceError(ScreenCaptureServiceError::kProtocolError,
                                        QStringLiteral("X error 8"));
    };
    const QRectF area(10, 20, 100, 50);
    for (int i = 1; i <= 3; ++i) {
        auto out = runTask(manager->captureArea(area, std::nullopt));
        ASSERT_TRUE(out.succeeded()) << i;
        // This is the size of the script's sample image, not of the 100x50 area asked for, which
        // shows that the picture came from the tool.
        EXPECT_EQ(out.value->size(), QSize(101, 51));
        // One capture costs one unit of the budget, even though the failed filtered grab and its
        // unfiltered retry both hit the service.
        EXPECT_EQ(manager->sckFailureCount(), i);
        EXPECT_TRUE(engineLines().contains(
            QStringLiteral("X server capture transient failure %1/3").arg(i)));
    }
    EXPECT_EQ(manager->sckDisableReason(), SCKDisableReason::transientFailures);
    EXPECT_TRUE(engineLines().contains(
        QStringLiteral("X server capture disabled after 3 transient failures: X error 8")));
    EXPECT_EQ(linesContaining(QStringLiteral("X server capture area failed: X error 8")), 3);

    // With the budget spent, the fourth capture has to leave this number unchanged and log nothing
    // but the line about the tool: the service is skipped, not tried and failed.
    const int grabsBefore = serviceGrabs;
    logs.clear();
    auto fourth = runTask(manager->captureArea(area, std::nullopt));
    ASSERT_TRUE(fourth.succeeded());
    EXPECT_EQ(serviceGrabs, grabsBefore);
    EXPECT_EQ(engineLines(), QStringList{QStringLiteral("Trying screencapture CLI for area")});
    // No temporary image is left behind.
    EXPECT_TRUE(QDir(imageFolder).entryList(QDir::Files).isEmpty());
}

// One row of the fallback table: how the service fails, what the permission closures say and
// whether the tool fails, followed by the expected result, disable reason, failure count and log
// text.
struct FallbackCase {
    const char* name;
    std::function<std::exception_ptr()> serviceFailure;  // null: the service succeeds
    bool preflight;
    bool authority;
    bool toolFails;
    // Expected
    std::optional<Kind> errorKind;  // absent: an image
    bool toolRuns;
    std::optional<SCKDisableReason> reason;
    int count;
    const char* logFragment;
};

TEST_F(ManagerTest, ServiceErrorsMapToTheirResultAndState) {
    // Permanent errors set a reason, leave the count at 0 and do not reach the tool. A
    // system-stopped stream reaches the tool but costs nothing. Other service failures count as
    // one, and the tool follows unless preflight denies with authority. When the tool fails as
    // well, the caller gets the tool's captureFailed.
    const FallbackCase cases[] = {
        {"user declined", [] { return serviceError(ScreenCaptureServiceError::kUserDeclined); },
         true, true, false, Kind::noPermission, false, SCKDisableReason::permissionDenied, 0,
         "X server capture permanently disabled (user declined)"},
        {"declined code in another domain",
         [] {
             // The code alone does not make a declined permission. With a foreign domain the same
             // number is an ordinary transient failure, so the count becomes 1 and the tool is
             // used.
             return serviceError(ScreenCaptureServiceError::kUserDeclined, QStringLiteral("other"));
         },
         true, true, false, std::nullopt, true, std::nullopt, 1,
         "X server capture transient failure 1/3"},
        {"missing entitlements",
         [] { return serviceError(ScreenCaptureServiceError::kMissingEntitlements); }, true, true,
         false, Kind::configurationFailed, false, SCKDisableReason::missingEntitlements, 0,
         "X server capture permanently disabled (missing entitlements)"},
        {"system stopped stream",
         [] { return serviceError(ScreenCaptureServiceError::kSystemStoppedStream); }, true, true,
         false, std::nullopt, true, std::nullopt, 0,
         "X server capture system stopped stream — will retry on next capture"},
        {"transient while preflight denies",
         [] { return serviceError(ScreenCaptureServiceError::kProtocolError); }, false, true, false,
         Kind::noPermission, false, std::nullopt, 1, "X server capture transient failure 1/3"},
        {"transient while a request is fresh",
         [] { return serviceError(ScreenCaptureServiceError::kProtocolError); }, false, false,
         false, std::nullopt, true, std::nullopt, 1, "Trying screencapture CLI for area"},
        {"tool fails while granted",
         [] { return serviceError(ScreenCaptureServiceError::kProtocolError); }, true, true, true,
         Kind::captureFailed, true, std::nullopt, 1, "Trying screencapture CLI for area"},
        {"tool fails while denied",
         [] { return std::make_exception_ptr(CaptureError::noContent(QStringLiteral("x"))); },
         false, false, true, Kind::captureFailed, true, std::nullopt, 1,
         "X server capture area failed"},
        {"service succeeds", nullptr, true, true, false, std::nullopt, false, std::nullopt, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a new manager, otherwise a permanent reason from one row would refuse the
        // next one and the counts would add up.
        make();
        logs.clear();
        forgetToolRun();
        preflight = c.preflight;
        authority = c.authority;
        auto serviceCapture = [&]() -> QCoro::Task<QImage> {
            if (c.serviceFailure) std::rethrow_exception(c.serviceFailure());
            co_return patternImage(QSize(3, 3));
        };
        auto toolCapture = [&]() -> QCoro::Task<QImage> {
            // The shell script is not involved in this test, so the closure creates the marker
            // file that toolRan() looks for.
            QFile(toolFolder + QStringLiteral("/args.txt")).open(QIODevice::WriteOnly);
            if (c.toolFails)
                throw CaptureError::captureFailed(
                    QStringLiteral("screencapture exited with status 1"));
            co_return patternImage(QSize(5, 5));
        };
        auto out = runTask(
            manager->captureWithFallback(QStringLiteral("area"), serviceCapture, toolCapture));
        // Checked first, because the later checks on the error or the image mean nothing for a
        // task that did not complete.
        ASSERT_TRUE(out.finished);
        if (c.errorKind) {
            ASSERT_TRUE(out.captureError());
            EXPECT_EQ(out.captureError()->kind(), *c.errorKind);
        } else {
            ASSERT_TRUE(out.succeeded());
        }
        EXPECT_EQ(toolRan(), c.toolRuns);
        EXPECT_EQ(manager->sckDisableReason(), c.reason);
        EXPECT_EQ(manager->sckFailureCount(), c.count);
        if (*c.logFragment) {
            EXPECT_GE(linesContaining(QString::fromUtf8(c.logFragment)), 1);
        }
    }
}

// A permanent reason is remembered: the second capture gets the same noPermission error without
// running the service closure and without a log line, and this lasts until activation clears the
// reason.
TEST_F(ManagerTest, PermanentReasonsFailAtOnceUntilTheAppBecomesActive) {
    auto declined = [&]() -> QCoro::Task<QImage> {
        std::rethrow_exception(serviceError(ScreenCaptureServiceError::kUserDeclined));
        // Not reached at run time, but without a co_return the lambda would not be a coroutine and
        // the exception would leave the call itself instead of travelling through the task.
        co_return QImage();
    };
    int serviceRuns = 0;
    auto counting = [&]() -> QCoro::Task<QImage> {
        ++serviceRuns;
        co_return patternImage(QSize(2, 2));
    };
    auto tool = []() -> QCoro::Task<QImage> { co_return patternImage(QSize(4, 4)); };
    EXPECT_EQ(runTask(manager->captureWithFallback(QStringLiteral("area"), declined, tool))
                  .captureError()
                  ->kind(),
              Kind::noPermission);
    logs.clear();
    auto again = runTask(manager->captureWithFallback(QStringLiteral("area"), counting, tool));
    EXPECT_EQ(again.captureError()->kind(), Kind::noPermission);
    EXPECT_EQ(serviceRuns, 0);
    EXPECT_TRUE(engineLines().isEmpty());

    // Activation: the service is tried again; the content cache survives it.
    ASSERT_TRUE(runTask(manager->shareableContent(false)).succeeded());
    // Called by hand because make() switches off the observation of real activations.
    manager->handleApplicationDidBecomeActive();
    spin(10);
    EXPECT_FALSE(manager->sckDisableReason());
    EXPECT_TRUE(manager->hasWarmShareableContent());
    EXPECT_TRUE(
        runTask(manager->captureWithFallback(QStringLiteral("area"), counting, tool)).succeeded());
    EXPECT_EQ(serviceRuns, 1);

    // Stronger than activation: it also drops the cached content, where
    // handleApplicationDidBecomeActive() kept it.
    manager->resetSCKFailureFlag();
    EXPECT_FALSE(manager->hasWarmShareableContent());
    EXPECT_TRUE(engineLines().contains(QStringLiteral("X server capture failure flag reset")));
}

// The disable arrives after the manager has already chosen the service for this capture. The later
// success has to win over it, so the reason goes from transientFailures to none and the count from
// 3 to 0.
TEST_F(ManagerTest, AServiceSuccessClearsATransientDisableSetMeanwhile) {
    manager->setSCKServiceState(std::nullopt, 2);
    auto service = [this]() -> QCoro::Task<QImage> {
        manager->setSCKServiceState(SCKDisableReason::transientFailures, 3);  // another capture
        co_return patternImage(QSize(2, 2));
    };
    auto tool = []() -> QCoro::Task<QImage> { co_return QImage(); };
    ASSERT_TRUE(runTask(manager->captureWithFallback(QStringLiteral("fullscreen"), service, tool))
                    .succeeded());
    EXPECT_FALSE(manager->sckDisableReason());
    EXPECT_EQ(manager->sckFailureCount(), 0);
}

// --- Areas --------------------------------------------------------------------------------------

TEST_F(ManagerTest, DegenerateOrUnboundedAreasAreRefusedBeforeAnythingRuns) {
    // Covers a zero width, a NaN, both infinities and a finite but far too distant origin. The
    // expected texts show the rectangle as it was passed in, before any conversion to display
    // space.
    struct Case {
        QRectF rect;
        const char* reason;
    } cases[] = {
        {QRectF(10, 20, 0, 50), "(10.0, 20.0, 0.0, 50.0)"},
        {QRectF(10, 20, 50, qQNaN()), "(10.0, 20.0, 50.0, nan)"},
        {QRectF(qInf(), 20, 50, 50), "(inf, 20.0, 50.0, 50.0)"},
        {QRectF(1e12, 20, 50, 50), "(1000000000000.0, 20.0, 50.0, 50.0)"},
        {QRectF(0.5, -qInf(), 50, 50), "(0.5, -inf, 50.0, 50.0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        logs.clear();
        auto out = runTask(manager->captureArea(c.rect, std::nullopt));
        ASSERT_TRUE(out.captureError());
        // The error and the log line carry the same rectangle text, so a format change has to be
        // made for both.
        EXPECT_EQ(*out.captureError(), CaptureError::invalidRegion(QString::fromUtf8(c.reason)));
        EXPECT_EQ(engineLines(), QStringList{QStringLiteral("Rejecting degenerate capture rect: ") +
                                             QString::fromUtf8(c.reason)});
    }
    // The refusal comes before any side effect: no content query, no unfiltered grab, no tool run
    // and no temporary file.
    EXPECT_EQ(service->contentQueries, 0);
    EXPECT_TRUE(service->unfilteredRects.empty());
    EXPECT_FALSE(toolRan());
    EXPECT_TRUE(QDir(imageFolder).entryList(QDir::Files).isEmpty());

    // A negative width is a width of 10.
    EXPECT_TRUE(runTask(manager->captureArea(QRectF(10, 20, -10, 50), std::nullopt)).succeeded());
}

// Screen rectangles count y upwards from the bottom and display rectangles count it downwards from
// the top. For the first case on the 1080-high screen, y becomes 1080 - 20.25 - 50 = 1009.75.
// Rounding outwards then turns x 10.5 to 110.5 into 10 to 111 and y 1009.75 to 1059.75 into 1009
// to 1060, which is 101x51.
TEST_F(ManagerTest, AreasConvertToDisplaySpaceOnTheirOwnDisplay) {
    service->addDisplay(7, QRectF(1920, 0, 1280, 1024), 1.0, QStringLiteral("B"));
    // The index selects from service->screenList: 0 is the display the fake starts with, 1 the one
    // added above. In the second case y is 1024 - 20 - 50 = 954, so flipping against the main
    // screen's height of 1080 would give a wrong row.
    struct Case {
        QRectF rect;
        int screenIndex;
        QRectF displayRect;
    } cases[] = {
        {QRectF(10.5, 20.25, 100, 50), 0, QRectF(10, 1009, 101, 51)},
        {QRectF(10, 20, 100, 50), 1, QRectF(1930, 954, 100, 50)},  // the screen is 1024 high
    };
    for (const auto& c : cases) {
        // Cleared for each case so that the single recorded request belongs to this capture.
        service->filteredRequests.clear();
        auto out =
            runTask(manager->captureArea(c.rect, service->screenList[size_t(c.screenIndex)]));
        ASSERT_TRUE(out.succeeded());
        ASSERT_EQ(service->filteredRequests.size(), 1u);
        const auto& [filter, configuration] = service->filteredRequests.front();
        const QRectF display = filter.display->frame;
        // sourceRect is relative to its display, so the display's origin is added back before
        // comparing. For the second case (10, 954) becomes (1930, 954).
        EXPECT_EQ(configuration.sourceRect->translated(display.topLeft()), c.displayRect);
        EXPECT_EQ(configuration.width, qint64(c.displayRect.width()));
        EXPECT_EQ(out.value->size(), c.displayRect.size().toSize());
    }
    // The last argument is the height used for the flip: 1080 - 20 - 50 = 1010, with x moved by
    // the display's left edge to 1930.
    EXPECT_EQ(ScreenCaptureManager::screenLocalToDisplay(QRectF(10, 20, 100, 50),
                                                         QRectF(1920, 0, 1920, 1080), 1080),
              QRectF(1930, 1010, 100, 50));
}

TEST_F(ManagerTest, ToolGetsTheAreaAsRootPixelGeometryAndTheOutputPath) {
    // Starting with the budget already spent sends the capture straight to the tool, without
    // having to make the service fail three times.
    manager->setSCKServiceState(SCKDisableReason::transientFailures, 3);
    auto out = runTask(manager->captureArea(QRectF(10.5, 20.25, 100, 50), std::nullopt));
    ASSERT_TRUE(out.succeeded());
    const QStringList args = toolArguments();
    ASSERT_EQ(args.size(), 4);
    // The geometry is width x height + left + top in root pixels with the origin at the top, after
    // the same flip and outward rounding that a service capture gets.
    EXPECT_EQ(args.mid(0, 3), (QStringList{"-g", "101x51+10+1009", "-u"}));
    EXPECT_TRUE(args[3].startsWith(imageFolder + QStringLiteral("/tavrine-")));
    EXPECT_TRUE(args[3].endsWith(QStringLiteral(".png")));
    // The file name has exactly 36 characters between its prefix and its suffix.
    EXPECT_EQ(QFileInfo(args[3]).fileName().size(), QStringLiteral("tavrine-.png").size() + 36);
    // The manager removes the temporary file once the image is loaded, so the returned image must
    // not depend on the file.
    EXPECT_FALSE(QFile::exists(args[3]));
    EXPECT_TRUE(samePixels(*out.value, QImage(toolImage)));
}

// The display measures 960x540 points at scale 2, so the tool has to be asked for 1920x1080
// pixels. Passing the point size would capture a quarter of the screen.
TEST_F(ManagerTest, FullscreenOfADisplayWithScaleTwoUsesItsNativePixels) {
    service = std::make_shared<FakeScreenCaptureService>();
    service->addDisplay(3, QRectF(0, 0, 960, 540), 2.0, QStringLiteral("hidpi"));
    // A fullscreen capture without a given screen takes the main display, so the new fake has to
    // name one.
    service->mainID = 3;
    make();
    manager->setSCKServiceState(SCKDisableReason::transientFailures, 3);
    ASSERT_TRUE(runTask(manager->captureFullscreen(std::nullopt)).succeeded());
    EXPECT_EQ(toolArguments().mid(0, 2), (QStringList{"-g", "1920x1080+0+0"}));
}

// --- Self-exclusion -----------------------------------------------------------------------------

TEST_F(ManagerTest, SelfExclusionFallsBackToAnUnfilteredCaptureAndSaysWhy) {
    service->addDisplay(7, QRectF(1920, 0, 1280, 1024), 1.0, QStringLiteral("B"));
    // Across two displays: no single display holds it.
    const QRectF across(1900, 100, 50, 50);
    // The task succeeds but holds an empty result. That is how the caller learns that no
    // self-excluding capture was possible and that it has to capture unfiltered; it is not an
    // error. The rectangle spans x 1900 to 1950 and so crosses the display edge at 1920.
    auto out = runTask(manager->sckCaptureExcludingSelf(across));
    ASSERT_TRUE(out.succeeded());
    EXPECT_FALSE(*out.value);
    EXPECT_TRUE(engineLines().contains(
        QStringLiteral("No single-display self-excluding filter for rect (1900.0, 100.0, 50.0, "
                       "50.0); capturing without self-exclusion")));

    // Our own application missing: the lookup's line, then the no-single-display line.
    logs.clear();
    service->content.applications.clear();
    // A new manager starts without cached content, so the emptied application list is really read.
    // The same holds for the make() after the application is put back.
    make();
    out = runTask(manager->sckCaptureExcludingSelf(QRectF(0, 0, 10, 10)));
    EXPECT_FALSE(*out.value);
    EXPECT_EQ(
        engineLines(),
        (QStringList{
            QStringLiteral(
                "Current app not in shareable applications; capturing without self-exclusion"),
            QStringLiteral("No single-display self-excluding filter for rect (0.0, 0.0, 10.0, "
                           "10.0); capturing without self-exclusion")}));

    // A failing filtered screenshot is retried once, unfiltered; the caller never sees its error.
    service->content.applications.push_back(ShareableApplication{
        ::getpid(), QStringLiteral("com.tavrine.app"), QStringLiteral("Tavrine")});
    make();
    service->filtered = [](const ContentFilter&, const StreamConfiguration&) -> QImage {
        throw ScreenCaptureServiceError(ScreenCaptureServiceError::kProtocolError,
                                        QStringLiteral("X error 3"));
    };
    service->unfilteredRects.clear();
    auto area = runTask(manager->captureArea(QRectF(0, 0, 10, 10), std::nullopt));
    ASSERT_TRUE(area.succeeded());
    EXPECT_EQ(service->unfilteredRects.size(), 1u);
    // The unfiltered retry succeeded, so the capture as a whole counts as a success and costs
    // nothing from the budget.
    EXPECT_EQ(manager->sckFailureCount(), 0);
    EXPECT_GE(linesContaining(QStringLiteral(
                  "Self-excluding screenshot failed; retrying without self-exclusion: X error 3")),
              1);
}

// An application matches by process ID or by identifier. No entry has process 999, so the
// identifier decides and the first of two matches, 200, is taken. In the second call there is no
// identifier and process 300 is found by its ID alone.
TEST_F(ManagerTest, OwnApplicationLookupTakesTheFirstMatch) {
    const std::vector<ShareableApplication> apps{
        {100, QStringLiteral("other"), QStringLiteral("Other")},
        {200, QStringLiteral("com.tavrine.app"), QStringLiteral("First")},
        {300, QStringLiteral("com.tavrine.app"), QStringLiteral("Second")}};
    auto own = manager->ownShareableApplications(apps, 999, QStringLiteral("com.tavrine.app"));
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own.front().processID, 200);
    own = manager->ownShareableApplications(apps, 300, std::nullopt);
    ASSERT_EQ(own.size(), 1u);
    EXPECT_EQ(own.front().applicationName, "Second");
}

TEST_F(ManagerTest, PixelSizesRoundUpAndNeverFallBelowOne) {
    // 0.4 points at scale 2 are 0.8 pixels, which round up to 1. Below, 100.2 x 2 = 200.4 becomes
    // 201, while 50 x 2 = 100 is whole already and stays.
    auto c =
        ScreenCaptureManager::makeRectStreamConfiguration(QRectF(0, 0, 0.4, 0.4), QPointF(), 2.0);
    EXPECT_EQ(c.width, 1);
    EXPECT_EQ(c.height, 1);
    c = ScreenCaptureManager::makeRectStreamConfiguration(QRectF(1930, 10, 100.2, 50),
                                                          QPointF(1920, 0), 2.0);
    EXPECT_EQ(c.width, 201);
    EXPECT_EQ(c.height, 100);
    // The display origin (1920, 0) is subtracted, and the rectangle stays in unrounded points;
    // rounding applies to the pixel sizes alone.
    EXPECT_EQ(*c.sourceRect, QRectF(10, 10, 100.2, 50));
    CaptureScreen screen;
    screen.frame = QRectF(0, 0, 1512, 982.5);
    screen.backingScaleFactor = 2;
    c = ScreenCaptureManager::makeDisplayStreamConfiguration(screen);
    EXPECT_EQ(c.width, 3024);
    EXPECT_EQ(c.height, 1965);
    // A missing sourceRect stands for the whole display.
    EXPECT_FALSE(c.sourceRect);
}

TEST_F(ManagerTest, DecimalAndRectangleTexts) {
    // Whole numbers keep one decimal, and very small or large values switch to an exponent of at
    // least two digits. These texts end up in log lines and error messages that other tests
    // compare literally.
    const std::pair<double, const char*> numbers[] = {
        {10, "10.0"},    {0.5, "0.5"},    {1009.75, "1009.75"}, {-10, "-10.0"},
        {1e-5, "1e-05"}, {1e16, "1e+16"}, {qQNaN(), "nan"},     {2, "2.0"}};
    for (const auto& [v, text] : numbers) EXPECT_EQ(ScreenCaptureManager::shortestDecimal(v), text);
    // Rounds outwards: the left and top edges go down, and the right and bottom edges go up from
    // 110.5 to 111 and from 1059.75 to 1060. A plain rounding of the size would give 100x50 and
    // cut off the edges.
    EXPECT_EQ(ScreenCaptureManager::rectIntegral(QRectF(10.5, 1009.75, 100, 50)),
              QRectF(10, 1009, 101, 51));
}

// --- Screens ------------------------------------------------------------------------------------

TEST_F(ManagerTest, ScreenLookupFallsBackToTheMainDisplayAndFailsWithoutScreens) {
    // Gets a frame but no display ID, so the lookup has nothing to match and takes the service's
    // main display, 42.
    CaptureScreen noID;
    noID.frame = QRectF(0, 0, 800, 600);
    service->mainID = 42;
    EXPECT_EQ(manager->screenDisplayID(noID).second, 42u);
    service->screenList.clear();
    // Uses try and catch instead of EXPECT_THROW because the kind of the error has to be checked
    // too.
    try {
        manager->screenDisplayID(std::nullopt);
        FAIL() << "expected noDisplay";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), Kind::noDisplay);
    }
}

// --- Content cache ------------------------------------------------------------------------------

TEST_F(ManagerTest, ContentIsReusedForLessThanSixtySecondsWithTheSameDisplayCount) {
    ASSERT_TRUE(runTask(manager->shareableContent(false)).succeeded());
    EXPECT_EQ(service->contentQueries, 1);
    // The limit is exclusive: at 59.9 s the content is still served from the cache, and at exactly
    // 60 s it counts as old and is queried again.
    time.advanceSeconds(59.9);
    EXPECT_TRUE(manager->hasWarmShareableContent());
    runTask(manager->shareableContent(false));
    EXPECT_EQ(service->contentQueries, 1);
    time.advanceSeconds(0.1);
    EXPECT_FALSE(manager->hasWarmShareableContent());
    runTask(manager->shareableContent(false));
    EXPECT_EQ(service->contentQueries, 2);
    // Passing true queries again even though the cache was filled a moment ago.
    runTask(manager->shareableContent(true));
    EXPECT_EQ(service->contentQueries, 3);
    // A display was connected: fetched again though young.
    service->screenList.push_back(service->screenList.front());
    // The added screen is a plain copy of the first, so it is the changed number of screens that
    // makes the young cache unusable.
    runTask(manager->shareableContent(false));
    EXPECT_EQ(service->contentQueries, 4);
}

TEST_F(ManagerTest, ContentIsStampedWithTheTimeBeforeTheQueryAndAFailedQueryKeepsTheCache) {
    // Makes the query itself last two seconds of fake time. Adding 58 s brings the age to 60 s
    // when measured from the start of the query, but only 58 s from its end, so a stamp taken
    // afterwards would leave the query count at 1.
    service->duringContentQuery = [this] { time.advanceSeconds(2); };
    runTask(manager->shareableContent(false));
    service->duringContentQuery = nullptr;
    time.advanceSeconds(58);  // 60 s after the query began
    runTask(manager->shareableContent(false));
    EXPECT_EQ(service->contentQueries, 2);

    // A forced refresh that fails passes the service's error to the caller, but it neither
    // discards the older content nor spends the failure budget.
    service->contentError = serviceError(ScreenCaptureServiceError::kProtocolError);
    auto failed = runTask(manager->shareableContent(true));
    EXPECT_TRUE(failed.threw<ScreenCaptureServiceError>());
    EXPECT_TRUE(manager->hasWarmShareableContent());
    EXPECT_EQ(manager->sckFailureCount(), 0);
}

// Prewarming is optional work: without permission it does not query at all, and a failing query
// becomes a log line while the task itself still succeeds and the budget stays whole.
TEST_F(ManagerTest, PrewarmNeedsAGrantedPreflightAndAnActiveServiceAndOnlyLogsFailures) {
    preflight = false;
    runTask(manager->prewarmWindowContent());
    EXPECT_EQ(service->contentQueries, 0);
    preflight = true;
    service->contentError = serviceError(ScreenCaptureServiceError::kProtocolError);
    auto out = runTask(manager->prewarmWindowContent());
    EXPECT_TRUE(out.succeeded());
    EXPECT_EQ(manager->sckFailureCount(), 0);
    EXPECT_GE(linesContaining(
                  QStringLiteral("Window shareable content prewarm skipped: service error -3811")),
              1);
}

// --- Windows ------------------------------------------------------------------------------------

ContentFilter windowFilterFor(QRectF frame, double scale) {
    // The ID is arbitrary; the tests vary the frame and the scale, from which the pixel size is
    // computed.
    ShareableWindow w;
    w.windowID = 77;
    w.frame = frame;
    return ContentFilter::forWindow(w, scale);
}

TEST_F(ManagerTest, WindowGeometryAndPixelSizes) {
    // A zero width cannot be captured, so the window is reported as unavailable, with the
    // offending geometry in the message.
    auto out = runTask(manager->captureWindow(windowFilterFor(QRectF(0, 0, 0, 100), 2)));
    EXPECT_EQ(
        *out.captureError(),
        CaptureError::windowUnavailable(QStringLiteral(
            "Selected window geometry became invalid: rect=(0.0, 0.0, 0.0, 100.0) scale=2.0")));
    out = runTask(manager->captureWindow(windowFilterFor(QRectF(5, 5, 100.2, 50), 2)));
    ASSERT_TRUE(out.succeeded());
    EXPECT_EQ(service->filteredRequests.back().second.width, 201);
    EXPECT_EQ(service->filteredRequests.back().second.height, 100);
    // No sourceRect is set, since the filter already limits the capture to the window.
    EXPECT_FALSE(service->filteredRequests.back().second.sourceRect);
    try {
        // 1e300 is finite but does not fit a pixel size, so it has to be refused before it is
        // converted to an integer. The third argument becomes the start of the message.
        ScreenCaptureManager::pixelDimension(QStringLiteral("width"), 1e300, QStringLiteral("g"));
        FAIL();
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.logDescription(), QStringLiteral("g out-of-range width=1e+300"));
    }
}

TEST_F(ManagerTest, WindowCaptureOutcomesAndTheBudget) {
    // No image: the window is gone; the budget is untouched.
    service->filtered = [](const ContentFilter&, const StreamConfiguration&) { return QImage(); };
    // A null image without an exception means the window had nothing to show, which says nothing
    // about the health of the service.
    auto out = runTask(manager->captureWindow(windowFilterFor(QRectF(0, 0, 10, 10), 1)));
    EXPECT_EQ(*out.captureError(), CaptureError::windowUnavailable(QStringLiteral(
                                       "Selected window capture produced no image content")));
    EXPECT_EQ(manager->sckFailureCount(), 0);

    // A service error is logged, counted and passed on unchanged.
    service->filtered = [](const ContentFilter&, const StreamConfiguration&) -> QImage {
        throw ScreenCaptureServiceError(ScreenCaptureServiceError::kProtocolError,
                                        QStringLiteral("X error 9"));
    };
    out = runTask(manager->captureWindow(windowFilterFor(QRectF(0, 0, 10, 10), 1)));
    EXPECT_TRUE(out.threw<ScreenCaptureServiceError>());
    // Window captures have no tool to fall back on, yet their failures spend the same budget as
    // area captures.
    EXPECT_EQ(manager->sckFailureCount(), 1);
    EXPECT_TRUE(engineLines().contains(QStringLiteral("X server captureWindow failed: X error 9")));

    // Works while the service is refused for areas, and leaves that reason alone.
    service->filtered = nullptr;
    manager->setSCKServiceState(SCKDisableReason::permissionDenied, 0);
    EXPECT_TRUE(
        runTask(manager->captureWindow(windowFilterFor(QRectF(0, 0, 10, 10), 1))).succeeded());
    EXPECT_EQ(manager->sckDisableReason(), SCKDisableReason::permissionDenied);
    // Unlike permissionDenied above, a transient disable is lifted by a successful window capture,
    // because the success proves that the service works again.
    manager->setSCKServiceState(SCKDisableReason::transientFailures, 3);
    EXPECT_TRUE(
        runTask(manager->captureWindow(windowFilterFor(QRectF(0, 0, 10, 10), 1))).succeeded());
    EXPECT_FALSE(manager->sckDisableReason());
}

// What the terminal shows of a failing capture names this desktop's capture, the X server, and
// never the other platform's capture framework.
TEST_F(ManagerTest, CaptureFailuresAreLoggedAsTheXServersCapture) {
    // No image from the X server: the tool takes over, and the line says what gave nothing.
    service->filtered = [](const ContentFilter&, const StreamConfiguration&) { return QImage(); };
    // Both the filtered and the unfiltered route return a null image, so the service cannot
    // deliver the area and the tool has to.
    service->unfiltered = [](const QRectF&) { return QImage(); };
    ASSERT_TRUE(runTask(manager->captureArea(QRectF(10, 20, 100, 50), std::nullopt)).succeeded());
    EXPECT_TRUE(engineLines().contains(QStringLiteral(
        "X server capture area failed: X server screenshot did not produce an image. Try again.")))
        << engineLines().join(QLatin1Char('\n')).toStdString();

    // Every kind of failure the service reports, a window's, a frozen snapshot's and the resets.
    auto tool = []() -> QCoro::Task<QImage> { co_return patternImage(QSize(4, 4)); };
    for (int code :
         {ScreenCaptureServiceError::kUserDeclined, ScreenCaptureServiceError::kMissingEntitlements,
          ScreenCaptureServiceError::kSystemStoppedStream,
          ScreenCaptureServiceError::kProtocolError}) {
        // Starts each code with clean state, otherwise the first permanent reason would block the
        // codes after it. The log belongs to the fixture and keeps the lines of all these
        // managers.
        make();
        // Three rounds are what the transient code needs to reach its "disabled after 3" line.
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto failing = [code]() -> QCoro::Task<QImage> {
                std::rethrow_exception(serviceError(code));
                co_return QImage();
            };
            runTask(manager->captureWithFallback(QStringLiteral("fullscreen"), failing, tool));
        }
    }
    service->filtered = [](const ContentFilter&, const StreamConfiguration&) -> QImage {
        throw ScreenCaptureServiceError(ScreenCaptureServiceError::kProtocolError,
                                        QStringLiteral("X error 9"));
    };
    runTask(manager->captureWindow(windowFilterFor(QRectF(0, 0, 10, 10), 1)));
    service->contentError = serviceError(ScreenCaptureServiceError::kProtocolError);
    runTask(manager->captureFrozenDisplaySnapshot(std::nullopt));
    manager->refreshSCKFailureFlag();
    manager->resetSCKFailureFlag();

    const QStringList lines = engineLines();
    for (const char* expected :
         {"X server capture fullscreen failed: service error -3801",
          "X server capture permanently disabled (user declined)",
          "X server capture permanently disabled (missing entitlements)",
          "X server capture system stopped stream — will retry on next "
          "capture",
          "X server capture disabled after 3 transient failures: "
          "service error -3811",
          "X server captureWindow failed: X error 9", "X server capture failure flag reset"})
        EXPECT_TRUE(lines.contains(QString::fromUtf8(expected))) << expected;
    // Goes through the whole log, not just the expected lines, so a stray message with the other
    // name fails the test too.
    for (const QString& line : lines) {
        EXPECT_FALSE(line.contains(QStringLiteral("SCK"))) << line.toStdString();
        EXPECT_FALSE(line.contains(QStringLiteral("ScreenCaptureKit"))) << line.toStdString();
    }
}

// --- Frozen snapshots ---------------------------------------------------------------------------

class FrozenManagerTest : public ManagerTest {
protected:
    // Shared between the test and the fake sources: the test sets frames or a stop error
    // beforehand and can still read the start and stop counts after the manager has destroyed its
    // source.
    std::shared_ptr<FakeFrameSource::Shared> stream = std::make_shared<FakeFrameSource::Shared>();
    // Counts created sources, so a test can prove that a refusal came before any stream was made.
    int operationsMade = 0;

    void SetUp() override {
        ManagerTest::SetUp();
        // Can be installed after the manager was built, because the manager uses the same fake
        // service object.
        service->frameSources = [this](const ContentFilter&, const StreamConfiguration&) {
            ++operationsMade;
            return std::make_unique<FakeFrameSource>(stream);
        };
    }
};

TEST_F(FrozenManagerTest, SnapshotOfTheScreensDisplayLeavingOurselvesOut) {
    service->frameSources = [this](const ContentFilter& f, const StreamConfiguration& c) {
        EXPECT_EQ(f.display->displayID, 1u);
        EXPECT_EQ(f.excludedApplications.size(), 1u);
        // EXPECT does not stop on failure, so front() needs this guard against an empty list.
        // ASSERT is no option here, since it returns without a value and this lambda must return a
        // source.
        if (!f.excludedApplications.empty()) {
            EXPECT_EQ(f.excludedApplications.front().processID, ::getpid());
        }
        EXPECT_EQ(c.width, 1920);
        EXPECT_EQ(c.height, 1080);
        return std::make_unique<FakeFrameSource>(stream);
    };
    stream->frames = {frameWith(0, patternImage(QSize(1920, 1080)))};
    auto out = runTask(manager->captureFrozenDisplaySnapshot(std::nullopt));
    ASSERT_TRUE(out.succeeded());
    EXPECT_EQ(out.value->size(), QSize(1920, 1080));
}

// The reason alone causes the refusal, as the count is set to 0. Unlike captureWithFallback, which
// reports noPermission for a declined permission, a snapshot gives the same captureFailed for all
// three reasons.
TEST_F(FrozenManagerTest, RefusedWhileTheServiceIsDisabledWithoutMakingAStream) {
    for (auto reason : {SCKDisableReason::permissionDenied, SCKDisableReason::missingEntitlements,
                        SCKDisableReason::transientFailures}) {
        manager->setSCKServiceState(reason, 0);
        auto out = runTask(manager->captureFrozenDisplaySnapshot(std::nullopt));
        EXPECT_EQ(*out.captureError(),
                  CaptureError::captureFailed(QStringLiteral(
                      "Freeze snapshot unavailable while X server capture is disabled")));
    }
    EXPECT_EQ(operationsMade, 0);
}

TEST_F(FrozenManagerTest, ContentAndTargetFailures) {
    // A failed content lookup reaches the caller unchanged and is logged as ignored, so a
    // transient lookup error does not spend the budget.
    service->contentError = serviceError(ScreenCaptureServiceError::kProtocolError);
    auto out = runTask(manager->captureFrozenDisplaySnapshot(std::nullopt));
    EXPECT_TRUE(out.threw<ScreenCaptureServiceError>());
    EXPECT_TRUE(engineLines().contains(
        QStringLiteral("X server capture transient shareableContentLookup failure "
                       "ignored for disable budget: service error -3811")));
    EXPECT_EQ(manager->sckFailureCount(), 0);

    // A permanent error during the lookup is not ignored: it becomes configurationFailed and
    // disables the service, just as it does in an area capture.
    service->contentError = serviceError(ScreenCaptureServiceError::kMissingEntitlements);
    out = runTask(manager->captureFrozenDisplaySnapshot(std::nullopt));
    EXPECT_EQ(out.captureError()->kind(), Kind::configurationFailed);
    EXPECT_EQ(manager->sckDisableReason(), SCKDisableReason::missingEntitlements);

    // Clears the reason just set; otherwise the next snapshot would be refused before it came to
    // look for a display.
    manager->refreshSCKFailureFlag();
    service->contentError = nullptr;
    // The screen list stays filled, so the screen itself is found but has no shareable
    // counterpart. The earlier lookups failed and cached nothing, so the emptied list is what the
    // manager reads.
    service->content.displays.clear();
    logs.clear();
    out = runTask(manager->captureFrozenDisplaySnapshot(std::nullopt));
    EXPECT_EQ(*out.captureError(), CaptureError::captureFailed(QStringLiteral(
                                       "Failed to resolve shareable display for freeze snapshot")));
    EXPECT_TRUE(engineLines().isEmpty());
    EXPECT_EQ(operationsMade, 0);
}

// Two lines are expected for one failure: the failure itself and the note that the budget ignores
// it. The same error from an area or window capture would have counted as one.
TEST_F(FrozenManagerTest, StreamFailuresAreLoggedButNeverSpendTheBudget) {
    stream->stopBySystem = serviceError(ScreenCaptureServiceError::kProtocolError);
    auto out = runTask(manager->captureFrozenDisplaySnapshot(std::nullopt));
    EXPECT_TRUE(out.threw<ScreenCaptureServiceError>());
    EXPECT_EQ(manager->sckFailureCount(), 0);
    EXPECT_TRUE(engineLines().contains(
        QStringLiteral("X server captureFrozenDisplaySnapshot failed: service error -3811")));
    EXPECT_TRUE(
        engineLines().contains(QStringLiteral("X server capture transient freezeSnapshot failure "
                                              "ignored for disable budget: service error -3811")));
}

TEST_F(FrozenManagerTest, CancellationBeforeTheStartAndWhileRunning) {
    // A token cancelled beforehand must end the snapshot before the stream starts.
    CancelSource early;
    early.cancel();
    auto out = runTask(manager->captureFrozenDisplaySnapshot(std::nullopt, early.token()));
    EXPECT_EQ(out.captureError()->kind(), Kind::cancelled);
    EXPECT_EQ(stream->starts, 0);

    CancelSource late;  // no frames: the stream runs until cancelled
    // This timer runs on real time, not on FakeTime, and fires from the event loop while runTask
    // waits. With no frames scripted, cancelling is what ends the stream.
    QTimer::singleShot(30, [&] { late.cancel(); });
    out = runTask(manager->captureFrozenDisplaySnapshot(std::nullopt, late.token()));
    EXPECT_EQ(out.captureError()->kind(), Kind::cancelled);
    // The counters cover both halves of the test, so the single start and the single stop belong
    // to the second snapshot, whose stream was shut down after the cancellation.
    EXPECT_EQ(stream->starts, 1);
    EXPECT_EQ(stream->stops, 1);
    EXPECT_TRUE(
        engineLines().contains(QStringLiteral("Freeze snapshot cancelled before completion")));
    EXPECT_EQ(manager->sckFailureCount(), 0);
}

}  // namespace
