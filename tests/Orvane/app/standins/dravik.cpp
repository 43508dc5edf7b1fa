// Stand-in for the map-markup tool "dravik". Records its start in the file named by
// ORVANE_STANDIN_RECORD ("<ns> dravik start <arguments...>").
//
// Started with "--output-dir=<folder>" (an existing folder) it acts as the tool: writes its
// arguments (each ended by a NUL) to <folder>/arguments and its process id to <folder>/pid,
// shows the window "通用地图标注工具" when a display is at hand, and ends with the exit code
// that a test writes to <folder>/exit-code (after 300 seconds without one, with 0).
// Otherwise it waits to be ended.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

void Append(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, text.data(), text.size()) < 0) {
    // nothing else to do in a stand-in
  }
  close(fd);
}

// Written under a temporary name first, so a reader never sees half of it.
void WriteWhole(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  unlink(temp.c_str());
  Append(temp.c_str(), text);
  rename(temp.c_str(), path.c_str());
}

// The exit code a test asked for, once it has.
bool ReadExitCode(const std::string& folder, int& code) {
  FILE* file = std::fopen((folder + "/exit-code").c_str(), "re");
  if (!file) return false;
  const bool read = std::fscanf(file, "%d", &code) == 1;
  std::fclose(file);
  return read;
}

struct Tool {
  std::string folder;
  std::chrono::steady_clock::time_point give_up;
};

gboolean CheckExitCode(gpointer data) {
  const auto* tool = static_cast<const Tool*>(data);
  int code = 0;
  if (ReadExitCode(tool->folder, code)) std::_Exit(code);
  if (std::chrono::steady_clock::now() >= tool->give_up) std::_Exit(0);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line = "dravik start";
  std::string arguments;
  std::string folder;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    line += " " + argument;
    arguments += argument + '\0';
    if (argument.rfind("--output-dir=", 0) == 0) folder = argument.substr(13);
  }
  if (const char* path = std::getenv("ORVANE_STANDIN_RECORD")) {
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    Append(path, std::to_string(static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec) + " " + line + "\n");
  }
  if (folder.empty()) {
    for (;;) pause();
  }

  Tool tool{folder, std::chrono::steady_clock::now() + std::chrono::seconds(300)};
  if (gtk_init_check(&argc, &argv)) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "通用地图标注工具");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
    gtk_widget_show_all(window);
    g_timeout_add(10, CheckExitCode, &tool);
    WriteWhole(folder + "/pid", std::to_string(getpid()));
    WriteWhole(folder + "/arguments", arguments);
    gtk_main();
    return 0;
  }
  WriteWhole(folder + "/pid", std::to_string(getpid()));
  WriteWhole(folder + "/arguments", arguments);
  for (;;) {
    CheckExitCode(&tool);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
