// libcurl, loaded on first use rather than linked. Linked, it and what it brings (TLS, LDAP, SSH, Kerberos, RTMP:
// some twenty libraries) were loaded and relocated before `main`, and every library loaded after them (GTK's
// modules, the GL driver) searched past them for each of its symbols: about 15 ms of every start-up, before the
// first window, for a library that the first HTTP request needs. The functions below are the ones q7 calls,
// with curl's own declarations; each forwards to the library's, loaded privately so its symbols stay out of the
// process's global scope.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include "util/shared_library.h"

namespace {

const q7::SharedLibrary& curl_library() {
  static const q7::SharedLibrary library("libcurl.so.4");
  return library;
}

// The library's own function, or null when it could not be loaded.
#define Q7_CURL_FUNCTION(name) static auto* const real = curl_library().function<decltype(name)>(#name)

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  Q7_CURL_FUNCTION(curl_global_init);
  return real != nullptr ? real(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  Q7_CURL_FUNCTION(curl_easy_init);
  return real != nullptr ? real() : nullptr;
}

void curl_easy_cleanup(CURL* handle) {
  Q7_CURL_FUNCTION(curl_easy_cleanup);
  if (real != nullptr) real(handle);
}

CURLcode curl_easy_perform(CURL* handle) {
  Q7_CURL_FUNCTION(curl_easy_perform);
  return real != nullptr ? real(handle) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  Q7_CURL_FUNCTION(curl_easy_strerror);
  return real != nullptr ? real(code) : "libcurl is not available";
}

// The library's three functions that take a value after "..." are in curl_varargs.c; these hand it theirs.
using EasySetopt = CURLcode (*)(CURL*, CURLoption, ...);
using EasyGetinfo = CURLcode (*)(CURL*, CURLINFO, ...);
using ShareSetopt = CURLSHcode (*)(CURLSH*, CURLSHoption, ...);

EasySetopt q7_curl_easy_setopt_function(void) {
  Q7_CURL_FUNCTION(curl_easy_setopt);
  return real;
}

EasyGetinfo q7_curl_easy_getinfo_function(void) {
  Q7_CURL_FUNCTION(curl_easy_getinfo);
  return real;
}

ShareSetopt q7_curl_share_setopt_function(void) {
  Q7_CURL_FUNCTION(curl_share_setopt);
  return real;
}

CURLSH* curl_share_init(void) {
  Q7_CURL_FUNCTION(curl_share_init);
  return real != nullptr ? real() : nullptr;
}

CURLSHcode curl_share_cleanup(CURLSH* share) {
  Q7_CURL_FUNCTION(curl_share_cleanup);
  return real != nullptr ? real(share) : CURLSHE_NOT_BUILT_IN;
}

CURLM* curl_multi_init(void) {
  Q7_CURL_FUNCTION(curl_multi_init);
  return real != nullptr ? real() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  Q7_CURL_FUNCTION(curl_multi_cleanup);
  return real != nullptr ? real(multi) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  Q7_CURL_FUNCTION(curl_multi_add_handle);
  return real != nullptr ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  Q7_CURL_FUNCTION(curl_multi_remove_handle);
  return real != nullptr ? real(multi, handle) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  Q7_CURL_FUNCTION(curl_multi_perform);
  return real != nullptr ? real(multi, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count, int timeout_ms, int* ready) {
  Q7_CURL_FUNCTION(curl_multi_poll);
  return real != nullptr ? real(multi, extra, count, timeout_ms, ready) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* left) {
  Q7_CURL_FUNCTION(curl_multi_info_read);
  if (left != nullptr && real == nullptr) *left = 0;
  return real != nullptr ? real(multi, left) : nullptr;
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  Q7_CURL_FUNCTION(curl_slist_append);
  return real != nullptr ? real(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  Q7_CURL_FUNCTION(curl_slist_free_all);
  if (real != nullptr) real(list);
}

void curl_free(void* block) {
  Q7_CURL_FUNCTION(curl_free);
  if (real != nullptr) real(block);
}

CURLU* curl_url(void) {
  Q7_CURL_FUNCTION(curl_url);
  return real != nullptr ? real() : nullptr;
}

void curl_url_cleanup(CURLU* url) {
  Q7_CURL_FUNCTION(curl_url_cleanup);
  if (real != nullptr) real(url);
}

CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* text, unsigned int flags) {
  Q7_CURL_FUNCTION(curl_url_set);
  return real != nullptr ? real(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* url, CURLUPart part, char** text, unsigned int flags) {
  Q7_CURL_FUNCTION(curl_url_get);
  return real != nullptr ? real(url, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}

}  // extern "C"
