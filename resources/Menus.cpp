/*
 * Holds the soft-key menus as constant tables and finds one by its resource id.
 */
#include "Menus.h"

#include <algorithm>

namespace {

constexpr MenuItem mainOptions[] = {
    {ID_ADD_PHOTO, u"Add photo and publish"},   {ID_ADD_VIDEO, u"Add video and publish"},
    {ID_DONT_SEND, u"Don't send these photos"}, {ID_SETTINGS, u"Settings"},
    {ID_IMAGE_PRIVACY, u"Image Privacy"},
};

// Each entry gives a menu id, then its left and right keys. A key with a command sends it and has
// no items, while the main menu's Options key has command 0 and opens mainOptions.
constexpr MenuResource menus[] = {
    {IDR_MAIN_MENU, {u"Exit", ID_EXIT, {}}, {u"Options", 0, mainOptions}},
    {IDR_REGISTER_MENU, {u"Next", ID_NEXT, {}}, {u"Cancel", IDCANCEL_COMMAND, {}}},
    {IDR_WELCOME_MENU, {u"Register", ID_REGISTER, {}}, {u"Sign In", ID_SIGN_IN, {}}},
    {IDR_SETTINGS_MENU, {u"Cancel", IDCANCEL_COMMAND, {}}, {u"Ok", IDOK_COMMAND, {}}},
    {IDR_ASK_MENU, {u"NO", IDNO_COMMAND, {}}, {u"YES", IDYES_COMMAND, {}}},
};

} // namespace

// A straight search through the five menus. It returns a pointer into static storage, valid for
// the whole run, or null for an id not listed.
const MenuResource* findMenu(unsigned id) {
    const auto found = std::find_if(std::begin(menus), std::end(menus),
                                    [id](const MenuResource& menu) { return menu.id == id; });
    return found == std::end(menus) ? nullptr : &*found;
}
