#include "base/diagnostics_report.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <ctime>

#include "base/applog.h"
#include "base/fsys.h"
#include "base/room.h"
#include "base/text.h"
#include "base/version.h"
#include "cloud/r2.h"
#include "cloud/secrets.h"
#include "engine/engine.h"
#include "models/modelpacks.h"
#include "nas/nas.h"
#include "taste/ops.h"

namespace diagnostics {
namespace fs = std::filesystem;

namespace {

// What the report names this platform by, and the system line when uname cannot answer.
constexpr std::string_view kPlatform = "linux";

std::string system_line() {
    struct utsname u {};
    if (::uname(&u) != 0) return std::string(kPlatform);
    return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

std::string last_error_suffix(const std::optional<std::string>& error) {
    return error ? "，最后的错误：" + *error : std::string();
}

std::string num(uint64_t n) {
    return std::to_string(n);
}

void installation_sections(engine::Engine& engine, const nas::NasClient* nas_client, std::string& out) {
    const fs::path& data = engine.data_folder;
    out += "Zephlin 诊断信息\n";
    out += "生成于 " + applog::timestamps(static_cast<uint64_t>(std::time(nullptr))).text + " UTC\n\n";
    out += "应用版本：" + engine.version + "（核心 " + std::string(version::text()) + "）\n";
    out += "平台：" + std::string(kPlatform) + "\n";
    out += "设备：" + engine::device_name(engine) + "\n";
    out += "系统：" + system_line() + "\n";
    const engine::MachineInfo machine = engine::machine_info();
    out +=
        "内存：" + num(machine.memory_gb) + " GB，" + num(machine.cores) + " 核，加速器：" + machine.accelerator + "\n";
    out += "代理：" + engine::proxy().value_or("无") + "\n";

    out += "\n模型包：\n";
    for (const auto& pack : modelpacks::packs_status(engine.packs_folder))
        out += "  " + pack.id + "：" + (pack.installed ? "已装" : "未装") + "\n";

    out += "\nNAS：\n";
    for (const auto& share : nas::load_list(data.string())) {
        const bool connected = nas_client && nas_client->is_connected(share.id);
        const std::optional<std::string> error = nas_client ? nas_client->status(share.id) : std::nullopt;
        out += "  " + share.name + "（" + share.host + "）：" + (share.enabled ? "启用" : "停用") + "，" +
               (connected ? "已连接" : "未连接") + "，账号：" + (share.user.empty() ? "访客" : "有（不显示）") +
               last_error_suffix(error) + "\n";
    }

    const r2::BackupSettings backup = r2::load_settings(data);
    out += "\n云备份：" + std::string(backup.enabled ? "自动" : "手动") + "，保留 " +
           num(backup.keep == 0 ? 30 : backup.keep) + " 份\n";
    for (const auto& target : backup.targets) {
        const bool stored = secrets::get(data, "backup:" + target.id).has_value();
        out += "  " + target.name + "（" + target.kind + "）：桶 " + target.bucket + "，密钥" +
               (stored ? "已存" : "未存") + "，上次成功 " + num(target.last_ok) + last_error_suffix(target.last_error) +
               "\n";
    }

    out += "\n喜好与风格：\n";
    for (const auto& style : prefs::styles_info(engine)) {
        const auto& i = style.info;
        out += "  " + (style.name.empty() ? std::string("默认") : style.name) + (style.is_default ? "（默认）" : "") +
               "：标注 " + num(i.labels) + "（保留 " + num(i.keeps) + "），参考照片 " + num(i.refs) + "，导入 " +
               num(i.imported) + "，其他模型 " + num(i.other_dim) + "，训练 " + num(i.trained) + "\n";
    }
}

void append_file(const fs::path& path, std::string& out) {
    auto content = fsys::read_file(path.string());
    if (!content) return;
    out += "\n\n===== " + path.filename().string() + " =====\n";
    out += text::lossy_utf8(*content);
}

void log_sections(const fs::path& logs, std::string& out) {
    append_file(logs / "app.log.1", out);
    append_file(logs / "app.log", out);
    std::error_code ec;
    fs::directory_iterator it(logs, ec);
    if (ec) return;
    std::vector<fs::path> reports;
    while (auto entry = next_log_entry(it)) reports.push_back(std::move(*entry));
    std::sort(reports.begin(), reports.end());
    for (const auto& path : reports) append_file(path, out);
}

// Where a URL's authority stretch ends: white space, quotes or the path's "/".
bool ends_stretch(UChar32 c) {
    return c < 0 || c == '"' || c == '\'' || c == '/' || u_isUWhiteSpace(c);
}

size_t char_count(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

std::string report_text(engine::Engine& engine, const nas::NasClient* nas_client) {
    std::string out;
    installation_sections(engine, nas_client, out);
    log_sections(engine.data_folder / "logs", out);
    return out;
}

std::string logs_dir(const fs::path& data_folder) {
    const fs::path logs = data_folder / "logs";
    (void)fsys::make_dirs(logs.string(), 0777);
    return logs.string();
}

std::optional<fs::path> next_log_entry(fs::directory_iterator& it) {
    std::error_code ec;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const std::string name = it->path().filename().string();
        if ((name.starts_with("crash-") || name.starts_with("exit-")) && name.ends_with(".txt")) {
            fs::path found = it->path();
            it.increment(ec);
            if (ec) it = fs::directory_iterator();
            return found;
        }
    }
    return std::nullopt;
}

void sort_entries(std::vector<std::string>& values) {
    std::stable_sort(values.begin(), values.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::string hide_url_credentials(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    size_t pos = 0;
    while (true) {
        const size_t mark = in.find("://", pos);
        if (mark == std::string_view::npos) break;
        const size_t start = mark + 3;
        // Walk the authority stretch by code points; invalid bytes end it.
        int32_t i = static_cast<int32_t>(start);
        const int32_t length = static_cast<int32_t>(in.size());
        size_t last_at = std::string_view::npos;
        while (i < length) {
            const int32_t here = i;
            UChar32 c;
            U8_NEXT(in.data(), i, length, c);
            if (ends_stretch(c)) {
                i = here;
                break;
            }
            if (c == '@') last_at = static_cast<size_t>(here);
        }
        out.append(in.substr(pos, start - pos));
        if (last_at != std::string_view::npos) {
            out += "***";
            pos = last_at;  // the "@" itself is kept
        } else {
            pos = start;
        }
    }
    out.append(in.substr(pos));
    return out;
}

std::string hide_values(std::string text, std::vector<std::string> values) {
    std::erase_if(values, [](const std::string& v) { return char_count(v) <= 2; });
    sort_entries(values);
    for (const auto& value : values) {
        std::string next;
        next.reserve(text.size());
        size_t pos = 0;
        for (size_t at; (at = text.find(value, pos)) != std::string::npos; pos = at + value.size()) {
            next.append(text, pos, at - pos);
            next += "***";
        }
        next.append(text, pos);
        text = std::move(next);
    }
    return text;
}

std::vector<std::string> secret_values(const fs::path& data_folder) {
    std::vector<std::string> values;
    for (const auto& [name, sealed] : secrets::load_map(data_folder)) {
        if (auto value = secrets::get(data_folder, name)) values.push_back(std::move(*value));
    }
    for (const auto& share : nas::load_list(data_folder.string()))
        if (!share.user.empty()) values.push_back(share.user);
    for (const auto& target : r2::load_settings(data_folder).targets) {
        if (!target.account.empty()) values.push_back(target.account);
        if (!target.access_key.empty()) values.push_back(target.access_key);
    }
    return values;
}

Result<std::string> report(engine::Engine& engine, const fs::path& out, const nas::NasClient* nas_client) {
    std::vector<std::string> hidden = secret_values(engine.data_folder);
    std::string text = hide_values(hide_url_credentials(report_text(engine, nas_client)), std::move(hidden));

    if (out.has_parent_path()) {
        const std::string folder = out.parent_path().string();
        TRY(fsys::on_file(fsys::make_dirs(folder, 0777), folder, errors::room_for(folder, 1)));
    }
    const std::string path = out.string();
    // The chosen file may be replaced, but never written through a link (a link in a
    // shared folder would aim the report at another file) nor put in place of a non-file.
    TRY(fsys::on_file(fsys::replace_file(path, text, 0666, fsys::Target::regular_file), path, text.size()));
    return text::lossy_utf8(path);
}

}  // namespace diagnostics
