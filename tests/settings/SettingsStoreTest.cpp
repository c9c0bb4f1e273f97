/*
 * Tests a settings store that keeps named UTF-16 text values under one registry key in an SQLite
 * hive file. The fixture gives each test a fresh hive path in a temporary folder. Its helpers read
 * and write typed raw values through RegistryKey directly, bypassing the store. Each test seeds
 * the hive, creates one or more SettingsStore objects, and compares the raw bytes left after
 * construction, explicit saves and destruction. The cases cover first-run defaults, repair of
 * unreadable values, exact parsing of texts, which names setValue takes, values that outlive an
 * account wipe, stale stores, and locked, damaged or unsafe hives that must be reported and left
 * untouched.
 */
#include "SettingsStore.h"

#include "AccountRegistration.h"
#include "HiveLock.h"
#include "RegistryKey.h"
#include "TemporaryFolder.h"

#include <array>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using registry::QueryStatus;
using registry::RegistryKey;

namespace {

// A value as the hive holds it, a type code plus its bytes. The defaulted equality compares both,
// so a test catches a change of type as well as a change of text.
struct RawValue {
    std::uint32_t type = 0;
    std::vector<std::byte> data;
    bool operator==(const RawValue&) const = default;
};

// Writes each UTF-16 code unit low byte first, then by default a two-byte NUL. For example, three
// units give eight bytes with the terminator and six without it.
std::vector<std::byte> utf16Bytes(std::u16string_view text, bool terminated = true) {
    std::vector<std::byte> data;
    for (const char16_t unit : text) {
        data.push_back(static_cast<std::byte>(unit & 0xFF));
        data.push_back(static_cast<std::byte>(unit >> 8));
    }
    // Passing false builds the unterminated string that load must reject.
    if (terminated)
        data.insert(data.end(), 2, std::byte{0});
    return data;
}

// The exact form the store is expected to write for a text, a terminated REG_SZ. An empty text is
// therefore two zero bytes, which differs from the zero-byte value tested separately.
RawValue sz(std::u16string_view text) {
    return {registry::REG_SZ, utf16Bytes(text)};
}

// The fourteen names a first run is expected to create, each with its default text. Tests use it
// both to check those defaults and to seed a hive as a finished first run. Being a std::map, it
// iterates in name order.
const std::map<std::u16string, std::u16string> firstRunValues = {
    {u"appPath", u""},
    {u"tid", u""},
    {u"account", u""},
    {u"password", u""},
    {u"operatingMode", u"silent"},
    {u"isFastUpload", u"on"},
    {u"public", u"private"},
    {u"publishOverMetered", u"yes"},
    {u"publishingPaused", u"no"},
    {u"windowGeometry", u""},
    {u"galleryHintShown", u"no"},
    {u"authorityFile", u""},
    {u"trayHintShown", u"no"},
    {u"lastAccount", u""},
};

// Found by gtest through argument-dependent lookup. It prints a mismatching value as its type, its
// size and each byte in decimal.
void PrintTo(const RawValue& value, std::ostream* out) {
    *out << "type " << value.type << ", " << value.data.size() << " bytes:";
    for (const std::byte byte : value.data)
        *out << ' ' << std::to_integer<int>(byte);
}

// Waits short enough that a test against a locked hive ends soon; no test relies on their length.
constexpr SettingsWaits shortWaits{std::chrono::milliseconds(100), std::chrono::milliseconds(100)};

// Each test gets its own temporary folder, so hives never carry over between tests.
class SettingsStoreTest : public testing::Test {
protected:
    // Reads a value straight from the hive, bypassing any store. It returns nullopt when the key
    // or the value is missing, so a test can tell an absent value from an empty one.
    std::optional<RawValue> raw(std::u16string_view name) const {
        auto key = RegistryKey::open(hive, SettingsStore::keyPath);
        if (!key)
            return std::nullopt;
        // The longest text queried here, 1,023 units plus a NUL, takes 2,048 bytes, so this buffer
        // holds it.
        std::vector<std::byte> buffer(8192);
        const auto result = key->query(name, buffer);
        if (result.status != QueryStatus::Found)
            return std::nullopt;
        // Cut to the reported length, so equality compares only the stored bytes.
        buffer.resize(result.byteCount);
        return RawValue{result.type, buffer};
    }

    // Creates the key when needed. A failed ASSERT here returns only from this helper, not from
    // the calling test.
    void put(std::u16string_view name, const RawValue& value) const {
        auto key = RegistryKey::create(hive, SettingsStore::keyPath);
        ASSERT_NE(key, nullptr);
        ASSERT_TRUE(key->set(name, value.type, value.data));
    }

    void putText(std::u16string_view name, std::u16string_view text) const { put(name, sz(text)); }

    // Every known value with its first-run text, as a finished first run leaves the hive.
    void putFirstRunValues() const {
        for (const auto& [name, text] : firstRunValues)
            putText(name, text);
    }

