/*
 * Wraps libpq's parameterised execution in binary format. Parameters builds parallel vectors of
 * type ids, encoded values and null flags. Result::run turns these into the pointer, length and
 * format arrays that PQexecParams takes, and asks for binary results. The accessors decode a value
 * only when its column type and length match. execute and Transaction use the text protocol for
 * statements without parameters, and commit checks the transaction status so that a failed
 * transaction is not reported as committed.
 */
#include "PostgresStatement.h"

#include <cstring>
#include <libpq-fe.h>

namespace postgres {

namespace {

// The types' object ids, as pg_type has them.
constexpr unsigned booleanType = 16;
constexpr unsigned byteaType = 17;
constexpr unsigned bigintType = 20;
constexpr unsigned smallintType = 21;
constexpr unsigned integerType = 23;
constexpr unsigned textType = 25;

// The binary format is big-endian.
std::uint64_t bigEndian(const char* bytes, int length) {
    // Example: the bytes 00 00 01 02 give 258.
    std::uint64_t value = 0;
    for (int at = 0; at < length; ++at)
        value = (value << 8) | static_cast<unsigned char>(bytes[at]);
    return value;
}

} // namespace

Parameters& Parameters::add(unsigned type, std::string value, bool isNull) {
    types.push_back(type);
    values.push_back(std::move(value));
    nulls.push_back(isNull);
    return *this;
}

Parameters& Parameters::integer(std::int64_t value) {
    std::string bytes(8, '\0');
    // Converting to unsigned makes the shifts defined for negative values: -1 becomes eight 0xff
    // bytes, the two's complement form a bigint takes.
    auto bits = static_cast<std::uint64_t>(value);
    for (int at = 7; at >= 0; --at, bits >>= 8)
        bytes[static_cast<std::size_t>(at)] = static_cast<char>(bits & 0xff);
    return add(bigintType, std::move(bytes));
}

Parameters& Parameters::boolean(bool value) {
    // A binary boolean is one byte, 1 for true and 0 for false.
    return add(booleanType, std::string(1, value ? '\1' : '\0'));
}

Parameters& Parameters::bytes(std::string_view value) {
    return add(byteaType, std::string(value));
}

Parameters& Parameters::text(std::string_view value) {
    return add(textType, std::string(value));
}

Parameters& Parameters::bytesOrNull(std::string_view value) {
    // An empty value is sent as NULL. Its stored empty string is ignored, because run passes a
    // null pointer for it.
    return add(byteaType, std::string(value), value.empty());
}

void Result::Free::operator()(pg_result* result) const {
    PQclear(result);
}

Result Result::run(pg_conn* connection, const char* sql, const Parameters& parameters) {
    const std::size_t count = parameters.values.size();
    std::vector<const char*> values(count);
    std::vector<int> lengths(count);
    // Format 1 marks each parameter as binary, and the final 1 given to PQexecParams asks for
    // binary results too.
    std::vector<int> formats(count, 1);
    for (std::size_t at = 0; at < count; ++at) {
        // A null pointer is how libpq receives SQL NULL. The lengths matter only for non-null
        // binary values.
        values[at] = parameters.nulls[at] ? nullptr : parameters.values[at].data();
        lengths[at] = static_cast<int>(parameters.values[at].size());
    }
    return Result(PQexecParams(connection, sql, static_cast<int>(count), parameters.types.data(),
                               values.data(), lengths.data(), formats.data(), 1));
}

bool Result::ok() const {
    const ExecStatusType status = PQresultStatus(result.get());
    // Command status covers statements without rows, and tuples status covers those that return
    // rows, even zero of them.
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

bool Result::uniqueViolation() const {
    const char* state = PQresultErrorField(result.get(), PG_DIAG_SQLSTATE);
    // SQLSTATE 23505 is unique_violation. A result without that field gives false.
    return state != nullptr && std::strcmp(state, "23505") == 0;
}

int Result::rows() const {
    // A failed result counts as having no rows, so isNull and the accessors stay in range for it.
    return ok() ? PQntuples(result.get()) : 0;
}

bool Result::isNull(int row, int column) const {
    // Out-of-range rows or columns count as null, so the accessors return their default instead of
    // reading past the result.
    return row >= rows() || column >= PQnfields(result.get()) ||
           PQgetisnull(result.get(), row, column) != 0;
}

std::int64_t Result::integerAt(int row, int column) const {
    if (isNull(row, column))
        return 0;
    const unsigned type = PQftype(result.get(), column);
    const int length = PQgetlength(result.get(), row, column);
    const char* bytes = PQgetvalue(result.get(), row, column);
    if (type == bigintType && length == 8)
        return static_cast<std::int64_t>(bigEndian(bytes, 8));
    // The signed casts sign-extend 4- and 2-byte values: ff ff ff ff gives -1, not 4294967295.
    if (type == integerType && length == 4)
        return static_cast<std::int32_t>(bigEndian(bytes, 4));
    if (type == smallintType && length == 2)
        return static_cast<std::int16_t>(bigEndian(bytes, 2));
    // Any other column type or length reads as 0, the same as NULL.
    return 0;
}

bool Result::booleanAt(int row, int column) const {
    return !isNull(row, column) && PQftype(result.get(), column) == booleanType &&
           PQgetlength(result.get(), row, column) == 1 &&
           PQgetvalue(result.get(), row, column)[0] != 0;
}

std::string Result::bytesAt(int row, int column) const {
    if (isNull(row, column))
        return {};
    const unsigned type = PQftype(result.get(), column);
    // Binary text is its bytes unchanged, so it is returned like bytea. Any other type gives an
    // empty string.
    if (type != byteaType && type != textType)
        return {};
    return std::string(PQgetvalue(result.get(), row, column),
                       static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
}

std::string Result::error() const {
    const char* message = PQresultErrorMessage(result.get());
    return message != nullptr ? message : "";
}

bool execute(pg_conn* connection, const char* sql) {
    // PQresultStatus of a null result is PGRES_FATAL_ERROR, so a call that yields no result reads
    // as failure.
    PGresult* result = PQexec(connection, sql);
    const ExecStatusType status = PQresultStatus(result);
    PQclear(result);
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

Transaction::Transaction(pg_conn* connection)
    : connection(connection), active(execute(connection, "BEGIN")) {}

Transaction::~Transaction() {
    // A connection that broke meanwhile is closed by the pool, which ends the transaction.
    if (active && PQstatus(connection) == CONNECTION_OK)
        execute(connection, "ROLLBACK");
}

bool Transaction::commit() {
    if (!active)
        return false;
    // A COMMIT of a transaction in which a statement failed answers as a ROLLBACK does, with
    // no error: the transaction's status tells the two apart.
    if (PQtransactionStatus(connection) != PQTRANS_INTRANS)
        return false;
    PGresult* result = PQexec(connection, "COMMIT");
    // Both checks must hold: a successful command whose tag is not COMMIT is not a commit.
    const bool committed = PQresultStatus(result) == PGRES_COMMAND_OK &&
                           std::strcmp(PQcmdStatus(result), "COMMIT") == 0;
    PQclear(result);
    // Cleared whatever the outcome, so the destructor sends no ROLLBACK after a COMMIT was sent.
    active = false;
    return committed;
}

} // namespace postgres
