#include "core/load_config.h"

#include "core/config_file.h"
#include "core/environment.h"
#include "util/log.h"

namespace veltrin {

Result<Config> load_config() {
    // Any failure of the file (missing, unreadable, malformed, rejected by its checks) only means the
    // environment is used instead; the reason is deliberately not reported.
    if (auto file = load_config_file()) {
        const auto path = config_file_path();
        log::info("从配置文件加载配置: {}",
                  detail::optional_path_debug(path ? std::optional(*path) : std::nullopt));
        if (path) warn_if_readable_by_others(*path);
        return Config::from_file(*file);
    }
    log::info("配置文件不存在，从环境变量加载配置");
    return detail::load_config_from_environment();
}

}  // namespace veltrin
