#include "Orvane/router/commands/file_edit.h"

#include <optional>
#include <utility>

#include "Orvane/router/command_context.h"
#include "Orvane/router/commands/store_requests.h"
#include "Orvane/store/local_data_files.h"
#include "Orvane/store/local_data_store.h"
#include "Orvane/store/yaml_to_json.h"
#include "common/text/json_text.h"
#include "toolkit/thread_check.h"

namespace {

// "get": text files as text ("{}" when empty, ".js" wrapped as {"js":..}, YAML as JSON),
// other files as Base64. A file that cannot be read gives "{}" for the text classes and
// empty text for the others, with the result false.
bool ReadForEdit(const LocalDataStore& store, const _LocalData& request, std::string& output) {
  const std::optional<LocalDataStore::File> file = store.Locate(request.appID, request.version, request.fileName);
  std::string row;
  if (!file || !store.ReadRow(*file, request.appID, row)) {
    // A refused name fails in the shape of its file class.
    const std::string extension =
        file ? file->extension
             : FileExtension(store.data_folder() + "/" +
                             MakeRelativeDataPath(request.appID.c_str(), request.version, request.fileName.c_str()));
    if (IsTextExtension(extension)) output = "{}";
    return false;
  }
  if (!file->text) {
    output = std::move(row);
  } else if (file->extension == ".yaml") {
    return YamlToJson(row.c_str(), output) == 0;
  } else if (row.empty()) {
    output = "{}";
  } else if (file->extension == ".js") {
    output = DumpJsonText({{"js", row}});
  } else {
    output = std::move(row);
  }
  return true;
}

}  // namespace

bool FileEdit(CommandContext& context, const std::string& param, std::string& output) {
  UI_REQUIRE_THREAD(ui::kThreadUI);
  _LocalData request;
  ParseRequest(param, request);
  output.clear();

  if (request.type == "set") {
    // The page gets its answer now; the write follows on "kThreadMisc" and answers nobody.
    output = DumpJsonText({{"code", 0},
                           {"fileName", request.fileName},
                           {"localPath", MakeRelativeDataPath(request.appID.c_str(), request.version,
                                                              request.fileName.c_str())}});
    PostStoreWrite(context, std::move(request), std::nullopt);
    return true;
  }
  if (request.type == "get") return ReadForEdit(context.Store(), request, output);

  if (RunStoreChange(context.Store(), request, LocalDataStore::TaskFiles::kReencryptForTarget)) {
    output = request.type == "delete" ? "null" : DumpJsonText({{"code", 0}});
  }
  return true;
}
