#include "SettingsStore.h"

#include "RegistryKey.h"
#include "TextConversion.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

struct KnownSetting {
    std::u16string_view name;
    std::u16string_view defaultText;
};

// The values under the key, in the order load reads them.
constexpr KnownSetting kKnownSettings[] = {
    {u"appPath", u""},
    {u"tid", u""},
    {u"account", u""},
    {u"password", u""},
    {u"operatingMode", u"silent"},
    {u"isFastUpload", u"on"},
    {u"public", u"private"},
};

// Values added since, kept under the same key and read and written like the seven, but each
// reached only through its own accessor.
constexpr KnownSetting kLaterSettings[] = {
    {u"publishOverMetered", u"yes"}, {u"publishingPaused", u"no"}, {u"windowGeometry", u""},
    {u"galleryHintShown", u"no"},    {u"authorityFile", u""},      {u"trayHintShown", u"no"},
    {u"lastAccount", u""},
};

// One value for each service trusted by its certificate's fingerprint, named after it.
constexpr std::u16string_view kTrustedCertificatePrefix = u"trustedCertificate:";

bool isOneOfTheSeven(std::u16string_view name) {
    return std::any_of(std::begin(kKnownSettings), std::end(kKnownSettings),
                       [name](const KnownSetting& setting) { return setting.name == name; });
}

// Longest text read: 1,023 characters and the terminating NUL.
constexpr std::size_t readBufferUnits = 1024;

enum class ReadOutcome { Read, Cut, Missing };

// Reads a text value as the store accepts it: REG_SZ or REG_EXPAND_SZ (taken unexpanded), an
// even byte count, NUL-terminated, fitting the buffer. Text after an embedded NUL is dropped.
ReadOutcome readText(const registry::StoredValue* stored, std::u16string& text) {
    if (!stored || !stored->fits)
        return ReadOutcome::Missing;
    if (stored->type != registry::REG_SZ && stored->type != registry::REG_EXPAND_SZ)
        return ReadOutcome::Missing;
    if (stored->byteCount % 2 != 0 || stored->data.size() != stored->byteCount)
        return ReadOutcome::Missing;

    const std::size_t units = stored->byteCount / 2;
    if (units == 0) {
        text.clear();
        return ReadOutcome::Read;
    }
    std::u16string decoded(units, u'\0');
    for (std::size_t index = 0; index < units; ++index) {
        decoded[index] =
            static_cast<char16_t>(std::to_integer<unsigned>(stored->data[index * 2]) |
                                  std::to_integer<unsigned>(stored->data[index * 2 + 1]) << 8);
    }
    if (decoded.back() != u'\0')
        return ReadOutcome::Missing;
    const std::size_t end = decoded.find(u'\0');
    text = decoded.substr(0, end);
    return end == units - 1 ? ReadOutcome::Read : ReadOutcome::Cut;
}

const registry::StoredValue* findStored(const std::vector<registry::StoredValue>& stored,
                                        std::u16string_view name) {
    for (const auto& value : stored) {
        if (value.name == name)
            return &value;
    }
    return nullptr;
}

// The seven, then the later values, in the order load reads them.
std::vector<KnownSetting> allSettings() {
    std::vector<KnownSetting> settings(std::begin(kKnownSettings), std::end(kKnownSettings));
    settings.insert(settings.end(), std::begin(kLaterSettings), std::end(kLaterSettings));
    return settings;
}

std::chrono::milliseconds remaining(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds::zero());
}

// Every wait on the way, the open's included, ends by the one deadline.
std::unique_ptr<registry::RegistryKey> openOrCreate(const std::filesystem::path& hive,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    registry::HiveError& error) {
    auto key =
        registry::RegistryKey::open(hive, SettingsStore::keyPath, remaining(deadline), &error);
    if (key || error.problem != registry::HiveProblem::Missing)
        return key;
    return registry::RegistryKey::create(hive, SettingsStore::keyPath, remaining(deadline), &error);
}

} // namespace

SettingsStore::SettingsStore(std::filesystem::path hive, SettingsWaits waits)
    : hive(std::move(hive)), waits(waits) {
    load();
}

SettingsStore::~SettingsStore() {
    save();
}

std::filesystem::path SettingsStore::defaultHivePath() {
    return registry::defaultHivePath();
}

