// What the build puts into the program: the language file of the embedded resources and
// the version section; and the folder and URL forms start-up builds.

#include <gtest/gtest.h>

#include "Orvane/app/OrvaneApplication.h"
#include "Orvane/browser/scheme_url.h"
#include "Orvane/router/client_info.h"
#include "common/misctools/misctools.h"

namespace {

TEST(ProgramResources, CaptionTitleComesFromTheEmbeddedLanguageFile) {
  const ui::LanguageFile language = LoadProgramLanguage();
  // Compared byte for byte, so any change of wording or encoding in the embedded language file
  // shows here.
  EXPECT_EQ(language.GetText("STRID_AI_PLATFORM"), "Lumora AI开发者平台");
  EXPECT_EQ(language.GetText("STRID_DEV_TOOL"), "开发者工具");
}

TEST(ProgramResources, ExecutableCarriesTheProjectVersion) {
  EXPECT_EQ(GetProductVersionString(LUMORA_EXE), PROJECT_VERSION_TEXT);
  EXPECT_EQ(GetProductVersionNumber(LUMORA_EXE), 10129);
}

TEST(ZipWorkFolder, IsPerAlias) {
  // The alias "lumoraaipf" keeps the bare "zip_tmp"; another alias gets "_" plus itself.
  EXPECT_EQ(ZipWorkFolder("/c/orvane_tmp", "lumoraaipf"), "/c/orvane_tmp/zip_tmp");
  EXPECT_EQ(ZipWorkFolder("/c/orvane_tmp", "abc"), "/c/orvane_tmp/zip_tmp_abc");
}

TEST(StartUrl, NamesThePackBesideTheExecutableAndReadsBackUnchanged) {
  // The second folder holds a space, "%", "#" and "?", which carry meaning in a URL. The round
  // trip must still return the path unchanged, split after "ui.pack" into archive and entry.
  for (const std::string app_folder : {"/opt/app/", "/home/u/my apps/100%/#1?/"}) {
    const std::string url = SchemeUrlForPath("xpack", app_folder + "ui.pack/html/index.html");
    const std::optional<PackLocation> location = SplitPackPath(SchemeUrlPath(url));
    ASSERT_TRUE(location) << url;
    EXPECT_EQ(location->archive, app_folder + "ui.pack") << url;
    EXPECT_EQ(location->entry, "html/index.html") << url;
  }
  EXPECT_EQ(SchemeUrlForPath("xpack", "/opt/app/ui.pack/html/index.html"), "xpack:///opt/app/ui.pack/html/index.html");
}

}  // namespace
