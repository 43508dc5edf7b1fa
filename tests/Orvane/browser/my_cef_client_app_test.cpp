/*
 * Checks MyCefClientApp without a window: the custom schemes it registers, in order, the title its
 * dialogs carry, and permission decisions made from the URL alone, where only a page inside the
 * pack given to OwnPages is granted.
 */
#include "Orvane/browser/my_cef_client_app.h"

#include <gtest/gtest.h>

namespace {

TEST(MyCefClientAppTest, DeclaresBothSchemesAndTitlesDialogsWithTheProduct) {
  MyCefClientApp app{OwnPages("/opt/app/ui.pack")};
  ui::CustomSchemeRegistrar registrar;
  app.OnRegisterCustomSchemes(registrar);
  EXPECT_EQ(registrar.schemes(), (std::vector<std::string>{"xpack", "elocal"}));
  EXPECT_EQ(app.GetDialogTitle(), "Lumora AI开发者平台");
}

TEST(MyCefClientAppTest, GrantsPermissionsToTheProgramsOwnPagesOnly) {
  MyCefClientApp app{OwnPages("/opt/app/ui.pack")};
  EXPECT_TRUE(app.OnPermissionRequest("xpack:///opt/app/ui.pack/html/index.html"));
  EXPECT_FALSE(app.OnPermissionRequest("xpack:///home/u/Downloads/other.pack/page.html"));
  EXPECT_FALSE(app.OnPermissionRequest("elocal:///home/u/page.html"));
  EXPECT_FALSE(app.OnPermissionRequest("https://example.com/"));
  // A host named "xpack" under http is not the xpack scheme.
  EXPECT_FALSE(app.OnPermissionRequest("http://xpack/"));
  EXPECT_FALSE(app.OnPermissionRequest(""));
}

}  // namespace