    // Declared before hive, so it is built first and hive can use its path.
    TemporaryFolder folder;
    // The hive sits one folder below the temporary folder, which lets tests block or replace that
    // folder.
    std::filesystem::path hive = folder.path() / "lumivista" / "registry.sqlite";
};

// Construction alone must write every default. After the store is destroyed, the same defaults
// must still be there.
TEST_F(SettingsStoreTest, FirstRunCreatesTheKeyWithEveryDefault) {
    {
        SettingsStore store(hive);
        // With no hive yet, mode and privacy start at their first-run values.
        EXPECT_EQ(store.getOperatingMode(), Silent);
        EXPECT_EQ(store.getPrivacy(), Private);
        // Written during construction, not only at exit.
        for (const auto& [name, text] : firstRunValues)
            EXPECT_EQ(raw(name), sz(text)) << std::string(name.begin(), name.end());
    }
    // Destruction must leave the first-run texts as they were.
    for (const auto& [name, text] : firstRunValues)
        EXPECT_EQ(raw(name), sz(text));
}

// What load makes of each kind of stored value, and what the hive holds afterwards.
TEST_F(SettingsStoreTest, LoadRepairsWhatItCannotRead) {
    // 1,023 units is the longest text load keeps; 1,024 units is read as empty and rewritten as an
    // empty string.
    const std::u16string longest(1023, u'x');
    const std::u16string tooLong(1024, u'y');
    struct Case {
        const char* what;
        RawValue stored;
        std::u16string expected;           // getValue("account") after construction
        std::optional<RawValue> afterLoad; // the hive right after construction
        std::optional<RawValue> afterSave; // the hive once the store is destroyed
    };
    // Values that are not strings, and strings with an odd length, no terminator or too many
    // units, read as empty and are rewritten as an empty REG_SZ during load. A zero-byte REG_SZ
    // also reads as empty but stays untouched. An embedded NUL cuts the text in memory, but the
    // hive is rewritten only at save. REG_EXPAND_SZ keeps its type and is not expanded.
    const Case cases[] = {
        {"plain text", sz(u"alice"), u"alice", sz(u"alice"), sz(u"alice")},
        {"a number", {registry::REG_DWORD, {std::byte{1}, {}, {}, {}}}, u"", sz(u""), sz(u"")},
        {"binary data", {registry::REG_BINARY, utf16Bytes(u"bob")}, u"", sz(u""), sz(u"")},
        {"an odd byte count", {registry::REG_SZ, {std::byte{'a'}, {}, {}}}, u"", sz(u""), sz(u"")},
        {"no terminating NUL",
         {registry::REG_SZ, utf16Bytes(u"bob", false)},
         u"",
         sz(u""),
         sz(u"")},
        {"zero bytes",
         {registry::REG_SZ, {}},
         u"",
         RawValue{registry::REG_SZ, {}},
         RawValue{registry::REG_SZ, {}}},
        {"1,023 characters", sz(longest), longest, sz(longest), sz(longest)},
        {"1,024 characters", sz(tooLong), u"", sz(u""), sz(u"")},
        {"an embedded NUL", sz(std::u16string(u"ab\0cd", 5)), u"ab",
         sz(std::u16string(u"ab\0cd", 5)), sz(u"ab")},
        {"unexpanded text",
         {registry::REG_EXPAND_SZ, utf16Bytes(u"%HOME%")},
         u"%HOME%",
         RawValue{registry::REG_EXPAND_SZ, utf16Bytes(u"%HOME%")},
         RawValue{registry::REG_EXPAND_SZ, utf16Bytes(u"%HOME%")}},
    };
    // Every case starts from a hive rebuilt as after a first run, so only the account value
    // differs between cases.
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        // Drops the previous case's hive, including anything its store saved on destruction.
        std::filesystem::remove(hive);
        putFirstRunValues();
        put(u"account", entry.stored);
        {
            // Scoped so the store is destroyed, and saves, before afterSave is checked.
            SettingsStore store(hive);
            EXPECT_EQ(store.getValue(u"account"), entry.expected);
            EXPECT_EQ(raw(u"account"), entry.afterLoad);
        }
        EXPECT_EQ(raw(u"account"), entry.afterSave);
    }
}

// Texts must match exactly, with no case folding or trimming. An unknown mode reads as Silent.
// Only the exact text "private" gives Private; every other privacy text, empty included, reads as
// Public.
TEST_F(SettingsStoreTest, ModeAndPrivacyTextsAreExact) {
    struct Case {
        std::u16string_view mode;
        OperatingMode expectedMode;
        std::u16string_view privacy;
        Privacy expectedPrivacy;
    };
    const Case cases[] = {
        {u"silent", Silent, u"public", Public},
        {u"askme", AskMe, u"private", Private},
        {u"manual", Manual, u"Private", Public},
        {u"AskMe", Silent, u"PRIVATE", Public},
        {u"", Silent, u"", Public},
        {u"askme ", Silent, u"nonsense", Public},
    };
    // Each round overwrites both values and then reads them through a new store. Destroying that
    // store at the end of the round does not disturb the next round, which writes both values
    // again.
    for (const auto& entry : cases) {
        putText(u"operatingMode", entry.mode);
        putText(u"public", entry.privacy);
        SettingsStore store(hive);
        EXPECT_EQ(store.getOperatingMode(), entry.expectedMode)
            << std::string(entry.mode.begin(), entry.mode.end());
        EXPECT_EQ(store.getPrivacy(), entry.expectedPrivacy)
            << std::string(entry.privacy.begin(), entry.privacy.end());
    }
}

