#pragma once

#include <QCoroTask>
#include <QString>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "platform/concurrency/CancelToken.h"

namespace tavrine {

// Why a language model gave no reply. The description is a fixed sentence: it never carries the
// prompt, the reply or any text of the screenshot, so it may be logged.
class LanguageModelError : public std::exception {
public:
    enum class Code {
        unavailable,       // no model can be had on this machine
        unreadablePrompt,  // the prompt does not have the form the model answers
        cancelled,         // the request was cancelled before the reply
    };
    explicit LanguageModelError(Code code) : m_code(code), m_what(description().toStdString()) {}

    Code code() const { return m_code; }
    QString description() const {
        switch (m_code) {
            case Code::unavailable:
                return QStringLiteral("The metadata model is not available.");
            case Code::unreadablePrompt:
                return QStringLiteral("The metadata model cannot read the request.");
            case Code::cancelled:
                return QStringLiteral("The metadata request was cancelled.");
        }
        return QStringLiteral("The metadata model failed.");
    }
    const char* what() const noexcept override { return m_what.c_str(); }

private:
    Code m_code;
    std::string m_what;
};

// A conversation with a language model: a prompt in, the reply text out.
class LanguageModelSession {
public:
    virtual ~LanguageModelSession() = default;

    // The reply to prompt. Fails with LanguageModelError (or any other exception of the model).
    // A cancelled token asks the model to stop; it then fails or replies, as it can. Await from a
    // thread with an event loop; the model's own work does not run on the awaiting thread.
    virtual QCoro::Task<QString> respond(QString prompt, CancelToken token) = 0;
};

// The one session every metadata request of the process goes through. Each request is answered
// by a session made for it alone and dropped after it, so nothing of one screenshot's text can
// reach the answer for another, and no record of earlier requests grows until the model refuses.
// Making the request's session is part of the request (and of any time limit around it).
// Requests never wait for each other. Any thread.
class SharedLanguageModelSession final : public LanguageModelSession {
public:
    // Makes a fresh session, or nullptr when no model is available.
    using SessionFactory = std::function<std::shared_ptr<LanguageModelSession>()>;

    explicit SharedLanguageModelSession(SessionFactory makeSession)
        : m_makeSession(std::move(makeSession)) {}

    QCoro::Task<QString> respond(QString prompt, CancelToken token) override {
        std::shared_ptr<LanguageModelSession> session = m_makeSession ? m_makeSession() : nullptr;
        if (!session) throw LanguageModelError(LanguageModelError::Code::unavailable);
        QCoro::Task<QString> request = session->respond(std::move(prompt), std::move(token));
        QString reply = co_await request;
        co_return reply;
    }

private:
    const SessionFactory m_makeSession;
};

}  // namespace tavrine