void SettingsStore::load() {
    // One deadline for the whole load: it runs on the interface thread, which must not stall
    // for long behind another program that holds the hive.
    const auto deadline = std::chrono::steady_clock::now() + waits.load;
    registry::HiveError error;
    std::vector<registry::StoredValue> stored;
    auto key = openOrCreate(hive, deadline, error);
    bool read = false;
    if (key) {
        key->setBusyTimeout(remaining(deadline));
        read = key->readAll(readBufferUnits * 2, stored, &error);
    }
    key.reset();
    readFailure.clear();
    if (!read)
        readFailure = error.reason.empty() ? "the settings file cannot be read" : error.reason;

    // A key that has just been made holds no values: every read below misses and makes the
    // store dirty, so the defaults are written at once.
    bool dirty = false;
    bool lastAccountMissing = false;
    for (const auto& setting : allSettings()) {
        const std::u16string name(setting.name);
        if (!read) {
            // Only in memory: the hive may well hold the account, and writing the default
            // would wipe it.
            if (values.try_emplace(name, setting.defaultText).second)
                fallbacks.insert(name);
            continue;
        }
        std::u16string text;
        const ReadOutcome outcome = readText(findStored(stored, name), text);
        if (outcome == ReadOutcome::Missing) {
            text = setting.defaultText;
            dirty = true;
            lastAccountMissing = lastAccountMissing || name == u"lastAccount";
        }
        // A value in memory keeps its text, unless it only stood in for one that could not be
        // read; reload empties the map first to take the hive's.
        if (fallbacks.erase(name) != 0)
            values[name] = std::move(text);
        else
            values.try_emplace(name, std::move(text));
        if (outcome != ReadOutcome::Read)
            unsaved.insert(name);
    }

    // A hive from before "lastAccount" existed names its account only in "account": that name
    // is the one last used, and it must outlive a wipe of the refused account all the same.
    if (lastAccountMissing) {
        const std::u16string& account = values[u"account"];
        if (!account.empty() && values[u"lastAccount"].empty())
            values[u"lastAccount"] = account;
    }

    // The trusted fingerprints are as many as the services trusted. A missing one is simply
    // none, and a cut one none either: half a fingerprint matches no certificate, and the
    // user is asked again.
    for (const auto& value : stored) {
        if (!value.name.starts_with(kTrustedCertificatePrefix))
            continue;
        std::u16string text;
        if (readText(&value, text) != ReadOutcome::Read)
            text.clear();
        if (fallbacks.erase(value.name) != 0)
            values[value.name] = std::move(text);
        else
            values.try_emplace(value.name, std::move(text));
    }

    // A cut value is repaired at the next save; a missing one is written back at once.
    if (dirty)
        saveUntil(deadline);
}

bool SettingsStore::save() {
    return saveUntil(std::chrono::steady_clock::now() + waits.save);
}

bool SettingsStore::saveUntil(std::chrono::steady_clock::time_point deadline) {
    if (unsaved.empty())
        return lastSaveLanded;
    registry::HiveError error;
    bool landed = false;
    if (auto key = openOrCreate(hive, deadline, error)) {
        key->setBusyTimeout(remaining(deadline));
        // All or nothing: values set together (an account's four) must never land in part.
        registry::RegistryKey::WriteGroup group(*key);
        landed = group.started();
        for (const auto& name : unsaved)
            landed = landed && key->setString(name, values.at(name));
        // The commit waits for readers to finish; it too ends by the deadline.
        key->setBusyTimeout(remaining(deadline));
        landed = landed && group.commit();
    }
    // Landed or not, nothing stays pending: a failure has been reported to the caller, who
    // must be able to rely on the values not landing later after all.
    unsaved.clear();
    lastSaveLanded = landed;
    return landed;
}

void SettingsStore::reload() {
    values.clear();
    unsaved.clear();
    fallbacks.clear();
    lastSaveLanded = true;
    load();
}

std::u16string SettingsStore::getValue(std::u16string_view name) const {
    const auto found = values.find(std::u16string(name));
    return found == values.end() ? std::u16string() : found->second;
}

bool SettingsStore::setValue(std::u16string_view name, std::u16string_view text, bool saveNow) {
    return isOneOfTheSeven(name) && storeText(name, text, saveNow);
}

bool SettingsStore::storeText(std::u16string_view name, std::u16string_view text, bool saveNow) {
    const auto found = values.find(std::u16string(name));
    if (found == values.end())
        return false;
    found->second = text;
    fallbacks.erase(found->first);
    unsaved.insert(found->first);
    if (saveNow)
        save();
    return true;
}

OperatingMode SettingsStore::getOperatingMode() const {
    const std::u16string mode = getValue(u"operatingMode");
    if (mode == u"askme")
        return AskMe;
    if (mode == u"manual")
        return Manual;
    return Silent;
}

