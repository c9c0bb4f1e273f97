#pragma once

#include "WebSessions.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

// The web sign-in sessions of one instance, in its memory. Each account holds at most
// `perAccount` sessions and gives up its own oldest for a new one, so that one account signing
// in again and again never pushes another's sessions out. Safe to call from several threads.
class SessionTable final : public WebSessions {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    SessionTable(std::chrono::seconds lifetime, Clock clock, std::size_t capacity = 10000,
                 std::size_t perAccount = 20);
    SessionTable(const SessionTable&) = delete;
    SessionTable& operator=(const SessionTable&) = delete;

    // Opens a session and returns the token for the cookie.
    std::string open(const std::string& account) override;
    // The live session the token names; nothing for an unknown or expired token.
    std::optional<Session> find(std::string_view token);
    Lookup find(std::string_view token, Session& found) override;
    bool close(std::string_view token) override;

    // 32 random bytes as 64 hexadecimal characters.
    static std::string newToken();
    // Equal tokens, compared in a time that does not depend on where they differ.
    static bool sameToken(std::string_view left, std::string_view right);

private:
    struct Entry {
        Session session;
        std::chrono::steady_clock::time_point expires;
    };

    // The table is keyed by a hash of the token, so that neither a lookup's timing nor a
    // memory dump gives a usable token away.
    static std::string key(std::string_view token);
    void dropExpired(std::chrono::steady_clock::time_point now);

    const std::chrono::seconds lifetime;
    const Clock clock;
    const std::size_t capacity;
    const std::size_t perAccount;
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
};
