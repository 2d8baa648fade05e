/*
 * Ends the event loop in one of two ways, both finishing in end(). askingFirst goes straight there
 * when no window would lose work, else it awaits one window's answer in a spawned coroutine;
 * withoutAsking has the work kept and waits for no answer. They share g_asking, through which
 * withoutAsking overrules a question still open.
 */
#include "platform/ui/ApplicationQuit.h"

#include <QCoreApplication>
#include <QPointer>

#include "platform/concurrency/Tasks.h"
#include "platform/foundation/Logger.h"
#include "platform/ui/SingleWindowPresenter.h"

namespace tavrine::applicationQuit {

namespace {

const Logger& quitLogger() {
    static const Logger logger(QStringLiteral("com.tavrine.app"), QStringLiteral("Quit"));
    return logger;
}

// True from just before the question is spawned until it is answered or withoutAsking clears it.
bool g_asking = false;

void end(const Exit& exit) {
    if (exit) {
        exit();
        return;
    }
    QCoreApplication::exit(0);
}

}  // namespace

bool isAsking() {
    return g_asking;
}

void askingFirst(Exit exit) {
    assertMainThread("applicationQuit::askingFirst");
    if (g_asking) return;
    const QList<QWidget*> losing = SingleWindowPresenterBase::windowsLosingWork();
    if (losing.isEmpty()) {
        quitLogger().info("Quitting at the user's request");
        end(exit);
        return;
    }
    g_asking = true;
    quitLogger().info("Quit asked with {} windows holding unsaved work; asking first",
                      {pub(losing.size())});
    QPointer<QWidget> first(losing.first());
    // `first` is a QPointer: if that window is gone before the question is put, nothing is asked
    // and the quit goes ahead.
    spawn([first, exit = std::move(exit)](CancelToken) -> QCoro::Task<void> {
        bool letsGo = true;
        if (first) {
            QCoro::Task<bool> asking = SingleWindowPresenterBase::confirmLosingWork(first.data());
            letsGo = co_await asking;
        }
        // An ending without asking came meanwhile: it has ended the loop already.
        if (!g_asking) co_return;
        g_asking = false;
        if (!letsGo) {
            quitLogger().info("Quit cancelled: the user keeps their unsaved work");
            co_return;
        }
        quitLogger().info("Quitting at the user's request; unsaved work let go");
        end(exit);
    });
}

void withoutAsking(Exit exit) {
    assertMainThread("applicationQuit::withoutAsking");
    // Cleared first, so that a question answered later does not call its own exit as well.
    g_asking = false;
    const int kept = SingleWindowPresenterBase::keepWorkOfAllWindows();
    if (kept > 0) quitLogger().info("Unsaved work of {} windows kept before quitting", {pub(kept)});
    end(exit);
}

}  // namespace tavrine::applicationQuit
