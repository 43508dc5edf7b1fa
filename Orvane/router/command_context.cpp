/*
 * Holds the folders, settings and services that page commands share; the two init.ini settings are
 * read once, at construction.
 */
#include "Orvane/router/command_context.h"

#include "Orvane/store/task_file_key.h"
#include "common/settings/settings.h"
#include "toolkit/thread_check.h"

CommandContext::CommandContext(const std::string& app_folder)
    : app_folder_(app_folder),
      upload_method_(ReadUploadMethodSetting(app_folder)),
      task_key_suffix_(ReadTaskKeySuffix(app_folder)) {}

void CommandContext::SetDataFolders(const std::string& data_folder, const std::string& models_folder,
                                    const std::string& assets_folder) {
  data_folder_ = data_folder;
  models_folder_ = models_folder;
  assets_folder_ = assets_folder;
}

std::string CommandContext::TaskFileKey(const std::string& appID) const {
  // The leading :: calls the free function rather than this member, combining the id with the
  // suffix read at construction.
  return ::TaskFileKey(appID, task_key_suffix_);
}

std::vector<std::string> CommandContext::PickFiles(ui::CefControl* control,
                                                   const ui::OpenFileOptions& options) const {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  // Held for the call: the dialog may be replaced while it runs.
  const std::shared_ptr<ui::FileDialog> dialog = file_dialog_;
  // With no dialog set, the result is empty, just as for a cancelled pick.
  return dialog ? dialog->PickFiles(control, options) : std::vector<std::string>{};
}
