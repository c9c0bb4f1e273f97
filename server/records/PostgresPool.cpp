/*
 * Lends a bounded number of libpq connections to the service's threads and takes them back.
 * lease() first reuses idle connections, dropping any that stillOpen finds closed. While fewer
 * than options.size exist it opens a new one through connect(); otherwise it waits on the
 * condition variable until giveBack() returns one or frees a slot. The counter open covers idle
 * and lent connections together and changes only under the mutex. A Lease hands its connection
 * back through giveBack() when it is destroyed or assigned over.
 */
#include "PostgresPool.h"

#include "PostgresStatement.h"

#include <algorithm>
#include <libpq-fe.h>
#include <memory>
#include <poll.h>
#include <utility>

namespace {

// Lets unique_ptr release the option array that PQconninfoParse allocates, on every return path of
// checkUrl.
struct FreeOptions {
    void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

// The first line of libpq's message, without its trailing newline.
std::string firstLine(const char* message) {
    // A null message becomes empty. find returning npos keeps the whole string, and an empty first
    // line is replaced, so the caller's sentence never ends in nothing.
    std::string line = message != nullptr ? message : "";
    line = line.substr(0, line.find('\n'));
    return line.empty() ? "unknown error" : line;
}

// An idle connection has nothing to read: when it has, the server ended it (a restart, an
// administrator's termination) or the peer closed the socket.
bool stillOpen(pg_conn* connection) {
    if (PQstatus(connection) != CONNECTION_OK)
        return false;
    // A zero timeout makes poll only look. A result of 0 means nothing is readable, so the
    // connection is kept; 1 (data or hangup), -1 (error) or a negative socket counts as closed.
    pollfd watched{PQsocket(connection), POLLIN, 0};
    return watched.fd >= 0 && ::poll(&watched, 1, 0) == 0;
}

} // namespace

bool PostgresPool::checkUrl(std::string_view url, std::string& error) {
    // Checked before libpq, which would also accept key=value strings; only the URL forms pass
    // here.
    if (!url.starts_with("postgresql://") && !url.starts_with("postgres://")) {
        error = "not a postgresql:// URL";
        return false;
    }
    char* message = nullptr;
    const std::unique_ptr<PQconninfoOption, FreeOptions> options(
        PQconninfoParse(std::string(url).c_str(), &message));
    if (!options) {
        error = "not a URL the database library can read: " + firstLine(message);
        PQfreemem(message);
        return false;
    }
    // The option array ends with an entry whose keyword is null. An empty password value does not
    // count as holding one.
    for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
        if (std::string_view(option->keyword) == "password" && option->val != nullptr &&
            option->val[0] != '\0') {
            error = "the URL holds a password, which every user of the machine can read on the "
                    "command line: leave it out and give it in PGPASSWORD or in ~/.pgpass";
            return false;
        }
    }
    return true;
}

PostgresPool::PostgresPool(std::string url, Settings settings)
    : url(std::move(url)), options(settings) {}

PostgresPool::~PostgresPool() {
    for (pg_conn* connection : idle)
        PQfinish(connection);
}

pg_conn* PostgresPool::connect(std::string& error) {
    // libpq takes the timeout as text. Values under two are raised to two, so 0 or 1 becomes "2".
    const std::string connectTimeout =
        std::to_string(std::max<std::int64_t>(options.connectTimeout.count(), 2));
    // Ours first: a value the URL gives itself counts over them. The keepalives notice a
    // database machine that vanished without closing the connection.
    const char* keywords[] = {
        "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval",
        "keepalives_count", "application_name", "dbname",          nullptr};
    const char* values[] = {connectTimeout.c_str(), "1",         "10",   "5", "3",
                            "lumivista-server",     url.c_str(), nullptr};
    // expand_dbname = 1 makes libpq parse the dbname value, the URL, as a whole connection string.
    // A failed attempt still yields an object that must be finished.
    pg_conn* connection = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(connection) != CONNECTION_OK) {
        error = "cannot connect to the database: " + firstLine(PQerrorMessage(connection));
        PQfinish(connection);
        return nullptr;
    }
    // The value has no unit, so PostgreSQL reads it as milliseconds: 10000 bounds each statement
    // to ten seconds.
    const std::string limit =
        "SET statement_timeout = " + std::to_string(options.statementTimeout.count());
    if (!postgres::execute(connection, limit.c_str())) {
        error =
            "cannot set up a connection to the database: " + firstLine(PQerrorMessage(connection));
        PQfinish(connection);
        return nullptr;
    }
    return connection;
}

// The deadline is fixed once, so spurious wake-ups and closed idle connections do not stretch the
// wait past leaseTimeout.
PostgresPool::Lease PostgresPool::lease(std::string* error) {
    std::string why;
    std::unique_lock lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + options.leaseTimeout;
    for (;;) {
        // Taking from the back reuses the most recently returned connection. Each closed one found
        // lowers open, which may leave room to connect a new one below.
        while (!idle.empty()) {
            pg_conn* connection = idle.back();
            idle.pop_back();
            if (stillOpen(connection))
                return Lease(this, connection);
            PQfinish(connection);
            --open;
        }
        if (open < options.size)
            break;
        // wait_until returns false only when the deadline passes with the predicate still false.
        if (!returned.wait_until(lock, deadline,
                                 [this] { return !idle.empty() || open < options.size; })) {
            if (error)
                *error = "every connection to the database is in use";
            return {};
        }
    }
    // Connecting may take a while: the others go on meanwhile.
    ++open;
    // open was raised before unlocking. This reserves the slot, so other threads cannot pass size
    // while this one connects outside the lock.
    lock.unlock();
    pg_conn* connection = connect(why);
    if (connection != nullptr)
        return Lease(this, connection);
    // On failure the reserved slot is released and one waiter is woken, since that waiter may now
    // connect itself.
    lock.lock();
    --open;
    returned.notify_one();
    if (error)
        *error = why;
    return {};
}

void PostgresPool::giveBack(pg_conn* connection) {
    // One that broke, or that is still inside a transaction, is not lent again.
    const bool reusable =
        PQstatus(connection) == CONNECTION_OK && PQtransactionStatus(connection) == PQTRANS_IDLE;
    // The close happens before the mutex is taken, which keeps PQfinish outside the locked
    // section.
    if (!reusable)
        PQfinish(connection);
    std::lock_guard guard(mutex);
    if (reusable)
        idle.push_back(connection);
    else
        --open;
    // Either a new idle connection or a freed slot satisfies one waiting lease.
    returned.notify_one();
}

PostgresPool::Lease::Lease(Lease&& other) noexcept
    : pool(std::exchange(other.pool, nullptr)),
      connection(std::exchange(other.connection, nullptr)) {}

PostgresPool::Lease& PostgresPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The connection held before is returned first, so assigning over a Lease never keeps it
        // lent.
        giveBack();
        pool = std::exchange(other.pool, nullptr);
        connection = std::exchange(other.connection, nullptr);
    }
    return *this;
}

PostgresPool::Lease::~Lease() {
    giveBack();
}

void PostgresPool::Lease::giveBack() {
    // Clearing connection first makes a later call do nothing, such as the destructor's call after
    // a move.
    if (connection != nullptr)
        pool->giveBack(std::exchange(connection, nullptr));
}
