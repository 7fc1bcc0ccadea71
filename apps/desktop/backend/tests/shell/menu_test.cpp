/*
 * Checks the shell menu's language choice and its complete contents. One test feeds locale strings
 * to the language predicate and to the menu builder and expects both to agree. The other flattens
 * a built menu into text lines through a helper and compares them with a full list written out per
 * language, so a lost, extra or reordered item fails.
 */
#include "shell/menu.h"

#include <gtest/gtest.h>

namespace {

TEST(Menu, ChineseExactlyForLocalesThatStartWithZh) {
    // The match is a case-sensitive prefix test: "zh-TW" passes by its first two characters, "ZH"
    // does not, and "z" or "" are too short to match.
    struct Case {
        const char* locale;
        bool chinese;
    } cases[] = {{"zh-CN", true}, {"zh", true}, {"zh-TW", true}, {"en", false}, {"fr", false},
                 {"ZH", false},   {"Z", false}, {"", false},     {"z", false}};
    for (auto& c : cases) {
        EXPECT_EQ(lib::menu_is_chinese(c.locale), c.chinese) << c.locale;
        // The built menu carries its own flag, which must follow the same rule as the predicate
        // above.
        EXPECT_EQ(lib::build_menu(c.locale).chinese, c.chinese) << c.locale;
    }
}

// Every item as one line: the submenu, then the id or the kind, the label and the keys.
std::vector<std::string> lines(const lib::Menu& menu) {
    std::vector<std::string> out;
    for (auto& sub : menu.submenus) {
        for (auto& item : sub.items) {
            std::string line = sub.title + ": ";
            // Only own items show an id, so an item that changes kind also changes its line, even
            // when its label stays the same.
            switch (item.kind) {
                case lib::MenuItem::Kind::separator: line += "-"; break;
                case lib::MenuItem::Kind::own: line += "[" + item.id + "] " + item.label; break;
                case lib::MenuItem::Kind::predefined: line += item.label; break;
            }
            // For the undo item the line grows from "Edit: " to "Edit: [undo] Undo" and ends as
            // "Edit: [undo] Undo Ctrl+Z"; an item without keys gets no trailing space.
            if (!item.accelerator.empty()) line += " " + item.accelerator;
            out.push_back(line);
        }
    }
    return out;
}

TEST(Menu, EnglishAndChineseHoldTheSameItemsInTheSameOrder) {
    std::vector<std::string> en{
        "Zephlin: About Zephlin", "Zephlin: -", "Zephlin: [open-settings] Settings… Ctrl+,", "Zephlin: -",
        "Zephlin: Services", "Zephlin: -", "Zephlin: Hide Zephlin Ctrl+H", "Zephlin: Hide Others",
        "Zephlin: Show All", "Zephlin: -", "Zephlin: Quit Zephlin Ctrl+Q",
        "File: [open-folder] Open Folder… Ctrl+O", "File: -", "File: Close Window Ctrl+W",
        "Edit: [undo] Undo Ctrl+Z", "Edit: [redo] Redo Ctrl+Shift+Z", "Edit: -", "Edit: Cut Ctrl+X",
        "Edit: Copy Ctrl+C", "Edit: Paste Ctrl+V", "Edit: Select All Ctrl+A",
        "View: [toggle-sidebar] Toggle Sidebar Ctrl+Alt+S", "View: [toggle-inspector] Toggle Inspector Ctrl+Alt+I",
        "View: -", "View: Enter Full Screen F11", "Window: Minimize Ctrl+M", "Window: Zoom"};
    EXPECT_EQ(lines(lib::build_menu("en")), en);
    // Ids, separators and keys match the English list entry by entry; only titles and labels are
    // translated.
    std::vector<std::string> zh{
        "Zephlin: 关于 Zephlin", "Zephlin: -", "Zephlin: [open-settings] 设置… Ctrl+,", "Zephlin: -",
        "Zephlin: 服务", "Zephlin: -", "Zephlin: 隐藏 Zephlin Ctrl+H", "Zephlin: 隐藏其他",
        "Zephlin: 全部显示", "Zephlin: -", "Zephlin: 退出 Zephlin Ctrl+Q",
        "文件: [open-folder] 打开文件夹… Ctrl+O", "文件: -", "文件: 关闭窗口 Ctrl+W",
        "编辑: [undo] 撤销 Ctrl+Z", "编辑: [redo] 重做 Ctrl+Shift+Z", "编辑: -", "编辑: 剪切 Ctrl+X",
        "编辑: 拷贝 Ctrl+C", "编辑: 粘贴 Ctrl+V", "编辑: 全选 Ctrl+A",
        "视图: [toggle-sidebar] 显示/隐藏侧边栏 Ctrl+Alt+S", "视图: [toggle-inspector] 显示/隐藏检查器 Ctrl+Alt+I",
        "视图: -", "视图: 进入全屏幕 F11", "窗口: 最小化 Ctrl+M", "窗口: 缩放"};
    EXPECT_EQ(lines(lib::build_menu("zh-CN")), zh);
}

}  // namespace