// The typed setters write to the hive immediately, without a call to save.
TEST_F(SettingsStoreTest, TypedSettersSaveAtOnce) {
    SettingsStore store(hive);
    const struct {
        OperatingMode mode;
        std::u16string_view text;
    } modes[] = {{AskMe, u"askme"},
                 {Manual, u"manual"},
                 {Silent, u"silent"},
                 {static_cast<OperatingMode>(7), u"manual"}};
    for (const auto& entry : modes) {
        store.setOperatingMode(entry.mode);
        EXPECT_EQ(raw(u"operatingMode"), sz(entry.text));
    }
    store.setPrivacy(Public);
    EXPECT_EQ(raw(u"public"), sz(u"public"));
    store.setPrivacy(Private);
    EXPECT_EQ(raw(u"public"), sz(u"private"));
}

// Names must match exactly and are case-sensitive. A refused name is neither kept in memory nor
// written, even when the third argument asks for an immediate save.
TEST_F(SettingsStoreTest, SetValueTakesOnlyTheSevenNames) {
    SettingsStore store(hive);
    for (const std::u16string_view name : {u"server", u"Account", u"", u"account "}) {
        EXPECT_FALSE(store.setValue(name, u"x", true));
        EXPECT_EQ(store.getValue(name), u"");
        EXPECT_EQ(raw(name), std::nullopt);
    }
    // With false as the third argument, the value is only held in memory until the next save.
    EXPECT_TRUE(store.setValue(u"account", u"carol", false));
    EXPECT_EQ(store.getValue(u"account"), u"carol");
    EXPECT_EQ(raw(u"account"), sz(u"")); // not saved yet
    store.save();
    EXPECT_EQ(raw(u"account"), sz(u"carol"));
}

// Only the exact text "no" turns this off. Other case forms, the empty text and other words all
// read as allowed.
TEST_F(SettingsStoreTest, PublishOverMeteredIsAnOwnValueWithItsOwnAccessor) {
    const struct {
        std::u16string_view text;
        bool allowed;
    } texts[] = {{u"yes", true}, {u"no", false}, {u"No", true}, {u"", true}, {u"off", true}};
    for (const auto& entry : texts) {
        putText(u"publishOverMetered", entry.text);
        SettingsStore store(hive);
        EXPECT_EQ(store.getPublishOverMetered(), entry.allowed)
            << std::string(entry.text.begin(), entry.text.end());
    }

    SettingsStore store(hive);
    EXPECT_TRUE(store.setPublishOverMetered(false));
    EXPECT_EQ(raw(u"publishOverMetered"), sz(u"no"));
    // A temporary store reads the setter's result back from the hive.
    EXPECT_FALSE(SettingsStore(hive).getPublishOverMetered());
    EXPECT_TRUE(store.setPublishOverMetered(true));
    EXPECT_EQ(raw(u"publishOverMetered"), sz(u"yes"));

    // Not one of the seven: setValue leaves it to its accessor.
    EXPECT_FALSE(store.setValue(u"publishOverMetered", u"no", true));
    EXPECT_EQ(raw(u"publishOverMetered"), sz(u"yes"));
}

// The account's wipe and a stale store leave the choice as the user made it.
TEST_F(SettingsStoreTest, PublishOverMeteredOutlivesTheWipeAndStaleStores) {
    putFirstRunValues();
    putText(u"account", u"hana");
    // This store loads before the change below and is destroyed after it.
    auto stale = std::make_unique<SettingsStore>(hive);
    // The setter saves at once, through a store that lives only for this statement.
    SettingsStore(hive).setPublishOverMetered(false);
    {
        // Removes the four account values from the hive directly, the way the account's wipe does.
        auto key = RegistryKey::open(hive, SettingsStore::keyPath);
        for (const auto name : {u"appPath", u"password", u"tid", u"account"})
            ASSERT_TRUE(key->remove(name));
    }
    SettingsStore fresh(hive);
    EXPECT_FALSE(fresh.getPublishOverMetered());
    // Gives the stale store something of its own to save. Its destruction must write only that,
    // not its older copy of the setting.
    stale->setOperatingMode(Manual);
    stale.reset();
    EXPECT_EQ(raw(u"publishOverMetered"), sz(u"no"));
}

// The default is empty. The setter saves at once and a new store reads it back. setValue refuses
// this name, so it cannot overwrite the file setting.
TEST_F(SettingsStoreTest, TheAuthorityFileIsAnOwnValueWithItsOwnAccessor) {
    SettingsStore store(hive);
    EXPECT_EQ(store.getAuthorityFile(), "");
    EXPECT_TRUE(store.setAuthorityFile("/etc/lumivista/ca.pem"));
    EXPECT_EQ(raw(u"authorityFile"), sz(u"/etc/lumivista/ca.pem"));
    EXPECT_EQ(SettingsStore(hive).getAuthorityFile(), "/etc/lumivista/ca.pem");
    EXPECT_FALSE(store.setValue(u"authorityFile", u"/tmp/other.pem", true));
    EXPECT_EQ(raw(u"authorityFile"), sz(u"/etc/lumivista/ca.pem"));
}

// Builds an address that differs between cases only in its host and port.
ServiceAddress secureAddress(std::string host, unsigned short port) {
    return ServiceAddress{std::move(host), port, "/app", true};
}

