/* korvel_bench_bare_webview [--automation] [--tuned] [--module PATH]... [--info FILE]
 *                           [--diagnostics FILE] PAGE.html
 *
 * A bare WebKitGTK window of the agent's size, with WebKit's default settings, showing PAGE from
 * disk, with a stand-in for the shell's global object that answers the commands of the page's
 * start and refuses the others, so that the page reaches the same idle screen as in the agent.
 * agent_info answers the JSON of --info (or a fixed record), diagnostics the JSON of
 * --diagnostics (or an error), take_pending_url null. With --automation, WebKitWebDriver may
 * drive it.
 *
 * --tuned gives the window the agent's own WebKit settings and web context (no accelerated
 * compositing and no DMA-BUF renderer, the features its pages never use turned off, an ephemeral
 * context with the document viewer's caches) and its minimum size: the floor of the agent's
 * window. Each --module is a PKCS#11 module that a thread, started first thing, loads and lists
 * (tokens and certificates, bare_drivers.c) beside the window; diagnostics is then answered when
 * that listing has ended, as the agent's answer waits for its own.
 */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "bare_drivers.h"

/* The JSON texts of the answers are put in as JavaScript literals (JSON is a subset). */
static const char kStub[] =
    "window.__KORVEL__ = {"
    "  invoke(cmd) {"
    "    const info = %s, diagnostics = %s, drivers = %s;"
    "    if (cmd === 'agent_info') return Promise.resolve(info);"
    "    if (cmd === 'diagnostics' && diagnostics !== null) {"
    "      if (!drivers) return Promise.resolve(diagnostics);"
    "      return window.webkit.messageHandlers.bareDrivers.postMessage(null)"
    "          .then(() => diagnostics);"
    "    }"
    "    if (cmd === 'take_pending_url') return Promise.resolve(null);"
    "    return Promise.reject('Command ' + cmd + ' not found');"
    "  },"
    "  event: { listen() { return Promise.resolve(() => {}); } },"
    "  window: { getCurrent() { return { close() { window.close(); return Promise.resolve(); } }; "
    "} },"
    "};";

static WebKitWebView* the_view = NULL;

/* The drivers' listing and the page's diagnostics calls waiting for it (main thread). */
static BareDrivers* the_drivers = NULL;
static GPtrArray* waiting_replies = NULL;

typedef struct {
  WebKitScriptMessageReply* reply;
  JSCContext* context; /* where the answer's value is made */
} Waiting;

static void answer(WebKitScriptMessageReply* reply, JSCContext* context) {
  JSCValue* null = jsc_value_new_null(context);
  webkit_script_message_reply_return_value(reply, null);
  g_object_unref(null);
}

static void free_waiting(gpointer data) {
  Waiting* waiting = data;
  webkit_script_message_reply_unref(waiting->reply);
  g_object_unref(waiting->context);
  g_free(waiting);
}

static gboolean on_drivers_listed(gpointer data) {
  (void)data;
  int modules = 0, tokens = 0, certificates = 0;
  bare_drivers_counts(the_drivers, &modules, &tokens, &certificates);
  g_printerr("bare drivers: %d modules, %d tokens, %d certificates\n", modules, tokens,
             certificates);
  for (guint i = 0; i < waiting_replies->len; ++i) {
    Waiting* waiting = g_ptr_array_index(waiting_replies, i);
    answer(waiting->reply, waiting->context);
  }
  g_ptr_array_set_size(waiting_replies, 0);
  return G_SOURCE_REMOVE;
}

static gboolean on_drivers_message(WebKitUserContentManager* manager, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  if (bare_drivers_done(the_drivers)) {
    answer(reply, jsc_value_get_context(value));
  } else {
    Waiting* waiting = g_new0(Waiting, 1);
    waiting->reply = webkit_script_message_reply_ref(reply);
    waiting->context = g_object_ref(jsc_value_get_context(value));
    g_ptr_array_add(waiting_replies, waiting);
  }
  return TRUE;
}

