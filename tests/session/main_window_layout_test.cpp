/*
 * Checks that a bare main window exposes each named child component, has twelve pages in its page
 * control and starts with no desktop size chosen.
 */
#include <gtest/gtest.h>

#include "qt_test_app.h"
#include "session/main_window.h"

TEST(MainWindowLayout, ComponentsCarryTheirNames) {
  kxtest::QtApp();
  Tform_XClient form;
  for (const char* name : {"bn_Connect_Auth", "PageControl_jol", "Edit_UserName_Auth", "cb_Desktopsize",
                           "StringGrid_Servers_FarmInfo", "StringGrid_MonitorInfo", "txt_RDPConnectionLog",
                           "lb_Logging", "strg_SSL_ClientCertsNotUsed", "image_busy5", "Timer_AutoClose"}) {
    EXPECT_NE(form.findChild<QObject*>(name), nullptr) << name;
  }
  EXPECT_EQ(form.PageControl_jol->count(), 12);
  EXPECT_EQ(form.cb_Desktopsize->currentIndex(), -1);
}
