/*
 * Builds the menu bar as plain data and calls no toolkit. build_menu settles the language once and
 * hands that flag to small helpers, so item labels and submenu titles come out in the same
 * language. Ids and accelerators do not depend on the language. What comes back is a value that
 * owns its strings and shares no state between calls.
 */
#include "shell/menu.h"

namespace lib {

namespace {

// Both wordings of a label travel together, and the helpers copy one of them into the item.
struct Texts {
    const char* en;
    const char* zh;
};

// Leaves `predefined` at none; the id is the same in both languages, so whoever receives it need
// not know the locale.
MenuItem own(bool zh, const char* id, Texts label, const char* accelerator) {
    MenuItem item;
    item.kind = MenuItem::Kind::own;
    item.id = id;
    item.label = zh ? label.zh : label.en;
    item.accelerator = accelerator;
    return item;
}

// Leaves the id empty, since `which` alone tells the item apart. Without an accelerator argument
// the text stays empty, which means no shortcut.
MenuItem predefined(bool zh, Predefined which, Texts label, const char* accelerator = "") {
    MenuItem item;
    item.kind = MenuItem::Kind::predefined;
    item.predefined = which;
    item.label = zh ? label.zh : label.en;
    item.accelerator = accelerator;
    return item;
}

// Relies on MenuItem's default kind being separator; with another default there, this would have
// to set the kind itself.
MenuItem separator() {
    return MenuItem{};
}

}  // namespace

// The match is case-sensitive and looks at two bytes only: "zh-TW" passes, while "ZH", "z" and the
// empty text do not.
bool menu_is_chinese(std::string_view locale) {
    return locale.size() >= 2 && locale.substr(0, 2) == "zh";
}

Menu build_menu(std::string_view locale) {
    // Any locale that is not Chinese, the empty one included, gets the English texts.
    bool zh = menu_is_chinese(locale);
    // The six own items first, in the order the page knows them.
    MenuItem open_folder = own(zh, "open-folder", {"Open Folder…", "打开文件夹…"}, "Ctrl+O");
    MenuItem toggle_sidebar = own(zh, "toggle-sidebar", {"Toggle Sidebar", "显示/隐藏侧边栏"}, "Ctrl+Alt+S");
    MenuItem toggle_inspector = own(zh, "toggle-inspector", {"Toggle Inspector", "显示/隐藏检查器"}, "Ctrl+Alt+I");
    MenuItem open_settings = own(zh, "open-settings", {"Settings…", "设置…"}, "Ctrl+,");
    MenuItem undo = own(zh, "undo", {"Undo", "撤销"}, "Ctrl+Z");
    MenuItem redo = own(zh, "redo", {"Redo", "重做"}, "Ctrl+Shift+Z");

    Menu menu;
    menu.chinese = zh;
    // This title is the same in both languages, unlike the four below. The braced lists copy the
    // items, so the locals above stay intact.
    menu.submenus.push_back(Submenu{"Zephlin",
                                    {predefined(zh, Predefined::about, {"About Zephlin", "关于 Zephlin"}),
                                     separator(),
                                     open_settings,
                                     separator(),
                                     predefined(zh, Predefined::services, {"Services", "服务"}),
                                     separator(),
                                     predefined(zh, Predefined::hide, {"Hide Zephlin", "隐藏 Zephlin"}, "Ctrl+H"),
                                     predefined(zh, Predefined::hide_others, {"Hide Others", "隐藏其他"}),
                                     predefined(zh, Predefined::show_all, {"Show All", "全部显示"}),
                                     separator(),
                                     predefined(zh, Predefined::quit, {"Quit Zephlin", "退出 Zephlin"}, "Ctrl+Q")}});
    menu.submenus.push_back(
        Submenu{zh ? "文件" : "File",
                {open_folder, separator(),
                 predefined(zh, Predefined::close_window, {"Close Window", "关闭窗口"}, "Ctrl+W")}});
    menu.submenus.push_back(Submenu{zh ? "编辑" : "Edit",
                                    {undo, redo, separator(),
                                     predefined(zh, Predefined::cut, {"Cut", "剪切"}, "Ctrl+X"),
                                     predefined(zh, Predefined::copy, {"Copy", "拷贝"}, "Ctrl+C"),
                                     predefined(zh, Predefined::paste, {"Paste", "粘贴"}, "Ctrl+V"),
                                     predefined(zh, Predefined::select_all, {"Select All", "全选"}, "Ctrl+A")}});
    menu.submenus.push_back(
        Submenu{zh ? "视图" : "View",
                {toggle_sidebar, toggle_inspector, separator(),
                 predefined(zh, Predefined::fullscreen, {"Enter Full Screen", "进入全屏幕"}, "F11")}});
    menu.submenus.push_back(Submenu{zh ? "窗口" : "Window",
                                    {predefined(zh, Predefined::minimize, {"Minimize", "最小化"}, "Ctrl+M"),
                                     predefined(zh, Predefined::zoom, {"Zoom", "缩放"})}});
    return menu;
}

}  // namespace lib
