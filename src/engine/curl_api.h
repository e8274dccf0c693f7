#pragma once

// libcurl, loaded on first use instead of at program start. libcurl drags in some forty shared
// libraries (TLS, Kerberos, LDAP, …); mapping and relocating them at exec time was most of the
// process start-up, which an MCP host pays for every session even when no search is ever made.
// Calls go through this table; everything else of curl (types, constants) comes from its headers.

#include <curl/curl.h>

#include <string>

namespace veltrin::curl {

struct Api {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_pause) easy_pause;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_setopt) multi_setopt;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_socket_action) multi_socket_action;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_multi_assign) multi_assign;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
};

// The loaded table, after curl_global_init; nullptr when libcurl cannot be loaded or initialised,
// and then `load_error()` says why. Thread-safe; loads at most once per process.
const Api* api();
const std::string& load_error();

}  // namespace veltrin::curl
