#include "PostgresTestSupport.h"
#include "PublishTestSupport.h"
#include "TemporaryFolder.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <sys/wait.h>
#include <unistd.h>

#ifndef LUMIVISTA_SERVER_PROGRAM
#error "LUMIVISTA_SERVER_PROGRAM must name the built lumivista-server"
#endif
#ifndef LUMIVISTA_PUBLISH_PROGRAM
#error "LUMIVISTA_PUBLISH_PROGRAM must name the built lumivista-publish"
#endif

namespace {

namespace fs = std::filesystem;

// lumivista-server in a process of its own, its records in the test's database, reached with
// the password file given in the environment as libpq reads it, not in the URL.
class ServerProcess final {
public:
    ServerProcess(const TestDatabase& database, const fs::path& data) {
        PostgresServer server;
        std::string error;
        if (!PostgresServer::find(server, error)) {
            ADD_FAILURE() << error;
            return;
        }
        const std::string url = "postgresql://" + server.user + "@" + server.host + ":" +
                                server.port + "/" + database.name();
        start({"--data", data.string(), "--records", url}, {{"PGPASSFILE", server.passFile}});
    }
    // The service on one machine: the records in the data folder.
    explicit ServerProcess(const fs::path& data) { start({"--data", data.string()}, {}); }

