#pragma once
// libcurl opens its sockets, and the socket pair a multi handle wakes itself
// with, without close-on-exec: every child process started while a transfer
// runs would hold them. These make them close-on-exec.
#include <curl/curl.h>

namespace tovren::curl {

// Has `easy` open its connections close-on-exec.
CURLcode openSocketsCloseOnExec(CURL* easy);

// curl_multi_init, with the descriptors it opened for itself made
// close-on-exec; nullptr when curl cannot make one.
CURLM* makeMultiCloseOnExec();

}  // namespace tovren::curl
