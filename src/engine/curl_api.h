#pragma once

// libcurl, opened at run time instead of mapped at exec. libcurl brings some forty shared libraries (TLS,
// Kerberos, LDAP, …); mapping and relocating them is most of what starting the process costs. Measured on
// the 2-core development machine (`veltrin-server --validate-config`, Release, 300 alternating runs): a
// median of 3.0 ms from spawn to exit (2.7 ms of CPU), against 6.5 ms (6.2 ms of CPU) for the same program
// linked with libcurl. --help, --version and --validate-config never pay that; the serving modes open it
// at start (app/run.cpp), so that a system without libcurl is told at once which package to install. Not
// being linked also lets one binary run on every distribution's build of libcurl.so.4.
// Calls go through this table; everything else of curl (types, constants) comes from its headers.

#include <curl/curl.h>

#include <string>

namespace veltrin::curl {

// Every libcurl function the program calls, once: X(name) stands for curl_<name>.
#define VELTRIN_CURL_FUNCTIONS(X) \
    X(global_init)                \
    X(easy_init)                  \
    X(easy_cleanup)               \
    X(easy_setopt)                \
    X(easy_getinfo)               \
    X(easy_strerror)              \
    X(easy_pause)                 \
    X(multi_init)                 \
    X(multi_cleanup)              \
    X(multi_setopt)               \
    X(multi_add_handle)           \
    X(multi_remove_handle)        \
    X(multi_socket_action)        \
    X(multi_info_read)            \
    X(multi_assign)               \
    X(slist_append)               \
    X(slist_free_all)

struct Api {
#define VELTRIN_CURL_SLOT(name) decltype(&::curl_##name) name = nullptr;
    VELTRIN_CURL_FUNCTIONS(VELTRIN_CURL_SLOT)
#undef VELTRIN_CURL_SLOT
};

// The loaded table, after curl_global_init; nullptr when libcurl cannot be loaded or initialised,
// and then `load_error()` says why. Thread-safe; loads at most once per process.
const Api* api();
const std::string& load_error();

}  // namespace veltrin::curl
