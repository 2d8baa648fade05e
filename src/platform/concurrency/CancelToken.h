#pragma once

#include <functional>
#include <memory>
#include <stop_token>

namespace tavrine {

// Read side of a cancellation request. Cheap to copy; a default-constructed token is never
// cancelled. Cancellation may be requested from any thread.
class CancelToken {
public:
    CancelToken() = default;
    explicit CancelToken(std::stop_token token) : m_token(std::move(token)) {}

    bool isCancelled() const { return m_token.stop_requested(); }
    bool canBeCancelled() const { return m_token.stop_possible(); }
    const std::stop_token& stopToken() const { return m_token; }

private:
    std::stop_token m_token;
};

// Write side. Cancelling wakes every sleep and wait that holds one of its tokens.
class CancelSource {
public:
    CancelToken token() const { return CancelToken(m_source.get_token()); }
    void cancel() { m_source.request_stop(); }
    bool isCancelled() const { return m_source.stop_requested(); }

private:
    std::stop_source m_source;
};

// Runs a callback once when the token is cancelled (at once, on this thread, when it already
// is). The callback runs on the cancelling thread; destroying the registration unregisters it.
class CancelRegistration {
public:
    CancelRegistration() = default;
    CancelRegistration(const CancelToken& token, std::function<void()> callback) {
        if (token.canBeCancelled())
            m_callback = std::make_unique<std::stop_callback<std::function<void()>>>(
                token.stopToken(), std::move(callback));
    }

private:
    // On the heap rather than in a std::optional: GCC 12 at -O3 takes the optional's reset inside
    // emplace for a read of an uninitialised stop state and stops the Release build.
    std::unique_ptr<std::stop_callback<std::function<void()>>> m_callback;
};

}  // namespace tavrine