// A value name is a fixed prefix, the host in lower case and the port. An IPv6 host is put in
// brackets so its colons stay apart from the port separator.
TEST_F(SettingsStoreTest, TrustedCertificatesAreStoredOnePerService) {
    // 6 + 89 = 95 characters. Each case appends its host, so every service's stored value is
    // distinct.
    const std::string fingerprint = "AB:CD:" + std::string(89, '0');
    const struct {
        ServiceAddress address;
        std::u16string_view name;
    } cases[] = {
        {secureAddress("photos.example", 443), u"trustedCertificate:photos.example:443"},
        {secureAddress("Photos.EXAMPLE", 8443), u"trustedCertificate:photos.example:8443"},
        {secureAddress("192.0.2.7", 443), u"trustedCertificate:192.0.2.7:443"},
        {secureAddress("2001:db8::5", 443), u"trustedCertificate:[2001:db8::5]:443"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.address.host);
        EXPECT_EQ(SettingsStore::trustedCertificateName(entry.address), entry.name);
        // A new store per case; earlier cases' values stay in the hive.
        SettingsStore store(hive);
        // None by default, and the default is not written for every service ever reached.
        EXPECT_EQ(store.getTrustedCertificate(entry.address), "");
        // Reading the default must not write it.
        EXPECT_EQ(raw(entry.name), std::nullopt);
        EXPECT_TRUE(store.setTrustedCertificate(entry.address, fingerprint + entry.address.host));
        const std::string stored = fingerprint + entry.address.host;
        EXPECT_EQ(raw(entry.name), sz(std::u16string(stored.begin(), stored.end())));
        EXPECT_EQ(SettingsStore(hive).getTrustedCertificate(entry.address),
                  fingerprint + entry.address.host);
        // Not one of the seven: setValue leaves it to its accessor.
        EXPECT_FALSE(store.setValue(entry.name, u"00", true));
    }
    // Each service has its own: another port is another service.
    SettingsStore store(hive);
    // Same host but another port gives no stored value.
    EXPECT_EQ(store.getTrustedCertificate(secureAddress("photos.example", 444)), "");
    // The host's case does not matter: this finds the value stored for the lower-case host.
    EXPECT_EQ(store.getTrustedCertificate(secureAddress("PHOTOS.example", 443)),
              fingerprint + "photos.example");
}

// The account's wipe and a stale store leave the trust as the user gave it.
TEST_F(SettingsStoreTest, TrustedCertificatesOutliveTheWipeAndStaleStores) {
    // The same ordering as the metered setting's test: a stale store, a change through another
    // store, a wipe, then the stale store's save.
    putFirstRunValues();
    putText(u"account", u"hana");
    const ServiceAddress address = secureAddress("photos.example", 443);
    auto stale = std::make_unique<SettingsStore>(hive);
    SettingsStore(hive).setTrustedCertificate(address, "AB:CD");
    {
        auto key = RegistryKey::open(hive, SettingsStore::keyPath);
        for (const auto name : {u"appPath", u"password", u"tid", u"account"})
            ASSERT_TRUE(key->remove(name));
    }
    SettingsStore fresh(hive);
    EXPECT_EQ(fresh.getTrustedCertificate(address), "AB:CD");
    stale->setOperatingMode(Manual);
    stale.reset();
    EXPECT_EQ(raw(u"trustedCertificate:photos.example:443"), sz(u"AB:CD"));
}

// A geometry needs exactly four comma-separated integers, with no spaces, extra fields or trailing
// characters. A number that overflows is rejected. The first two numbers may be negative, but a
// zero third number or a negative fourth number is rejected. publishingPaused is true only for the
// exact text "yes".
TEST_F(SettingsStoreTest, DesktopValuesHaveTheirOwnAccessorsAndReadDamagedTextAsTheDefault) {
    const struct {
        std::u16string_view text;
        std::optional<StoredGeometry> geometry;
    } geometries[] = {
        {u"10,20,480,640", StoredGeometry{10, 20, 480, 640}},
        {u"-1280,-5,300,200", StoredGeometry{-1280, -5, 300, 200}},
        {u"", std::nullopt},
        {u"10,20,480", std::nullopt},
        {u"10,20,480,640,1", std::nullopt},
        {u"10,20,0,640", std::nullopt},
        {u"10,20,480,-640", std::nullopt},
        {u"10, 20,480,640", std::nullopt},
        {u"a,b,c,d", std::nullopt},
        {u"10,20,99999999999999999999,640", std::nullopt},
        {u"10,20,480,640\n", std::nullopt},
    };
    // Each text is read back through a fresh temporary store.
    for (const auto& entry : geometries) {
        putText(u"windowGeometry", entry.text);
        EXPECT_EQ(SettingsStore(hive).getWindowGeometry(), entry.geometry)
            << std::string(entry.text.begin(), entry.text.end());
    }
    for (const auto& [text, paused] :
         {std::pair{u"yes", true}, {u"no", false}, {u"YES", false}, {u"", false}}) {
        putText(u"publishingPaused", text);
        EXPECT_EQ(SettingsStore(hive).getPublishingPaused(), paused);
    }

    SettingsStore store(hive);
    // Saved at once, written as the four numbers joined by commas without spaces.
    EXPECT_TRUE(store.setWindowGeometry({-3, 7, 481, 639}));
    EXPECT_EQ(raw(u"windowGeometry"), sz(u"-3,7,481,639"));
    EXPECT_EQ(SettingsStore(hive).getWindowGeometry(), (StoredGeometry{-3, 7, 481, 639}));
    EXPECT_TRUE(store.setPublishingPaused(true));
    EXPECT_EQ(raw(u"publishingPaused"), sz(u"yes"));
    // The hint flags start false. Their setters take no argument and only turn them on.
    EXPECT_FALSE(SettingsStore(hive).getGalleryHintShown());
    EXPECT_TRUE(store.setGalleryHintShown());
    EXPECT_TRUE(SettingsStore(hive).getGalleryHintShown());
    EXPECT_FALSE(SettingsStore(hive).getTrayHintShown());
    EXPECT_TRUE(store.setTrayHintShown());
    EXPECT_EQ(raw(u"trayHintShown"), sz(u"yes"));
    EXPECT_TRUE(SettingsStore(hive).getTrayHintShown());

    // Not among the seven, and the account's wipe leaves them.
    EXPECT_FALSE(store.setValue(u"windowGeometry", u"1,1,1,1", true));
    {
        // The same direct wipe of the four account values; the desktop values must survive it.
        auto key = RegistryKey::open(hive, SettingsStore::keyPath);
        for (const auto name : {u"appPath", u"password", u"tid", u"account"})
            ASSERT_TRUE(key->remove(name));
    }
    SettingsStore wiped(hive);
    EXPECT_EQ(wiped.getWindowGeometry(), (StoredGeometry{-3, 7, 481, 639}));
    EXPECT_TRUE(wiped.getPublishingPaused());
    EXPECT_TRUE(wiped.getGalleryHintShown());
    EXPECT_TRUE(wiped.getTrayHintShown());
}

