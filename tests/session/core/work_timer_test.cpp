/*
 * Checks the print and delete text helpers: LprArguments passes device and file as separate
 * arguments untouched, LprCommandText quotes them for display, and delete codes become a message
 * with the code in brackets.
 */
#include "session/core/work_timer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/trash.h"

TEST(WorkTimerText, LprGetsDeviceAndFileAsArguments) {
  EXPECT_EQ(LprArguments("lpr", "odd name;$(touch x)", "/p/a b.ps"),
            (std::vector<std::string>{"lpr", "-P", "odd name;$(touch x)", "/p/a b.ps"}));
  EXPECT_EQ(LprCommandText("office", "/p/a.ps"), "lpr -P \"office\" \"/p/a.ps\"");
  EXPECT_EQ(FileNamePart("/home/u/a.txt"), "a.txt");
  EXPECT_EQ(FileNamePart("a.txt"), "a.txt");
  EXPECT_EQ(DeleteResultText(1), "Operation not permitted [1]");
  EXPECT_EQ(DeleteResultText(kTrashMoveFailed), "Can not move to Trash [-5]");
}
