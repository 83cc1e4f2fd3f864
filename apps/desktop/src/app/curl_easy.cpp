/*
 * Sets libcurl up once for the process, before the first handle or share here is made, and gives
 * out easy handles, a cache that transfers can share and the path of libcurl's CA file.
 */
#include "app/curl_easy.hpp"

#include <array>
#include <mutex>

namespace lorvek::app {
namespace {

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct SharedCache {
    CURLSH* share = nullptr;
    // One mutex for each kind of shared data, indexed by curl_lock_data, so work on DNS entries
    // does not hold up TLS sessions. Reads lock as exclusively as writes, since the access mode is
    // ignored.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    SharedCache() {
        share = curl_share_init();
        if (!share) return;
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
            static_cast<SharedCache*>(self)->locks[data].lock();
        });
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
            static_cast<SharedCache*>(self)->locks[data].unlock();
        });
        // The lock callbacks get this pointer back, so the object must not move.
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
};

}  // namespace

void curl_once() {
    static CurlGlobal global;
}

CurlHandle new_curl_handle() {
    curl_once();
    return CurlHandle(curl_easy_init(), &curl_easy_cleanup);
}

CURLSH* shared_transfer_cache() {
    curl_once();
    // Never torn down: detached transfers may still hold it while the process ends.
    static SharedCache* cache = new SharedCache();
    return cache->share;
}

std::optional<std::string> system_ca_file() {
    // Looked up once, and a failure is kept too. The text is copied because the handle goes away
    // on return.
    static const std::optional<std::string> file = [] () -> std::optional<std::string> {
        CurlHandle h = new_curl_handle();
        char* path = nullptr;
        if (!h || curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &path) != CURLE_OK || !path || !*path) return std::nullopt;
        return std::string(path);
    }();
    return file;
}

}  // namespace lorvek::app
