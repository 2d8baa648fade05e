/*
 * Follows a window pick from request to capture, with a fake system picker whose answers are given
 * by the test. A pick registers an observer and activates the picker; the test then calls that
 * observer as the system would, or lets time run out. A selection is kept as a pending filter
 * until one capture takes it or a new pick drops it. Each pick has a session number, so a late
 * answer to an earlier pick can be recognised and ignored.
 */
#include <gtest/gtest.h>

#include "FakeTime.h"
#include "LogCapture.h"
#include "capture/session/WindowPickerManager.h"
#include "fakes/FakeScreenCaptureManaging.h"

using namespace tavrine;
using Result = WindowPickerManager::Result;

namespace {

// Records what the manager asks for and never answers by itself. It holds strong references to its
// observers, so whether one is still registered depends only on the manager removing it.
class FakePicker final : public WindowSharingPicking {
public:
    bool isActive() const override { return active; }
    void setActive(bool a) override { active = a; }
    WindowSharingPickerConfiguration defaultConfiguration() const override { return configuration; }
    void setDefaultConfiguration(WindowSharingPickerConfiguration c) override { configuration = c; }
    void addObserver(std::shared_ptr<WindowSharingPickerObserver> o) override {
        observers.push_back(o);
    }
    void removeObserver(const std::shared_ptr<WindowSharingPickerObserver>& o) override {
        std::erase(observers, o);
    }
    void present(WindowSharingPickerContentStyle) override { ++presented; }

    bool active = false;
    WindowSharingPickerConfiguration configuration;
    std::vector<std::shared_ptr<WindowSharingPickerObserver>> observers;
    int presented = 0;
};

ContentFilter someWindow(quint32 id) {
    ShareableWindow w;
    w.windowID = id;
    w.frame = QRectF(10, 10, 300, 200);
    return ContentFilter::forWindow(w, 1.0);
}

class WindowPickerManagerTest : public ::testing::Test {
protected:
    WindowPickerManagerTest() : engine(time) {
        picker = std::make_shared<FakePicker>();
        manager = WindowPickerManager::make(picker, Milliseconds(30'000), {}, time);
    }
    // Starts a pick as a task; its result lands in the returned slot.
    std::shared_ptr<std::optional<Result>> pick(CancelToken token = {}) {
        auto slot = std::make_shared<std::optional<Result>>();
        auto m = manager;
        spawn([m, slot, token, this](CancelToken) -> QCoro::Task<void> {
            // A named local lives in the coroutine's frame, and so lasts until the pick has ended.
            auto presented = [this] { ++presentedCallbacks; };
            QCoro::Task<Result> picking = m->pickWindow(presented, token);
            *slot = co_await picking;
        });
        return slot;
    }
    // Captures the selected window as a task; the outcome lands in the slots.
    void capture() {
        auto m = manager;
        spawn([m, this](CancelToken) -> QCoro::Task<void> {
            // Only capture errors are caught here. An outcome fills one of the two slots and
            // leaves the other as it was, so a test that captures twice resets the slot it reads
            // next.
            try {
                captured = co_await m->captureSelectedWindow(engine);
            } catch (const CaptureError& e) {
                captureError = e;
            }
        });
    }
    std::shared_ptr<WindowSharingPickerObserver> observer() const {
        // The newest observer belongs to the pick in progress; null means that nothing is
        // registered.
        return picker->observers.empty() ? nullptr : picker->observers.back();
    }

    test::FakeTime time;
    test::FakeScreenCaptureManaging engine;
    std::shared_ptr<FakePicker> picker;
    std::shared_ptr<WindowPickerManager> manager;
    int presentedCallbacks = 0;
    std::optional<QImage> captured;
    std::optional<CaptureError> captureError;
    test::LogCapture logs;
};

}  // namespace

TEST_F(WindowPickerManagerTest, ConfiguresSingleWindowPickingWithoutOurselves) {
    // The configuration is set when the manager is made, before any pick.
    EXPECT_EQ(picker->configuration.allowedPickingModes,
              std::vector{WindowSharingPickerConfiguration::Mode::singleWindow});
    EXPECT_EQ(picker->configuration.excludedBundleIDs, QStringList{"com.tavrine.app"});
}

TEST_F(WindowPickerManagerTest, SelectionCompletesThePickAndTheCaptureTakesItOnce) {
    auto result = pick();
    // Activation happens within the call itself, while presenting waits for the scheduler.
    EXPECT_TRUE(picker->active);
    EXPECT_EQ(picker->presented, 0) << "presented one turn later";
    time.runPending();
    EXPECT_EQ(picker->presented, 1);
    EXPECT_EQ(presentedCallbacks, 1);
    observer()->contentSharingPickerDidUpdate(someWindow(7));
    time.runPending();
    ASSERT_TRUE(*result);
    EXPECT_EQ(**result, Result::selected);
    EXPECT_FALSE(picker->active);
    // Finishing a pick removes its observer and switches the picker off, so later system callbacks
    // find nobody.
    EXPECT_TRUE(picker->observers.empty());
    ASSERT_TRUE(manager->pendingFilter());

    QImage image(30, 20, QImage::Format_RGB32);
    image.fill(Qt::blue);
    // Checks that the filter reaching the engine is the one the observer delivered, by its window
    // id.
    engine.windowCapture = [image](ContentFilter f) -> QCoro::Task<QImage> {
        EXPECT_EQ(f.window->windowID, 7u);
        co_return image;
    };
    capture();
    time.runPending();
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->size(), QSize(30, 20));

