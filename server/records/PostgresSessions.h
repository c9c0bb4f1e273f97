#pragma once

#include "PostgresPool.h"
#include "WebSessions.h"

#include <chrono>
#include <cstddef>
#include <functional>

// The web sign-in sessions in the PostgreSQL records that several instances share, so that a
// session opened through one instance is valid on all, and a sign-out through one ends it on
// all. The table holds a hash of each token, never the token. Each account holds at most
// `perAccount` sessions and gives up its own oldest for a new one; expired ones are removed
// as new ones are opened.
class PostgresSessions final : public WebSessions {
public:
    // Wall-clock time: the instances share the expiry times, not their monotonic clocks.
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    PostgresSessions(PostgresPool& pool, std::chrono::seconds lifetime,
                     Clock clock = std::chrono::system_clock::now, std::size_t perAccount = 20);
    PostgresSessions(const PostgresSessions&) = delete;
    PostgresSessions& operator=(const PostgresSessions&) = delete;

    std::string open(const std::string& account) override;
    Lookup find(std::string_view token, Session& found) override;
    bool close(std::string_view token) override;

private:
    std::int64_t seconds() const;

    PostgresPool& pool;
    const std::chrono::seconds lifetime;
    const Clock clock;
    const std::size_t perAccount;
};
