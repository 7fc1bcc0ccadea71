/*
 * Finds the resource folder from an environment override or the running executable's link, so
 * /opt/z/bin/app gives /opt/z/bin/../lib/zephlin, with the ".." left unresolved.
 */
#include "shell/resources.h"

#include <cstdlib>
#include <system_error>

namespace lib {

std::optional<std::filesystem::path> resource_dir() {
    if (const char* dir = std::getenv("ZL_RESOURCE_DIR"); dir && *dir) return std::filesystem::path(dir);
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path() / ".." / "lib" / "zephlin";
}

}  // namespace lib
