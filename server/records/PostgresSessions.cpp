/*
 * Keeps web sessions in the shared sessions table, where each row is addressed by a hash of its
 * token. open() works in one transaction: it removes expired rows, trims the account's own
 * sessions to make room for one more, then inserts the new row. find() and close() each borrow a
 * connection for a single statement. Times are whole seconds of the injected wall clock, compared
 * with expires_at.
 */
#include "PostgresSessions.h"

#include "PostgresStatement.h"

#include <algorithm>
#include <cstdlib>
#include <sodium.h>

namespace {

using postgres::Parameters;
using postgres::Result;
using postgres::Transaction;

// 32 random bytes as 64 hexadecimal characters.
std::string newToken() {
    unsigned char bytes[32];
    randombytes_buf(bytes, sizeof bytes);
    // Two hex digits per byte, plus the terminating null that sodium_bin2hex writes: 65 bytes.
    char hex[sizeof bytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
    return hex;
}

std::string hashOf(std::string_view token) {
    // An unkeyed generic hash of the default length. The same token always gives the same raw
    // bytes, which is what find and close match on.
    unsigned char hash[crypto_generichash_BYTES];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(token.data()),
                       token.size(), nullptr, 0);
    return std::string(reinterpret_cast<const char*>(hash), sizeof hash);
}

} // namespace

PostgresSessions::PostgresSessions(PostgresPool& pool, std::chrono::seconds lifetime, Clock clock,
                                   std::size_t perAccount)
    : pool(pool), lifetime(lifetime), clock(std::move(clock)),
      perAccount(std::max<std::size_t>(perAccount, 1)) {
    // Without a working random source no token would be safe to hand out.
    if (sodium_init() < 0)
        std::abort();
}

std::int64_t PostgresSessions::seconds() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock().time_since_epoch()).count();
}

std::string PostgresSessions::open(const std::string& account) {
    const PostgresPool::Lease lease = pool.lease();
    if (!lease)
        return {};
    pg_conn* connection = lease.get();
    const std::string token = newToken();
    const std::int64_t now = seconds();
    Transaction transaction(connection);
    // The && chain stops at the first failure, and the Transaction's destructor then rolls back,
    // so no partial change is kept. With perAccount 20, OFFSET 19 keeps the 19 latest-expiring
    // sessions of the account and deletes the rest, so the insert brings it back to 20. The form
    // token is a second random token, stored as text.
    const bool kept =
        transaction.begun() &&
        Result::run(connection, "DELETE FROM sessions WHERE expires_at <= $1",
                    Parameters().integer(now))
            .ok() &&
        // The account's own oldest make room for its new one.
        Result::run(connection,
                    "DELETE FROM sessions WHERE token_hash IN (SELECT token_hash FROM sessions "
                    "WHERE account = $1 ORDER BY expires_at DESC OFFSET $2)",
                    Parameters().bytes(account).integer(static_cast<std::int64_t>(perAccount) - 1))
            .ok() &&
        Result::run(connection,
                    "INSERT INTO sessions (token_hash, account, form_token, expires_at) "
                    "VALUES ($1, $2, $3, $4)",
                    Parameters()
                        .bytes(hashOf(token))
                        .bytes(account)
                        .text(newToken())
                        .integer(now + lifetime.count()))
            .ok() &&
        transaction.commit();
    // An empty string tells the caller that no session was opened, whether no connection was lent
    // or a statement failed.
    return kept ? token : std::string();
}

WebSessions::Lookup PostgresSessions::find(std::string_view token, Session& found) {
    // An empty token is never looked up and counts as missing, not as a failure.
    if (token.empty())
        return Lookup::Missing;
    const PostgresPool::Lease connection = pool.lease();
    if (!connection)
        return Lookup::Failed;
    const Result rows = Result::run(
        connection.get(),
        "SELECT account, form_token FROM sessions WHERE token_hash = $1 AND expires_at > $2",
        Parameters().bytes(hashOf(token)).integer(seconds()));
    // A failed query is Failed. Expired rows still in the table are excluded by the expires_at
    // test and read as Missing.
    if (!rows.ok())
        return Lookup::Failed;
    if (rows.rows() == 0)
        return Lookup::Missing;
    // Only the first row is read, taking account and then form_token as raw bytes.
    found = {rows.bytesAt(0, 0), rows.bytesAt(0, 1)};
    return Lookup::Found;
}

bool PostgresSessions::close(std::string_view token) {
    const PostgresPool::Lease connection = pool.lease();
    // True only when a connection was lent and the DELETE ran. A token with no row also gives
    // true.
    return connection && Result::run(connection.get(), "DELETE FROM sessions WHERE token_hash = $1",
                                     Parameters().bytes(hashOf(token)))
                             .ok();
}
