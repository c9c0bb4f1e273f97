/*
 * Starts the built server as a child process serving HTTPS on a loopback port the kernel picks,
 * then drives it with curl, the openssl tool and the built publisher to check certificate handling
 * and TLS. The fixture's start reads the server's error output until the line after its address,
 * parses the port from it and keeps all text read in log. stop sends SIGTERM, waits, and appends
 * the rest of that output to log. Tests may call start and stop several times over one data
 * folder, and TearDown stops whatever is still running.
 */
#include "PublishTestSupport.h"
#include "TemporaryFolder.h"
#include "TestCertificates.h"
#include "TextSearch.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
using namespace std::chrono_literals;

// Returns the permission bits, set-id and sticky bits included, or 0 when stat fails. stat follows
// links, so a link reports its target's mode.
mode_t modeOf(const fs::path& file) {
    struct stat status {};
    return ::stat(file.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The real service over HTTPS in a process of its own, on a free loopback port; it can be
// stopped and started again on the same data folder.
class HttpsProcessTest : public testing::Test {
protected:
    void TearDown() override { stop(); }

    // Starts the service with these options after the common ones; false when it did not say
    // where it listens (the log then says why).
    bool start(const std::vector<std::string>& options) {
        // Close-on-exec, so the pipe ends are not inherited by the child by accident; the write
        // end goes to it as its error output.
        int errors[2];
        if (::pipe2(errors, O_CLOEXEC) != 0)
            return false;
        // Port 0 lets the kernel pick a free port, read back from the log below. The data folder
        // stays the same across restarts within one test.
        std::vector<std::string> arguments = {
            "--listen",      "127.0.0.1:0", "--data",        data.string(),
            "--hash-passes", "1",           "--hash-memory", "1"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        // The child gets /dev/null as its input and output; only its error output is read.
        const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        process = spawnProgram(LUMIVISTA_SERVER_PROGRAM, arguments,
                               environmentWith({{"HOME", folder.path().string()}}), nothing,
                               nothing, errors[1]);
        ::close(nothing);
        ::close(errors[1]);
        // Only the read end is kept. With the parent's copy of the write end closed just above, a
        // read sees end of file once the server exits, rather than waiting until the timeout.
        serverErrors = errors[0];
        bool found = false;
        // That text ends the line naming the upload address, so once it is found the address is in
        // log. found stays false when it did not come within 20 seconds.
        log = readUntil(serverErrors, "/upload, data in", found, 20s);
        if (!found)
            return false;
        const std::size_t at = log.find("https://127.0.0.1:");
        if (at == std::string::npos)
            return false;
        address = "127.0.0.1:" + std::to_string(std::stoi(log.substr(at + 18)));
        return true;
    }

    // SIGTERM, and the exit status once it has ended; the log has all it wrote.
    int stop() {
        // Stays -1 when no server is running, so a second stop (TearDown after a test that
        // stopped) does nothing. Otherwise it returns the raw wait status, and callers take
        // WEXITSTATUS of it.
        int status = -1;
        if (process > 0) {
            ::kill(process, SIGTERM);
            ::waitpid(process, &status, 0);
            // Cleared before the rest is read, so no later stop signals a process that was already
            // reaped.
            process = -1;
            bool found = false;
            // Reads the remaining error output up to the line the server writes when it stops,
            // waiting at most 10 seconds.
            log += readUntil(serverErrors, "lumivista-server: stopped", found, 10s);
        }
        if (serverErrors >= 0)
            ::close(serverErrors);
        serverErrors = -1;
        return status;
    }

    // Returns the fingerprint as the log shows it, up to the end of that line.
    std::string fingerprintShown() const {
        return textAfter(log, "HTTPS certificate SHA-256 fingerprint ", '\n');
    }

    ProcessResult curl(std::vector<std::string> arguments, const std::string& path,
                       const fs::path& trusted) {
        // -s -S keeps curl quiet except for errors, and --cacert makes it verify the server
        // against the given file. curl's own 20-second limit ends before the 30 seconds runProgram
        // allows.
        arguments.insert(arguments.begin(),
                         {"-s", "-S", "--max-time", "20", "--cacert", trusted.string()});
        // The URL goes last, after the options the caller gave.
        arguments.push_back("https://" + address + path);
        return runProgram("/usr/bin/curl", arguments, environmentWith({}), "", 30s);
    }

    ProcessResult openssl(const std::vector<std::string>& arguments) {
        return runProgram("/usr/bin/openssl", arguments, environmentWith({}), "", 30s);
    }

    TemporaryFolder folder;
    fs::path data = folder.path() / "service";
    fs::path key = data / "tls-key.pem";
    fs::path certificate = data / "tls-certificate.pem";
    pid_t process = -1;
    int serverErrors = -1;
    std::string log;
    std::string address;
};

TEST_F(HttpsProcessTest, MakesItsOwnCertificateOnceAndServesExchangesAndTheGalleryWithIt) {
    ASSERT_TRUE(start({"--tls-self-signed"})) << log;
    EXPECT_TRUE(contains(log, "made a self-signed certificate for localhost, 127.0.0.1")) << log;
    // Both files must be readable and writable by their owner only.
    EXPECT_EQ(modeOf(key), 0600u);
    EXPECT_EQ(modeOf(certificate), 0600u);
    // The fingerprint as OpenSSL's own tool prints it.
    const ProcessResult printed =
        openssl({"x509", "-in", certificate.string(), "-noout", "-fingerprint", "-sha256"});
    ASSERT_EQ(printed.exitCode, 0) << printed.errors;
    const std::string fingerprint = fingerprintShown();
    // SHA-256 gives 32 bytes, each shown as two hex digits and joined by 31 colons: 64 + 31 = 95
    // characters.
    EXPECT_EQ(fingerprint.size(), 95u) << log;
    EXPECT_EQ(printed.output, "sha256 Fingerprint=" + fingerprint + "\n");

    // The exchanges, as an independent client sends them: curl -F, trusting the certificate.
    const fs::path createFields =
        writeFile(folder.path() / "create.txt", "authentication=basic\r\naccount=bert\r\npassword="
                                                "cHctc2VjcmV0\r\nlanguage=en\r\nemail=b@x.org");
    const ProcessResult created =
        curl({"-F", "create=<" + createFields.string()}, "/upload", certificate);
    ASSERT_TRUE(contains(created.output, "statusCode=0\r\nterminalId=")) << created.errors;
    // The terminal id is the 32 characters after "terminalId=", which is 11 characters long.
    const std::string terminalId =
        created.output.substr(created.output.find("terminalId=") + 11, 32);
    const fs::path uploadFields =
        writeFile(folder.path() / "upload.txt",
                  "authentication=basic\r\naccount=bert\r\nTerminalId=" + terminalId +
                      "\r\npassword=cHctc2VjcmV0\r\nfilePrivacy=public\r\nlanguage=en");
    // Four leading bytes followed by 300,000 counted ones make 300,004 bytes, the size looked for
    // below.
    const fs::path photo =
        writeFile(folder.path() / "IMG_1.jpg", "\xff\xd8\xff\xe0" + countingBytes(300000));
    // pics=@ sends the photo as a file part, beside the upload fields.
    const ProcessResult uploaded =
        curl({"-F", "upload=<" + uploadFields.string(), "-F", "pics=@" + photo.string()}, "/upload",
             certificate);
    EXPECT_EQ(uploaded.output, "statusCode=0\r\n") << uploaded.errors;
    std::size_t stored = 0;
    // Counts .photo files of exactly the uploaded size; exactly one must be there.
    for (const auto& entry : fs::directory_iterator(data / "photos"))
        stored += entry.path().extension() == ".photo" && fs::file_size(entry.path()) == 300004;
    EXPECT_EQ(stored, 1u);

    // The gallery's cookies are Secure over HTTPS.
    const ProcessResult form = curl({"-i"}, "/signin", certificate);
    EXPECT_TRUE(contains(form.output, "HTTP/1.1 200")) << form.output;
    // Takes the first Set-Cookie header's value, up to its CR.
    const std::string cookie = textAfter(form.output, "\r\nSet-Cookie: ", '\r');
    EXPECT_TRUE(cookie.starts_with("signin=")) << form.output;
    EXPECT_TRUE(cookie.ends_with("; Secure")) << cookie;

    // Plain HTTP to it gets no answer.
    const ProcessResult plain =
        runProgram("/usr/bin/curl", {"-s", "--max-time", "20", "http://" + address + "/"},
                   environmentWith({}), "", 30s);
    // The port expects a TLS handshake, so a plain request fails and no page comes back.
    EXPECT_NE(plain.exitCode, 0);
    EXPECT_FALSE(contains(plain.output, "<html")) << plain.output;

    // Later starts reuse the pair as it is, and show the same fingerprint, also when the
    // names asked for have changed.
    const std::string keyBytes = readFile(key);
    const std::string certificateBytes = readFile(certificate);
    // A server stopped by SIGTERM must exit with status 0.
    EXPECT_EQ(WEXITSTATUS(stop()), 0);
    struct Restart {
        std::vector<std::string> options;
        const char* warning;
    };
    // The second restart asks for another name. The pair is still reused, with a warning that it
    // was made for localhost.
    const Restart restarts[] = {
        {{"--tls-self-signed"}, nullptr},
        {{"--tls-self-signed", "--tls-name", "photos.home.arpa"}, "was made for localhost"},
    };
    for (const Restart& restart : restarts) {
        ASSERT_TRUE(start(restart.options)) << log;
        EXPECT_FALSE(contains(log, "made a self-signed")) << log;
        EXPECT_EQ(fingerprintShown(), fingerprint) << log;
        // A warning appears exactly when one is expected.
        EXPECT_EQ(contains(log, "warning"), restart.warning != nullptr) << log;
        if (restart.warning) {
            EXPECT_TRUE(contains(log, restart.warning)) << log;
        }
        EXPECT_EQ(curl({"-o", "/dev/null", "-w", "%{http_code}"}, "/", certificate).output, "200");
        stop();
    }
    EXPECT_TRUE(readFile(key) == keyBytes);
    EXPECT_TRUE(readFile(certificate) == certificateBytes);

    // A key that others can read, or that is a link to one elsewhere, is no longer the
    // service's own: refused, not served and not replaced.
    const fs::path moved = folder.path() / "moved-key.pem";
    // Each case breaks the key in change and restores it in undo, so the next case and the final
    // byte check start from the original key.
    struct Broken {
        const char* what;
        std::function<void()> change;
        std::function<void()> undo;
    };
    const Broken broken[] = {
        {"readable by others",
         [&] { fs::permissions(key, fs::perms::others_read, fs::perm_options::add); },
         [&] { fs::permissions(key, fs::perms::others_read, fs::perm_options::remove); }},
        {"a link",
         [&] {
             // The real key moves out of the data folder, and a link to it takes its name.
             fs::rename(key, moved);
             fs::create_symlink(moved, key);
         },
         [&] {
             fs::remove(key);
             fs::rename(moved, key);
         }},
    };
    for (const Broken& test : broken) {
        SCOPED_TRACE(test.what);
        test.change();
        // Run to completion rather than through start, because the server should exit with 1
        // before it ever listens. Its refusal must name the key's path.
        const ProcessResult refused =
            runProgram(LUMIVISTA_SERVER_PROGRAM,
                       {"--listen", "127.0.0.1:0", "--data", data.string(), "--tls-self-signed"},
                       environmentWith({{"HOME", folder.path().string()}}), "", 30s);
        ASSERT_TRUE(refused.finished);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_TRUE(contains(refused.errors, key.string())) << refused.errors;
        EXPECT_FALSE(contains(refused.errors, "listening")) << refused.errors;
        test.undo();
    }
    // Neither refusal replaced the key.
    EXPECT_TRUE(readFile(key) == keyBytes);
}

TEST_F(HttpsProcessTest, TakesThePublishersUploadsOnceItTrustsTheFingerprint) {
    ASSERT_TRUE(start({"--tls-self-signed"})) << log;
    // Every run keeps its configuration and state under the temporary folder and points at this
    // service's address.
    const auto publish = [&](const std::vector<std::string>& arguments, const std::string& input) {
        return runProgram(LUMIVISTA_PUBLISH_PROGRAM, arguments,
                          environmentWith({{"HOME", folder.path().string()},
                                           {"XDG_CONFIG_HOME", (folder.path() / "config").string()},
                                           {"XDG_STATE_HOME", (folder.path() / "state").string()},
                                           {"LUMIVISTA_SERVICE", "https://" + address}}),
                          input, 30s);
    };
    // Without a terminal and without the fingerprint, the certificate is refused.
    const ProcessResult untrusted =
        publish({"register", "anna", "anna@example.org"}, "pw-s3cret\n");
    ASSERT_TRUE(untrusted.finished);
    EXPECT_EQ(untrusted.exitCode, 1);
    // The error shows the same fingerprint the service printed.
    EXPECT_TRUE(contains(untrusted.errors, fingerprintShown())) << untrusted.errors;

    // Given that fingerprint, registering succeeds. The later runs below pass no --trust and still
    // reach the service.
    const ProcessResult registered = publish(
        {"--trust", fingerprintShown(), "register", "anna", "anna@example.org"}, "pw-s3cret\n");
    ASSERT_TRUE(registered.finished);
    ASSERT_EQ(registered.exitCode, 0) << registered.errors;
    const fs::path photo =
        writeFile(folder.path() / "IMG_2.jpg", "\xff\xd8\xff\xe0" + countingBytes(500000));
    const ProcessResult published = publish({photo.string()}, "");
    ASSERT_TRUE(published.finished);
    EXPECT_EQ(published.exitCode, 0) << published.errors;
    EXPECT_EQ(published.output, photo.string() + ": published\n");
    // A large file goes in resumable pieces, over the same TLS and with the same trust.
    const std::string videoBytes = countingBytes((std::size_t{8} << 20) + 4096);
    const fs::path video = writeFile(folder.path() / "clip.mp4", videoBytes);
    const ProcessResult resumed = publish({video.string()}, "");
    ASSERT_TRUE(resumed.finished);
    EXPECT_EQ(resumed.exitCode, 0) << resumed.errors;
    EXPECT_EQ(resumed.output, video.string() + ": published\n");
    EXPECT_EQ(WEXITSTATUS(stop()), 0);
    // The log must show both the single upload exchange and at least one PATCH of a resumable
    // upload.
    EXPECT_TRUE(contains(log, "exchange=upload account=\"anna\" http=200 status=0")) << log;
    EXPECT_TRUE(contains(log, "\"PATCH /files/")) << log;
    std::size_t stored = 0;
    // Exactly one stored file holds the video's bytes.
    for (const auto& entry : fs::directory_iterator(data / "photos"))
        stored += entry.is_regular_file() && readFile(entry.path()) == videoBytes;
    EXPECT_EQ(stored, 1u);
}

TEST_F(HttpsProcessTest, RefusesOldProtocolsAndCompressionToOpenSslsClient) {
    ASSERT_TRUE(start({"--tls-self-signed"})) << log;
    struct Case {
        const char* version;
        bool refused;
    };
    // OpenSSL's client would refuse TLS 1.0 and 1.1 itself at its default security level:
    // at level 0 the refusal, if any, is the service's.
    const Case cases[] = {{"-tls1", true}, {"-tls1_1", true}, {"-tls1_2", false}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.version);
        const ProcessResult result =
            openssl({"s_client", "-connect", address, test.version, "-cipher",
                     "DEFAULT:@SECLEVEL=0", "-comp", "-CAfile", certificate.string()});
        ASSERT_TRUE(result.finished);
        // Output and errors are searched together, as both carry parts of the tool's report.
        const std::string all = result.output + result.errors;
        if (test.refused) {
            EXPECT_NE(result.exitCode, 0);
            EXPECT_TRUE(contains(all, "alert protocol version")) << all;
            continue;
        }
        EXPECT_EQ(result.exitCode, 0) << all;
        EXPECT_TRUE(contains(all, "Protocol  : TLSv1.2")) << all;
        EXPECT_TRUE(contains(all, "Verify return code: 0 (ok)")) << all;
        EXPECT_TRUE(contains(all, "Compression: NONE")) << all;
    }
    stop();
    // The service logs each refused handshake with its reason.
    EXPECT_TRUE(contains(log, "the TLS handshake failed: unsupported protocol")) << log;
}

TEST_F(HttpsProcessTest, ServesAGivenCertificateAndWarnsWhenClientsWillRefuseIt) {
    // An authority's certificate, as an administrator would have one, with the authority that
    // clients trust.
    const TestCertificate authority = makeTestAuthority();
    // Clients are given the authority to trust, not the leaf, as curl is with the file below.
    const fs::path trusted = writeFile(folder.path() / "authority.pem", authority.certificatePem);
    struct Case {
        const char* what;
        std::chrono::seconds from;
        std::chrono::seconds until;
        const char* warning;
    };
    // The validity windows are -1h to 24h for the valid certificate, -48h to -24h for the expired
    // one, and 24h to 48h for the one not valid yet.
    const Case cases[] = {
        {"valid", -1h, 24h, nullptr},
        {"expired", -48h, -24h, "warning: the certificate expired on"},
        {"not valid yet", 24h, 48h, "warning: the certificate is not valid before"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        TestCertificateRequest request;
        request.validFrom = test.from;
        request.validUntil = test.until;
        const TestCertificate given = makeTestLeaf(authority, request);
        // Files are named after the case, so cases do not overwrite each other's.
        const fs::path givenKey =
            writeFile(folder.path() / (std::string(test.what) + "-key.pem"), given.keyPem);
        // Replaces the key's mode with owner read and write only.
        fs::permissions(givenKey, fs::perms::owner_read | fs::perms::owner_write);
        const fs::path givenCertificate =
            writeFile(folder.path() / (std::string(test.what) + ".pem"), given.certificatePem);
        ASSERT_TRUE(
            start({"--tls-cert", givenCertificate.string(), "--tls-key", givenKey.string()}))
            << log;
        // The fingerprint shown is the given certificate's, not one the service made.
        EXPECT_EQ(fingerprintShown(), given.fingerprint) << log;
        EXPECT_EQ(contains(log, "warning"), test.warning != nullptr) << log;
        if (test.warning) {
            EXPECT_TRUE(contains(log, test.warning)) << log;
        }
        EXPECT_FALSE(fs::exists(key)) << "nothing of its own is made";
        const ProcessResult answer = curl({"-o", "/dev/null", "-w", "%{http_code}"}, "/", trusted);
        // The service starts and serves even a certificate outside its validity, warning about it.
        // curl, trusting the authority, refuses those and fetches the page only with the valid
        // one.
        if (test.warning) {
            EXPECT_NE(answer.exitCode, 0) << "curl refuses it";
        } else {
            EXPECT_EQ(answer.output, "200") << answer.errors;
        }
        EXPECT_EQ(WEXITSTATUS(stop()), 0);
    }
}

} // namespace
