#include "ObjectStoreSettings.h"

#include "TemporaryFolder.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

using Values = std::map<std::string, std::string>;

// The secret holds '/', '+' and '=' so the test shows it is kept verbatim.
const Values complete = {{"AWS_ENDPOINT_URL", "http://127.0.0.1:7480"},
                         {"AWS_REGION", "default"},
                         {"AWS_ACCESS_KEY_ID", "access"},
                         {"AWS_SECRET_ACCESS_KEY", "se/cr+et="}};

// An empty value removes the name, so with("AWS_REGION", "") yields the missing-variable error
// rather than a present but empty value.
Values with(std::string name, std::string value) {
    Values values = complete;
    if (value.empty())
        values.erase(name);
    else
        values[name] = std::move(value);
    return values;
}

bool loadFrom(const Values& environment, std::string_view address, ObjectStoreSettings& settings,
              std::string& error) {
    return ObjectStoreSettings::load(
        address,
        [&](const char* name) {
            const auto found = environment.find(name);
            // Absent names give nullptr; the c_str pointer stays valid because the map outlives
            // the load call.
            return found == environment.end() ? nullptr : found->second.c_str();
        },
        std::nullopt, settings, error);
}

TEST(ObjectStoreSettingsTest, TakesTheBucketAndTheStoreFromTheEnvironment) {
    ObjectStoreSettings settings;
    std::string error;
    ASSERT_TRUE(loadFrom(complete, "s3://lumivista-photos", settings, error)) << error;
    EXPECT_EQ(settings.bucket, "lumivista-photos");
    EXPECT_EQ(settings.store.host, "127.0.0.1");
    EXPECT_EQ(settings.store.port, 7480);
    EXPECT_EQ(settings.store.region, "default");
    EXPECT_EQ(settings.store.accessKey, "access");
    EXPECT_EQ(settings.store.secretKey, "se/cr+et=");
}

TEST(ObjectStoreSettingsTest, ReadsEndpointsOfEveryForm) {
    const struct {
        std::string url;
        std::string host;
        std::uint16_t port;
    } cases[] = {
        {"http://store.example", "store.example", 80},
        {"http://store.example:9000/", "store.example", 9000},
        {"http://[::1]:7480", "::1", 7480},
        {"http://[::1]", "::1", 80},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.url);
        ObjectStoreSettings settings;
        std::string error;
        ASSERT_TRUE(loadFrom(with("AWS_ENDPOINT_URL", entry.url), "s3://bucket", settings, error))
            << error;
        EXPECT_EQ(settings.store.host, entry.host);
        EXPECT_EQ(settings.store.port, entry.port);
    }
}

