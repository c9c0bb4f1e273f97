#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;

// A few connections to one PostgreSQL database, shared by the service's threads. Connections
// are made when first needed and made again after the database went away: one found closed
// while idle is replaced before it is lent, and one that broke while lent is dropped when it
// comes back. Every statement on them is bounded by statement_timeout.
class PostgresPool final {
public:
    struct Settings {
        std::size_t size = 4;
        // libpq counts whole seconds, at least two.
        std::chrono::seconds connectTimeout{5};
        std::chrono::milliseconds statementTimeout{10000};
        // How long a request waits for a connection while all are lent.
        std::chrono::milliseconds leaseTimeout{10000};
    };

    // A connection lent to one caller, given back when this goes.
    class Lease final {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        explicit operator bool() const { return connection != nullptr; }
        pg_conn* get() const { return connection; }

    private:
        friend class PostgresPool;
        Lease(PostgresPool* pool, pg_conn* connection) : pool(pool), connection(connection) {}
        void giveBack();

        PostgresPool* pool = nullptr;
        pg_conn* connection = nullptr;
    };

    // Whether libpq can read the URL (postgresql://USER@HOST:PORT/DATABASE?...), and that it
    // holds no password, which would be readable by every user of the machine on the command
    // line. False with a sentence saying why.
    static bool checkUrl(std::string_view url, std::string& error);

    PostgresPool(std::string url, Settings settings);
    ~PostgresPool();
    PostgresPool(const PostgresPool&) = delete;
    PostgresPool& operator=(const PostgresPool&) = delete;

    // A connection, or none when none could be made or freed in time; `error` then says why.
    Lease lease(std::string* error = nullptr);

    const Settings& settings() const { return options; }

private:
    pg_conn* connect(std::string& error);
    void giveBack(pg_conn* connection);

    const std::string url;
    const Settings options;
    std::mutex mutex;
    std::condition_variable returned;
    std::vector<pg_conn*> idle;
    std::size_t open = 0; // idle and lent
};
