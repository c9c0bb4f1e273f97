/*
 * Runs the program's own CRegisterRequest and CUploadRequest against a TestService on localhost,
 * then inspects the service's gallery, records and files. It also drives Exchange directly through
 * its multipart callbacks, with ByteStore implementations that count bytes or fail at a chosen
 * step. signUp and upload start a request, wait for its message or finish report, and turn the
 * result into an Answer. The fixture's atomic clock feeds Config::now, so ++clock orders uploads
 * in time, and its makeThumbnail counts calls and can be told to fail. Further tests cover the
 * retry hints built from retryAfter, and check that web pages still answer while every hashing
 * worker is blocked.
 */
#include "CRegisterRequest.h"
#include "CUploadRequest.h"
#include "ContentDigest.h"
#include "RetryAfter.h"
#include "ServerTestSupport.h"
#include "ServiceTestSupport.h"
#include "SettingsStore.h"
#include "TextConversion.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <sqlite3.h>
#include <thread>

namespace {

namespace fs = std::filesystem;

// status stays -1 when the request could not start or never reported back.
struct Answer {
    std::int32_t status = -1;
    std::string terminalId;
    std::string errorText;
};

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file as bytes. A path that cannot be opened gives an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path writeBytes(const fs::path& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete when the path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::string jpegBytes(std::size_t size, char fill) {
    // The result is exactly size bytes, four fixed leading bytes and then the fill; callers pass a
    // size of at least 4.
    return "\xff\xd8\xff\xe0" + std::string(size - 4, fill);
}

// The service with the program's own requests as its clients.
class ExchangeTest : public testing::Test {
protected:
    // service is declared last, so it is built after clock, thumbnailsWork and thumbnailsAsked,
    // which the lambdas from config() read through this.
    ExchangeTest() : service(config()) {}

    TestService::Config config() {
        TestService::Config settings;
        settings.now = [this] { return clock.load(); };
        // Every call is counted. When thumbnailsWork is false, the lambda reports failure without
        // writing; otherwise it writes text naming the photo's file name, which a later test reads
        // back.
        settings.makeThumbnail = [this](const fs::path& photo, const fs::path& thumbnail) {
            ++thumbnailsAsked;
            if (!thumbnailsWork)
                return false;
            std::ofstream(thumbnail, std::ios::binary) << "thumbnail of " << photo.filename();
            return true;
        };
        return settings;
    }

    Answer signUp(bool create, const std::string& account, const std::string& password,
                  const std::string& email = "anna@example.org") {
        CRegisterRequest request(create, u"127.0.0.1", service.port(), u"");
        RecordingTarget target;
        Answer answer;
        // If the start fails or no message arrives, the default Answer with status -1 is returned.
        if (!request.Start(&target, 0x401, account, password, email) || !target.waitForMessage())
            return answer;
        std::u16string errorText;
        request.GetResult(answer.terminalId, errorText);
        answer.errorText = WideToUtf8(errorText);
        // The status is the first value of the first message the target recorded.
        answer.status = static_cast<std::int32_t>(target.messages().at(0).first);
        return answer;
    }

    Answer upload(const std::string& account, const std::string& password,
                  const std::string& terminalId, const fs::path& file, Privacy privacy) {
        // The upload request reads the privacy from the settings store at hive, so it is written
        // before each upload.
        SettingsStore(hive).setPrivacy(privacy);
        RequestOptions options;
        options.hive = hive;
        CUploadRequest request(u"127.0.0.1", service.port(), u"", options);
        RecordingListener listener({file.string()});
        Answer answer;
        if (!request.SetCredentials(account, password, terminalId) || !request.Start(&listener) ||
            !listener.waitForFinish())
            return answer;
        // The last recorded listener call is the finish report.
        const std::string finished = listener.calls().back();
        // "finished(<status>,<text>)"
        const std::size_t comma = finished.find(',');
        // "finished(" is 9 characters, so the status runs from index 9 up to the comma, and the
        // text runs from after the comma up to the closing parenthesis. For example,
        // "finished(2,sign in again)" gives 2 and "sign in again".
        answer.status = std::stoi(finished.substr(9, comma - 9));
        answer.errorText = finished.substr(comma + 1, finished.size() - comma - 2);
        return answer;
    }

    TemporaryFolder client;
    fs::path hive = client.path() / "registry.sqlite";
    // Atomic because service threads read it through Config::now.
    std::atomic<std::int64_t> clock{1'700'000'000};
    std::atomic<bool> thumbnailsWork{true};
    std::atomic<int> thumbnailsAsked{0};
    TestService service;
};

TEST_F(ExchangeTest, CreatesSignsInAndPublishesPublicAndPrivate) {
    const Answer created = signUp(true, "anna", "sécret=1");
    ASSERT_EQ(created.status, 0) << created.errorText;
    // The terminal id is 32 lowercase hex digits.
    EXPECT_EQ(created.terminalId.size(), 32u);
    EXPECT_EQ(created.terminalId.find_first_not_of("0123456789abcdef"), std::string::npos);

    // A second device signs in; the first one's terminal id stays valid.
    const Answer signedIn = signUp(false, "anna", "sécret=1");
    ASSERT_EQ(signedIn.status, 0) << signedIn.errorText;
    // The second device gets its own terminal id, and the uploads below use one id each.
    EXPECT_NE(signedIn.terminalId, created.terminalId);

    const fs::path photo = writeBytes(client.path() / "IMG_0001.jpg", jpegBytes(10000, 'p'));
    EXPECT_EQ(upload("anna", "sécret=1", created.terminalId, photo, Public).status, 0);
    // Advancing the clock makes the video's upload later, which gives the newest-first order
    // checked below.
    ++clock;
    // The video's leading bytes contain NULs, so its length of 12 is given explicitly; without it,
    // the literal would stop at the first NUL.
    const fs::path video = writeBytes(client.path() / "clip.mp4", std::string("\0\0\0\x18"
                                                                              "ftypisom",
                                                                              12) +
                                                                      "movie");
    EXPECT_EQ(upload("anna", "sécret=1", signedIn.terminalId, video, Private).status, 0);

    // photosOf with true includes private photos; with false it returns only public ones.
    const auto everything = service.gallery().photosOf("anna", true).value();
    ASSERT_EQ(everything.size(), 2u);
    EXPECT_EQ(everything[0].fileName, "clip.mp4") << "newest first";
    EXPECT_FALSE(everything[0].isPublic);
    EXPECT_EQ(everything[0].kind, GalleryPhoto::Kind::Mp4);
    EXPECT_EQ(everything[0].mimeType, "video/mp4");
    EXPECT_EQ(everything[1].fileName, "IMG_0001.jpg");
    EXPECT_TRUE(everything[1].isPublic);
    EXPECT_EQ(everything[1].kind, GalleryPhoto::Kind::Jpeg);
    EXPECT_EQ(everything[1].size, 10000u);
    // uploadedAt is the clock's value at the first upload, before it was advanced.
    EXPECT_EQ(everything[1].uploadedAt, 1'700'000'000);
    const auto file = service.gallery().photoFile(everything[1].id);
    ASSERT_TRUE(file);
    EXPECT_EQ(readAll(*file), readAll(photo));
    // The stored file lies two directory levels below service.data().
    EXPECT_EQ(file->parent_path().parent_path(), service.data());

    const auto publicOnly = service.gallery().photosOf("anna", false).value();
    ASSERT_EQ(publicOnly.size(), 1u);
    EXPECT_EQ(publicOnly[0].id, everything[1].id);
    EXPECT_EQ(service.gallery().accountsWithPublicPhotos().value(),
              std::vector<std::string>{"anna"});
    // "sécret=1" and "secret=1" give different answers, so the accented character counts in the
    // password.
    EXPECT_EQ(service.gallery().checkPassword("anna", "sécret=1"),
              GallerySource::PasswordCheck::Right);
    EXPECT_EQ(service.gallery().checkPassword("anna", "secret=1"),
              GallerySource::PasswordCheck::Wrong);
    // No incoming file is left behind once the uploads have finished.
    EXPECT_TRUE(service.incomingFiles().empty());

    // The stored names are the service's own and end in no picture extension.
    for (const fs::path& stored : service.photoFiles()) {
        for (const char* extension : {".jpg", ".3gp", ".mp4", ".avi"})
            EXPECT_NE(stored.extension(), extension) << stored;
    }
}

TEST_F(ExchangeTest, RefusesCreatingWithBadOrTakenFields) {
    // Creates "café" in NFC, so that its decomposed spelling can later be refused as a look-alike.
    ASSERT_EQ(signUp(true, "anna", "pw-secret").status, 0);
    ASSERT_EQ(signUp(true, "caf\xc3\xa9", "pw-secret").status, 0) << "NFC";
    struct Case {
        const char* what;
        std::string account;
        std::string password;
        std::string email;
        const char* errorPart;
    };
    // Each case gives a reason and a fragment the error text must contain; every case expects
    // status 1 and no terminal id. The 7-character password is "s", then a two-byte é, then
    // "cret7", which makes 8 bytes, so the minimum is counted in characters and not bytes.
    const Case cases[] = {
        {"a name already taken", "anna", "pw-secret", "x@example.org", "already taken"},
        {"an empty name", "", "pw-secret", "x@example.org", "account name"},
        {"a name of 65 characters", std::string(65, 'n'), "pw-secret", "x@example.org",
         "account name"},
        {"a name with a slash", "a/b", "pw-secret", "x@example.org", "account name"},
        {"a name with a line break", "a\nb", "pw-secret", "x@example.org", "line breaks"},
        {"a name with a carriage return", "a\rb", "pw-secret", "x@example.org", "account name"},
        {"a name that is not UTF-8", "a\xff", "pw-secret", "x@example.org", "account name"},
        {"an empty password", "bert", "", "x@example.org", "password"},
        {"a password of 7 characters", "bert",
         "s\xc3\xa9"
         "cret7",
         "x@example.org", "at least 8 characters"},
        {"a name that differs in case", "Anna", "pw-secret", "x@example.org", "looks too much"},
        {"a name in the other normal form", "cafe\xcc\x81", "pw-secret", "x@example.org",
         "looks too much"},
        {"a Cyrillic letter", "\xd0\xb0nna", "pw-secret", "x@example.org", "looks too much"},
        {"a zero-width space", "an\xe2\x80\x8bna", "pw-secret", "x@example.org", "invisible"},
        {"a right-to-left override",
         "\xe2\x80\xae"
         "anna",
         "pw-secret", "x@example.org", "invisible"},
        {"a dot", ".", "pw-secret", "x@example.org", "\".\""},
        {"two dots", "..", "pw-secret", "x@example.org", "\"..\""},
        {"no e-mail address", "bert", "pw-secret", "", "e-mail"},
        {"an e-mail address without @", "bert", "pw-secret", "example.org", "e-mail"},
    };
    for (const Case& test : cases) {
        const Answer answer = signUp(true, test.account, test.password, test.email);
        EXPECT_EQ(answer.status, 1) << test.what;
        EXPECT_EQ(answer.terminalId, "") << test.what;
        EXPECT_NE(answer.errorText.find(test.errorPart), std::string::npos)
            << test.what << ": " << answer.errorText;
    }
    // 64 characters, several bytes each, and an "=" are fine.
    EXPECT_EQ(signUp(true, std::string(62, 'x') + "=\xc3\xa9", "pw-secret").status, 0);
    // An account made before passwords had a minimum keeps its own.
    ASSERT_EQ(service.credentials().create("olga", "pw", "o@example.org").outcome,
              Credentials::Outcome::Done);
    // olga is created straight through Credentials with a 2-character password, and signing in
    // through the exchange still works, so the length rule is not applied on sign-in.
    EXPECT_EQ(signUp(false, "olga", "pw").status, 0);
}

TEST_F(ExchangeTest, CreatesOnlyAFewAccountsFromOneAddressAtATime) {
    for (unsigned made = 0; made < Credentials::allowedCreations; ++made)
        ASSERT_EQ(signUp(true, "user" + std::to_string(made), "pw-secret").status, 0) << made;
    const Answer refused = signUp(true, "late", "pw-secret");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.errorText.find("Too many accounts"), std::string::npos) << refused.errorText;
    // Signing in to the accounts made goes on.
    EXPECT_EQ(signUp(false, "user0", "pw-secret").status, 0);
}

TEST_F(ExchangeTest, StoresTheFileNameAsTheProgramHadIt) {
    const Answer created = signUp(true, "anna", "pw-secret");
    ASSERT_EQ(created.status, 0);
    // The program percent-encodes the quote and control characters; "%41" is the name's own.
    const std::string names[] = {"say \"hi\".jpg", "tab\there.jpg", "100%41.jpg"};
    char fill = 'a';
    for (const std::string& name : names) {
        // The fill changes for each file, so no upload has the same bytes as an earlier one and
        // none is merged with it.
        const fs::path photo = writeBytes(client.path() / name, jpegBytes(200, fill++));
        ASSERT_EQ(upload("anna", "pw-secret", created.terminalId, photo, Public).status, 0) << name;
        // Advancing the clock makes each new upload the newest one, found at index 0.
        ++clock;
        EXPECT_EQ(service.gallery().photosOf("anna", true).value().at(0).fileName, name);
    }
}

TEST_F(ExchangeTest, TellsAWrongSignInFromAWrongUpload) {
    const Answer created = signUp(true, "anna", "the-right-one");
    ASSERT_EQ(created.status, 0);
    // A failed sign-in gets status 1, while a refused upload gets status 2.
    const Answer wrongSignIn = signUp(false, "anna", "wrong");
    EXPECT_EQ(wrongSignIn.status, 1) << "a failed sign-in is no reason to wipe anything";
    EXPECT_EQ(wrongSignIn.terminalId, "");
    EXPECT_EQ(signUp(false, "nobody", "the-right-one").status, 1);

    const fs::path photo = writeBytes(client.path() / "a.jpg", jpegBytes(100, 'a'));
    struct Case {
        const char* what;
        std::string account;
        std::string password;
        std::string terminalId;
    };
    // Every bad combination on upload gets status 2 and asks the user to sign in again, whether
    // the password, the terminal id or the account is wrong.
    const Case cases[] = {
        {"a wrong password", "anna", "wrong", created.terminalId},
        {"a terminal id the account never had", "anna", "the-right-one", std::string(32, '0')},
        {"no such account", "bert", "the-right-one", created.terminalId},
    };
    for (const Case& test : cases) {
        const Answer answer = upload(test.account, test.password, test.terminalId, photo, Public);
        EXPECT_EQ(answer.status, 2) << test.what;
        EXPECT_NE(answer.errorText.find("sign in again"), std::string::npos) << answer.errorText;
    }
    // The refused uploads leave neither a stored file nor an incoming one.
    EXPECT_TRUE(service.photoFiles().empty());
    EXPECT_TRUE(service.incomingFiles().empty());
    // The right combination still works after the refusals, and again from memory.
    EXPECT_EQ(upload("anna", "the-right-one", created.terminalId, photo, Public).status, 0);
    EXPECT_EQ(service.photoFiles().size(), 1u);
}

TEST_F(ExchangeTest, HoldsBackGuessesAlikeForEveryNameAndNeverTheDevice) {
    const Answer created = signUp(true, "anna", "the-right-one");
    ASSERT_EQ(created.status, 0);
    // Both names spend their whole allowance, and each wrong guess gets the same generic text, so
    // the answers do not reveal which name exists.
    for (const char* name : {"anna", "nobody"}) {
        for (unsigned guess = 0; guess < Credentials::allowedGuesses; ++guess)
            ASSERT_EQ(signUp(false, name, "wrong").errorText,
                      "The account name or password is wrong.")
                << name;
    }

    // A name that exists and one that does not are held back alike.
    const Answer guessed = signUp(false, "anna", "wrong");
    // Once throttled, the existing name and the missing name get the same status and text.
    EXPECT_EQ(guessed.status, 1);
    EXPECT_NE(guessed.errorText.find("Too many wrong passwords"), std::string::npos)
        << guessed.errorText;
    const Answer missing = signUp(false, "nobody", "wrong");
    EXPECT_EQ(missing.status, guessed.status);
    EXPECT_EQ(missing.errorText, guessed.errorText);
    // The device holds a terminal id of its own and keeps publishing, though its combination
    // was never verified in this run.
    const fs::path photo = writeBytes(client.path() / "a.jpg", jpegBytes(100, 'a'));
    // The upload carries a terminal id, so it is counted against the device's allowance and passes
    // while the name is throttled.
    const Answer uploaded = upload("anna", "the-right-one", created.terminalId, photo, Public);
    EXPECT_EQ(uploaded.status, 0) << uploaded.errorText;
    EXPECT_EQ(service.photoFiles().size(), 1u);
    EXPECT_TRUE(service.incomingFiles().empty());
}

TEST_F(ExchangeTest, StoresTheSamePictureOnceWithTheLaterPrivacy) {
    const Answer created = signUp(true, "anna", "pw-secret");
    const Answer other = signUp(true, "bert", "pw-secret");
    const fs::path photo = writeBytes(client.path() / "a.jpg", jpegBytes(5000, 'a'));
    const fs::path again = writeBytes(client.path() / "copy.jpg", jpegBytes(5000, 'a'));
    // Both uploads have identical bytes under different file names for the same account. They end
    // up as one photo that keeps the first name and takes the later privacy, with one stored file.
    EXPECT_EQ(upload("anna", "pw-secret", created.terminalId, photo, Public).status, 0);
    EXPECT_EQ(upload("anna", "pw-secret", created.terminalId, again, Private).status, 0);
    const auto photos = service.gallery().photosOf("anna", true).value();
    ASSERT_EQ(photos.size(), 1u);
    EXPECT_FALSE(photos[0].isPublic) << "the later privacy takes effect";
    EXPECT_EQ(photos[0].fileName, "a.jpg");
    EXPECT_EQ(service.photoFiles().size(), 1u);

    // Another account's copy is its own.
    EXPECT_EQ(upload("bert", "pw-secret", other.terminalId, photo, Public).status, 0);
    // The same bytes uploaded by bert are stored again, so identical content is merged only within
    // one account.
    EXPECT_EQ(service.gallery().photosOf("bert", true).value().size(), 1u);
    EXPECT_EQ(service.photoFiles().size(), 2u);
}

TEST_F(ExchangeTest, TellsPicturesOfTheSameSizeApartByTheirContent) {
    const Answer created = signUp(true, "anna", "pw-secret");
    // The same size, differing first in the first byte after the JPEG marker, then only in
    // the last byte.
    const std::string first = jpegBytes(70000, 'a');
    // lastDiffers matches first in every byte but the last, so size or a prefix alone cannot tell
    // them apart.
    std::string lastDiffers = first;
    lastDiffers.back() = 'b';
    const fs::path one = writeBytes(client.path() / "one.jpg", first);
    const fs::path two = writeBytes(client.path() / "two.jpg", jpegBytes(70000, 'b'));
    const fs::path three = writeBytes(client.path() / "three.jpg", lastDiffers);
    // copy has the same bytes as three, so its Private upload merges into three's record, making
    // three the only private photo.
    const fs::path copy = writeBytes(client.path() / "copy.jpg", lastDiffers);
    for (const fs::path& file : {one, two, three})
        EXPECT_EQ(upload("anna", "pw-secret", created.terminalId, file, Public).status, 0) << file;
    EXPECT_EQ(upload("anna", "pw-secret", created.terminalId, copy, Private).status, 0);

    const auto photos = service.gallery().photosOf("anna", true).value();
    ASSERT_EQ(photos.size(), 3u);
    EXPECT_EQ(service.photoFiles().size(), 3u);
    for (const GalleryPhoto& photo : photos) {
        EXPECT_EQ(photo.isPublic, photo.fileName != "three.jpg") << photo.fileName;
        const auto file = service.gallery().photoFile(photo.id);
        ASSERT_TRUE(file);
        EXPECT_EQ(readAll(*file), readAll(client.path() / photo.fileName));
    }
    EXPECT_TRUE(service.incomingFiles().empty());

    // Each is found again by its content's SHA-256, taken as its bytes arrived.
    RecordStore::Account anna;
    // findAccount supplies anna.id for the content lookups below.
    ASSERT_EQ(service.records().findAccount("anna", anna), RecordStore::Lookup::Found);
    for (const GalleryPhoto& photo : photos) {
        std::int64_t found = 0;
        EXPECT_EQ(service.records().findPhotoByContent(
                      anna.id, ContentDigest::of(readAll(client.path() / photo.fileName)), found),
                  RecordStore::Lookup::Found)
            << photo.fileName;
        EXPECT_EQ(found, photo.id) << photo.fileName;
    }
}

TEST_F(ExchangeTest, KeepsNothingOfAnUnreadableOrEmptyFile) {
    const Answer created = signUp(true, "anna", "pw-secret");
    // A path that cannot be opened: the client sends an empty part, then "skipinfo".
    const Answer unreadable =
        upload("anna", "pw-secret", created.terminalId, client.path() / "gone.jpg", Public);
    // An unreadable file still gives status 0; the upload is simply left empty.
    EXPECT_EQ(unreadable.status, 0) << unreadable.errorText;
    const fs::path empty = writeBytes(client.path() / "empty.jpg", "");
    const Answer nothing = upload("anna", "pw-secret", created.terminalId, empty, Public);
    EXPECT_EQ(nothing.status, 0) << nothing.errorText;
    // Neither upload leaves a photo, a stored file or an incoming file.
    EXPECT_TRUE(service.gallery().photosOf("anna", true).value().empty());
    EXPECT_TRUE(service.photoFiles().empty());
    EXPECT_TRUE(service.incomingFiles().empty());
}

TEST_F(ExchangeTest, MakesAMissingThumbnailWhenItIsAskedFor) {
    const Answer created = signUp(true, "anna", "pw-secret");
    ASSERT_EQ(created.status, 0);
    const fs::path photo = writeBytes(client.path() / "a.jpg", jpegBytes(300, 'a'));
    ASSERT_EQ(upload("anna", "pw-secret", created.terminalId, photo, Public).status, 0);
    ++clock;
    const fs::path other = writeBytes(client.path() / "b.jpg", jpegBytes(300, 'b'));
    ASSERT_EQ(upload("anna", "pw-secret", created.terminalId, other, Public).status, 0);
    const auto photos = service.gallery().photosOf("anna", true).value();
    ASSERT_EQ(photos.size(), 2u);
    // One thumbnail has been requested for each JPEG upload.
    ASSERT_EQ(thumbnailsAsked, 2);

    // As a kill between the records' commit and the thumbnail leaves them.
    for (const GalleryPhoto& stored : photos) {
        // Deleting each photo's thumbnail recreates what an interruption between storing the
        // records and writing the thumbnail would leave.
        const auto thumbnail = service.gallery().thumbnailFile(stored.id);
        ASSERT_TRUE(thumbnail);
        ASSERT_TRUE(fs::remove(*thumbnail));
    }
    // The thumbnail is missing, so asking for it calls makeThumbnail a third time. The stored
    // photo passed in is named by its id with ".photo", as the text written by the lambda shows.
    const auto again = service.gallery().thumbnailFile(photos[0].id);
    ASSERT_TRUE(again);
    EXPECT_EQ(readAll(*again), "thumbnail of \"" + std::to_string(photos[0].id) + ".photo\"");
    EXPECT_EQ(thumbnailsAsked, 3);
    // Asking a second time serves the file now present, with no new call.
    EXPECT_TRUE(service.gallery().thumbnailFile(photos[0].id));
    EXPECT_EQ(thumbnailsAsked, 3) << "made once";

    // One that cannot be made is tried once.
    thumbnailsWork = false;
    // With thumbnailsWork false, photos[1] fails. The repeated request does not call makeThumbnail
    // again, so the count moves only from 3 to 4.
    EXPECT_FALSE(service.gallery().thumbnailFile(photos[1].id));
    EXPECT_FALSE(service.gallery().thumbnailFile(photos[1].id));
    EXPECT_EQ(thumbnailsAsked, 4);
}

TEST_F(ExchangeTest, MakesAThumbnailForEachNewJpeg) {
    std::vector<std::pair<fs::path, fs::path>> made;
    std::mutex mutex;
    // This service has its own makeThumbnail. It collects the photo and thumbnail paths under a
    // mutex because the service calls it from its own threads.
    TestService::Config settings;
    settings.makeThumbnail = [&](const fs::path& photo, const fs::path& thumbnail) {
        std::lock_guard guard(mutex);
        made.emplace_back(photo, thumbnail);
        return true;
    };
    TestService withThumbnails(settings);
    CRegisterRequest request(true, u"127.0.0.1", withThumbnails.port(), u"");
    RecordingTarget target;
    ASSERT_TRUE(request.Start(&target, 1, "anna", "pw-secret", "a@example.org"));
    ASSERT_TRUE(target.waitForMessage());
    std::string terminalId;
    std::u16string errorText;
    request.GetResult(terminalId, errorText);

    SettingsStore(hive).setPrivacy(Public);
    RequestOptions options;
    options.hive = hive;
    // Uploads a JPEG and a 12-byte file named .mp4 that the service classifies as ThreeGp by its
    // content.
    for (const auto& [name, bytes] :
         {std::pair<std::string, std::string>{"a.jpg", jpegBytes(99, 'j')},
          {"b.mp4", std::string("\0\0\0\x18"
                                "ftyp3gp4",
                                12)}}) {
        CUploadRequest upload(u"127.0.0.1", withThumbnails.port(), u"", options);
        RecordingListener listener({writeBytes(client.path() / name, bytes).string()});
        ASSERT_TRUE(upload.SetCredentials("anna", "pw-secret", terminalId));
        ASSERT_TRUE(upload.Start(&listener));
        ASSERT_TRUE(listener.waitForFinish());
    }
    std::lock_guard guard(mutex);
    // Only the JPEG led to a thumbnail request.
    ASSERT_EQ(made.size(), 1u) << "only the JPEG";
    const auto photos = withThumbnails.gallery().photosOf("anna", true).value();
    ASSERT_EQ(photos.size(), 2u);
    EXPECT_EQ(photos[0].kind, GalleryPhoto::Kind::ThreeGp);
    // photos[1] is the JPEG; its stored file is what was passed to makeThumbnail, and the
    // thumbnail path lies two levels below the service's data folder.
    EXPECT_EQ(made[0].first, withThumbnails.gallery().photoFile(photos[1].id));
    EXPECT_EQ(made[0].second.parent_path().parent_path(), withThumbnails.data());
}

} // namespace

namespace {

// Counts what reaches the bytes: uploads begun and bytes written.
class CountingBytes final : public ByteStore {
public:
    // Adds every write to both its own size and the owner's total. reserve and finish succeed
    // unconditionally.
    class CountedUpload final : public Upload {
    public:
        explicit CountedUpload(CountingBytes& owner) : owner(owner) {}
        bool write(std::string_view bytes) override {
            owner.written += bytes.size();
            written += bytes.size();
            return true;
        }
        bool reserve(std::uint64_t, std::uint64_t) override { return true; }
        bool finish() override { return true; }
        std::uint64_t size() const override { return written; }

    private:
        CountingBytes& owner;
        std::uint64_t written = 0;
    };

    // beginUpload and adopt both count in begun, so either way of starting to store bytes shows
    // up.
    std::unique_ptr<Upload> beginUpload() override {
        ++begun;
        return std::make_unique<CountedUpload>(*this);
    }
    std::unique_ptr<Upload> adopt(const fs::path&) override {
        ++begun;
        return std::make_unique<CountedUpload>(*this);
    }
    // The remaining members do nothing, report absence, or report a mismatch.
    bool keep(Upload&, std::int64_t) override { return true; }
    std::optional<fs::path> photoFile(std::int64_t) override { return std::nullopt; }
    std::shared_ptr<PieceReader> openPhoto(std::int64_t) override { return nullptr; }
    fs::path thumbnailPath(std::int64_t) override { return {}; }
    bool sameBytes(Upload&, std::int64_t, std::string_view) override { return false; }
    std::optional<std::uint64_t> freeSpace() override { return std::nullopt; }

    unsigned begun = 0;
    std::uint64_t written = 0;
};

// Feeds an upload's parts as the multipart parser would: the fields, then the file in pieces.
ExchangeAnswer sendUpload(Exchange& exchange, const std::string& fields) {
    // The "upload" part carries the fields and no file name. The "pics" part carries a.jpg in
    // sixteen pieces of 64 KiB each, 16 × 65,536 = 1,048,576 bytes in total.
    exchange.onPartBegin({"upload", std::nullopt, ""});
    exchange.onPartData(fields);
    exchange.onPartEnd();
    exchange.onPartBegin({"pics", "a.jpg", "video/JPG"});
    const std::string piece = jpegBytes(64 * 1024, 'u');
    for (int count = 0; count < 16; ++count)
        exchange.onPartData(piece);
    exchange.onPartEnd();
    return exchange.complete(true);
}

} // namespace

TEST_F(ExchangeTest, WritesNoByteOfAFileWhoseSenderFailsTheCheck) {
    const Answer created = signUp(true, "anna", "pw-secret");
    ASSERT_EQ(created.status, 0);
    const std::string password = "password=cHctc2VjcmV0\r\n"; // "pw-secret"
    struct Case {
        const char* what;
        std::string fields;
    };
    // The cases are an unknown account, a terminal id the account never had, a wrong password, and
    // a missing password line.
    const Case cases[] = {
        {"no such account", "account=nobody\r\n" + password + "TerminalId=" + created.terminalId},
        {"a terminal id the account never had",
         "account=anna\r\n" + password + "TerminalId=" + std::string(32, '0')},
        {"a wrong password",
         "account=anna\r\npassword=d3Jvbmc=\r\nTerminalId=" + created.terminalId},
        {"no password", "account=anna\r\nTerminalId=" + created.terminalId},
    };
    ExchangeSettings settings;
    for (const Case& test : cases) {
        CountingBytes bytes;
        // A fresh CountingBytes for each case starts every count at zero.
        Exchange exchange(service.credentials(), service.records(), bytes, settings);
        const ExchangeAnswer answer = sendUpload(exchange, test.fields);
        EXPECT_NE(answer.statusCode, 0) << test.what;
        // Nothing was begun or written, so the sender is checked before any byte of the file
        // reaches the store.
        EXPECT_EQ(bytes.begun, 0u) << test.what;
        EXPECT_EQ(bytes.written, 0u) << test.what;
    }

    // The same file from the account's device is written.
    CountingBytes bytes;
    Exchange exchange(service.credentials(), service.records(), bytes, settings);
    const ExchangeAnswer answer =
        sendUpload(exchange, "account=anna\r\n" + password + "TerminalId=" + created.terminalId);
    EXPECT_EQ(answer.statusCode, 0) << answer.errorText;
    // With the right sender, all 16 × 65,536 bytes reach the store.
    EXPECT_EQ(bytes.written, 16u * 64 * 1024);
}

namespace {

// A store of bytes in trouble at one step: it begins no upload, fails a write, cannot finish
// the file, or finds the disk too full for it.
class TroubledBytes final : public ByteStore {
public:
    enum class Trouble { None, NoUpload, Write, Finish, DiskFull };

    class TroubledUpload final : public Upload {
    public:
        explicit TroubledUpload(Trouble trouble) : trouble(trouble) {}
        // Counts the bytes even when the write is reported as failed.
        bool write(std::string_view bytes) override {
            written += bytes.size();
            return trouble != Trouble::Write;
        }
        bool reserve(std::uint64_t, std::uint64_t) override { return trouble != Trouble::DiskFull; }
        bool finish() override { return trouble != Trouble::Finish; }
        std::uint64_t size() const override { return written; }

    private:
        Trouble trouble;
        std::uint64_t written = 0;
    };

    explicit TroubledBytes(Trouble trouble) : trouble(trouble) {}

    std::unique_ptr<Upload> beginUpload() override {
        if (trouble == Trouble::NoUpload)
            return nullptr;
        return std::make_unique<TroubledUpload>(trouble);
    }
    // adopt goes through beginUpload, so NoUpload refuses both ways of starting.
    std::unique_ptr<Upload> adopt(const fs::path&) override { return beginUpload(); }
    bool keep(Upload&, std::int64_t) override { return true; }
    std::optional<fs::path> photoFile(std::int64_t) override { return std::nullopt; }
    std::shared_ptr<PieceReader> openPhoto(std::int64_t) override { return nullptr; }
    fs::path thumbnailPath(std::int64_t) override { return {}; }
    bool sameBytes(Upload&, std::int64_t, std::string_view) override { return false; }
    std::optional<std::uint64_t> freeSpace() override { return std::nullopt; }

private:
    Trouble trouble;
};

// An exchange of one part with these fields, as the parser would feed it.
ExchangeAnswer sendFields(Exchange& exchange, const std::string& kind, const std::string& fields) {
    exchange.onPartBegin({kind, std::nullopt, ""});
    exchange.onPartData(fields);
    exchange.onPartEnd();
    return exchange.complete(true);
}

std::string retryLine(PassingTrouble trouble) {
    // Builds the expected "retryAfter=" line from retryAfter itself, so expectations follow
    // whatever seconds it returns.
    return "retryAfter=" + std::to_string(retryAfter(trouble).count()) + "\r\n";
}

} // namespace

TEST(RetryAfterTest, AsksForWholeSecondsUpToAnHour) {
    for (const PassingTrouble trouble :
         {PassingTrouble::TooManyGuesses, PassingTrouble::TooManyAccounts,
          PassingTrouble::TooManyUploads, PassingTrouble::TooManyConnections,
          PassingTrouble::ServiceTrouble, PassingTrouble::StorageTrouble,
          PassingTrouble::DiskFull}) {
        // Every kind of passing trouble asks for between 1 and 3600 seconds.
        EXPECT_GE(retryAfter(trouble).count(), 1) << static_cast<int>(trouble);
        EXPECT_LE(retryAfter(trouble).count(), 3600) << static_cast<int>(trouble);
    }
    // The guesses come back one per interval: by then at least one is there again.
    EXPECT_EQ(retryAfter(PassingTrouble::TooManyGuesses), Credentials::guessInterval);
}

// An answer that refuses the picture itself says that sending it again cannot help; one for a
// trouble that passes says when to try again. Each adds one line after errorText and leaves
// the rest of the answer as it was; an answer of neither kind says nothing of the sort.
TEST_F(ExchangeTest, SaysWhetherTryingTheUploadAgainCanHelp) {
    const Answer created = signUp(true, "anna", "pw-secret");
    ASSERT_EQ(created.status, 0);
    const std::string right =
        "account=anna\r\npassword=cHctc2VjcmV0\r\nTerminalId=" + created.terminalId; // "pw-secret"
    const std::string wrong =
        "account=anna\r\npassword=d3Jvbmc=\r\nTerminalId=" + created.terminalId;
    const std::string storageTrouble =
        "errorText=The service could not store the file. Please try again later.\r\n";
    const std::string tooManyGuesses =
        "statusCode=1\r\nerrorText=Too many wrong passwords were tried for this account. Please "
        "wait a few minutes and try again.\r\n";
    // The upload sends 1,048,576 bytes, above this limit, so it is refused with retry=no.
    ExchangeSettings limited;
    limited.maximumUpload = 100000; // the upload sends 1 MiB
    const ExchangeSettings unlimited;
    using Trouble = TroubledBytes::Trouble;

    struct Case {
        const char* what;
        Trouble trouble;
        const ExchangeSettings& settings;
        const std::string& fields;
        std::string expected;
    };
    // The size limit answers retry=no. Disk full, no upload begun, a failed write and an
    // unfinished file each add a retryAfter line. A success or a wrong password adds neither.
    const Case cases[] = {
        {"larger than the limit", Trouble::None, limited, right,
         "statusCode=1\r\nerrorText=The file is larger than the service's limit of 100000 "
         "bytes.\r\nretry=no\r\n"},
        {"the disk too full", Trouble::DiskFull, unlimited, right,
         "statusCode=1\r\nerrorText=The service's disk is too full for this file: it keeps "
         "1073741824 bytes free.\r\n" +
             retryLine(PassingTrouble::DiskFull)},
        {"no upload begun", Trouble::NoUpload, unlimited, right,
         "statusCode=1\r\n" + storageTrouble + retryLine(PassingTrouble::StorageTrouble)},
        {"a write failed", Trouble::Write, unlimited, right,
         "statusCode=1\r\n" + storageTrouble + retryLine(PassingTrouble::StorageTrouble)},
        {"the file not finished", Trouble::Finish, unlimited, right,
         "statusCode=1\r\n" + storageTrouble + retryLine(PassingTrouble::StorageTrouble)},
        {"taken", Trouble::None, unlimited, right, "statusCode=0\r\n"},
        {"a wrong password", Trouble::None, unlimited, wrong,
         "statusCode=2\r\nerrorText=The account name, password or terminal id is not valid. "
         "Please sign in again.\r\n"},
    };
    for (const Case& test : cases) {
        TroubledBytes bytes(test.trouble);
        Exchange exchange(service.credentials(), service.records(), bytes, test.settings);
        // The body is compared whole, so the order of lines and the CRLF endings matter.
        EXPECT_EQ(sendUpload(exchange, test.fields).body(), test.expected) << test.what;
    }
    {
        // Fields with no file part are refused with no retry line.
        TroubledBytes bytes(Trouble::None);
        Exchange exchange(service.credentials(), service.records(), bytes, unlimited);
        EXPECT_EQ(sendFields(exchange, "upload", right).body(),
                  "statusCode=1\r\nerrorText=The request holds no file.\r\n");
    }

    // The device's password attempts used up: they come back with time.
    ExchangeAnswer guessed;
    // Only the last answer is compared, and it must be the throttled one, so the terminal's
    // allowance runs out within these allowedGuesses uploads.
    for (unsigned tried = 0; tried < Credentials::allowedGuesses; ++tried) {
        TroubledBytes bytes(Trouble::None);
        Exchange exchange(service.credentials(), service.records(), bytes, unlimited);
        guessed = sendUpload(exchange, wrong);
    }
    EXPECT_EQ(guessed.body(), tooManyGuesses + retryLine(PassingTrouble::TooManyGuesses));
    // And the name's, for a sign-in.
    for (unsigned tried = 0; tried <= Credentials::allowedGuesses; ++tried) {
        TroubledBytes bytes(Trouble::None);
        Exchange exchange(service.credentials(), service.records(), bytes, unlimited);
        guessed = sendFields(exchange, "register", "account=anna\r\npassword=d3Jvbmc=");
    }
    EXPECT_EQ(guessed.body(), tooManyGuesses + retryLine(PassingTrouble::TooManyGuesses));

    // New accounts from one address used up.
    ExchangeAnswer createdMore;
    // Six creations come from one address, and only the sixth answer is compared.
    for (const char* name : {"bert", "carla", "dora", "emil", "frida", "gustav"}) {
        TroubledBytes bytes(Trouble::None);
        Exchange exchange(service.credentials(), service.records(), bytes, unlimited);
        // Sets the address that the creations are counted against.
        exchange.fromAddress("192.0.2.7");
        createdMore = sendFields(exchange, "create",
                                 std::string("account=") + name +
                                     "\r\npassword=cHctc2VjcmV0\r\nemail=a@example.org");
    }
    EXPECT_EQ(createdMore.body(), "statusCode=1\r\nerrorText=Too many accounts were created from "
                                  "this address. Please try again later.\r\n" +
                                      retryLine(PassingTrouble::TooManyAccounts));

    // The records cannot be read.
    sqlite3* database = nullptr;
    // Opens the service's records database directly and drops the terminals table, so the next
    // credential check cannot read its records.
    ASSERT_EQ(sqlite3_open((service.data() / "records.sqlite").c_str(), &database), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(database, "DROP TABLE terminals", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(database);
    TroubledBytes bytes(Trouble::None);
    Exchange exchange(service.credentials(), service.records(), bytes, unlimited);
    EXPECT_EQ(sendUpload(exchange, right).body(),
              "statusCode=1\r\nerrorText=The service could not complete the request. Please try "
              "again later.\r\n" +
                  retryLine(PassingTrouble::ServiceTrouble));
}

namespace {

// Holds every password check until released; counts those waiting.
class HeldHasher final : public PasswordHasher {
public:
    std::optional<std::string> hash(std::string_view password) override {
        return "hash:" + std::string(password);
    }
    Verdict verify(const std::string&, std::string_view) override {
        // Each verify counts itself as waiting, wakes any waiter, and blocks until released, then
        // returns Mismatch.
        std::unique_lock lock(mutex);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return Verdict::Mismatch;
    }
    bool waitForWaiting(unsigned count) {
        std::unique_lock lock(mutex);
        // Waits up to 20 seconds for count verifications to be blocked. Returns false on timeout.
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return waiting >= count; });
    }
    // After this, every verification already blocked and every later one returns at once.
    void release() {
        std::lock_guard guard(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    unsigned waiting = 0;
    bool released = false;
};

class PlainPage final : public WebHandler {
public:
    // Answers every web request with the plain text "page".
    WebResponse handle(const WebRequest&) override {
        WebResponse response;
        response.headers.emplace_back("Content-Type", "text/plain");
        response.body = "page";
        return response;
    }
};

} // namespace

TEST(ExchangeWorkersTest, PagesAnswerWhileEveryHashingThreadWaits) {
    HeldHasher hasher;
    PlainPage page;
    TestService::Config config;
    config.hasher = &hasher;
    config.web = &page;
    TestService service(config);

    // As many sign-ins as the service has threads for them, each held in its hash.
    constexpr unsigned signIns = ListenerSettings{}.workers;
    std::vector<std::thread> clients;
    for (unsigned client = 0; client < signIns; ++client) {
        // Each client signs in as a different name with a wrong password. Each combination is
        // different, so every sign-in needs its own hash and occupies a worker.
        const std::string body = "--B\r\nContent-Disposition: form-data; name=\"register\"\r\n\r\n"
                                 "account=ghost" +
                                 std::to_string(client) + "\r\npassword=d3Jvbmc=\r\n--B--\r\n";
        const std::string request = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                    "Content-Type: multipart/form-data; boundary=B\r\n"
                                    "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
        clients.emplace_back([&service, request] {
            // Each client stays blocked until its sign-in answers, which happens only after
            // release.
            exchangeRaw(service.port(), request, false, std::chrono::seconds(30));
        });
    }
    // Once signIns verifications are blocked, every worker counted by ListenerSettings::workers is
    // busy inside a hash.
    const bool allHeld = hasher.waitForWaiting(signIns);
    EXPECT_TRUE(allHeld);

    // The page is requested while all of those workers are held, so something other than them must
    // answer it.
    const std::string answer = exchangeRaw(
        service.port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false);
    // Release comes before join, because each client waits on a hash that returns only after
    // release. The answer is checked afterwards, so the threads finish even if the checks fail.
    hasher.release();
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(answerStatus(answer), 200u) << answer;
    EXPECT_EQ(answerBody(answer), "page");
}
