#include "ServerOptions.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

ServerOptions parse(const std::vector<std::string>& arguments) {
    return ServerOptions::parse(arguments, [](const std::string&) -> std::optional<std::string> {
        return std::string("/home/anna");
    });
}

TEST(ServerOptionsTest, ReadsTheConnectionBounds) {
    const ServerOptions defaults = parse({});
    EXPECT_EQ(defaults.error, "");
    EXPECT_EQ(defaults.maximumPerAddress, 16u);
    EXPECT_EQ(defaults.minimumBodyRate, 1024u);
    EXPECT_EQ(defaults.formTimeout, 10s);

    const ServerOptions given =
        parse({"--max-per-address", "4", "--min-body-rate=0", "--form-timeout", "2.5"});
    EXPECT_EQ(given.error, "");
    EXPECT_EQ(given.maximumPerAddress, 4u);
    EXPECT_EQ(given.minimumBodyRate, 0u);
    EXPECT_EQ(given.formTimeout, 2500ms);

    const std::vector<std::string> refused[] = {
        {"--max-per-address", "0"}, {"--max-per-address", "x"}, {"--min-body-rate", "-1"},
        {"--form-timeout", "0"},    {"--form-timeout"},
    };
    for (const auto& arguments : refused)
        EXPECT_NE(parse(arguments).error, "") << arguments[0];
    for (const char* option : {"--max-per-address", "--min-body-rate", "--form-timeout"})
        EXPECT_NE(ServerOptions::usage().find(option), std::string::npos) << option;
}

TEST(ServerOptionsTest, KeepsOneAddressFromTakingEveryConnectionByDefault) {
    struct Case {
        std::vector<std::string> arguments;
        std::size_t perAddress;
    };
    const Case cases[] = {
        {{"--max-connections", "256"}, 16},
        {{"--max-connections", "64"}, 16},
        {{"--max-connections", "63"}, 15},
        {{"--max-connections", "8"}, 2},
        {{"--max-connections", "3"}, 1},
        {{"--max-connections", "1"}, 1},
        // Given, it is kept as it is, before or after the cap.
        {{"--max-per-address", "16", "--max-connections", "8"}, 16},
        {{"--max-connections=8", "--max-per-address=5"}, 5},
    };
    for (const Case& one : cases) {
        const ServerOptions options = parse(one.arguments);
        EXPECT_EQ(options.error, "");
        EXPECT_EQ(options.maximumPerAddress, one.perAddress) << one.arguments[1];
    }
    EXPECT_NE(ServerOptions::usage().find("a quarter"), std::string::npos);
}

TEST(ServerOptionsTest, ReadsWhatOneAccountMayAnnounceUnsent) {
    EXPECT_EQ(parse({}).maximumUnsent, std::uint64_t{16} << 30);
    const ServerOptions given = parse({"--max-unsent", "1000"});
    EXPECT_EQ(given.error, "");
    EXPECT_EQ(given.maximumUnsent, 1000u);
    for (const char* value : {"-1", "x", ""})
        EXPECT_NE(parse({"--max-unsent", value}).error, "") << value;
    EXPECT_NE(ServerOptions::usage().find("--max-unsent BYTES"), std::string::npos);
}

TEST(ServerOptionsTest, ReadsTheTrustedProxies) {
    EXPECT_TRUE(parse({}).trustedProxies.empty());
    const ServerOptions given = parse({"--trusted-proxy", "10.0.0.5", "--trusted-proxy=[FD00::0:5]",
                                       "--trusted-proxy", "::ffff:10.0.0.6"});
    EXPECT_EQ(given.error, "");
    EXPECT_EQ(given.trustedProxies, (std::vector<std::string>{"10.0.0.5", "fd00::5", "10.0.0.6"}));
    for (const char* refused :
         {"lb.example.org", "10.0.0.0/8", "10.0.0.5:80", "0.0.0.0", "::", ""}) {
        const ServerOptions options = parse({"--trusted-proxy", refused});
        EXPECT_NE(options.error.find("--trusted-proxy takes the proxy's IPv4 or IPv6 address"),
                  std::string::npos)
            << refused << ": " << options.error;
    }
    EXPECT_NE(ServerOptions::usage().find("--trusted-proxy ADDRESS"), std::string::npos);
}

