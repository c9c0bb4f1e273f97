/*
 * Provides the tests' PostgreSQL helpers through libpq. PostgresServer::find reads a KEY=VALUE
 * file to learn the host, port, user and password file. TestDatabase then makes a randomly named
 * database through a connection to the postgres database and keeps one connection of its own for
 * run. It also builds the URL that stores are opened with, and drops the database with FORCE when
 * destroyed. Failures are reported through ADD_FAILURE or EXPECT and leave ready() false, so tests
 * ASSERT on it first.
 */
#include "PostgresTestSupport.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <map>
#include <random>
#include <string_view>

namespace {

const char* const howToStart =
    "there is no PostgreSQL for these tests: run them through ctest, whose fixture `postgres` "
    "starts one, or start one by hand with `bash scripts/postgres.sh start "
    "<build folder>/engines 0` (and stop it with `bash scripts/postgres.sh stop <build "
    "folder>/engines`)";

// The environment variable wins when it is set and not empty; otherwise the path built into the
// program is used.
std::string environmentFile() {
    if (const char* file = std::getenv("LUMIVISTA_POSTGRES_ENV"); file != nullptr && *file != 0)
        return file;
    return LUMIVISTA_POSTGRES_ENV;
}

// Uses keyword and value arrays, so nothing is parsed as a URL. With expand_dbname 0 the database
// name is taken literally, and connect_timeout caps each attempt at 10 seconds.
pg_conn* connectTo(const PostgresServer& server, const std::string& database, std::string& error) {
    const char* keywords[] = {"host", "port", "user", "passfile", "dbname", "connect_timeout",
                              nullptr};
    const char* values[] = {server.host.c_str(),
                            server.port.c_str(),
                            server.user.c_str(),
                            server.passFile.c_str(),
                            database.c_str(),
                            "10",
                            nullptr};
    pg_conn* connection = PQconnectdbParams(keywords, values, 0);
    if (PQstatus(connection) != CONNECTION_OK) {
        // The message is copied before PQfinish frees the connection that owns it.
        error = PQerrorMessage(connection);
        PQfinish(connection);
        return nullptr;
    }
    return connection;
}

// Counts both commands and queries as run. value gets the first row's first column, or "" when
// there is no row or no column. On failure, value is left as it was and error gets the server's
// message.
bool runOn(pg_conn* connection, const std::string& sql, std::string* value, std::string& error) {
    PGresult* result = PQexec(connection, sql.c_str());
    const ExecStatusType status = PQresultStatus(result);
    const bool ran = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (!ran)
        error = PQresultErrorMessage(result);
    if (ran && value != nullptr)
        *value = PQntuples(result) > 0 && PQnfields(result) > 0 ? PQgetvalue(result, 0, 0) : "";
    PQclear(result);
    return ran;
}

// Percent-encodes what a URL's query value cannot hold as it is.
std::string encoded(const std::string& value) {
    // For example, "/tmp/pg pass" becomes "/tmp/pg%20pass": the space is byte 0x20, whose high and
    // low nibbles pick '2' and '0'.
    static const char digits[] = "0123456789ABCDEF";
    std::string result;
    for (const char character : value) {
        const auto byte = static_cast<unsigned char>(character);
        // Letters, digits, the four unreserved marks and '/' pass through, which keeps file paths
        // readable.
        if (std::isalnum(byte) || std::string_view("/-._~").find(character) != std::string::npos) {
            result += character;
        } else {
            result += '%';
            result += digits[byte >> 4];
            result += digits[byte & 15];
        }
    }
    return result;
}

} // namespace

