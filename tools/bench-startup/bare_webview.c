/* korvel_bench_bare_webview [--automation] [--info FILE] [--diagnostics FILE] PAGE.html
 *
 * A bare WebKitGTK window of the agent's size, with WebKit's default settings, showing PAGE from
 * disk, with a stand-in for the shell's global object that answers the commands of the page's
 * start and refuses the others, so that the page reaches the same idle screen as in the agent.
 * agent_info answers the JSON of --info (or a fixed record), diagnostics the JSON of
 * --diagnostics (or an error), take_pending_url null. With --automation, WebKitWebDriver may
 * drive it.
 */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* The JSON texts of the answers are put in as JavaScript literals (JSON is a subset). */
static const char kStub[] =
    "window.__KORVEL__ = {"
    "  invoke(cmd) {"
    "    const info = %s, diagnostics = %s;"
    "    if (cmd === 'agent_info') return Promise.resolve(info);"
    "    if (cmd === 'diagnostics' && diagnostics !== null) return Promise.resolve(diagnostics);"
    "    if (cmd === 'take_pending_url') return Promise.resolve(null);"
    "    return Promise.reject('Command ' + cmd + ' not found');"
    "  },"
    "  event: { listen() { return Promise.resolve(() => {}); } },"
    "  window: { getCurrent() { return { close() { window.close(); return Promise.resolve(); } }; "
    "} },"
    "};";

static WebKitWebView* the_view = NULL;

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
  gboolean automation = FALSE;
  const char* page = NULL;
  char* info = NULL;
  char* diagnostics = NULL;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--automation") == 0) {
      automation = TRUE;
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
    g_printerr("usage: %s [--automation] [--info FILE] [--diagnostics FILE] PAGE.html\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  char* stub_text = g_strdup_printf(kStub, info != NULL ? info : kDefaultInfo,
                                    diagnostics != NULL ? diagnostics : "null");
  g_free(info);
  g_free(diagnostics);

  WebKitWebContext* context = webkit_web_context_new();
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

  the_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                          "user-content-manager", content,
                                          "is-controlled-by-automation", automation, NULL));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Korvel \xe2\x80\x94 Assinatura digital");
  gtk_window_set_default_size(GTK_WINDOW(window), 520, 640);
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
