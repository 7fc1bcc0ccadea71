// The application menu as data, in English or Simplified Chinese: six items of the
// application's own, which the host sends to the page as "menu" events with their id,
// and the platform's predefined items, which the host carries out itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lib {

enum class Predefined {
    none,  // an item of the application's own
    about,
    services,
    hide,
    hide_others,
    show_all,
    quit,
    close_window,
    cut,
    copy,
    paste,
    select_all,
    fullscreen,
    minimize,
    zoom,
};

struct MenuItem {
    enum class Kind { own, predefined, separator };
    Kind kind = Kind::separator;
    std::string id;           // own items: the id sent with the "menu" event
    std::string label;        // in the menu's language
    std::string accelerator;  // "Ctrl+Shift+Z"; empty: none
    Predefined predefined = Predefined::none;
    bool enabled = true;
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

struct Menu {
    bool chinese = false;
    std::vector<Submenu> submenus;  // Zephlin, File, Edit, View, Window
};

// Chinese exactly when the text starts with the two bytes "zh" (zh, zh-CN, zh-TW).
bool menu_is_chinese(std::string_view locale);

// The whole menu bar for the locale.
Menu build_menu(std::string_view locale);

}  // namespace lib
