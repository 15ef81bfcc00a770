// Console progress lines, byte for byte, under a pseudo-terminal and through a pipe.
#include "common/progress.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace rz {
namespace {

using test::CaptureStdout;

void Sequence() {
  auto note = GlobalProgressNotifications().NewNotification("Index 100%", "reading");
  note->Progress(5);
  note->ProgressMessage("step", 0, 10);
  note->ProgressMessage("Index 100% step", 4, -1);
  note->ProgressMessage("free text", -1, -1);
  note->ProgressMessage("done", 10, 10);
  auto same = note->NewNotification("Sub", "part", 3);
  if (same != note) std::abort();
  note->Finish();
}

std::string Expected(size_t blanks) {
  std::string b(blanks, ' ');
  return b + "\rIndex 100%: progress 5 of 0\r" +                               // Progress, no total yet
         "\nIndex 100%: " + b + "\rstep progress 0 of 10\r" +                // 0 opens a fresh line
         b + "\rIndex 100% step progress 4 of 10\r" +                        // message holds the title
         "Index 100%: " + b + "\rfree text\r" +                              // no count, no line end
         "Index 100%: " + b + "\rdone progress 10 of 10\r\n" +              // the last step ends it
         "\nIndex 100%: " + b + "\rSub - part progress 0 of 3\r";
}

TEST(DefaultProgressNotification, ConsoleBytesUnderTerminalAndPipe) {
  EXPECT_EQ(CaptureStdout(40, Sequence), Expected(38));
  EXPECT_EQ(CaptureStdout(0, Sequence), Expected(78));
  EXPECT_EQ(CaptureStdout(5, Sequence), Expected(78));
}

TEST(DefaultProgressNotification, CanceledIsOnlyStored) {
  auto note = std::make_shared<DefaultProgressNotification>("t", "m", 3);
  EXPECT_FALSE(note->GetCanceled());
  note->SetCanceled(true);
  EXPECT_TRUE(note->GetCanceled());
}

}  // namespace
}  // namespace rz
