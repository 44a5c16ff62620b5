#include "documents/llm/curl_library.hpp"

#include "base/errors.hpp"

#include <dlfcn.h>
#include <string>

namespace llm::curl_library {
namespace {

// The soname the development package links against, so the functions match the header this is
// compiled with.
constexpr const char* kSoname = "libcurl.so.4";

template <typename F> void resolve(void* handle, const char* name, F& slot) {
    void* symbol = ::dlsym(handle, name);
    if (symbol == nullptr) {
        raise(Error::Unexpected, std::string("libcurl lacks ") + name);
    }
    slot = reinterpret_cast<F>(symbol);
}

Functions load() {
    // Never unloaded: handles and the global state live until the process ends.
    void* handle = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        raise(Error::Unexpected,
              std::string("libcurl could not be loaded: ") + (why != nullptr ? why : kSoname));
    }
    Functions f{};
    resolve(handle, "curl_easy_init", f.easy_init);
    resolve(handle, "curl_easy_cleanup", f.easy_cleanup);
    resolve(handle, "curl_easy_setopt", f.easy_setopt);
    resolve(handle, "curl_easy_getinfo", f.easy_getinfo);
    resolve(handle, "curl_easy_perform", f.easy_perform);
    resolve(handle, "curl_slist_append", f.slist_append);
    resolve(handle, "curl_slist_free_all", f.slist_free_all);
    resolve(handle, "curl_url", f.url);
    resolve(handle, "curl_url_cleanup", f.url_cleanup);
    resolve(handle, "curl_url_set", f.url_set);
    resolve(handle, "curl_url_get", f.url_get);
    resolve(handle, "curl_url_strerror", f.url_strerror);
    resolve(handle, "curl_free", f.free);
    decltype(&::curl_global_init) global_init = nullptr;
    resolve(handle, "curl_global_init", global_init);
    if (global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        raise(Error::Unexpected, "libcurl could not be initialised");
    }
    return f;
}

} // namespace

const Functions& library() {
    // A failed load leaves the static uninitialised, so the next call tries again.
    static const Functions functions = load();
    return functions;
}

} // namespace llm::curl_library