// Values set with false wait in memory. The last call, with true, saves every pending value
// together.
TEST_F(SettingsStoreTest, RegistrationStoresTheFourValuesTogether) {
    SettingsStore store(hive);
    store.setValue(u"appPath", u"/photos", false);
    store.setValue(u"account", u"dave", false);
    store.setValue(u"password", u"s3cret", false);
    EXPECT_EQ(raw(u"account"), sz(u""));
    store.setValue(u"tid", u"T-42", true);
    EXPECT_EQ(raw(u"appPath"), sz(u"/photos"));
    EXPECT_EQ(raw(u"account"), sz(u"dave"));
    EXPECT_EQ(raw(u"password"), sz(u"s3cret"));
    EXPECT_EQ(raw(u"tid"), sz(u"T-42"));
}

// load fills only what memory does not already hold. reload replaces everything from the hive and
// drops unsaved edits.
TEST_F(SettingsStoreTest, LoadKeepsMemoryAndReloadTakesTheHive) {
    SettingsStore store(hive);
    store.setValue(u"account", u"in memory", false);
    putText(u"account", u"in hive");
    putText(u"tid", u"T-1");

    // Keeps both the unsaved account and the empty tid loaded at construction.
    store.load();
    EXPECT_EQ(store.getValue(u"account"), u"in memory");
    EXPECT_EQ(store.getValue(u"tid"), u""); // loaded before, kept

    store.reload();
    EXPECT_EQ(store.getValue(u"account"), u"in hive");
    EXPECT_EQ(store.getValue(u"tid"), u"T-1");
    // What reload dropped is not written back either.
    store.save();
    // The dropped in-memory account is not written back.
    EXPECT_EQ(raw(u"account"), sz(u"in hive"));
}

// Load recreates removed account values as empty strings, both in memory and in the hive.
TEST_F(SettingsStoreTest, DeletedAccountValuesComeBackEmpty) {
    putFirstRunValues();
    putText(u"account", u"erin");
    putText(u"tid", u"T-9");
    {
        auto key = RegistryKey::open(hive, SettingsStore::keyPath);
        for (const auto name : {u"appPath", u"password", u"tid", u"account"})
            ASSERT_TRUE(key->remove(name));
    }
    SettingsStore store(hive);
    for (const auto name : {u"appPath", u"password", u"tid", u"account"}) {
        EXPECT_EQ(store.getValue(name), u"");
        EXPECT_EQ(raw(name), sz(u""));
    }
}

// The name last signed in with is kept apart from the account, which a refused account's wipe
// removes, so that signing in again can start from it.
TEST_F(SettingsStoreTest, TheLastAccountNameOutlivesTheWipeOfTheAccount) {
    // The account's wipe, done directly on the hive. An ASSERT here returns only from the lambda.
    const auto wipe = [this] {
        auto key = RegistryKey::open(hive, SettingsStore::keyPath);
        ASSERT_NE(key, nullptr);
        for (const auto name : {u"appPath", u"password", u"tid", u"account"})
            ASSERT_TRUE(key->remove(name));
    };
    {
        SettingsStore store(hive);
        EXPECT_EQ(store.getLastAccount(), u"");
        // Checked while the store still lives, so lastAccount must already be in the hive when the
        // registration returns.
        ASSERT_TRUE(StoreRegistration(store, u"", u"hana", u"pw", u"T-5"));
        EXPECT_EQ(raw(u"lastAccount"), sz(u"hana")) << "not in the registration's one save";
    }
    wipe();
    {
        SettingsStore store(hive);
        EXPECT_EQ(store.getValue(u"account"), u"");
        // The account was wiped, but the name last signed in with was kept.
        EXPECT_EQ(store.getLastAccount(), u"hana");
    }
    EXPECT_EQ(raw(u"lastAccount"), sz(u"hana"));

    // A hive written before the value existed: its account is the one last used, before the
    // wipe and after it; without an account there is no name to keep.
    struct Case {
        std::u16string_view account;
        std::u16string_view kept;
    };
    // A hive without lastAccount takes it from its account and writes it at load. An empty account
    // gives an empty lastAccount, and that is still written.
    for (const Case& test : {Case{u"ivan", u"ivan"}, Case{u"", u""}}) {
        SCOPED_TRACE(std::string(test.account.begin(), test.account.end()));
        putFirstRunValues();
        putText(u"account", test.account);
        putText(u"tid", u"T-6");
        {
            auto key = RegistryKey::open(hive, SettingsStore::keyPath);
            // Removes the value that putFirstRunValues wrote, so the hive looks as it did before
            // lastAccount existed.
            ASSERT_TRUE(key->remove(u"lastAccount"));
        }
        {
            SettingsStore store(hive);
            EXPECT_EQ(store.getLastAccount(), test.kept);
        }
        EXPECT_EQ(raw(u"lastAccount"), sz(test.kept));
        wipe();
        SettingsStore store(hive);
        EXPECT_EQ(store.getLastAccount(), test.kept);
    }
}

