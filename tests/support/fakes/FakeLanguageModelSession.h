#pragma once

#include <QStringList>
#include <exception>
#include <memory>
#include <optional>

#include "platform/foundation/Scheduler.h"
#include "platform/language/LanguageModelSession.h"

namespace tavrine::test {

// A language model that answers with a set reply after a set delay on the given scheduler (a
// FakeTime in tests), or fails with a set error. A cancelled request stops its wait at once and
// fails with LanguageModelError::cancelled. Records every prompt it was sent.
class FakeLanguageModelSession final : public LanguageModelSession {
public:
    explicit FakeLanguageModelSession(Scheduler& scheduler) : m_scheduler(scheduler) {}

    QString reply;
    std::exception_ptr error;  // when set, thrown instead of the reply
    Milliseconds delay{0};

    QStringList prompts;
    int cancelled = 0;
    int answered = 0;

    QCoro::Task<QString> respond(QString prompt, CancelToken token) override {
        prompts << prompt;
        const Milliseconds wait = delay;
        if (wait.count() > 0) {
            const bool slept = co_await m_scheduler.sleep(wait, token);
            if (!slept) {
                ++cancelled;
                throw LanguageModelError(LanguageModelError::Code::cancelled);
            }
        }
        if (error) std::rethrow_exception(error);
        ++answered;
        QString text = reply;
        co_return text;
    }

private:
    Scheduler& m_scheduler;
};

}  // namespace tavrine::test
