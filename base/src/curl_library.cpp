// libcurl, opened at the first transfer (see lazy_library.hpp): the program does not link it, and
// these stand in for the functions it calls. With libcurl come libssl and the rest of its TLS,
// HTTP and name chain; the two libssl calls made in a connection's TLS set-up stand in here too
// (libcurl has loaded libssl by the time they are made).

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <cstdarg>

#include "korvel_base/lazy_library.hpp"

namespace {

constexpr const char* kCurl = "libcurl.so.4";
constexpr const char* kSsl = "libssl.so.3";

}  // namespace

#define CURL_FUNCTION(name) KORVEL_LAZY_FUNCTION(kCurl, name)

// The option setters take their value after an enumeration, as libcurl declares them; these
// enumerations have no negative values, so their type is unsigned int, which the default argument
// promotions leave as it is. clang warns about any enumeration before the "...".
#ifdef __clang__
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

KORVEL_LAZY_STAND_IN CURLcode curl_global_init(long flags) {
  const auto fn = CURL_FUNCTION(curl_global_init);
  return fn ? fn(flags) : CURLE_FAILED_INIT;
}

KORVEL_LAZY_STAND_IN const char* curl_easy_strerror(CURLcode code) {
  const auto fn = CURL_FUNCTION(curl_easy_strerror);
  return fn ? fn(code) : "a biblioteca libcurl não pôde ser carregada";
}

KORVEL_LAZY_STAND_IN CURL* curl_easy_init(void) {
  const auto fn = CURL_FUNCTION(curl_easy_init);
  return fn ? fn() : nullptr;
}

KORVEL_LAZY_STAND_IN void curl_easy_cleanup(CURL* easy) {
  if (const auto fn = CURL_FUNCTION(curl_easy_cleanup)) fn(easy);
}

KORVEL_LAZY_STAND_IN CURLcode curl_easy_perform(CURL* easy) {
  const auto fn = CURL_FUNCTION(curl_easy_perform);
  return fn ? fn(easy) : CURLE_FAILED_INIT;
}

// An option's value is a long, a pointer (data, string, list or callback), a curl_off_t or a
// blob's address, as the option's number tells (libcurl reads it the same way).
KORVEL_LAZY_STAND_IN CURLcode curl_easy_setopt(CURL* easy, CURLoption option, ...) {
  const auto fn = CURL_FUNCTION(curl_easy_setopt);
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    code = fn(easy, option, va_arg(args, long));
  } else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB) {
    code = fn(easy, option, va_arg(args, curl_off_t));
  } else {
    code = fn(easy, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

// Every kind of information is written through the address given.
KORVEL_LAZY_STAND_IN CURLcode curl_easy_getinfo(CURL* easy, CURLINFO info, ...) {
  const auto fn = CURL_FUNCTION(curl_easy_getinfo);
  if (!fn) return CURLE_FAILED_INIT;
  va_list args;
  va_start(args, info);
  const CURLcode code = fn(easy, info, va_arg(args, void*));
  va_end(args);
  return code;
}

KORVEL_LAZY_STAND_IN CURLSH* curl_share_init(void) {
  const auto fn = CURL_FUNCTION(curl_share_init);
  return fn ? fn() : nullptr;
}

// What to share (or stop sharing) is an int; the other options take a pointer.
KORVEL_LAZY_STAND_IN CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
  const auto fn = CURL_FUNCTION(curl_share_setopt);
  if (!fn) return CURLSHE_NOT_BUILT_IN;
  va_list args;
  va_start(args, option);
  CURLSHcode code;
  if (option == CURLSHOPT_SHARE || option == CURLSHOPT_UNSHARE) {
    code = fn(share, option, va_arg(args, int));
  } else {
    code = fn(share, option, va_arg(args, void*));
  }
  va_end(args);
  return code;
}

KORVEL_LAZY_STAND_IN CURLSHcode curl_share_cleanup(CURLSH* share) {
  const auto fn = CURL_FUNCTION(curl_share_cleanup);
  return fn ? fn(share) : CURLSHE_NOT_BUILT_IN;
}

KORVEL_LAZY_STAND_IN curl_slist* curl_slist_append(curl_slist* list, const char* line) {
  const auto fn = CURL_FUNCTION(curl_slist_append);
  return fn ? fn(list, line) : nullptr;
}

KORVEL_LAZY_STAND_IN void curl_slist_free_all(curl_slist* list) {
  if (const auto fn = CURL_FUNCTION(curl_slist_free_all)) fn(list);
}

KORVEL_LAZY_STAND_IN CURLU* curl_url(void) {
  const auto fn = CURL_FUNCTION(curl_url);
  return fn ? fn() : nullptr;
}

KORVEL_LAZY_STAND_IN void curl_url_cleanup(CURLU* url) {
  if (const auto fn = CURL_FUNCTION(curl_url_cleanup)) fn(url);
}

KORVEL_LAZY_STAND_IN CURLUcode curl_url_set(CURLU* url, CURLUPart part, const char* content,
                                            unsigned int flags) {
  const auto fn = CURL_FUNCTION(curl_url_set);
  return fn ? fn(url, part, content, flags) : CURLUE_OUT_OF_MEMORY;
}

KORVEL_LAZY_STAND_IN int SSL_CTX_set_default_verify_paths(SSL_CTX* context) {
  const auto fn = KORVEL_LAZY_FUNCTION(kSsl, SSL_CTX_set_default_verify_paths);
  return fn ? fn(context) : 0;
}

KORVEL_LAZY_STAND_IN void SSL_CTX_set1_cert_store(SSL_CTX* context, X509_STORE* store) {
  if (const auto fn = KORVEL_LAZY_FUNCTION(kSsl, SSL_CTX_set1_cert_store)) fn(context, store);
}

}  // extern "C"