/* The agent's page settings (shell/src/window.cpp), without automation. */
static WebKitSettings* tuned_settings(void) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_smooth_scrolling(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_2d_canvas_acceleration(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
  return settings;
}

static WebKitWebView* on_create_web_view(WebKitAutomationSession* session, gpointer data) {
  (void)session;
  (void)data;
  return the_view;
}

static void on_automation_started(WebKitWebContext* context, WebKitAutomationSession* session,
                                  gpointer data) {
  (void)context;
  (void)data;
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "korvel-bench-bare-webview");
  webkit_application_info_set_version(info, 0, 1, 3);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

static const char kDefaultInfo[] =
    "{\"version\": \"0.1.3\", \"dev\": true, "
    "\"known_origins\": [\"https://assinatura.korvel.com.br\"], \"log_path\": null}";

/* The file's text, or NULL (with a message) when it cannot be read. */
static char* read_answer(const char* path) {
  char* text = NULL;
  GError* error = NULL;
  if (!g_file_get_contents(path, &text, NULL, &error)) {
    g_printerr("%s\n", error->message);
    g_error_free(error);
    return NULL;
  }
  return text;
}

int main(int argc, char** argv) {
  gboolean automation = FALSE, tuned = FALSE;
  const char* page = NULL;
  const char** modules = g_new0(const char*, (gsize)argc + 1);
  int module_count = 0;
  char* info = NULL;
  char* diagnostics = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--automation") == 0) {
      automation = TRUE;
    } else if (strcmp(argv[i], "--tuned") == 0) {
      tuned = TRUE;
    } else if (strcmp(argv[i], "--module") == 0 && i + 1 < argc) {
      modules[module_count++] = argv[++i];
    } else if (strcmp(argv[i], "--info") == 0 && i + 1 < argc) {
      g_free(info);
      if ((info = read_answer(argv[++i])) == NULL) return 2;
    } else if (strcmp(argv[i], "--diagnostics") == 0 && i + 1 < argc) {
      g_free(diagnostics);
      if ((diagnostics = read_answer(argv[++i])) == NULL) return 2;
    } else {
      page = argv[i];
    }
  }
  if (page == NULL) {
    g_printerr(
        "usage: %s [--automation] [--tuned] [--module PATH]... [--info FILE] [--diagnostics FILE] "
        "PAGE.html\n",
        argv[0]);
    return 2;
  }
  if (module_count > 0) {
    waiting_replies = g_ptr_array_new_with_free_func(free_waiting);
    the_drivers = bare_drivers_start(modules, module_count, on_drivers_listed, NULL);
    if (the_drivers == NULL) {
      g_printerr("cannot start the drivers' thread\n");
      return 2;
    }
  }
  g_free(modules);
  if (tuned) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  gtk_init(&argc, &argv);
  char* stub_text = g_strdup_printf(kStub, info != NULL ? info : kDefaultInfo,
                                    diagnostics != NULL ? diagnostics : "null",
                                    the_drivers != NULL ? "true" : "false");
  g_free(info);
  g_free(diagnostics);

  WebKitWebContext* context = tuned ? webkit_web_context_new_ephemeral() : webkit_web_context_new();
  if (tuned) webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* stub =
      webkit_user_script_new(stub_text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, stub);
  webkit_user_script_unref(stub);
  g_free(stub_text);
  if (the_drivers != NULL) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bareDrivers",
                                                                           NULL);
    g_signal_connect(content, "script-message-with-reply-received::bareDrivers",
                     G_CALLBACK(on_drivers_message), NULL);
  }

  WebKitSettings* settings = tuned ? tuned_settings() : webkit_settings_new();
  the_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content, "settings", settings,
                                          "is-controlled-by-automation", automation, NULL));
  g_object_unref(settings);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Korvel \xe2\x80\x94 Assinatura digital");
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 640);
  if (tuned) {
    GdkGeometry geometry = {.min_width = 480, .min_height = 560};
    gtk_window_set_geometry_hints(GTK_WINDOW(window), NULL, &geometry, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(the_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GFile* file = g_file_new_for_commandline_arg(page);
  char* uri = g_file_get_uri(file);
  webkit_web_view_load_uri(the_view, uri);
  g_free(uri);
  g_object_unref(file);

  gtk_widget_show_all(window);
  gtk_main();
  g_object_unref(content);
  g_object_unref(context);
  return 0;
}