    // Stops it as its administrator does; false unless it ended cleanly.
    bool stop() {
        int status = -1;
        const bool stopped =
            ::kill(process, SIGTERM) == 0 && ::waitpid(process, &status, 0) == process;
        process = -1;
        return stopped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    ~ServerProcess() {
        if (process > 0) {
            ::kill(process, SIGKILL);
            ::waitpid(process, nullptr, 0);
        }
        if (serverErrors >= 0)
            ::close(serverErrors);
    }

    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

private:
    void start(std::vector<std::string> arguments,
               const std::map<std::string, std::string>& environment) {
        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0)
            return;
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (const char* option :
             {"--listen", "127.0.0.1:0", "--hash-passes", "1", "--hash-memory", "1"})
            arguments.emplace_back(option);
        process = spawnProgram(LUMIVISTA_SERVER_PROGRAM, arguments, environmentWith(environment),
                               nothing, nothing, errors[1]);
        ::close(nothing);
        ::close(errors[1]);
        serverErrors = errors[0];
        bool found = false;
        log = readUntil(serverErrors, "/upload, data in", found, std::chrono::seconds(20));
        EXPECT_TRUE(found) << log;
        if (const std::size_t at = log.find("127.0.0.1:"); found && at != std::string::npos)
            address = "127.0.0.1:" + std::to_string(std::stoi(log.substr(at + 10)));
    }

public:
    pid_t process = -1;
    int serverErrors = -1;
    std::string log;
    std::string address;
};

class PostgresProcessTest : public testing::Test {
protected:
    ProcessResult publish(const ServerProcess& server, const std::vector<std::string>& arguments,
                          const std::string& input) {
        return runProgram(LUMIVISTA_PUBLISH_PROGRAM, arguments,
                          environmentWith({{"HOME", folder.path().string()},
                                           {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                           {"XDG_STATE_HOME", (folder.path() / "state").string()},
                                           {"LUMIVISTA_SERVICE", server.address}}),
                          input, std::chrono::seconds(30));
    }

    // curl as a browser, its cookies in one jar for both instances (cookies ignore the port).
    ProcessResult page(const ServerProcess& server, const std::string& path,
                       std::vector<std::string> options = {}) {
        std::vector<std::string> arguments = {"-s", "-S", "-i", "--max-time", "20",
                                              "-c", jar,  "-b", jar};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("http://" + server.address + path);
        return runProgram("/usr/bin/curl", arguments, environmentWith({}), "",
                          std::chrono::seconds(30));
    }

    // The value of the first hidden token field of a page.
    static std::string formToken(const std::string& page) {
        const std::string field = "name=\"token\" value=\"";
        const std::size_t at = page.find(field);
        if (at == std::string::npos)
            return {};
        return page.substr(at + field.size(),
                           page.find('"', at + field.size()) - at - field.size());
    }

    std::string valueOf(const std::string& sql) {
        std::string value;
        database.run(sql, &value);
        return value;
    }

    TestDatabase database;
    TemporaryFolder folder;
    std::string jar = (folder.path() / "cookies.txt").string();
};

TEST_F(PostgresProcessTest, InstancesShareTheAccountsAndKeepTheSameContentOnce) {
    ASSERT_TRUE(database.ready());
    ServerProcess first(database, folder.path() / "first");
    ServerProcess second(database, folder.path() / "second");
    ASSERT_FALSE(first.address.empty() || second.address.empty());

    // Registered through one instance, the account publishes through the other.
    const ProcessResult registered =
        publish(first, {"register", "anna", "anna@example.org"}, "s3cret-pw\n");
    ASSERT_TRUE(registered.finished);
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;
    const fs::path photo = writeFile(folder.path() / "photos" / "IMG_1.jpg",
                                     "\xff\xd8\xff\xe0" + countingBytes(20000));
    const ProcessResult published = publish(second, {photo.string()}, "");
    ASSERT_TRUE(published.finished);
    EXPECT_EQ(published.exitCode, 0) << published.errors;
    EXPECT_EQ(published.output, photo.string() + ": published\n");

    // The same photo again through the first: one record, found by its digest.
    const ProcessResult again = publish(first, {photo.string()}, "");
    ASSERT_TRUE(again.finished);
    EXPECT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_EQ(valueOf("SELECT count(*) FROM photos"), "1");
    EXPECT_EQ(valueOf("SELECT count(*) FROM accounts"), "1");
    EXPECT_EQ(valueOf("SELECT count(*) FROM terminals"), "1");
}

TEST_F(PostgresProcessTest, AWebSessionOpenedOnOneInstanceEndsOnBothWithItsSignOut) {
    ASSERT_TRUE(database.ready());
    ServerProcess first(database, folder.path() / "first");
    ServerProcess second(database, folder.path() / "second");
    ASSERT_FALSE(first.address.empty() || second.address.empty());
    const ProcessResult registered =
        publish(first, {"register", "anna", "anna@example.org"}, "s3cret-pw\n");
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;

    const ProcessResult form = page(first, "/signin");
    const std::string token = formToken(form.output);
    ASSERT_FALSE(token.empty()) << form.output;
    const ProcessResult signedIn =
        page(first, "/signin",
             {"--data-urlencode", "account=anna", "--data-urlencode", "password=s3cret-pw",
              "--data-urlencode", "token=" + token});
    ASSERT_NE(signedIn.output.find("HTTP/1.1 303"), std::string::npos) << signedIn.output;

    // The other instance knows the session, and ends it for both.
    const ProcessResult elsewhere = page(second, "/");
    ASSERT_NE(elsewhere.output.find("Sign out"), std::string::npos) << elsewhere.output;
    const ProcessResult signedOut =
        page(second, "/signout", {"--data-urlencode", "token=" + formToken(elsewhere.output)});
    ASSERT_NE(signedOut.output.find("HTTP/1.1 303"), std::string::npos) << signedOut.output;
    // The jar forgot the cookie with the sign-out: a copy kept is sent to the first instance.
    const std::size_t at = signedIn.output.find("session=");
    ASSERT_NE(at, std::string::npos) << signedIn.output;
    const std::string cookie = signedIn.output.substr(at, 8 + 64);
    const ProcessResult after =
        runProgram("/usr/bin/curl",
                   {"-s", "-S", "--max-time", "20", "-b", cookie, "http://" + first.address + "/"},
                   environmentWith({}), "", std::chrono::seconds(30));
    ASSERT_TRUE(after.finished);
    EXPECT_NE(after.output.find("Sign in"), std::string::npos) << after.output;
    EXPECT_EQ(after.output.find("Sign out"), std::string::npos) << after.output;
    EXPECT_EQ(valueOf("SELECT count(*) FROM sessions"), "0");
}

TEST_F(PostgresProcessTest, ADatabaseThatIsDownIsSaidSoAndNeverShownAsAnEmptyGallery) {
    ASSERT_TRUE(database.ready());
    ServerProcess server(database, folder.path() / "data");
    ASSERT_FALSE(server.address.empty());
    const ProcessResult registered =
        publish(server, {"register", "anna", "anna@example.org"}, "s3cret-pw\n");
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;
    const fs::path photo = writeFile(folder.path() / "photos" / "IMG_1.jpg",
                                     "\xff\xd8\xff\xe0" + countingBytes(20000));
    ASSERT_EQ(publish(server, {photo.string()}, "").exitCode, 0);
    // Published private, as the program does unless told otherwise; shown to strangers.
    ASSERT_TRUE(database.run("UPDATE photos SET is_public = true"));

    // The database goes away: its connections are ended and no new one is let in.
    ASSERT_TRUE(database.allowConnections(false));
    const std::string theirs = "FROM pg_stat_activity WHERE datname = '" + database.name() +
                               "' AND application_name = 'lumivista-server'";
    ASSERT_TRUE(database.run("SELECT count(pg_terminate_backend(pid)) " + theirs));

    // A stranger is told the gallery cannot be shown, not that it is empty or missing.
    for (const std::string path : {"/", "/u/anna"}) {
        const ProcessResult shown = page(server, path);
        EXPECT_TRUE(shown.output.starts_with("HTTP/1.1 503")) << path << shown.output;
        EXPECT_NE(shown.output.find("cannot reach its records"), std::string::npos)
            << path << shown.output;
    }
    // The program is told so in a sentence, and the file stays to be published later.
    const fs::path another = writeFile(folder.path() / "photos" / "IMG_2.jpg",
                                       "\xff\xd8\xff\xe0" + countingBytes(30000));
    const ProcessResult refused = publish(server, {another.string()}, "");
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.errors.find("(status 1)"), std::string::npos) << refused.errors;

