#include "SettingsStore.h"

#include "RegistryKey.h"
#include "TemporaryFolder.h"

#include <array>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

using registry::QueryStatus;
using registry::RegistryKey;

namespace {

struct RawValue {
    std::uint32_t type = 0;
    std::vector<std::byte> data;
    bool operator==(const RawValue&) const = default;
};

std::vector<std::byte> utf16Bytes(std::u16string_view text, bool terminated = true) {
    std::vector<std::byte> data;
    for (const char16_t unit : text) {
        data.push_back(static_cast<std::byte>(unit & 0xFF));
        data.push_back(static_cast<std::byte>(unit >> 8));
    }
    if (terminated)
        data.insert(data.end(), 2, std::byte{0});
    return data;
}

RawValue sz(std::u16string_view text) {
    return {registry::REG_SZ, utf16Bytes(text)};
}

const std::map<std::u16string, std::u16string> firstRunValues = {
    {u"appPath", u""},
    {u"tid", u""},
    {u"account", u""},
    {u"password", u""},
    {u"operatingMode", u"silent"},
    {u"isFastUpload", u"on"},
    {u"public", u"private"},
};

class SettingsStoreTest : public testing::Test {
protected:
    std::optional<RawValue> raw(std::u16string_view name) const {
        auto key = RegistryKey::open(hive, SettingsStore::keyPath);
        if (!key)
            return std::nullopt;
        std::vector<std::byte> buffer(8192);
        const auto result = key->query(name, buffer);
        if (result.status != QueryStatus::Found)
            return std::nullopt;
        buffer.resize(result.byteCount);
        return RawValue{result.type, buffer};
    }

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

    TemporaryFolder folder;
    std::filesystem::path hive = folder.path() / "lumivista" / "registry.sqlite";
};

TEST_F(SettingsStoreTest, FirstRunCreatesTheKeyWithEveryDefault) {
    {
        SettingsStore store(hive);
        EXPECT_EQ(store.getOperatingMode(), Silent);
        EXPECT_EQ(store.getPrivacy(), Private);
        // Written during construction, not only at exit.
        for (const auto& [name, text] : firstRunValues)
            EXPECT_EQ(raw(name), sz(text)) << std::string(name.begin(), name.end());
    }
    for (const auto& [name, text] : firstRunValues)
        EXPECT_EQ(raw(name), sz(text));
}

// What load makes of each kind of stored value, and what the hive holds afterwards.
TEST_F(SettingsStoreTest, LoadRepairsWhatItCannotRead) {
    const std::u16string longest(1023, u'x');
    const std::u16string tooLong(1024, u'y');
    struct Case {
        const char* what;
        RawValue stored;
        std::u16string expected;           // getValue("account") after construction
        std::optional<RawValue> afterLoad; // the hive right after construction
        std::optional<RawValue> afterSave; // the hive once the store is destroyed
    };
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
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.what);
        std::filesystem::remove(hive);
        putFirstRunValues();
        put(u"account", entry.stored);
        {
            SettingsStore store(hive);
            EXPECT_EQ(store.getValue(u"account"), entry.expected);
            EXPECT_EQ(raw(u"account"), entry.afterLoad);
        }
        EXPECT_EQ(raw(u"account"), entry.afterSave);
    }
}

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

TEST_F(SettingsStoreTest, SetValueTakesOnlyTheSevenNames) {
    SettingsStore store(hive);
    for (const std::u16string_view name : {u"server", u"Account", u"", u"account "}) {
        EXPECT_FALSE(store.setValue(name, u"x", true));
        EXPECT_EQ(store.getValue(name), u"");
        EXPECT_EQ(raw(name), std::nullopt);
    }
    EXPECT_TRUE(store.setValue(u"account", u"carol", false));
    EXPECT_EQ(store.getValue(u"account"), u"carol");
    EXPECT_EQ(raw(u"account"), sz(u"")); // not saved yet
    store.save();
    EXPECT_EQ(raw(u"account"), sz(u"carol"));
}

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

TEST_F(SettingsStoreTest, LoadKeepsMemoryAndReloadTakesTheHive) {
    SettingsStore store(hive);
    store.setValue(u"account", u"in memory", false);
    putText(u"account", u"in hive");
    putText(u"tid", u"T-1");

    store.load();
    EXPECT_EQ(store.getValue(u"account"), u"in memory");
    EXPECT_EQ(store.getValue(u"tid"), u""); // loaded before, kept

    store.reload();
    EXPECT_EQ(store.getValue(u"account"), u"in hive");
    EXPECT_EQ(store.getValue(u"tid"), u"T-1");
    // What reload dropped is not written back either.
    store.save();
    EXPECT_EQ(raw(u"account"), sz(u"in hive"));
}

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

// A store destroyed late must not undo what other stores wrote while it was alive.
TEST_F(SettingsStoreTest, AStaleStoreLeavesOtherWritesAlone) {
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
    auto application = std::make_unique<SettingsStore>(hive);
    {
        auto key = RegistryKey::open(hive, SettingsStore::keyPath);
        for (const auto name : {u"appPath", u"password", u"tid", u"account"})
            key->remove(name);
    }
    SettingsStore fresh(hive); // recreates them empty
    application.reset();
    EXPECT_EQ(raw(u"account"), sz(u""));
    EXPECT_EQ(raw(u"tid"), sz(u""));
}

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
    std::FILE* blocker = std::fopen((folder.path() / "lumivista").c_str(), "w");
    ASSERT_NE(blocker, nullptr);
    std::fclose(blocker);

    SettingsStore store(hive);
    EXPECT_EQ(store.getValue(u"operatingMode"), u"silent");
    EXPECT_EQ(store.getValue(u"public"), u"private");
    EXPECT_TRUE(store.setValue(u"account", u"harry", true));
    EXPECT_EQ(store.getValue(u"account"), u"harry");
    EXPECT_FALSE(store.save());

    // Once the hive can be made, the pending value lands.
    std::filesystem::remove(folder.path() / "lumivista");
    EXPECT_TRUE(store.save());
    EXPECT_EQ(SettingsStore(hive).getValue(u"account"), u"harry");
}

} // namespace
