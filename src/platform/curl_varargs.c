/* The three libcurl functions that take their value after "...", written in C. curl's own declarations name an
 * enum as the last parameter before the "...": C lets va_start take it (an enum is compatible with its integer
 * type), C++ does not (there the enum undergoes promotion, and va_start on it is undefined). Each forwards to the
 * library's function, which curl_library.cc loads. */
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <stdarg.h>

typedef CURLcode (*EasySetopt)(CURL*, CURLoption, ...);
typedef CURLcode (*EasyGetinfo)(CURL*, CURLINFO, ...);
typedef CURLSHcode (*ShareSetopt)(CURLSH*, CURLSHoption, ...);
EasySetopt q7_curl_easy_setopt_function(void);
EasyGetinfo q7_curl_easy_getinfo_function(void);
ShareSetopt q7_curl_share_setopt_function(void);

/* The option's number tells the type of its value, as in curl itself. */
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  EasySetopt real = q7_curl_easy_setopt_function();
  if (real == NULL) return CURLE_FAILED_INIT;
  va_list values;
  va_start(values, option);
  CURLcode result;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    result = real(handle, option, va_arg(values, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    result = real(handle, option, va_arg(values, curl_off_t));
  } else {
    result = real(handle, option, va_arg(values, void*));
  }
  va_end(values);
  return result;
}

/* Every answer is written through a pointer. */
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  EasyGetinfo real = q7_curl_easy_getinfo_function();
  if (real == NULL) return CURLE_FAILED_INIT;
  va_list values;
  va_start(values, info);
  CURLcode result = real(handle, info, va_arg(values, void*));
  va_end(values);
  return result;
}

/* What to share is a number; the lock functions and their data are pointers. */
CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  ShareSetopt real = q7_curl_share_setopt_function();
  if (real == NULL) return CURLSHE_NOT_BUILT_IN;
  va_list values;
  va_start(values, option);
  CURLSHcode result;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    result = real(share, option, va_arg(values, long));
  } else {
    result = real(share, option, va_arg(values, void*));
  }
  va_end(values);
  return result;
}
