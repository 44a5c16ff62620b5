// libcurl, loaded when the first request needs it. Most commands of the tool never call a model;
// linking libcurl would load its tree of some thirty libraries (TLS, Kerberos, LDAP, IDN, ...)
// and run their initialisers at the start of every process, several milliseconds of a command
// that otherwise takes a few.
//
// Thread-safe: `library` loads and initialises once per process; the table it returns is then
// read-only. libcurl's global set-up is itself safe while other threads run in the libcurl this
// system installs (7.84 and later, built with its "threadsafe" feature).
#pragma once

#include <curl/curl.h>

namespace llm::curl_library {

// The libcurl functions the HTTP client calls, resolved from the loaded library.
struct Functions {
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_set) url_set;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_strerror) url_strerror;
    decltype(&::curl_free) free;
};

// Loads libcurl and runs its global set-up on the first call. Raises Unexpected when the library
// cannot be loaded, lacks a function, or fails to initialise; a later call tries again.
const Functions& library();

} // namespace llm::curl_library
