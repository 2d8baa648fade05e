/*
 * Records what the updater reports and which windows it requests, so that a test can compare a
 * whole run with a list of short strings. Both classes append to their log in call order and keep
 * the latest payload beside it. Neither clears anything itself, so several checks on one object
 * add up in the same log.
 */
#pragma once

#include <QStringList>
#include <functional>

#include "platform/updates/UpdaterController.h"

namespace tavrine::test {

// Records the updater's callbacks in order, one line each.
class FakeUpdaterDelegate final : public UpdaterDelegate {
public:
    void didFindValidUpdate(const ReleaseItem& item) override {
        events << QStringLiteral("found ") + item.displayVersion;
        found = item;
    }
    void didNotFindUpdate(const UpdaterError& error) override {
        // An error without a reason logs as "notFound reason=0", since toInt() gives 0 for a
        // missing value.
        events << QStringLiteral("notFound reason=%1")
                      .arg(error.userInfo.value(updateNotFoundReasonKey).toInt());
        lastError = error;
    }
    void didAbort(const UpdaterError& error) override {
        events << QStringLiteral("abort code=%1").arg(error.code);
        lastError = error;
    }
    // The error's code goes into the log, but lastError keeps whatever an earlier callback left
    // there.
    void didFinishUpdateCycle(UpdateCheckKind, const std::optional<UpdaterError>& error) override {
        events << (error ? QStringLiteral("finished code=%1").arg(error->code)
                         : QStringLiteral("finished"));
    }
    bool supportsGentleScheduledUpdateReminders() const override { return true; }
    bool shouldHandleShowingScheduledUpdate(const ReleaseItem&, bool) const override {
        return true;
    }
    // Looks at the last event alone, so "finished" and "finished code=5" both count, and a later
    // event makes it false again.
    bool finished() const { return !events.isEmpty() && events.last().startsWith("finished"); }

    QStringList events;
    std::optional<ReleaseItem> found;
    std::optional<UpdaterError> lastError;
};

// Records which windows the updater asked for.
class FakeUpdaterUserInterface final : public UpdaterUserInterface {
public:
    void showCheckingForUpdates(std::function<void()> cancel) override {
        windows << QStringLiteral("checking");
        // Stored, not run: a test cancels the check by calling it.
        cancelCheck = std::move(cancel);
    }
    void dismissCheckingForUpdates() override { windows << QStringLiteral("dismissChecking"); }
    void showUpdateFound(const ReleaseItem& item, const QString&, bool gentle,
                         std::function<void()> open) override {
        windows << QStringLiteral("found ") + item.displayVersion +
                       (gentle ? QStringLiteral(" gently") : QString());
        openPage = std::move(open);
    }
    void showUpdateNotFound(const QString& title, const QString& message) override {
        windows << QStringLiteral("notFound");
        // Title and message share one string, as in "title|message".
        lastMessage = title + QLatin1Char('|') + message;
    }
    void showUpdateError(const QString& message) override {
        windows << QStringLiteral("error");
        lastMessage = message;
    }

    QStringList windows;
    QString lastMessage;
    std::function<void()> cancelCheck;
    std::function<void()> openPage;
};

}  // namespace tavrine::test
