#include "engine/curl_api.h"

#include <dlfcn.h>

namespace veltrin::curl {
namespace {

struct Loaded {
    Api api;
    std::string error;  // empty once the table is complete and curl is initialised
};

template <typename Fn>
bool bind(void* lib, const char* name, Fn& slot, std::string& error) {
    void* symbol = dlsym(lib, name);
    if (symbol == nullptr) {
        error = std::string("libcurl 缺少函数 ") + name;
        return false;
    }
    slot = reinterpret_cast<Fn>(symbol);
    return true;
}

Loaded load() {
    Loaded out;
    // The soname the development package links against; libcurl keeps its ABI within it.
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
        const char* why = dlerror();
        // Read by whoever installs the server: it names the package that brings the library.
        out.error = std::string("libcurl.so.4 cannot be loaded (") +
                    (why != nullptr ? why : "unknown error") +
                    "): install the package libcurl4 (Debian, Ubuntu) or libcurl (RHEL, Fedora)";
        return out;
    }
    // The handle is never closed: curl keeps global state and threads for the life of the process.
#define VELTRIN_CURL_BIND(name) &&bind(lib, "curl_" #name, out.api.name, out.error)
    const bool complete = true VELTRIN_CURL_FUNCTIONS(VELTRIN_CURL_BIND);
#undef VELTRIN_CURL_BIND
    if (!complete) return out;
    const CURLcode rc = out.api.global_init(CURL_GLOBAL_DEFAULT);
    if (rc != CURLE_OK) out.error = std::string("libcurl 初始化失败: ") + out.api.easy_strerror(rc);
    return out;
}

// Loaded on first use, once per process (a function-local static is initialised thread-safely).
const Loaded& loaded() {
    static const Loaded once = load();
    return once;
}

}  // namespace

const Api* api() {
    // Asked for by every curl call (dozens per transfer): after the first, a guard check.
    static const Api* const table = loaded().error.empty() ? &loaded().api : nullptr;
    return table;
}

const std::string& load_error() { return loaded().error; }

}  // namespace veltrin::curl
