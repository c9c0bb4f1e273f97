#pragma once

#include "ServiceAddress.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The numbers are what the main window keeps and the dialogs exchange. The fixed type keeps
// any other number a caller passes a valid value (setOperatingMode stores it as "manual").
enum OperatingMode : int { Silent = 0, AskMe = 1, Manual = 2 };
enum Privacy : int { Public = 0, Private = 1 };

// A window's place and size on the desktop, in the desktop's pixels.
struct StoredGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const StoredGeometry&) const = default;
};

// How long a store waits for other programs that hold the hive locked: a whole load (which
// the interface thread does at start-up and before each upload) briefly, a whole save longer.
struct SettingsWaits {
    std::chrono::milliseconds load{2'500};
    std::chrono::milliseconds save{5'000};
};

// The account and preferences under the program's key in the per-user hive. Constructing a
// store reads the key (creating it with defaults on the first run); destroying one saves.
//
// Several stores may be alive at once, in this process and in others (the upload worker's
// short-lived ones, the command-line publisher). So that a stale store cannot undo what
// another wrote meanwhile, `save` writes only the values this store set, and those its `load`
// had to repair; a value it only read stays as the hive has it.
//
// A hive that cannot be read (busy, damaged, unsafe: see readError) is not a hive without
// values: the store then runs on the defaults but never writes them, so that the account it
// could not see is not overwritten. Values set through setValue are still saved.
class SettingsStore final {
public:
    // The hive file defaults to the per-user one; tests pass a file of their own.
    explicit SettingsStore(std::filesystem::path hive = defaultHivePath(),
                           SettingsWaits waits = SettingsWaits());
    ~SettingsStore();

    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;

    // Reads the seven values, and the ones added since (each with its own accessor), in one
    // query, so that they all come from one moment of the hive.
    void load();
    // Writes the values this store set (and those load repaired) as one group. True when they
    // landed. A failed save keeps nothing pending: its caller reports the failure, and the
    // values must not land later behind the user's back (at the next save or at destruction).
    // With nothing pending, it repeats what the last save said, so a caller may ask again.
    bool save();
    void reload();

    // False when the last load could not read the hive; readError then says why, as a plain
    // sentence for the user (without its full stop). A hive that does not exist yet is the first
    // run, not an error.
    bool readable() const { return readFailure.empty(); }
    std::string readError() const { return readFailure; }

    std::u16string getValue(std::u16string_view name) const;
    // True when the name is one of the seven, whether or not a save asked for has landed. The
    // values added since are set only through their own accessors.
    bool setValue(std::u16string_view name, std::u16string_view text, bool saveNow);

    OperatingMode getOperatingMode() const;
    // True when the mode was stored.
    bool setOperatingMode(OperatingMode mode);
    Privacy getPrivacy() const;
    // True when the privacy was stored.
    bool setPrivacy(Privacy privacy);
    // "publishOverMetered": whether pictures go out while the connection is metered (charged
    // by the byte). "yes" by default; only "no" holds them back.
    bool getPublishOverMetered() const;
    // True when the choice was stored.
    bool setPublishOverMetered(bool allowed);
    // "publishingPaused": whether the user paused sending from the tray. "no" by default; only
    // "yes" pauses.
    bool getPublishingPaused() const;
    // True when the choice was stored.
    bool setPublishingPaused(bool paused);
    // "windowGeometry": the main window's place and size on a desktop, as "x,y,width,height".
    // Empty by default; nothing when missing or not of that form.
    std::optional<StoredGeometry> getWindowGeometry() const;
    // True when the geometry was stored.
    bool setWindowGeometry(const StoredGeometry& geometry);
    // "galleryHintShown": "yes" once the user was shown where the published pictures are.
    bool getGalleryHintShown() const;
    bool setGalleryHintShown();
    // "trayHintShown": "yes" once the user was told that the window hides to the tray and how
    // to quit.
    bool getTrayHintShown() const;
    bool setTrayHintShown();
    // "lastAccount": the account name last registered or signed in with, "" by default. Unlike
    // "account" it outlives the wipe of an account the service refused, so that signing in
    // again can start from that name.
    std::u16string getLastAccount() const;
    // Saves at once only with saveNow, so that it can land in one write with the account.
    bool setLastAccount(std::u16string_view account, bool saveNow);
    // "authorityFile": a PEM file of private certificate authorities that https services may
    // chain to besides the system's store. "" (none) by default.
    std::string getAuthorityFile() const;
    // True when the name was stored.
    bool setAuthorityFile(std::string_view path);
    // "trustedCertificate:HOST:PORT", one value for each https service the user chose to trust:
    // the SHA-256 fingerprint of the one certificate taken from it whatever else is wrong with
    // it. "" (none) when missing; such a value is never written just to hold its default.
    std::string getTrustedCertificate(const ServiceAddress& address) const;
    // True when the fingerprint was stored.
    bool setTrustedCertificate(const ServiceAddress& address, std::string_view fingerprint);
    // The name of that value for the address (a lower-case host, an IPv6 one in brackets).
    static std::u16string trustedCertificateName(const ServiceAddress& address);

    const std::filesystem::path& hivePath() const { return hive; }

    // ${XDG_CONFIG_HOME:-$HOME/.config}/lumivista/registry.sqlite
    static std::filesystem::path defaultHivePath();

    // The key under the hive's root that holds the seven values and the later ones.
    static constexpr std::u16string_view keyPath = u"Software\\Quillfern\\Lumivista";

private:
    // Larger numbers in windowGeometry are no desktop's.
    static constexpr long maxGeometryNumber = 1'000'000;

    // setValue for any value the store knows, the later ones included.
    bool storeText(std::u16string_view name, std::u16string_view text, bool saveNow);
    bool saveUntil(std::chrono::steady_clock::time_point deadline);

    std::filesystem::path hive;
    SettingsWaits waits;
    std::map<std::u16string, std::u16string> values;
    std::set<std::u16string> unsaved;   // names whose text the hive does not hold yet
    std::set<std::u16string> fallbacks; // names holding a default because the hive was unreadable
    std::string readFailure;
    bool lastSaveLanded = true;
};