// A store destroyed late must not undo what other stores wrote while it was alive.
TEST_F(SettingsStoreTest, AStaleStoreLeavesOtherWritesAlone) {
    // Loads before the other writes. Its destruction must save only the values it changed itself.
    auto stale = std::make_unique<SettingsStore>(hive);
    stale->setValue(u"operatingMode", u"askme", false);

    {
        SettingsStore registration(hive);
        registration.setValue(u"account", u"frank", false);
        registration.setValue(u"tid", u"T-7", true);
    }
    putText(u"isFastUpload", u"off"); // someone else's edit

    stale.reset();
    EXPECT_EQ(raw(u"account"), sz(u"frank"));
    EXPECT_EQ(raw(u"tid"), sz(u"T-7"));
    EXPECT_EQ(raw(u"isFastUpload"), sz(u"off"));
    EXPECT_EQ(raw(u"operatingMode"), sz(u"askme")); // what the stale store set still lands
}

TEST_F(SettingsStoreTest, WipedAccountStaysWipedWhenTheLongLivedStoreEnds) {
    putFirstRunValues();
    putText(u"account", u"gina");
    putText(u"tid", u"T-3");
    // Loads the account before the wipe and outlives the store that recreates the values.
    auto application = std::make_unique<SettingsStore>(hive);
    {
        auto key = RegistryKey::open(hive, SettingsStore::keyPath);
        for (const auto name : {u"appPath", u"password", u"tid", u"account"})
            key->remove(name);
    }
    SettingsStore fresh(hive); // recreates them empty
    // Destruction must not write back the account values it loaded before the wipe.
    application.reset();
    EXPECT_EQ(raw(u"account"), sz(u""));
    EXPECT_EQ(raw(u"tid"), sz(u""));
}

// Values whose names the store does not know are never read into getValue and never changed by
// load or save.
TEST_F(SettingsStoreTest, OtherValuesUnderTheKeyAreLeftAlone) {
    put(u"unknown", {registry::REG_DWORD, {std::byte{5}, {}, {}, {}}});
    {
        SettingsStore store(hive);
        EXPECT_EQ(store.getValue(u"unknown"), u"");
        store.setOperatingMode(Manual);
    }
    EXPECT_EQ(raw(u"unknown"), (RawValue{registry::REG_DWORD, {std::byte{5}, {}, {}, {}}}));
}

