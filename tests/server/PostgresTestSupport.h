#pragma once

#include <string>

struct pg_conn;

// The tests' PostgreSQL, which the CTest fixture `postgres` starts with scripts/postgres.sh and
// describes in a file of KEY=VALUE lines (LUMIVISTA_POSTGRES_ENV names another).
struct PostgresServer {
    std::string host;
    std::string port;
    std::string user;
    std::string passFile;

    // False, with a sentence saying how to start one, when there is none.
    static bool find(PostgresServer& server, std::string& error);
};

// A database of the tests' PostgreSQL for one test alone, made with a random name and dropped
// with everything in it at the end. A test fails when it cannot be made.
class TestDatabase final {
public:
    TestDatabase();
    ~TestDatabase();
    TestDatabase(const TestDatabase&) = delete;
    TestDatabase& operator=(const TestDatabase&) = delete;

    bool ready() const { return connection != nullptr; }
    // postgresql://USER@HOST:PORT/NAME?passfile=FILE: no password in it.
    const std::string& url() const { return address; }
    const std::string& name() const { return databaseName; }

    // Runs SQL in the database as its superuser; the first row's first column (as text) in
    // `value`.
    bool run(const std::string& sql, std::string* value = nullptr);
    // Lets no new connection in, as a database that is down, or lets them in again.
    bool allowConnections(bool allowed);

private:
    PostgresServer server;
    std::string databaseName;
    std::string address;
    pg_conn* connection = nullptr;
};
