#include "core/load_config.h"

namespace veltrin {

Result<Config> load_config() { return tl::unexpected(SearchError::config("缺少 AI_API_URL 环境变量或配置文件")); }

}  // namespace veltrin
