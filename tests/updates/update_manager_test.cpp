/*
 * Exercises the update manager from both of its ends: updater callbacks go in through the delegate
 * handler, and requests to the updater come out at a fake that counts them. A test first sets the
 * starting values it needs, then calls makeManager, which builds and connects the objects. Handler
 * callbacks take effect only when the fake time runs its pending work, whereas the manager's own
 * setters and checks are expected to show at once.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <memory>

#include "FakeTime.h"
#include "fakes/FakeUpdateControlling.h"
#include "model/AppSettings.h"
#include "platform/foundation/UserDefaults.h"
#include "updates/UpdateManager.h"

namespace tavrine {
namespace {

// The manager over a fake updater, wired the way the production chain is: a box, the handler
// with the box's actions, the manager, then the box's reference to it.
class UpdateManagerTest : public ::testing::Test {
protected:
    UpdateManagerTest() : settings(defaults, time) {}

    // The raw pointers are taken before the unique pointers are moved into the manager, because
    // afterwards the locals are empty. Starting values such as canCheckAtStart and the settings
    // must be in place before this call.
    void makeManager() {
        auto box = std::make_shared<WeakUpdateManagerBox>();
        auto fake = std::make_unique<test::FakeUpdateControlling>();
        updater = fake.get();
        updater->canCheck = canCheckAtStart;
        // The actions need something to refer to before the manager exists, and the manager needs
        // the finished handler. The box breaks that circle: it is empty here and is filled once
        // the manager is built.
        auto handler =
            std::make_unique<UpdateDelegateHandler>(UpdateManager::actionsFor(box), time);
        handlerPtr = handler.get();
        manager = std::make_unique<UpdateManager>(settings, std::move(fake), std::move(handler));
        box->manager = manager.get();
    }
    // The callbacks only post main-thread work; run it.
    void runPosted() { time.runPending(); }

    // Builds an error that by default means "no update found", with the given reason attached.
    // Tests override the domain or the code to get an error that must not be treated that way.
    static UpdaterError noUpdate(QVariant reason, QString domain = updaterErrorDomain,
                                 qint64 code = updaterErrorCode::noUpdateFound) {
        UpdaterError e{std::move(domain), code, QStringLiteral("The feed says no."), {}};
        // An invalid QVariant leaves the key out altogether, which is how a test asks for an error
        // with no reason.
        if (reason.isValid()) e.userInfo.insert(updateNotFoundReasonKey, reason);
        return e;
    }

    // Declaration order matters: settings is constructed from defaults and time, so both come
    // first. Destruction runs backwards, so the manager goes while all three still exist.
    test::FakeTime time;
    UserDefaults defaults;
    AppSettings settings;
    bool canCheckAtStart = true;
    // Handed over to the manager together with the handler below, so neither pointer may be used
    // after manager.reset().
    test::FakeUpdateControlling* updater = nullptr;
    UpdateDelegateHandler* handlerPtr = nullptr;
    std::unique_ptr<UpdateManager> manager;
};

const QString requiresNewerQt = QStringLiteral("Update requires a newer version of Qt.");
const QString unsupportedSystem = QStringLiteral("Update metadata does not support this system.");
// Same text as the description in noUpdate, so a failed state carrying it shows that the error's
// own words were passed through.
const QString feedSaysNo = QStringLiteral("The feed says no.");

// Each row puts the manager in one state, fires one callback and names the state expected once the
// posted work has run. A reason may arrive as an integer or a double, so 4 and 4.0 give the same
// failure, but the string "4" counts as no reason and ends up to date. A cycle that finishes
// without an error turns checking into idle and leaves the other states tried here alone.
TEST_F(UpdateManagerTest, EveryCallbackMapsToItsState) {
    using S = UpdateState;
    // Carries reason 3 on purpose: if the domain were ignored, the result would be the text about
    // Qt instead of the error's description.
    const UpdaterError otherDomain = noUpdate(3, QStringLiteral("org.example.other"));
    const UpdaterError otherCode =
        noUpdate(QVariant(), updaterErrorDomain, updaterErrorCode::feedInvalid);
    // With nothing to quote, the manager is expected to show its general message.
    UpdaterError emptyDescription{updaterErrorDomain, updaterErrorCode::feedTimedOut, {}, {}};
    const struct Case {
        const char* name;
        UpdateState before;
        std::function<void(UpdateDelegateHandler&)> callback;
        UpdateState after;
    } cases[] = {
        {"found", S::checking(),
         [](auto& h) {
             h.didFindValidUpdate(ReleaseItem{QStringLiteral("1.4.0"), {}, {}, {}, {}});
         },
         S::updateAvailable(QStringLiteral("1.4.0"))},
        {"not found: on the latest version", S::checking(),
         [](auto& h) { h.didNotFindUpdate(noUpdate(1)); }, S::upToDate()},
        {"not found: newer than the latest", S::checking(),
         [](auto& h) { h.didNotFindUpdate(noUpdate(2)); }, S::upToDate()},
        {"not found: reason 3", S::checking(), [](auto& h) { h.didNotFindUpdate(noUpdate(3)); },
         S::failed(requiresNewerQt)},
        {"not found: reason 4", S::checking(), [](auto& h) { h.didNotFindUpdate(noUpdate(4)); },
         S::failed(unsupportedSystem)},
        {"not found: reason 4 as a double", S::checking(),
         [](auto& h) { h.didNotFindUpdate(noUpdate(4.0)); }, S::failed(unsupportedSystem)},
        {"not found: no reason", S::checking(),
         [](auto& h) { h.didNotFindUpdate(noUpdate(QVariant())); }, S::upToDate()},
        {"not found: a reason that is not a number", S::checking(),
         [](auto& h) { h.didNotFindUpdate(noUpdate(QStringLiteral("4"))); }, S::upToDate()},
        {"not found: code 1001 of another domain", S::checking(),
         [&](auto& h) { h.didNotFindUpdate(otherDomain); }, S::failed(feedSaysNo)},
        {"not found: another code of the updater", S::checking(),
         [&](auto& h) { h.didNotFindUpdate(otherCode); }, S::failed(feedSaysNo)},
        {"aborted", S::checking(), [&](auto& h) { h.didAbort(otherCode); }, S::failed(feedSaysNo)},
        {"aborted without a description", S::checking(),
         [&](auto& h) { h.didAbort(emptyDescription); },
         S::failed(QStringLiteral("Something went wrong. Try again."))},
        {"cycle finished while checking", S::checking(),
         [](auto& h) { h.didFinishUpdateCycle(UpdateCheckKind::userInitiated, std::nullopt); },
         S::idle()},
        {"cycle finished while up to date", S::upToDate(),
         [](auto& h) { h.didFinishUpdateCycle(UpdateCheckKind::userInitiated, std::nullopt); },
         S::upToDate()},
        {"cycle finished after a found update", S::updateAvailable(QStringLiteral("2.0")),
         [](auto& h) { h.didFinishUpdateCycle(UpdateCheckKind::scheduled, std::nullopt); },
         S::updateAvailable(QStringLiteral("2.0"))},
        {"cycle finished while failed", S::failed(QStringLiteral("x")),
         [](auto& h) { h.didFinishUpdateCycle(UpdateCheckKind::userInitiated, std::nullopt); },
         S::failed(QStringLiteral("x"))},
        {"cycle finished with no update, reason 1", S::checking(),
         [](auto& h) { h.didFinishUpdateCycle(UpdateCheckKind::userInitiated, noUpdate(1)); },
         S::upToDate()},
        // Only the up-to-date outcome of the no-update mapping is kept at the end of a cycle.
        {"cycle finished with no update, reason 3", S::checking(),
         [](auto& h) { h.didFinishUpdateCycle(UpdateCheckKind::userInitiated, noUpdate(3)); },
         S::failed(feedSaysNo)},
        {"cycle finished with an error", S::upToDate(),
         [&](auto& h) { h.didFinishUpdateCycle(UpdateCheckKind::userInitiated, otherCode); },
         S::failed(feedSaysNo)},
    };
    // One manager serves all the rows, which stay independent because each sets its own starting
    // state.
    makeManager();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager->setState(c.before);
        c.callback(*handlerPtr);
        // Checked before the posted work runs, so a handler that changed the state directly would
        // fail here in the rows where the two states differ.
        EXPECT_EQ(manager->state(), c.before) << "a callback only posts work";
        runPosted();
        EXPECT_EQ(manager->state(), c.after) << manager->state().summary.toStdString();
    }
}

// No posted work is run here: the state must be checking as soon as checkForUpdates returns. Four
// starting states give four requests to the updater, so none of them may suppress a check.
TEST_F(UpdateManagerTest, CheckingStartsFromAnyStateAndAsksTheUpdater) {
    makeManager();
    for (const UpdateState& before :
         {UpdateState::updateAvailable(std::nullopt), UpdateState::failed(QStringLiteral("x")),
          UpdateState::upToDate(), UpdateState::idle()}) {
        manager->setState(before);
        manager->checkForUpdates();
        EXPECT_EQ(manager->state(), UpdateState::checking());
    }
    EXPECT_EQ(updater->checks, 4);
}

// Equality includes the message. Of the five calls, "a", "b" and the first available update each
// notify, and the two repeats do not, which gives 3.
TEST_F(UpdateManagerTest, StoringTheSameStateNotifiesNobody) {
    makeManager();
    QSignalSpy changed(manager.get(), &UpdateManaging::stateChanged);
    manager->setState(UpdateState::failed(QStringLiteral("a")));
    manager->setState(UpdateState::failed(QStringLiteral("a")));
    manager->setState(UpdateState::failed(QStringLiteral("b")));
    manager->setState(UpdateState::updateAvailable(std::nullopt));
    manager->setState(UpdateState::updateAvailable(std::nullopt));
    EXPECT_EQ(changed.count(), 3);
}

TEST_F(UpdateManagerTest, CanCheckFollowsTheUpdater) {
    // Must come before makeManager, which copies it into the fake before the manager is
    // constructed.
    canCheckAtStart = false;
    makeManager();
    EXPECT_FALSE(manager->canCheckForUpdates());
    // The spy starts after construction, so the initial value is not counted.
    QSignalSpy changed(manager.get(), &UpdateManaging::canCheckForUpdatesChanged);
    updater->setCanCheck(true);
    // The fake calls its observers even when the value is unchanged, so dropping this repeat is up
    // to the manager. The calls true, true, false must give two signals.
    updater->setCanCheck(true);
    EXPECT_TRUE(manager->canCheckForUpdates());
    updater->setCanCheck(false);
    EXPECT_FALSE(manager->canCheckForUpdates());
    EXPECT_EQ(changed.count(), 2);
}

TEST_F(UpdateManagerTest, TheAutomaticCheckFlagFollowsTheSetting) {
    settings.setCheckForUpdatesAutomatically(true);
    makeManager();
    // Creating the manager already writes the current setting to the updater, once.
    EXPECT_EQ(updater->automaticWrites, std::vector<bool>{true});
    settings.setCheckForUpdatesAutomatically(false);
    // Lets work queued by the change run before the next one, so that switching off and on again
    // is seen as two writes.
    QCoreApplication::processEvents();
    settings.setCheckForUpdatesAutomatically(true);
    QCoreApplication::processEvents();
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(updater->automaticWrites, (std::vector<bool>{true, false, true}));
    EXPECT_TRUE(updater->automatic);
}

TEST_F(UpdateManagerTest, CallbacksAfterTheManagerIsGoneDoNothing) {
    makeManager();
    // Copied out first, because the handler goes away with the manager and handlerPtr then
    // dangles.
    const UpdateDelegateHandler::Actions actions = handlerPtr->actions();
    manager.reset();
    actions.onUpdateFound(QStringLiteral("1.0"));
    actions.onUpdateCycleFinished(std::nullopt);
    actions.onUpdateDismissed();
    // Work posted by the actions would run here, with the manager already destroyed.
    runPosted();
    // There is no state left to compare, so getting this far without a crash is the result.
    SUCCEED();
}

TEST_F(UpdateManagerTest, TheDelegateLetsTheUpdaterShowScheduledUpdatesGently) {
    makeManager();
    EXPECT_TRUE(handlerPtr->supportsGentleScheduledUpdateReminders());
    // A default item is enough, as the answer is expected to be yes even with false as the second
    // argument.
    EXPECT_TRUE(handlerPtr->shouldHandleShowingScheduledUpdate(ReleaseItem{}, false));
}

}  // namespace
}  // namespace tavrine
