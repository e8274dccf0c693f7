#include "engine/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace veltrin::curl {
namespace {

Api g_api{};
const Api* g_loaded = nullptr;
std::string g_error;
std::once_flag g_once;

template <typename Fn>
bool bind(void* lib, const char* name, Fn& slot) {
    void* symbol = dlsym(lib, name);
    if (symbol == nullptr) {
        g_error = std::string("libcurl 缺少函数 ") + name;
        return false;
    }
    slot = reinterpret_cast<Fn>(symbol);
    return true;
}

void load() {
    // The soname the development package links against; libcurl keeps its ABI within it.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        g_error = std::string("无法加载 libcurl: ") + (why != nullptr ? why : "unknown error");
        return;
    }
    // The handle is never closed: curl keeps global state and threads for the life of the process.
    const bool ok =
        bind(lib, "curl_global_init", g_api.global_init) && bind(lib, "curl_easy_init", g_api.easy_init) &&
        bind(lib, "curl_easy_cleanup", g_api.easy_cleanup) &&
        bind(lib, "curl_easy_setopt", g_api.easy_setopt) &&
        bind(lib, "curl_easy_getinfo", g_api.easy_getinfo) &&
        bind(lib, "curl_easy_strerror", g_api.easy_strerror) &&
        bind(lib, "curl_easy_pause", g_api.easy_pause) && bind(lib, "curl_easy_reset", g_api.easy_reset) &&
        bind(lib, "curl_multi_init", g_api.multi_init) &&
        bind(lib, "curl_multi_cleanup", g_api.multi_cleanup) &&
        bind(lib, "curl_multi_setopt", g_api.multi_setopt) &&
        bind(lib, "curl_multi_add_handle", g_api.multi_add_handle) &&
        bind(lib, "curl_multi_remove_handle", g_api.multi_remove_handle) &&
        bind(lib, "curl_multi_socket_action", g_api.multi_socket_action) &&
        bind(lib, "curl_multi_info_read", g_api.multi_info_read) &&
        bind(lib, "curl_multi_assign", g_api.multi_assign) &&
        bind(lib, "curl_slist_append", g_api.slist_append) &&
        bind(lib, "curl_slist_free_all", g_api.slist_free_all);
    if (!ok) return;
    const CURLcode rc = g_api.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) {
        g_error = std::string("libcurl 初始化失败: ") + g_api.easy_strerror(rc);
        return;
    }
    g_loaded = &g_api;
}

}  // namespace

const Api* api() {
    // Asked for by every curl call (dozens per transfer): after the first, a guard check instead of
    // std::call_once's.
    static const Api* const loaded = [] {
        std::call_once(g_once, load);
        return g_loaded;
    }();
    return loaded;
}

const std::string& load_error() {
    std::call_once(g_once, load);
    return g_error;
}

}  // namespace veltrin::curl