bool SettingsStore::setOperatingMode(OperatingMode mode) {
    const std::u16string_view text = mode == Silent  ? u"silent"
                                     : mode == AskMe ? u"askme"
                                                     : u"manual";
    setValue(u"operatingMode", text, false);
    return save();
}

Privacy SettingsStore::getPrivacy() const {
    return getValue(u"public") == u"private" ? Private : Public;
}

bool SettingsStore::setPrivacy(Privacy privacy) {
    setValue(u"public", privacy == Private ? u"private" : u"public", false);
    return save();
}

bool SettingsStore::getPublishOverMetered() const {
    // Only a plain "no" holds publishing back: anything else is the default's behaviour.
    return getValue(u"publishOverMetered") != u"no";
}

bool SettingsStore::setPublishOverMetered(bool allowed) {
    storeText(u"publishOverMetered", allowed ? u"yes" : u"no", false);
    return save();
}

bool SettingsStore::getPublishingPaused() const {
    // Only a plain "yes" holds sending back: a damaged value must not stop publishing unseen.
    return getValue(u"publishingPaused") == u"yes";
}

bool SettingsStore::setPublishingPaused(bool paused) {
    storeText(u"publishingPaused", paused ? u"yes" : u"no", false);
    return save();
}

std::optional<StoredGeometry> SettingsStore::getWindowGeometry() const {
    // Four decimal numbers separated by commas; anything else, or a size that no window could
    // have, is no geometry at all and the window takes its default.
    const std::u16string text = getValue(u"windowGeometry");
    long numbers[4] = {};
    std::size_t position = 0;
    for (int index = 0; index < 4; ++index) {
        if (index > 0) {
            if (position >= text.size() || text[position] != u',')
                return std::nullopt;
            ++position;
        }
        bool negative = false;
        if (position < text.size() && text[position] == u'-') {
            negative = true;
            ++position;
        }
        const std::size_t digitsStart = position;
        long value = 0;
        while (position < text.size() && text[position] >= u'0' && text[position] <= u'9') {
            value = value * 10 + (text[position] - u'0');
            if (value > maxGeometryNumber)
                return std::nullopt;
            ++position;
        }
        if (position == digitsStart)
            return std::nullopt;
        numbers[index] = negative ? -value : value;
    }
    if (position != text.size() || numbers[2] <= 0 || numbers[3] <= 0)
        return std::nullopt;
    return StoredGeometry{int(numbers[0]), int(numbers[1]), int(numbers[2]), int(numbers[3])};
}

bool SettingsStore::setWindowGeometry(const StoredGeometry& geometry) {
    const std::string text = std::to_string(geometry.x) + ',' + std::to_string(geometry.y) + ',' +
                             std::to_string(geometry.width) + ',' + std::to_string(geometry.height);
    storeText(u"windowGeometry", std::u16string(text.begin(), text.end()), false);
    return save();
}

bool SettingsStore::getGalleryHintShown() const {
    return getValue(u"galleryHintShown") == u"yes";
}

bool SettingsStore::setGalleryHintShown() {
    storeText(u"galleryHintShown", u"yes", false);
    return save();
}

std::u16string SettingsStore::getLastAccount() const {
    return getValue(u"lastAccount");
}

bool SettingsStore::setLastAccount(std::u16string_view account, bool saveNow) {
    return storeText(u"lastAccount", account, saveNow);
}

bool SettingsStore::getTrayHintShown() const {
    return getValue(u"trayHintShown") == u"yes";
}

bool SettingsStore::setTrayHintShown() {
    storeText(u"trayHintShown", u"yes", false);
    return save();
}

std::string SettingsStore::getAuthorityFile() const {
    return WideToUtf8(getValue(u"authorityFile"));
}

bool SettingsStore::setAuthorityFile(std::string_view path) {
    storeText(u"authorityFile", Utf8ToWide(path), false);
    return save();
}

std::u16string SettingsStore::trustedCertificateName(const ServiceAddress& address) {
    std::string host = address.host;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char character) { return std::tolower(character); });
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return std::u16string(kTrustedCertificatePrefix) +
           Utf8ToWide(host + ":" + std::to_string(address.port));
}

std::string SettingsStore::getTrustedCertificate(const ServiceAddress& address) const {
    return WideToUtf8(getValue(trustedCertificateName(address)));
}

bool SettingsStore::setTrustedCertificate(const ServiceAddress& address,
                                          std::string_view fingerprint) {
    // Not one of the values every store knows: it joins this store's values here.
    values.try_emplace(trustedCertificateName(address));
    storeText(trustedCertificateName(address), Utf8ToWide(fingerprint), false);
    return save();
}