    captured.reset();
    // The first capture used up the filter, so this one finds none and fails without a new pick.
    capture();
    time.runPending();
    ASSERT_TRUE(captureError);
    EXPECT_EQ(captureError->kind(), CaptureError::Kind::windowUnavailable);
    EXPECT_EQ(captureError->payload(), "Window selection expired before capture started");
}

TEST_F(WindowPickerManagerTest, ASecondPickWhileOneRunsIsRejectedAndTheFirstGoesOn) {
    auto first = pick();
    // The rejected pick must not register an observer or touch the state of the first, which is
    // still answered normally below.
    auto second = pick();
    time.runPending();
    ASSERT_TRUE(*second);
    EXPECT_EQ(**second, Result::failedToStart);
    EXPECT_TRUE(
        logs.contains("pickWindow called while previous pick is pending — rejecting new request"));
    EXPECT_FALSE(*first);
    observer()->contentSharingPickerDidCancel();
    time.runPending();
    ASSERT_TRUE(*first);
    EXPECT_EQ(**first, Result::cancelled);
}

TEST_F(WindowPickerManagerTest, NoAnswerWithinThirtySecondsCancels) {
    auto result = pick();
    // One millisecond before the limit of 30,000 ms given to the manager.
    time.advance(Milliseconds(29'999));
    EXPECT_FALSE(*result);
    time.advance(Milliseconds(1));
    time.runPending();
    ASSERT_TRUE(*result);
    EXPECT_EQ(**result, Result::cancelled);
    EXPECT_TRUE(logs.contains("Window picker timed out — cancelling pending picker session"));
    EXPECT_TRUE(picker->observers.empty());
    EXPECT_FALSE(picker->active);
}

TEST_F(WindowPickerManagerTest, CallbacksOfAnOlderPickAreIgnored) {
    auto first = pick();
    // Kept by the test, because the manager removes it from the picker when the first pick times
    // out.
    auto staleObserver = observer();
    time.advance(Milliseconds(30'000));
    time.runPending();
    auto second = pick();
    time.runPending();
    // All three kinds of late answer are tried while the second pick waits; each is logged with
    // session 1, the number of the pick it belonged to.
    staleObserver->contentSharingPickerDidUpdate(someWindow(1));
    staleObserver->contentSharingPickerDidCancel();
    staleObserver->contentSharingPickerStartDidFail("boom");
    time.runPending();
    EXPECT_FALSE(*second) << "the running pick is untouched";
    EXPECT_TRUE(logs.contains("Ignoring stale picker selection for session 1"));
    EXPECT_TRUE(logs.contains("Ignoring stale picker cancellation for session 1"));
    EXPECT_TRUE(logs.contains("Ignoring stale picker start failure for session 1"));
    observer()->contentSharingPickerStartDidFail("no display");
    time.runPending();
    ASSERT_TRUE(*second);
    EXPECT_EQ(**second, Result::failedToStart);
    EXPECT_TRUE(logs.contains("Window picker failed to start: no display"));
}

TEST_F(WindowPickerManagerTest, ANewPickDropsASelectionThatWasNotCaptured) {
    auto first = pick();
    time.runPending();
    observer()->contentSharingPickerDidUpdate(someWindow(3));
    time.runPending();
    auto second = pick();
    // The old selection is gone as soon as the new pick starts, even before the scheduler runs.
    // Cancelling the new pick does not bring it back.
    EXPECT_FALSE(manager->pendingFilter());
    observer()->contentSharingPickerDidCancel();
    time.runPending();
    capture();
    time.runPending();
    ASSERT_TRUE(captureError);
    EXPECT_EQ(captureError->kind(), CaptureError::Kind::windowUnavailable);
}

TEST_F(WindowPickerManagerTest, CancellingTheWaitingTaskCancelsThePick) {
    CancelSource cancel;
    auto result = pick(cancel.token());
    // Lets the picker be presented first, so the cancellation meets a pick that is really waiting.
    time.runPending();
    cancel.cancel();
    time.runPending();
    ASSERT_TRUE(*result);
    // Cancelling the task is reported as an ordinary result, not as an exception.
    EXPECT_EQ(**result, Result::cancelled);
    EXPECT_FALSE(picker->active);
    EXPECT_FALSE(manager->isPicking());
}

TEST_F(WindowPickerManagerTest, CaptureFailuresMapToCaptureErrors) {
    struct Case {
        bool hang;
        CaptureError::Kind kind;
        QString payload;
    } cases[] = {
        {true, CaptureError::Kind::timeout, "Window capture"},
        {false, CaptureError::Kind::captureFailed, "Window capture returned no image"},
    };
    for (const Case& c : cases) {
        // Each round needs a selection of its own, since a capture uses it up.
        auto result = pick();
        time.runPending();
        observer()->contentSharingPickerDidUpdate(someWindow(9));
        time.runPending();
        test::FakeTime* clock = &time;
        const bool hang = c.hang;
        engine.windowCapture = [clock, hang](ContentFilter) -> QCoro::Task<QImage> {
            // 20 seconds is longer than the 15 seconds the test waits, so the capture has to be
            // ended by its time limit.
            if (hang) co_await clock->sleep(Milliseconds(20'000));
            co_return QImage();
        };
        captureError.reset();
        capture();
        time.advance(Milliseconds(15'000));
        time.runPending();
        ASSERT_TRUE(captureError);
        EXPECT_EQ(captureError->kind(), c.kind);
        EXPECT_EQ(captureError->payload(), c.payload);
        // 15 + 10 seconds go beyond the 20-second sleep, so the abandoned capture ends before the
        // next round replaces the function.
        time.advance(Milliseconds(10'000));
    }
}

TEST_F(WindowPickerManagerTest, ThePipelineFunctionTurnsResultsIntoSelections) {
    WindowPickerFunction select = manager->windowPickerFunction(engine);
    std::optional<WindowCaptureSelectionResult> out;
    // Captures the local variables by reference, so the task has to finish within this test.
    spawn([&](CancelToken) -> QCoro::Task<void> {
        auto presented = [] {};
        QCoro::Task<WindowCaptureSelectionResult> selecting = select(presented);
        out = co_await selecting;
    });
    time.runPending();
    observer()->contentSharingPickerDidUpdate(someWindow(5));
    time.runPending();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->kind, WindowCaptureSelectionResult::Kind::selected);
    // The selection carries a function for taking the picture later; nothing is captured here.
    ASSERT_TRUE(out->capture);
}
