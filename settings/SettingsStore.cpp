#include "SettingsStore.h"

#include "RegistryKey.h"
#include "TextConversion.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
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

// Longest text read: 1,023 characters and the terminating NUL.
constexpr std::size_t readBufferUnits = 1024;

enum class ReadOutcome { Read, Cut, Missing };

// Reads a text value as the store accepts it: REG_SZ or REG_EXPAND_SZ (taken unexpanded), an
// even byte count, NUL-terminated, fitting the buffer. Text after an embedded NUL is dropped.
ReadOutcome readText(const registry::RegistryKey& key, std::u16string_view name,
                     std::u16string& text) {
    std::array<std::byte, readBufferUnits * 2> buffer{};
    const auto result = key.query(name, buffer);
    if (result.status != registry::QueryStatus::Found)
        return ReadOutcome::Missing;
    if (result.type != registry::REG_SZ && result.type != registry::REG_EXPAND_SZ)
        return ReadOutcome::Missing;
    if (result.byteCount % 2 != 0)
        return ReadOutcome::Missing;

    const std::size_t units = result.byteCount / 2;
    std::u16string stored(units, u'\0');
    for (std::size_t index = 0; index < units; ++index) {
        stored[index] =
            static_cast<char16_t>(std::to_integer<unsigned>(buffer[index * 2]) |
                                  std::to_integer<unsigned>(buffer[index * 2 + 1]) << 8);
    }
    if (units == 0) {
        text.clear();
        return ReadOutcome::Read;
    }
    if (stored.back() != u'\0')
        return ReadOutcome::Missing;
    const std::size_t end = stored.find(u'\0');
    text = stored.substr(0, end);
    return end == units - 1 ? ReadOutcome::Read : ReadOutcome::Cut;
}

std::unique_ptr<registry::RegistryKey> openOrCreate(const std::filesystem::path& hive) {
    auto key = registry::RegistryKey::open(hive, SettingsStore::keyPath);
    return key ? std::move(key) : registry::RegistryKey::create(hive, SettingsStore::keyPath);
}

} // namespace

SettingsStore::SettingsStore(std::filesystem::path hive) : hive(std::move(hive)) {
    load();
}

SettingsStore::~SettingsStore() {
    save();
}

std::filesystem::path SettingsStore::defaultHivePath() {
    return registry::defaultHivePath();
}

void SettingsStore::load() {
    // A key that has just been made holds no values: every read below misses and makes the
    // store dirty, so the defaults are written at once.
    bool dirty = false;
    auto key = openOrCreate(hive);

    for (const auto& setting : kKnownSettings) {
        std::u16string text;
        const ReadOutcome outcome = key ? readText(*key, setting.name, text) : ReadOutcome::Missing;
        if (outcome == ReadOutcome::Missing) {
            text = setting.defaultText;
            dirty = true;
        }
        // A value in memory keeps its text; reload empties the map first to take the hive's.
        const std::u16string name(setting.name);
        values.try_emplace(name, std::move(text));
        if (outcome != ReadOutcome::Read)
            unsaved.insert(name);
    }
    key.reset();

    // A cut value is repaired at the next save; a missing one is written back at once.
    if (dirty)
        save();
}

bool SettingsStore::save() {
    if (unsaved.empty())
        return true;
    auto key = openOrCreate(hive);
    if (!key)
        return false;

    // All or nothing: values set together (an account's four) must never land in part.
    registry::RegistryKey::WriteGroup group(*key);
    if (!group.started())
        return false;
    for (const auto& name : unsaved) {
        if (!key->setString(name, values.at(name)))
            return false;
    }
    if (!group.commit())
        return false;
    unsaved.clear();
    return true;
}

void SettingsStore::reload() {
    values.clear();
    unsaved.clear();
    load();
}

std::u16string SettingsStore::getValue(std::u16string_view name) const {
    const auto found = values.find(std::u16string(name));
    return found == values.end() ? std::u16string() : found->second;
}

bool SettingsStore::setValue(std::u16string_view name, std::u16string_view text, bool saveNow) {
    const auto found = values.find(std::u16string(name));
    if (found == values.end())
        return false;
    found->second = text;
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

void SettingsStore::setOperatingMode(OperatingMode mode) {
    const std::u16string_view text = mode == Silent  ? u"silent"
                                     : mode == AskMe ? u"askme"
                                                     : u"manual";
    setValue(u"operatingMode", text, true);
}

Privacy SettingsStore::getPrivacy() const {
    return getValue(u"public") == u"private" ? Private : Public;
}

void SettingsStore::setPrivacy(Privacy privacy) {
    setValue(u"public", privacy == Private ? u"private" : u"public", true);
}
