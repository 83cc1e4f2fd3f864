// libcurl's process-wide set-up and the handle type shared by the updater and the upload command.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace lorvek::app {

// Initialises libcurl once per process (safe from any thread).
void curl_once();

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// A fresh easy handle (null when libcurl could not make one), libcurl initialised first.
CurlHandle new_curl_handle();

// A cache of DNS answers, TLS sessions and open connections shared by every transfer that sets it
// (CURLOPT_SHARE), so an upload retried right after a refusal reuses the connection it had.
CURLSH* shared_transfer_cache();

// The file of certificate authorities libcurl trusts by default (the system's), when it names one,
// for other programs that verify a server (ffmpeg fetching a clip over https).
std::optional<std::string> system_ca_file();

}  // namespace lorvek::app