TEST(ObjectStoreSettingsTest, RefusesWhatCannotBeUsed) {
    const struct {
        const char* name;
        std::string address;
        Values environment;
        std::string error;
    } cases[] = {
        {"no scheme", "bucket", complete, "--objects must be s3://bucket"},
        {"upper case", "s3://Photos", complete, "--objects must be s3://bucket"},
        {"a path", "s3://bucket/photos", complete, "--objects must be s3://bucket"},
        {"too short", "s3://ab", complete, "--objects must be s3://bucket"},
        {"ends with a dot", "s3://bucket.", complete, "--objects must be s3://bucket"},
        {"no endpoint", "s3://bucket", with("AWS_ENDPOINT_URL", ""),
         "AWS_ENDPOINT_URL is missing from the environment"},
        {"no region", "s3://bucket", with("AWS_REGION", ""),
         "AWS_REGION is missing from the environment"},
        {"no key", "s3://bucket", with("AWS_ACCESS_KEY_ID", ""),
         "AWS_ACCESS_KEY_ID is missing from the environment"},
        {"no secret", "s3://bucket", with("AWS_SECRET_ACCESS_KEY", ""),
         "AWS_SECRET_ACCESS_KEY is missing from the environment"},
        {"a line break in the secret", "s3://bucket", with("AWS_SECRET_ACCESS_KEY", "a\r\nb"),
         "AWS_SECRET_ACCESS_KEY in the environment holds a blank or a control character"},
        {"https", "s3://bucket", with("AWS_ENDPOINT_URL", "https://store"),
         "AWS_ENDPOINT_URL: HTTPS endpoints are not supported yet"},
        {"another scheme", "s3://bucket", with("AWS_ENDPOINT_URL", "ftp://store"),
         "AWS_ENDPOINT_URL must be http://host[:port]"},
        {"a path in the endpoint", "s3://bucket", with("AWS_ENDPOINT_URL", "http://store/s3"),
         "AWS_ENDPOINT_URL must be http://host[:port], without a path"},
        {"user in the endpoint", "s3://bucket", with("AWS_ENDPOINT_URL", "http://u@store"),
         "AWS_ENDPOINT_URL must be http://host[:port], without a path"},
        {"port too large", "s3://bucket", with("AWS_ENDPOINT_URL", "http://store:65536"),
         "AWS_ENDPOINT_URL has no valid port"},
        {"port not a number", "s3://bucket", with("AWS_ENDPOINT_URL", "http://store:80x"),
         "AWS_ENDPOINT_URL has no valid port"},
        {"bracket left open", "s3://bucket", with("AWS_ENDPOINT_URL", "http://[::1:80"),
         "AWS_ENDPOINT_URL: an IPv6 address lacks its closing bracket"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        ObjectStoreSettings settings;
        std::string error;
        EXPECT_FALSE(loadFrom(entry.environment, entry.address, settings, error));
        // rfind at position 0 is a prefix test, so the message may carry more text after the
        // expected part.
        EXPECT_EQ(error.rfind(entry.error, 0), 0u) << error;
        // After a refusal the secret must not be left in the settings.
        EXPECT_TRUE(settings.store.secretKey.empty());
    }
}

TEST(ObjectStoreSettingsTest, ReadsAFileOnlyItsOwnerMayRead) {
    TemporaryFolder folder;
    const fs::path file = folder.path() / "objects.env";
    // The file holds a comment line, a CRLF line ending and a value containing '='. The expected
    // host has no CR, and the secret "s=1" shows the line splits at its first '='.
    std::ofstream(file) << "# the photo store\nAWS_ENDPOINT_URL=http://10.0.0.5:7480\r\n"
                           "AWS_REGION=eu\nAWS_ACCESS_KEY_ID=filekey\nAWS_SECRET_ACCESS_KEY=s=1\n";
    // The environment is not read when a file is named.
    const auto environment = [](const char*) -> const char* { return "from the environment"; };
    // Only owner bits are accepted; any group or others bit, even write only, refuses the file
    // with an error that mentions chmod 600.
    const struct {
        fs::perms mode;
        bool loads;
    } modes[] = {{fs::perms::owner_read | fs::perms::owner_write, true},
                 {fs::perms::owner_read, true},
                 {fs::perms::owner_read | fs::perms::group_read, false},
                 {fs::perms::owner_read | fs::perms::others_read, false},
                 {fs::perms::owner_read | fs::perms::others_write, false}};
    for (const auto& entry : modes) {
        SCOPED_TRACE(static_cast<int>(entry.mode));
        fs::permissions(file, entry.mode);
        ObjectStoreSettings settings;
        std::string error;
        EXPECT_EQ(ObjectStoreSettings::load("s3://bucket", environment, file, settings, error),
                  entry.loads)
            << error;
        if (entry.loads) {
            EXPECT_EQ(settings.store.host, "10.0.0.5");
            EXPECT_EQ(settings.store.region, "eu");
            EXPECT_EQ(settings.store.accessKey, "filekey");
            EXPECT_EQ(settings.store.secretKey, "s=1");
        } else {
            EXPECT_NE(error.find("chmod 600"), std::string::npos) << error;
        }
    }

    // Restores an accepted mode so the link target alone would load; the symlink, the FIFO and the
    // missing path must each still fail with the regular-file error.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    fs::create_symlink(file, folder.path() / "link");
    // The FIFO gets mode 0600 so that its file type, not its permissions, is what makes loading
    // fail.
    ASSERT_EQ(::mkfifo((folder.path() / "fifo").c_str(), 0600), 0);
    for (const char* name : {"link", "fifo", "missing"}) {
        SCOPED_TRACE(name);
        ObjectStoreSettings settings;
        std::string error;
        EXPECT_FALSE(ObjectStoreSettings::load("s3://bucket", environment, folder.path() / name,
                                               settings, error));
        EXPECT_NE(error.find("cannot be read as a regular file"), std::string::npos) << error;
    }
}

} // namespace
