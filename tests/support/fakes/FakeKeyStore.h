#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "platform/security/InMemoryKeyStore.h"

namespace tavrine::test {

// A key store in memory whose access prompt the test answers: the user unlocks it (typing the
// password), dismisses the prompt, or there is no key store at all. It counts the prompts, and can
// hold one open until the test lets it go (or the asker cancels it), to look at the state while
// the user is being asked.
class FakeKeyStore final : public InMemoryKeyStore {
public:
    enum class Answer { unlock, decline, unavailable };

    KeyStoreAccess requestAccess(const QString&, const QString&,
                                 const CancelToken& cancel) override {
        ++requests;
        {
            // A cancel wakes a held prompt, as the asker going away dismisses a real one.
            CancelRegistration wake(cancel, [this] { releasePrompt(); });
            std::unique_lock lock(m_promptMutex);
            ++m_promptsUp;
            m_promptChanged.wait(lock, [this] { return !holdPrompt || m_promptReleased; });
            --m_promptsUp;
            m_promptReleased = false;
        }
        if (cancel.isCancelled()) return KeyStoreAccess::declined();
        switch (answer.load()) {
            case Answer::unlock:
                setLocked(false);
                return KeyStoreAccess::granted();
            case Answer::decline:
                return KeyStoreAccess::declined();
            case Answer::unavailable:
                return KeyStoreAccess::unavailable();
        }
        return KeyStoreAccess::declined();
    }

    // True while a prompt is held open.
    bool promptIsUp() {
        std::lock_guard lock(m_promptMutex);
        return m_promptsUp > 0;
    }
    // Lets a held prompt answer.
    void releasePrompt() {
        std::lock_guard lock(m_promptMutex);
        m_promptReleased = true;
        m_promptChanged.notify_all();
    }

    std::atomic<Answer> answer{Answer::unlock};
    std::atomic<bool> holdPrompt{false};
    std::atomic<int> requests{0};

private:
    std::mutex m_promptMutex;
    std::condition_variable m_promptChanged;
    int m_promptsUp = 0;
    bool m_promptReleased = false;
};

}  // namespace tavrine::test
