// The engine floor of the start-up benchmark: a bare WebKitGTK window of the main
// window's size that loads the same start page from the same ".pack" archive, with no
// program around it. A small user script stands in for the page bridge: it greets the
// page once the load has finished and answers "getTrainingEditPath" with the local
// server given on the command line (other commands get an empty answer).
//
//   bare_webkit_window <archive.pack> <server port>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include "Orvane/browser/pack_reader.h"

namespace {

PackReader pack_reader;
std::string pack_path;

void ServeFromPack(WebKitURISchemeRequest* request, gpointer) {
  const std::string path = webkit_uri_scheme_request_get_path(request);
  const std::string marker = ".pack/";
  const std::size_t at = path.find(marker);
  std::string body;
  if (at == std::string::npos ||
      pack_reader.ReadEntry(pack_path, path.substr(at + marker.size()), body) != PackReader::Result::kFound) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = body.size();
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), size), size, g_free);
  const char* type = path.ends_with(".html") ? "text/html" : path.ends_with(".js") ? "text/javascript" : "text/css";
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(size), type);
  g_object_unref(stream);
}

std::string BridgeStandIn(const std::string& port) {
  return R"JS((() => {
  const functions = new Map();
  const answer = (name, args) => {
    const fn = functions.get('callAsyncJavascript');
    if (!fn) return;
    const data = name === 'getTrainingEditPath' ? JSON.stringify({path: 'http://127.0.0.1:)JS" + port + R"JS('}) : '';
    setTimeout(() => fn({asyncID: args.asyncID, data: data}), 0);
  };
  window.NimCefWebInstance = {
    register: (name, fn) => { functions.set(name, fn); return true; },
    call: (name, args) => { if (name === 'CallNaviteFunc') answer(args.name, args); return true; },
  };
  window.addEventListener('load', () => {
    const greet = functions.get('SoftInvokerInit');
    if (greet) greet({dummy: 'sb'});
  });
})();)JS";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  gtk_init(&argc, &argv);
  pack_path = argv[1];

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "xpack", ServeFromPack, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "xpack");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "xpack");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(BridgeStandIn(argv[2]).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_disable_web_security(settings, TRUE);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1368, 682);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, "settings", settings, nullptr));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string("xpack://") + pack_path + "/html/index.html").c_str());
  gtk_main();
  return 0;
}
