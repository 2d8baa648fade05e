/*
 * Supplies one-shot timers and queued calls on Qt's event loop, and a coroutine sleep that uses
 * only the two virtual calls and so works with any Scheduler. A sleep starts a timer and registers
 * a cancel callback; that callback posts to the main thread instead of resuming the caller itself.
 */
#include "platform/foundation/Scheduler.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace tavrine {

namespace {

// Shared between the timer, the cancel callback and the awaiting coroutine; whoever comes first
// resumes the coroutine, exactly once, on the main thread.
struct SleepState {
    std::atomic<bool> done{false};
    std::coroutine_handle<> handle;
    bool result = false;
    TimerHandle timer;
};

struct SleepAwaiter {
    Scheduler& scheduler;
    Milliseconds delay;
    CancelToken token;
    std::shared_ptr<SleepState> state = std::make_shared<SleepState>();
    std::shared_ptr<CancelRegistration> registration;

    // With a token already cancelled the coroutine does not suspend, and no timer is started.
    bool await_ready() const noexcept { return token.isCancelled(); }

    void await_suspend(std::coroutine_handle<> h) {
        state->handle = h;
        auto st = state;
        auto& sched = scheduler;
        state->timer = scheduler.schedule(delay, [st] {
            if (st->done.exchange(true)) return;
            st->result = true;
            st->handle.resume();
        });
        // The callback may run on the thread that cancels, hence the post. It keeps a reference to
        // the scheduler, which must outlive the sleep.
        registration = std::make_shared<CancelRegistration>(token, [st, &sched] {
            sched.post([st] {
                if (st->done.exchange(true)) return;
                st->timer.cancel();
                st->result = false;
                st->handle.resume();
            });
        });
    }

    // The token is asked again: if it was cancelled after the timer won, the sleep still reports
    // false.
    bool await_resume() noexcept { return !token.isCancelled() && state->result; }
};

}  // namespace

QCoro::Task<bool> Scheduler::sleep(Milliseconds delay, CancelToken token) {
    if (token.isCancelled()) co_return false;
    SleepAwaiter awaiter{*this, delay, token};
    co_return co_await awaiter;
}

Scheduler& Scheduler::main() {
    static QtScheduler scheduler;
    return scheduler;
}

TimerHandle QtScheduler::schedule(Milliseconds delay, std::function<void()> fn) {
    auto* timer = new QTimer();
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Becomes null once the timer is deleted, which makes a late cancel do nothing.
    QPointer<QTimer> guard(timer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fn = std::move(fn)] {
        // Deletion waits for the event loop, so the connection that holds fn is still alive while
        // fn runs.
        timer->deleteLater();
        fn();
    });
    timer->start(static_cast<int>(std::max<long long>(0, delay.count())));
    return TimerHandle([guard] {
        if (guard) {
            guard->stop();
            guard->deleteLater();
        }
    });
}

void QtScheduler::post(std::function<void()> fn) {
    QObject* context = QCoreApplication::instance();
    // Without an application object the call is dropped.
    if (!context) return;
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

}  // namespace tavrine
