// Descriptors that stay in this process. run() closes every descriptor above the standard
// three in the children it starts, but programs are started by others too (the web view's
// helper processes, libraries), possibly on another thread at the same moment: what this
// code opens is opened close-on-exec.
#pragma once

#include <sys/socket.h>

#include <curl/curl.h>

namespace process {

// libcurl's socket callback (CURLOPT_OPENSOCKETFUNCTION): libcurl's own sockets would be
// inherited by a program started while a transfer runs.
inline curl_socket_t curl_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace process