TEST(ServerOptionsTest, ReadsTheHttpsOptions) {
    const ServerOptions plain = parse({});
    EXPECT_TRUE(plain.tlsCertificate.empty());
    EXPECT_FALSE(plain.tlsSelfSigned);

    const ServerOptions given = parse({"--tls-cert", "/etc/x/full.pem", "--tls-key=/etc/x/k.pem"});
    EXPECT_EQ(given.error, "");
    EXPECT_EQ(given.tlsCertificate, "/etc/x/full.pem");
    EXPECT_EQ(given.tlsKey, "/etc/x/k.pem");

    const ServerOptions byDefault = parse({"--tls-self-signed"});
    EXPECT_EQ(byDefault.error, "");
    EXPECT_EQ(byDefault.tlsNames, (std::vector<std::string>{"localhost", "127.0.0.1"}));
    const ServerOptions named = parse({"--tls-self-signed", "--tls-name", "photos.home.arpa",
                                       "--tls-name", "192.168.1.20", "--tls-name", "fd00::7"});
    EXPECT_EQ(named.error, "");
    EXPECT_EQ(named.tlsNames,
              (std::vector<std::string>{"photos.home.arpa", "192.168.1.20", "fd00::7"}));

    const std::vector<std::string> refused[] = {
        {"--tls-cert", "c.pem"},
        {"--tls-key", "k.pem"},
        {"--tls-self-signed", "--tls-cert", "c.pem", "--tls-key", "k.pem"},
        {"--tls-name", "localhost"},
        {"--tls-self-signed", "--tls-name", "0.0.0.0"},
        {"--tls-self-signed", "--tls-name", "::"},
        {"--tls-self-signed", "--tls-name", "bad name"},
        {"--tls-self-signed", "--tls-name", "-leading.example"},
        {"--tls-self-signed", "--tls-name", "a..b"},
        {"--tls-self-signed", "--tls-name", "x\r\nSet-Cookie: y"},
        {"--tls-self-signed", "--tls-name", ""},
        {"--tls-self-signed=yes"},
    };
    for (const auto& arguments : refused)
        EXPECT_NE(parse(arguments).error, "") << arguments.back();
    for (const char* option : {"--tls-cert", "--tls-key", "--tls-self-signed", "--tls-name"})
        EXPECT_NE(ServerOptions::usage().find(option), std::string::npos) << option;
}

TEST(ServerOptionsTest, ReadsWhereTheRecordsAreKept) {
    EXPECT_EQ(parse({}).records, "") << "records.sqlite in the data folder";
    const ServerOptions given =
        parse({"--records", "postgresql://lumivista@db.example.org/photos"});
    EXPECT_EQ(given.error, "");
    EXPECT_EQ(given.records, "postgresql://lumivista@db.example.org/photos");
    EXPECT_EQ(parse({"--records=postgres://db.example.org:5433/photos?sslmode=require"}).records,
              "postgres://db.example.org:5433/photos?sslmode=require");

    struct Refusal {
        const char* value;
        const char* reason;
    };
    const Refusal refused[] = {
        {"postgresql://lumivista:hunter2@db.example.org/photos", "PGPASSWORD or in ~/.pgpass"},
        {"postgresql://db.example.org/photos?password=hunter2", "PGPASSWORD or in ~/.pgpass"},
        {"/var/lib/records.sqlite", "postgresql://"},
        {"", "postgresql://"},
    };
    for (const Refusal& tried : refused) {
        const ServerOptions options = parse({"--records", tried.value});
        EXPECT_NE(options.error.find(tried.reason), std::string::npos)
            << tried.value << ": " << options.error;
        EXPECT_EQ(options.error.find("hunter2"), std::string::npos)
            << "the refusal repeats the password";
        EXPECT_EQ(options.records, "");
    }
    EXPECT_NE(parse({"--records"}).error, "");
    EXPECT_NE(ServerOptions::usage().find("--records"), std::string::npos);
}

TEST(ServerOptionsTest, ReadsWhereThePhotosBytesAreKept) {
    const ServerOptions folder = parse({});
    EXPECT_EQ(folder.objects, "") << "the data folder";
    EXPECT_FALSE(folder.objectsSettings);
    const ServerOptions given =
        parse({"--objects", "s3://photos", "--objects-settings=/etc/lumivista/s3.env"});
    EXPECT_EQ(given.error, "");
    EXPECT_EQ(given.objects, "s3://photos");
    EXPECT_EQ(given.objectsSettings, std::filesystem::path("/etc/lumivista/s3.env"));
    for (const char* refused : {"photos", "s3://", "https://s3.example.org/photos", ""}) {
        const ServerOptions options = parse({"--objects", refused});
        EXPECT_NE(options.error.find("s3://BUCKET"), std::string::npos)
            << refused << ": " << options.error;
        EXPECT_EQ(options.objects, "");
    }
    EXPECT_NE(parse({"--objects", "s3://photos", "--objects-settings="}).error, "");
    EXPECT_NE(parse({"--objects-settings", "/etc/lumivista/s3.env"}).error.find("--objects"),
              std::string::npos)
        << "settings for no bucket";
    EXPECT_NE(ServerOptions::usage().find("--objects s3://BUCKET"), std::string::npos);
}

} // namespace