TEST_F(SettingsStoreTest, AnUnusableHiveLeavesTheDefaultsInMemory) {
    // The hive's folder cannot be made: a file stands where it would go.
    std::filesystem::create_directories(folder.path());
    // A plain file where the hive's folder should go keeps the folder from being made.
    std::FILE* blocker = std::fopen((folder.path() / "lumivista").c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    std::fclose(blocker);

    SettingsStore store(hive);
    // Without a hive, the store still serves the defaults from memory.
    EXPECT_FALSE(store.readable());
    EXPECT_EQ(store.readError(), "the settings folder is not a folder");
    EXPECT_EQ(store.getValue(u"operatingMode"), u"silent");
    EXPECT_EQ(store.getValue(u"public"), u"private");
    // A known name returns true even though nothing could be saved.
    EXPECT_TRUE(store.setValue(u"account", u"harry", true));
    EXPECT_EQ(store.getValue(u"account"), u"harry");
    EXPECT_FALSE(store.save()); // asked again, it still says the value was not stored

    // The failure has been reported: the value does not land later once the hive can be made.
    std::filesystem::remove(folder.path() / "lumivista");
    EXPECT_FALSE(store.save());
    // A store made once the folder can exist finds no account, so the failed value was dropped.
    EXPECT_EQ(SettingsStore(hive).getValue(u"account"), u"");
}

// Another program holding the hive while a store loads must not cost the user the account:
// what the store could not read it must not write back.
TEST_F(SettingsStoreTest, ABusyHiveKeepsTheStoredAccount) {
    putFirstRunValues();
    putText(u"account", u"ivan");
    putText(u"password", u"pw");
    putText(u"tid", u"T-5");
    putText(u"operatingMode", u"manual");
    // Holds the hive so the store cannot read it. The short waits make the store give up quickly.
    HiveLock lock(hive, HiveLock::Kind::Exclusive);
    ASSERT_TRUE(lock.isHeld());

    auto store = std::make_unique<SettingsStore>(hive, shortWaits);
    EXPECT_FALSE(store->readable());
    EXPECT_EQ(store->readError(), "the settings file is in use by another program");
    EXPECT_EQ(store->getValue(u"account"), u"");
    EXPECT_EQ(store->getOperatingMode(), Silent);
    EXPECT_EQ(store->getPrivacy(), Private); // the default, the safer of the two

    lock.release();
    EXPECT_TRUE(store->save());
    EXPECT_EQ(raw(u"account"), sz(u"ivan"));
    EXPECT_EQ(raw(u"password"), sz(u"pw"));
    EXPECT_EQ(raw(u"tid"), sz(u"T-5"));
    EXPECT_EQ(raw(u"operatingMode"), sz(u"manual"));

    // Loading again replaces what only stood in for the values it could not read.
    store->load();
    EXPECT_TRUE(store->readable());
    EXPECT_EQ(store->readError(), "");
    EXPECT_EQ(store->getValue(u"account"), u"ivan");
    EXPECT_EQ(store->getOperatingMode(), Manual);
    // Destruction now writes back only what was read, unchanged.
    store.reset();
    EXPECT_EQ(raw(u"account"), sz(u"ivan"));
    EXPECT_EQ(raw(u"tid"), sz(u"T-5"));
}

TEST_F(SettingsStoreTest, ABusyHiveIsReadAgainByReload) {
    putFirstRunValues();
    putText(u"account", u"ivan");
    HiveLock lock(hive, HiveLock::Kind::Exclusive);
    SettingsStore store(hive, shortWaits);
    ASSERT_FALSE(store.readable());
    // Reloading while the hive is still held leaves the store unreadable.
    store.reload();
    EXPECT_FALSE(store.readable());
    lock.release();
    // Once the lock is released, reload reads the hive.
    store.reload();
    EXPECT_TRUE(store.readable());
    EXPECT_EQ(store.getValue(u"account"), u"ivan");
}

// What the user set on a store that could not read is still the user's wish and is saved; the
// defaults around it are not.
TEST_F(SettingsStoreTest, WhatIsSetOnAnUnreadableStoreIsStillSaved) {
    putFirstRunValues();
    putText(u"account", u"ivan");
    HiveLock lock(hive, HiveLock::Kind::Exclusive);
    auto store = std::make_unique<SettingsStore>(hive, shortWaits);
    ASSERT_FALSE(store->readable());
    // A change set on the unreadable store, saved when it is destroyed after the lock is released.
    store->setValue(u"operatingMode", u"askme", false);
    lock.release();
    store.reset();
    EXPECT_EQ(raw(u"operatingMode"), sz(u"askme"));
    EXPECT_EQ(raw(u"account"), sz(u"ivan"));
}

// A save reported as failed must not land later, when the store is destroyed: its caller has
// already told the user the account was not stored.
TEST_F(SettingsStoreTest, AFailedSaveDoesNotLandLater) {
    putFirstRunValues();
    // Created and loaded before the lock is taken.
    auto store = std::make_unique<SettingsStore>(hive, shortWaits);
    {
        // Readers may go on; writers wait.
        HiveLock lock(hive, HiveLock::Kind::Immediate);
        ASSERT_TRUE(lock.isHeld());
        store->setValue(u"account", u"judy", false);
        // The lock blocks writers, so this save fails even though the name is known.
        EXPECT_TRUE(store->setValue(u"tid", u"T-8", true)); // a known name, though not stored
        EXPECT_FALSE(store->save()); // asked again, it says the values were not stored
        // A typed setter reports its failed immediate save.
        EXPECT_FALSE(store->setPrivacy(Public));
        EXPECT_EQ(raw(u"account"), sz(u""));
    }
    // Even with the lock released, the values from the failed saves stay dropped.
    EXPECT_FALSE(store->save());
    EXPECT_TRUE(store->setOperatingMode(AskMe)); // a later save stores only what it was given
    EXPECT_TRUE(store->save());
    store.reset();
    // Only the operating mode, set after the failure, reached the hive.
    EXPECT_EQ(raw(u"account"), sz(u""));
    EXPECT_EQ(raw(u"tid"), sz(u""));
    EXPECT_EQ(raw(u"public"), sz(u"private"));
    EXPECT_EQ(raw(u"operatingMode"), sz(u"askme"));
}

TEST_F(SettingsStoreTest, AnExistingHiveIsMadePrivate) {
    putFirstRunValues();
    // An empty journal next to the hive, so its permissions can be checked too.
    const auto journal = std::filesystem::path(hive.string() + "-journal");
    std::FILE* file = std::fopen(journal.c_str(), "w"); // empty, so not replayed
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    // Opens up the folder, hive and journal so that the store has something to tighten.
    ASSERT_EQ(::chmod(hive.parent_path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(hive.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(journal.c_str(), 0644), 0);

    SettingsStore store(hive);

    EXPECT_TRUE(store.readable());
    const std::pair<std::filesystem::path, unsigned> expected[] = {
        {hive.parent_path(), 0700u}, {hive, 0600u}, {journal, 0600u}};
    for (const auto& [path, mode] : expected) {
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
        // Masks off the file-type bits and compares only the permission bits.
        EXPECT_EQ(status.st_mode & 07777, mode) << path;
    }
}

// The hive's state as a test can compare it: what kind of file, and what a file holds.
std::string snapshot(const std::filesystem::path& path) {
    const auto status = std::filesystem::symlink_status(path);
    // A link is described by its target and then by what the target holds, so writes through the
    // link show up as well.
    if (std::filesystem::is_symlink(status))
        return "link to " + std::filesystem::read_symlink(path).string() + ": " +
               snapshot(std::filesystem::read_symlink(path));
    if (std::filesystem::is_directory(status))
        return "folder";
    if (!std::filesystem::is_regular_file(status))
        return "other";
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A hive that cannot be read is reported, with a reason for the user, and never written: not
// the defaults, and not what the user set either.
TEST_F(SettingsStoreTest, UnreadableHivesAreReportedAndLeftAlone) {
    // Some cases need root and one cannot work as root. runs skips those instead of failing.
    const bool root = ::geteuid() == 0;
    const auto elsewhere = folder.path() / "elsewhere.sqlite";
    const auto writeFile = [](const std::filesystem::path& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string reason;
        bool runs = true;
    };
    const Case cases[] = {
        {"random bytes",
         [&] {
             // Fixed seed, so every run writes the same bytes.
             std::mt19937 generator(7);
             std::string bytes(8192, '\0');
             for (char& byte : bytes)
                 byte = static_cast<char>(generator());
             writeFile(hive, bytes);
         },
         "the settings file is not a settings database (file is not a database)"},
        {"a truncated hive",
         [&] {
             putFirstRunValues();
             // A large value makes the file long enough that cutting it to 6,000 bytes removes
             // part of it.
             put(u"padding", {registry::REG_BINARY, std::vector<std::byte>(20000)});
             putText(u"account", u"ivan");
             std::filesystem::resize_file(hive, 6000);
         },
         "the settings file is damaged (database disk image is malformed)"},
        {"a database of something else",
         [&] {
             sqlite3* database = nullptr;
             ASSERT_EQ(sqlite3_open(hive.c_str(), &database), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(database, "CREATE TABLE photos (name TEXT)", nullptr, nullptr,
                                    nullptr),
                       SQLITE_OK);
             sqlite3_close(database);
         },
         "the settings file is not a settings database (it holds other tables)"},
        {"a folder", [&] { std::filesystem::create_directories(hive); },
         "the settings file is a folder"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(hive.c_str(), 0600), 0); },
         "the settings file is not a regular file"},
        {"a symbolic link",
         [&] {
             {
                 // The link's target is a real hive with an account, so following the link would
                 // show a value. The scope closes the key before the link is made.
                 auto key = RegistryKey::create(elsewhere, SettingsStore::keyPath);
                 ASSERT_TRUE(key->setString(u"account", u"kim"));
             }
             std::filesystem::create_symlink(elsewhere, hive);
         },
         "the settings file is a symbolic link, which is not followed"},
        {"a journal that is a symbolic link",
         [&] {
             putFirstRunValues();
             writeFile(elsewhere, "");
             std::filesystem::create_symlink(elsewhere, hive.string() + "-journal");
         },
         "the settings file's journal is a symbolic link, which is not followed"},
        {"another user's file",
         [&] {
             putFirstRunValues();
             putText(u"account", u"lee");
             // Giving the hive to another owner needs root, so this case runs only as root.
             ASSERT_EQ(::chown(hive.c_str(), 65534, 65534), 0);
         },
         "the settings file belongs to another user", root},
        {"another user's folder",
         [&] {
             putFirstRunValues();
             ASSERT_EQ(::chown(hive.parent_path().c_str(), 65534, 65534), 0);
         },
         "the settings folder belongs to another user", root},
        {"a file the user may not read",
         [&] {
             putFirstRunValues();
             // Root can read a file whatever its mode, so this case is skipped as root.
             ASSERT_EQ(::chmod(hive.c_str(), 0), 0);
         },
         "the settings file cannot be opened (Permission denied)", !root},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        if (!entry.runs)
            continue;
        // Every case starts from an empty folder holding only the hive's parent folder.
        std::filesystem::remove_all(folder.path());
        std::filesystem::create_directories(hive.parent_path());
        // Stops the test when a setup step's ASSERT failed inside the lambda.
        ASSERT_NO_FATAL_FAILURE(entry.make());
        // Taken before the store exists; the hive and its journal must look the same after the
        // store is destroyed.
        const std::string before = snapshot(hive);
        const std::string journalBefore = snapshot(hive.string() + "-journal");
        {
            SettingsStore store(hive, shortWaits);
            EXPECT_FALSE(store.readable());
            EXPECT_EQ(store.readError(), entry.reason);
            EXPECT_EQ(store.getValue(u"account"), u"");
            EXPECT_EQ(store.getPrivacy(), Private);
            // Neither the failed setter nor the value set next may reach the hive, not even when
            // the store is destroyed.
            EXPECT_FALSE(store.setOperatingMode(Manual));
            store.setValue(u"account", u"mallory", false);
        }
        EXPECT_EQ(snapshot(hive), before);
        EXPECT_EQ(snapshot(hive.string() + "-journal"), journalBefore);
    }
}

} // namespace
