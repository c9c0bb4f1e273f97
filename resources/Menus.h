#pragma once

#include <span>
#include <string_view>

// The soft-key menus of the program's windows: a left and a right key, each either a command
// or a pop-up of several items.
struct MenuItem {
    unsigned command;
    std::u16string_view text;
};

struct SoftKey {
    std::u16string_view text;
    unsigned command; // 0 when the key opens `items`
    std::span<const MenuItem> items;
};

struct MenuResource {
    unsigned id;
    SoftKey left;
    SoftKey right;
};

enum MenuId : unsigned {
    IDR_MAIN_MENU = 131,
    IDR_REGISTER_MENU = 133,
    IDR_WELCOME_MENU = 143,
    // Shared by the settings and the image privacy dialogs.
    IDR_SETTINGS_MENU = 202,
    IDR_ASK_MENU = 203,
};

// Command numbers the menus send.
enum CommandId : unsigned {
    IDOK_COMMAND = 1,
    IDCANCEL_COMMAND = 2,
    IDYES_COMMAND = 6,
    IDNO_COMMAND = 7,
    ID_EXIT = 32771,
    ID_SETTINGS = 32774,
    ID_ADD_PHOTO = 32776,
    ID_DONT_SEND = 32777,
    ID_NEXT = 32784,
    ID_REGISTER = 32784,
    ID_SIGN_IN = 32785,
    ID_IMAGE_PRIVACY = 32785,
    ID_ADD_VIDEO = 32790,
};

// The menu with that id, or null.
const MenuResource* findMenu(unsigned id);
