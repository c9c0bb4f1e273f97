#pragma once

#include "ServiceAddress.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

// The numbers are what the main window keeps and the dialogs exchange. The fixed type keeps
// any other number a caller passes a valid value (setOperatingMode stores it as "manual").
enum OperatingMode : int { Silent = 0, AskMe = 1, Manual = 2 };
enum Privacy : int { Public = 0, Private = 1 };

// The account and preferences under the program's key in the per-user hive. Constructing a
// store reads the key (creating it with defaults on the first run); destroying one saves.
//
// Several stores may be alive at once, in this process and in others (the upload worker's
// short-lived ones, the command-line publisher). So that a stale store cannot undo what
// another wrote meanwhile, `save` writes only the values this store set, and those its `load`
// had to repair; a value it only read stays as the hive has it.
class SettingsStore final {
public:
    // The hive file defaults to the per-user one; tests pass a file of their own.
    explicit SettingsStore(std::filesystem::path hive = defaultHivePath());
    ~SettingsStore();

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    void load();
    // True when the hive holds every value this store set; a failed save keeps them pending.
    bool save();
    void reload();

    std::u16string getValue(std::u16string_view name) const;
    bool setValue(std::u16string_view name, std::u16string_view text, bool saveNow);

    OperatingMode getOperatingMode() const;
    void setOperatingMode(OperatingMode mode);
    Privacy getPrivacy() const;
    void setPrivacy(Privacy privacy);

    // ${XDG_CONFIG_HOME:-$HOME/.config}/lumivista/registry.sqlite
    static std::filesystem::path defaultHivePath();

    // The key under the hive's root that holds the seven values.
    static constexpr std::u16string_view keyPath = u"Software\\Quillfern\\Lumivista";

private:
    std::filesystem::path hive;
    std::map<std::u16string, std::u16string> values;
    std::set<std::u16string> unsaved; // names whose text the hive does not hold yet
};