// Lines without '=' are skipped. The value is everything after the first '=', so it may itself
// contain '='. A key given twice keeps its last value.
bool PostgresServer::find(PostgresServer& server, std::string& error) {
    const std::string file = environmentFile();
    std::ifstream in(file);
    if (!in) {
        error = std::string(howToStart) + " (" + file + " is missing)";
        return false;
    }
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(in, line);) {
        if (const auto equals = line.find('='); equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    // operator[] yields an empty string for an absent key. An empty PGPASSFILE is accepted, but
    // the three keys checked next are required.
    server = {values["PGHOST"], values["PGPORT"], values["PGUSER"], values["PGPASSFILE"]};
    if (server.host.empty() || server.port.empty() || server.user.empty()) {
        error = file + " does not say where the tests' PostgreSQL is; " + howToStart;
        return false;
    }
    return true;
}

TestDatabase::TestDatabase() {
    std::string error;
    if (!PostgresServer::find(server, error)) {
        ADD_FAILURE() << error;
        return;
    }
    std::random_device random;
    // Two draws of random_device form a 64-bit word, printed as 16 lowercase hex digits. The name
    // is then only lowercase letters, digits and underscores, so it can go unquoted into CREATE
    // and DROP DATABASE.
    const auto word = (std::uint64_t{random()} << 32) | random();
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(word));
    databaseName = std::string("lumivista_test_") + hex;

    // CREATE DATABASE has to run from another database, here the postgres one.
    pg_conn* administration = connectTo(server, "postgres", error);
    if (administration == nullptr) {
        ADD_FAILURE() << "cannot reach the tests' PostgreSQL: " << error << "; " << howToStart;
        return;
    }
    const bool made = runOn(administration, "CREATE DATABASE " + databaseName, nullptr, error);
    // Closed before the result is checked, so a failed CREATE does not leak the connection.
    PQfinish(administration);
    if (!made) {
        ADD_FAILURE() << "cannot make a database for the test: " << error;
        return;
    }
    // If this fails, ready() stays false but databaseName is already set, so the destructor still
    // drops the new database.
    connection = connectTo(server, databaseName, error);
    if (connection == nullptr) {
        ADD_FAILURE() << "cannot reach the test's database: " << error;
        return;
    }
    // The URL carries the password file's path and never a password; the path is percent-encoded
    // to fit a query value.
    address = "postgresql://" + server.user + "@" + server.host + ":" + server.port + "/" +
              databaseName + "?passfile=" + encoded(server.passFile);
}

// Closes its own connection first, so DROP meets one connection fewer. An empty name means no
// server was found and nothing was created.
TestDatabase::~TestDatabase() {
    if (connection != nullptr)
        PQfinish(connection);
    if (databaseName.empty())
        return;
    std::string error;
    pg_conn* administration = connectTo(server, "postgres", error);
    // WITH (FORCE) ends what a store under test left connected.
    if (administration == nullptr ||
        !runOn(administration, "DROP DATABASE IF EXISTS " + databaseName + " WITH (FORCE)", nullptr,
               error))
        ADD_FAILURE() << "cannot drop the test's database " << databaseName << ": " << error;
    if (administration != nullptr)
        PQfinish(administration);
}

// Without a connection this answers false without a further failure, since the constructor already
// reported one.
bool TestDatabase::run(const std::string& sql, std::string* value) {
    std::string error;
    if (connection == nullptr)
        return false;
    const bool ran = runOn(connection, sql, value, error);
    EXPECT_TRUE(ran) << sql << ": " << error;
    return ran;
}

// Existing connections are not ended by this; the tests terminate them separately with
// pg_terminate_backend.
bool TestDatabase::allowConnections(bool allowed) {
    std::string error;
    pg_conn* administration = connectTo(server, "postgres", error);
    // A database cannot shut its own connections out: this one goes through another.
    const bool ran =
        administration != nullptr && runOn(administration,
                                           "ALTER DATABASE " + databaseName +
                                               " ALLOW_CONNECTIONS " + (allowed ? "true" : "false"),
                                           nullptr, error);
    if (administration != nullptr)
        PQfinish(administration);
    EXPECT_TRUE(ran) << error;
    return ran;
}
