#include "PostgresPool.h"

#include <gtest/gtest.h>

namespace {

struct UrlCase {
    const char* url;
    const char* refusal; // part of the reason; nullptr when taken
};

TEST(PostgresPoolTest, TakesAUrlOnlyWithoutAPassword) {
    const UrlCase cases[] = {
        {"postgresql://lumivista@db.example.org:5432/records", nullptr},
        {"postgres://db.example.org/records?sslmode=verify-full", nullptr},
        {"postgresql:///records?host=/run/postgresql", nullptr},
        {"postgresql://lumivista:secret@db.example.org/records", "PGPASSWORD"},
        {"postgresql://lumivista:s%65cret@db.example.org/records", "~/.pgpass"},
        {"postgresql://db.example.org/records?password=secret", "PGPASSWORD"},
        {"postgresql://db.example.org/records?user=x&password=secret", "PGPASSWORD"},
        {"host=db.example.org password=secret", "postgresql://"},
        {"https://db.example.org/records", "postgresql://"},
        {"postgresql://db.example.org/records?nosuchoption=1", "library can read"},
        {"postgresql://[::1/records", "library can read"},
    };
    for (const UrlCase& tried : cases) {
        std::string error;
        const bool taken = PostgresPool::checkUrl(tried.url, error);
        EXPECT_EQ(taken, tried.refusal == nullptr) << tried.url << ": " << error;
        if (tried.refusal != nullptr) {
            EXPECT_NE(error.find(tried.refusal), std::string::npos) << tried.url << ": " << error;
        }
        EXPECT_EQ(error.find("secret"), std::string::npos) << "the reason repeats the password";
    }
}

} // namespace
