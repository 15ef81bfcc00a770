// The sources editor started on a command line of the caller's, without a shell.
#include "templates/sources_editor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "common/test_support.h"

namespace rz::templates {
namespace {

TEST(SourcesEditor, ACustomCommandGetsItsRenderedTemplateAsOneArgument) {
  test::ScratchDir dir;
  std::string editor = dir / "editor";
  test::WriteAll(editor, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/argv\"\n");
  chmod(editor.c_str(), 0700);
  // Shell syntax in the folder's name stays text: no shell ever sees the line.
  std::string sources = dir / "R&D; $(touch x) `touch y`";
  std::string ran = templates::EditPackageSources(sources, editor + "  {{pelk_sources_dir}}|{{control_filename}} ");
  std::string argument = sources + "|" + sources + "/PELK/control";
  EXPECT_EQ(ran, editor + " " + argument);
  EXPECT_EQ(test::ReadAll(dir / "argv"), "1\n" + argument + "\n");
}

}  // namespace
}  // namespace rz::templates
