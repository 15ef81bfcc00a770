// The template search and the partials it loads, in a scratch base directory.
#include "templates/template_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base_dir.h"
#include "common/random_text.h"
#include "common/test_support.h"
#include "common/values/json_doc.h"

namespace rz::templates {
namespace {

// Each test runs against a scratch base directory. It holds product templates, local overrides
// under custom_templates, and two partials, one of them with a name the renderer does not load as
// a partial.
class TemplateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The base directory is global, so it is saved here and put back in TearDown for the tests
    // that follow.
    savedBase_ = GetBaseDir();
    SetBaseDir(dir_.Path().string());
    Write("templates/mail/index.html", "product");
    Write("custom_templates/mail/index.html", "custom");
    Write("custom_templates/mail/other.html", "custom other");
    Write("templates/partials/header.html", "header {{x}}");
    Write("templates/partials/logo.PNG", "not a partial");
  }
  void TearDown() override { SetBaseDir(savedBase_); }

  void Write(const std::string& relative, const std::string& content) {
    std::filesystem::path path = dir_.Path() / relative;
    // Creates every missing parent folder, so any relative path can be written.
    std::filesystem::create_directories(path.parent_path());
    test::WriteAll(path.string(), content);
  }
  std::string Path(const std::string& relative) const { return (dir_.Path() / relative).string(); }

  // An application no user folder exists for, so that only the base directory is searched.
  const std::string app_ = "rz-test-" + RandomHex(8);

 private:
  test::ScratchDir dir_;
  std::string savedBase_;
};

TEST_F(TemplateFiles, LocalOverridesComeBeforeTheProductTemplates) {
  // Both folders hold mail/index.html, and the custom one is returned.
  EXPECT_EQ(FindTemplateFile("index.html", app_, "mail", nullptr, false, true), Path("custom_templates/mail/index.html"));
  std::vector<std::string> existing;
  // Given a list, each call appends every existing candidate in search order, custom before
  // product, so the list grows over the calls.
  FindTemplateFile("index.html", app_, "mail", &existing, false, true);
  FindTemplateFile("other.html", app_, "mail", &existing, false, true);
  EXPECT_EQ(existing, (std::vector<std::string>{Path("custom_templates/mail/index.html"),
                                                Path("templates/mail/index.html"),
                                                Path("custom_templates/mail/other.html")}));
  EXPECT_EQ(FindTemplateFile("missing.html", app_, "mail", nullptr, false, true), "");
}

TEST_F(TemplateFiles, NamesThatLeaveTheTemplateFoldersFindNothing) {
  const char* const names[][3] = {
      {"../mail/index.html", "", "templates"}, {"/etc/passwd", "", "mail"}, {"index.html", "../..", "mail"},
      {"index.html", "", "../templates/mail"}, {"index.html", "", "/etc"},
  };
  // A parent step or an absolute path in the name, the application or the sub folder yields no
  // file and adds no candidate, even though index.html exists under templates/mail.
  for (const auto& [name, app, subDir] : names) {
    std::vector<std::string> candidates;
    EXPECT_EQ(FindTemplateFile(name, app, subDir, &candidates, true, false), "") << name << " " << app << " " << subDir;
    EXPECT_TRUE(candidates.empty()) << name << " " << app << " " << subDir;
  }
}

TEST_F(TemplateFiles, PartialsOfKnownKindsRenderWithTheData) {
  Variant data = Variant::Document(JsonDoc::Parse(R"({"x":1})"));
  // header.html renders with the data, where x is 1, while logo.PNG is left out and renders as
  // nothing.
  EXPECT_EQ(RenderMustache("{{>header.html}}|{{>logo.PNG}}", data, true, app_), "header 1|");
  // The partial is read again on the next render, so the edit shows at once.
  Write("templates/partials/header.html", "edited {{x}}");
  EXPECT_EQ(RenderMustache("{{>header.html}}", data, true, app_), "edited 1");
}

}  // namespace
}  // namespace rz::templates