    // Back: the same instance shows the gallery again, without a restart.
    ASSERT_TRUE(database.allowConnections(true));
    const ProcessResult shown = page(server, "/");
    EXPECT_TRUE(shown.output.starts_with("HTTP/1.1 200")) << shown.output;
    EXPECT_NE(shown.output.find("anna"), std::string::npos) << shown.output;
}

} // namespace

namespace {

TEST_F(PostgresProcessTest, MovesAOneMachineServiceIntoTheDatabase) {
    ASSERT_TRUE(database.ready());
    const fs::path old = folder.path() / "old";
    ServerProcess alone(old);
    ASSERT_FALSE(alone.address.empty());
    const ProcessResult registered =
        publish(alone, {"register", "anna", "anna@example.org"}, "s3cret-pw\n");
    ASSERT_TRUE(registered.finished);
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;
    const fs::path photo = writeFile(folder.path() / "photos" / "IMG_1.jpg",
                                     "\xff\xd8\xff\xe0" + countingBytes(20000));
    const ProcessResult published = publish(alone, {photo.string()}, "");
    ASSERT_TRUE(published.finished);
    ASSERT_EQ(published.exitCode, 0) << published.errors;
    ASSERT_TRUE(alone.stop());

    PostgresServer server;
    std::string error;
    ASSERT_TRUE(PostgresServer::find(server, error)) << error;
    const auto environment = environmentWith({{"HOME", folder.path().string()}});
    const auto migrate = [&](const fs::path& data) {
        return runProgram(LUMIVISTA_SERVER_PROGRAM,
                          {"migrate", "--from", old.string(), "--records", database.url(), "--data",
                           data.string()},
                          environment, "", std::chrono::seconds(60));
    };
    // A folder of another service is not taken for the photos.
    const fs::path another = folder.path() / "another";
    writeFile(another / "records.sqlite", "");
    const ProcessResult refused = migrate(another);
    ASSERT_TRUE(refused.finished);
    EXPECT_EQ(refused.exitCode, 1) << refused.errors;
    EXPECT_NE(refused.errors.find("holds a service's records.sqlite"), std::string::npos)
        << refused.errors;
    EXPECT_EQ(valueOf("SELECT count(*) FROM pg_tables WHERE tablename = 'accounts'"), "0")
        << "nothing made in the database";
    const ProcessResult moved = migrate(folder.path() / "new");
    ASSERT_TRUE(moved.finished);
    ASSERT_EQ(moved.exitCode, 0) << moved.errors;
    EXPECT_NE(moved.errors.find("moved 1 accounts and 1 photos"), std::string::npos)
        << moved.errors;
    EXPECT_EQ(valueOf("SELECT count(*) FROM photos WHERE sha256 IS NOT NULL"), "1");

    // An instance on the database publishes for the device registered before the move, and
    // the same photo again is known as the one moved.
    ServerProcess shared(database, folder.path() / "new");
    ASSERT_FALSE(shared.address.empty());
    const ProcessResult again = publish(shared, {photo.string()}, "");
    ASSERT_TRUE(again.finished);
    EXPECT_EQ(again.exitCode, 0) << again.errors;
    EXPECT_EQ(valueOf("SELECT count(*) FROM photos"), "1");
    const fs::path other = writeFile(folder.path() / "photos" / "IMG_2.jpg",
                                     "\xff\xd8\xff\xe0" + countingBytes(30000));
    const ProcessResult second = publish(shared, {other.string()}, "");
    ASSERT_TRUE(second.finished);
    EXPECT_EQ(second.exitCode, 0) << second.errors;
    EXPECT_EQ(valueOf("SELECT max(id) FROM photos"), "2") << "a new id, after the moved one";
}

} // namespace
