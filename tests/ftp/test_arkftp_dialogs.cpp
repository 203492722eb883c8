// Tests of the FTP agents' dialogs: every (state, event) cell of the control
// and data agents' tables is built and every module name is bound.
#include <gtest/gtest.h>

#include <string>

#include "ftp/arkftpc.h"
#include "ftp/arkftpd.h"

namespace {

TEST(FtpDialogs, EveryCellAndModuleIsSound) {
    struct Case {
        const char* agent;
        DialogDefinition dialog;
    } cases[] = {{"arkftpc", arkftpc_dialog()}, {"arkftpd", arkftpd_dialog()}};
    for (const Case& c : cases) {
        std::string error;
        EXPECT_TRUE(check_dialog(c.agent, c.dialog, &error)) << c.agent << ": " << error;
    }
}

}  // namespace
