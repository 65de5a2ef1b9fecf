// The application's origin, korvel://localhost/: the web context, the custom scheme that serves
// the embedded files (decompressed, with their Content-Type and the content security policy),
// and the hand-over of the main view to WebKitWebDriver in automation builds.

#include <libsoup/soup.h>

#include <cstdio>

#include "impl.hpp"
#include "korvel_shell/csp.hpp"

namespace korvel_shell {
namespace {

// Answers with a short plain-text body. The stream owns a copy of `text` and frees it with g_free,
// so the caller's string need not outlive the call. The -1 given to the stream means
// null-terminated; the one given to the response means the length is not declared.
void finish_status(WebKitURISchemeRequest* request, int status, const char* text) {
  const GObjectPtr<GInputStream> body(
      g_memory_input_stream_new_from_data(g_strdup(text), -1, g_free));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(body.get(), -1));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), "text/plain; charset=utf-8");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Each return here must first finish the request, since WebKit keeps the load waiting until then.
// The checks go from origin to method to file, so a foreign host gets 404 whatever its method.
void serve_file(WebKitURISchemeRequest* request, Shell::Impl* impl) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!uri || !is_app_uri(uri)) {
    finish_status(request, 404, "not found");
    return;
  }
  // A missing method counts as GET.
  if (method && g_strcmp0(method, "GET") != 0) {
    finish_status(request, 405, "method not allowed");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  // From here on `path` is the lookup key for the file, its content type and its script hashes, so
  // a request for "/" gets the hashes listed under "/index.html".
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedFile* file = impl->context.files.find(path);
  std::optional<std::string> bytes;
  if (file) bytes = decompress(*file);
  // Reached both when no file has this path and when its decompression yields nothing; the page
  // sees the same 404.
  if (!bytes) {
    finish_status(request, 404, "not found");
    return;
  }
  std::string type(content_type_for(path));
  std::vector<std::string> page_hashes;
  if (auto it = impl->context.files.page_hashes.find(path);
      it != impl->context.files.page_hashes.end()) {
    page_hashes = it->second;
  }
  std::string csp =
      build_content_security_policy(impl->context.config.content_security_policy,
                                    impl->context.files.global_script_hashes, page_hashes);

  // Read before the move below, which leaves the string in `bytes` with unspecified contents.
  auto size = static_cast<gssize>(bytes->size());
  // The GBytes points into this string's buffer without copying it, so the string lives on the
  // heap and is deleted by the free function once the last reference to the bytes goes. The stream
  // holds such a reference and may be read after this function has returned.
  auto* owned = new std::string(std::move(*bytes));
  const BytesPtr gbytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      owned));
  const GObjectPtr<GInputStream> body(g_memory_input_stream_new_from_bytes(gbytes.get()));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(body.get(), size));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  if (!csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// The callback that WebKit calls for the scheme; `data` is the Shell::Impl passed by
// register_scheme.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  no_throw("serving a page file", [&] { serve_file(request, static_cast<Shell::Impl*>(data)); });
}

#ifdef KORVEL_WEBDRIVER
// Hands over an existing window's view instead of making a new one: the first in configuration
// order whose window is open. The flag lives in Shell::Impl, so the view is given once per shell,
// not once per session; later requests get null.
WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  if (impl->automation_view_taken) return nullptr;
  for (const auto& config : impl->context.config.windows) {
    WindowState* w = impl->find_window(config.label);
    if (w && w->view) {
      impl->automation_view_taken = true;
      return w->view;
    }
  }
  return nullptr;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* impl = static_cast<Shell::Impl*>(data);
  const korvel_base::Owner<WebKitApplicationInfo, webkit_application_info_unref> info(
      webkit_application_info_new());
  webkit_application_info_set_name(info.get(), impl->context.config.product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // One number is enough, as the missing parts stay 0: "2.5" is reported as 2.5.0. Text that does
  // not start with a number leaves the version unset.
  if (std::sscanf(impl->context.config.version.c_str(), "%u.%u.%u", &major, &minor, &micro) >= 1) {
    webkit_application_info_set_version(info.get(), static_cast<guint64>(major),
                                        static_cast<guint64>(minor), static_cast<guint64>(micro));
  }
  webkit_automation_session_set_application_info(session, info.get());
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), impl);
}
#endif

}  // namespace

void Shell::Impl::register_scheme() {
  // Ephemeral: the pages need no cookies, storage or cache between runs, so WebKit keeps all of
  // it in memory and writes nothing of the page to disk.
  web_context = GObjectPtr<WebKitWebContext>(webkit_web_context_new_ephemeral());
  // One document from memory, no history to go back to: WebKit's smallest caches.
  webkit_web_context_set_cache_model(web_context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Borrowed from the context, so it is not released here.
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context.get());
  // A secure context of its own: no network request reaches it, and 'self' means exactly the
  // embedded files.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  // `this` is passed as a bare pointer with no destroy callback: the shell must stay alive as long
  // as the context can still call serve.
  webkit_web_context_register_uri_scheme(web_context.get(), kScheme, serve, this, nullptr);
#ifdef KORVEL_WEBDRIVER
  if (automation) {
    webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
    g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started),
                     this);
  }
#endif
}

}  // namespace korvel_shell
