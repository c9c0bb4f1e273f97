#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace postgres {

// The parameters of one statement, each sent in binary with its type, so that bytes that are
// not UTF-8 (file names, account names from outside) reach the database unchanged.
class Parameters final {
public:
    Parameters& integer(std::int64_t value);
    Parameters& boolean(bool value);
    Parameters& bytes(std::string_view value);
    Parameters& text(std::string_view value);
    // NULL, as a bytea, when the value is empty.
    Parameters& bytesOrNull(std::string_view value);

private:
    friend class Result;
    Parameters& add(unsigned type, std::string value, bool isNull = false);

    std::vector<unsigned> types;
    std::vector<std::string> values;
    std::vector<bool> nulls;
};

// One statement's outcome, its rows in binary. Every accessor checks the column's type and
// length, and gives 0 or an empty string for anything else.
class Result final {
public:
    static Result run(pg_conn* connection, const char* sql, const Parameters& parameters = {});
    Result(Result&&) noexcept = default;
    Result& operator=(Result&&) noexcept = default;

    // The statement ran (whether or not it returned rows).
    bool ok() const;
    // It failed on a unique index.
    bool uniqueViolation() const;
    int rows() const;
    bool isNull(int row, int column) const;
    std::int64_t integerAt(int row, int column) const;
    bool booleanAt(int row, int column) const;
    std::string bytesAt(int row, int column) const;
    std::string error() const;

private:
    struct Free {
        void operator()(pg_result* result) const;
    };
    explicit Result(pg_result* result) : result(result) {}
    std::unique_ptr<pg_result, Free> result;
};

// Runs statements that take no parameters, in the text protocol.
bool execute(pg_conn* connection, const char* sql);

// Rolls back unless committed.
class Transaction final {
public:
    explicit Transaction(pg_conn* connection);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool begun() const { return active; }
    bool commit();

private:
    pg_conn* connection;
    bool active;
};

} // namespace postgres
