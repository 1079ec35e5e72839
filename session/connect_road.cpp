// The Connect button: mode, host and ports, the connection file, a new
// launcher filled from the window, the local tunnel listener, and the
// session itself (RunClient returns when the session has ended).
#include "session/connect_road.h"

#include "session/core/connect_road.h"

#include <algorithm>
#include <stdexcept>

#include "foundation/log.h"
#include "foundation/logfile.h"
#include "foundation/names.h"
#include "foundation/punycode.h"
#include "foundation/settings.h"
#include "foundation/timestamps.h"
#include "foundation/utils.h"
#include "platform/clock.h"
#include "session/gui/app.h"
#include "session/gui/dialogs.h"
#include "session/gui/screen.h"
#include "session/main_window.h"
#include "session/core/printers.h"
#include "session/core/rdp_file.h"
#include "session/rdp_launcher.h"
#include "session/select_printer_dialog.h"
#include "session/window_services.h"
#include "session/gui/text.h"
#include "velox/handoff.h"

using window_text::Q;
using window_text::S;

namespace {

// Farm-list waits: GUI messages keep flowing, 50 ms a pass, at least the
// shortest wait, at most the longest (unless the condition comes first);
// closing the program or turning load balancing off ends the wait.
void WaitForFarmList(Tform_XClient& w, const std::function<bool()>& done) {
  // The wait ends once the condition holds or the longest wait has passed, but never before the
  // shortest: with a shortest wait of 500 ms and a condition true at 100 ms, the loop still runs
  // until about 500 ms. A running auto-close timer, load balancing turned off or the program
  // terminating end it at once, whatever the elapsed time.
  const int64_t start = platform::NowMs();
  // Close stays disabled during this nested message loop; the loop leaves only by its break, so
  // the line after it always enables Close again.
  w.bn_Close_Auth->setEnabled(false);
  for (;;) {
    ProcessMessages();
    platform::SleepMs(50);
    const int64_t elapsed = AbsDiff64(platform::NowMs(), start);
    const bool enough = (done() || elapsed > w.ServerListWaitLimitMs) && elapsed >= w.ServerListMinWaitMs;
    if (enough || w.Timer_AutoClose->Enabled() || !w.cb_DoLoadBalancing->isChecked() || ApplicationTerminating())
      break;
  }
  w.bn_Close_Auth->setEnabled(true);
}

// The folder above a keymaps folder, ending in "/" ("" when it has none).
std::string KeymapsParentFolder(const std::string& keymaps) {
  // Example: "a/b/keymaps" gives "a/b/"; a name with no slash, such as "keymaps", gives "".
  const std::string folder = StripPathDelimiter(keymaps);
  const std::size_t slash = folder.rfind('/');
  if (slash == std::string::npos) return {};
  return folder.substr(0, slash + 1);
}

bool SizeTaken(int width, int height) {
  // Both sides must lie in 1..kMaxSessionSide; a zero or negative side always fails.
  return width >= 1 && height >= 1 && width <= kMaxSessionSide && height <= kMaxSessionSide;
}

// -1 stands both for a missing box and for a box with nothing selected.
int ItemIndex(const QComboBox* box) { return box ? box->currentIndex() : -1; }

}  // namespace

// ---------------------------------------------------------------- pure parts



SessionGeometry ComputeSessionGeometry(const ScreenInfo& screens, bool allMonitors, int desktopSizeIndex,
                                       uint16_t desktopWidth, uint16_t desktopHeight, int monitorLeft,
                                       int monitorTop, int fullScreenWorkaround) {
  SessionGeometry g;
  const std::vector<MonitorInfo> monitors = screens.Monitors();
  const int i = screens.MonitorUnderCursor();
  // When the monitor under the cursor is not in the list (e.g. index -1), an 800x600 monitor at
  // 0,0 is assumed and the work area stays empty.
  QRect m(0, 0, 800, 600);  // no monitor known
  QRect work;
  if (i >= 0 && i < static_cast<int>(monitors.size())) {
    m = monitors[i].bounds;
    work = monitors[i].workArea;
  }
  // Spanning all monitors takes the virtual screen's size, adds fullScreenWorkaround to the height
  // and uses the given monitorLeft/monitorTop as position; desktopSizeIndex is then ignored.
  if (allMonitors) {
    const QRect v = screens.VirtualScreen();
    g.left = monitorLeft;
    g.top = monitorTop;
    g.width = v.width();
    g.height = v.height() + fullScreenWorkaround;
    g.screenMode = 5;
    return g;
  }
  g.left = m.left();
  g.top = m.top();
  if (desktopSizeIndex == 5) {
    // What a window maximised on the monitor gets: its work area.
    g.width = std::max(200, std::min(800, m.width()));
    // Fallback when no work area is known: the monitor's size clamped to 200..800 wide and
    // 200..600 high, so 1920x1080 gives 800x600 and 640x480 stays as it is.
    g.height = std::max(200, std::min(600, m.height()));
    // A work area equal to the whole monitor means nothing takes room from it (noTaskbar), so the
    // full monitor plus fullScreenWorkaround is used; otherwise the size is the work area's own.
    if (!work.isEmpty()) {
      if (work.width() == m.width() && work.height() == m.height()) {
        g.noTaskbar = true;
        g.width = m.width();
        g.height = m.height() + fullScreenWorkaround;
      } else {
        g.width = work.width();
        g.height = work.height();
      }
    }
    g.screenMode = 5;
    return g;
  }
  // Index 6 takes the whole monitor under the cursor, with fullScreenWorkaround added to the
  // height, at the monitor's top-left corner.
  if (desktopSizeIndex == 6) {
    g.width = m.width();
    g.height = m.height() + fullScreenWorkaround;
    g.screenMode = 6;
    return g;
  }
  g.screenMode = 0;
  static const int kSizes[5][2] = {{640, 480}, {800, 600}, {1024, 768}, {1152, 864}, {1280, 1024}};
  // Indices 0..4 pick a fixed size (2 gives 1024x768). Any other index uses the stored desktop
  // size when both sides lie within 1..20479, else 800x600.
  if (desktopSizeIndex >= 0 && desktopSizeIndex <= 4) {
    g.width = kSizes[desktopSizeIndex][0];
    g.height = kSizes[desktopSizeIndex][1];
  } else if (desktopWidth >= 1 && desktopWidth <= 20479 && desktopHeight >= 1 && desktopHeight <= 20479) {
    g.width = desktopWidth;
    g.height = desktopHeight;
  } else {
    g.width = 800;
    g.height = 600;
  }
  return g;
}


uint64_t VeloxOptionMask(Tform_XClient& w) {
  // Gathers the window's Velox check boxes and the print-job item into VeloxOptionChoices; the bit
  // layout of the mask is left to the VeloxOptionMask overload that takes those choices.
  VeloxOptionChoices c;
  c.velox = w.cb_DoVelox->isChecked();
  c.printJobItem = ItemIndex(w.cbx_PSPDFPrinterFilesSelect);
  c.fileTransferIconStartMenu = w.cb_FTIcon_StartMenu->isChecked();
  c.fileTransferIconDesktop = w.cb_FTIcon_Desktop->isChecked();
  c.printerIconStartMenu = w.cb_PrinterIcon_StartMenu->isChecked();
  c.printerIconDesktop = w.cb_PrinterIcon_Desktop->isChecked();
  c.fileTransferIconConnectionBar = w.cb_FTIcon_ConnectionBar->isChecked();
  c.printerIconConnectionBar = w.cb_PrinterIcon_ConnectionBar->isChecked();
  return VeloxOptionMask(c);
}

void InstallConnectRoadServices() {
  // Lets the select-printer dialog build its option mask from the window through the same function
  // the connect road uses.
  SetSelectPrinterOptionMaskSource([](Tform_XClient& w) { return VeloxOptionMask(w); });
}

// ---------------------------------------------------------------- the window's parts

bool Tform_XClient::ParseHostPort(const std::string& text, bool& tunnelled, int& port) {
  // Hands the SSL gateway and Velox check states to the free ParseHostPort, which may set
  // tunnelled and port.
  return ::ParseHostPort(text, cb_DoSSLGateway->isChecked(), cb_DoVelox->isChecked(), tunnelled, port);
}

void Tform_XClient::bn_Connect_AuthClick() {
  // 1.
  LogInfo("Begin Connect");
  SetFarmName("");
  // Connect stays disabled while the click runs; it is enabled again near the end of the click.
  bn_Connect_Auth->setEnabled(false);
  // The start-up probes may still run: the keymap check refills the keyboard
  // list that the connection file and the launcher take, the printer
  // discovery fills the printer boxes.
  WaitForStartUpProbes();

  // Read once here. Load balancing below applies only when this is off; with it on, the host comes
  // from the host field.
  const bool ssl = cb_DoSSLGateway->isChecked();
  // 2.
  LogInfo(ssl ? "DoSSLConnect" : "Do not DoSSLConnect");

  // 3. Load balancing.
  if (cb_DoLoadBalancing->isChecked() && !ssl) {
    LogInfo("DoLoadBalancing");
    // A refresh that is already running is waited for first, within the farm-list wait limits.
    if (ServerListRefreshBusy) {
      LogInfo("Want to connect. However, refresh serverlist is busy, so wait 30 seconds...");
      WaitForFarmList(*this, [this] { return !ServerListRefreshBusy; });
      bn_Connect_Auth->setEnabled(false);  // the ended exchange enabled it
    }
    if (!ServerListComplete && !cb_DoAskLoadBalancingHostname->isChecked()) {
      // The click goes on, but step 6 then stops it: load balancing is on, the list is incomplete
      // and SSL is off, so goOn comes out false.
      LogWarning("I have no serverlist and I can also not ask the user for a hostname....");
    } else if (!ServerListRefreshBusy && !Timer_AutoClose->Enabled()) {
      LogInfo("Want to connect. Get server list, and wait for result...");
      RefreshServerList("1");
      // The exchange enables Connect when it ends; this click is not over yet.
      bn_Connect_Auth->setEnabled(false);
      WaitForFarmList(*this, [this] { return ServerListComplete; });
      if (ServerListComplete && !Timer_AutoClose->Enabled()) {
        LogInfo("Server list is here. Connect...");
      } else if (Timer_AutoClose->Enabled()) {
        // The window is closing.
      } else if (cb_DoLoadBalancing->isChecked() && cb_DoAskLoadBalancingHostname->isChecked()) {
        ShowAskFirstTimePanel();
      } else {
        images_error->setVisible(true);
        // The interval is raised to at least 1 before dividing. With a 250 ms refresh interval,
        // BusyImageState becomes -20, i.e. 5000 ms worth of ticks.
        const int interval = std::max(1, Timer_RefreshServerList->Interval());
        BusyImageState = -(5000 / interval);
      }
    }
  } else {
    LogInfo("Do not DoLoadBalancing");
  }

  // 4.
  const bool velox = cb_DoVelox->isChecked();
  LogInfo(velox ? "Do Velox" : "Do not Velox");
  // Read after step 3, whose message loops may have let the box change.
  const bool loadBalancing = cb_DoLoadBalancing->isChecked();

  // 5. Host and ports.
  std::string host;
  int port = kDefaultRdpPort;
  bool tunnelled = false;
  if (loadBalancing && !ssl) {
    host = HostOfAddress(FarmAddress);
    // With Velox the connection is tunnelled on the farm's Velox port. It falls back to
    // kDefaultRdpPort when either the Velox or the RDP port yields a negative number (the -1
    // default). Without Velox it uses the farm's RDP port, or kDefaultRdpPort.
    if (velox) {
      tunnelled = true;
      port = FarmPortNumber(FarmVeloxPort, -1);
      if (port < 0 || FarmPortNumber(FarmRdpPort, -1) < 0) port = kDefaultRdpPort;
    } else {
      port = FarmPortNumber(FarmRdpPort, kDefaultRdpPort);
    }
  } else {
    const std::string text = S(Edit_Host_Auth->text());
    host = HostOfAddress(text);
    // The host is taken from the field text; ParseHostPort may change tunnelled and port, which
    // otherwise stay false and kDefaultRdpPort.
    ParseHostPort(text, tunnelled, port);
  }

  // 6. Checks; each failing one ends the click.
  bool goOn = true;
  if (host.empty() && !ssl) {
    LogWarning("Cannot connect: no hostname to connect to...");
    Dialogs().MessageBox(this, "A problem occured: I do not have a hostname to connect to...", windowTitle(),
                         MB_OK | MB_ICONQUESTION);
    goOn = false;
  } else if (velox && port == 0 && !ssl) {
    LogWarning("Cannot connect: Velox not supported by this server...");
    Dialogs().MessageBox(this, "A problem occured: Velox is not supported by this server...", windowTitle(),
                         MB_OK | MB_ICONQUESTION);
    goOn = false;
  } else {
    // This case goes on only when no auto-close is pending and load balancing is off, or its list
    // is complete, or SSL is on with a user name. Example: load balancing on, list incomplete and
    // SSL off gives false.
    goOn = !Timer_AutoClose->Enabled() &&
           ((loadBalancing && ServerListComplete) || !loadBalancing ||
            (ssl && !Edit_UserName_Auth->text().isEmpty()));
  }

  if (goOn) {
    // 7. The connection file.
    if (!rb_MultipleConnectionUsage->isChecked()) {
      // Single-connection usage writes the farm's file in the app data folder. Multiple-connection
      // usage writes the chosen file in the chosen folder, named through AddRdpExtension, and
      // writes nothing when no file is chosen.
      Write_RDP_file(AddPathDelimiter(GetAppDataDir()) + GetFarmRdpFileName(), "3");
    } else if (cmbx_FolderMultipleConnectionsRDPFiles->currentIndex() >= 0) {
      Write_RDP_file(AddPathDelimiter(S(ed_FolderMultipleConnectionsRDPFiles->text())) +
                         AddRdpExtension(S(cmbx_FolderMultipleConnectionsRDPFiles->currentText())),
                     "4");
    }

    // 8. The launcher of an earlier connection.
    FreeRdpLauncher(RDPObject);
    RDPObject = nullptr;

    // 9.-16.
    try {
      // From here on, every exception is caught below, where the window is shown again and the
      // launcher held in RDPObject is freed.
      tform_rdesktop17_RDPObject* launcher = NewLauncher();
      if (PrepareLauncher) PrepareLauncher(*launcher);
      // The session id also becomes the launcher's server working directory a few lines down.
      SetSessionId("mreb" + NowCompactStamp());

      // 10.
      const bool allMonitors = cb_FullScreenAllMonitors->isEnabled() && cb_FullScreenAllMonitors->isChecked();
      const int sizeIndex = cb_Desktopsize->currentIndex();
      // All monitors counts only when its box is both enabled and checked.
      if (allMonitors)
        LogInfo("Do fullscreen on all monitors");
      else if (sizeIndex == 6 || sizeIndex == 5)
        LogInfo("Do fullscreen: " + std::to_string(sizeIndex));
      else
        LogInfo("Do not seamless");
      launcher->SetServerWorkingDir(SessionId());

      // 11.
      hide();

      // 12. Geometry.
      const SessionGeometry g = ComputeSessionGeometry(Screens(), allMonitors, sizeIndex, DesktopWidth, DesktopHeight,
                                                       MonitorLeft, MonitorTop, FullScreenWorkaround);
      if (g.noTaskbar) LogInfo("..no taskbar..");
      launcher->SetScreenMode(g.screenMode);
      launcher->SetDesiredScreenWidth(g.width);
      launcher->SetDesiredScreenHeight(g.height);
      ProcessMessages();
      // A close handled just now has freed the launcher: nothing is left to start.
      if (CloseCleanupDone || RDPObject != launcher) return;
      launcher->SetShowConnectionBar(cb_DisplayConnectionBar->isChecked());

      // 13. Titles.
      LogInfo("RDP object: set properties");
      const std::string user = S(Edit_UserName_Auth->text());
      // Caption example: user "u1" on host "h1" gives "u1 :: h1"; an empty user name gives "h1".
      const std::string base = user.empty() ? host : user + " :: " + host;
      SetCaptionModeTags(base);
      launcher->SetCaption(base);

      // 14. Size.
      launcher->SetScreenLeft(0);
      launcher->SetScreenTop(0);
      int width = g.width;
      int height = g.height;
      static const int kLimits[2][2] = {{1600, 1200}, {1280, 1024}};
      // Each failed try lowers the size to at most 1600x1200, then to at most 1280x1024; a third
      // failure throws. If kMaxSessionSide rejects 1920x1080, it becomes 1600x1080, then
      // 1280x1024. A zero side cannot be raised by std::min and ends in the exception after two
      // warnings.
      for (int attempt = 0; !SizeTaken(width, height); ++attempt) {
        const std::string wanted = std::to_string(width) + " x " + std::to_string(height);
        if (attempt == 2) throw std::runtime_error("Can not do desired width x height: " + wanted);
        LogWarning("Can not do desired width x height: " + wanted);
        width = std::min(width, kLimits[attempt][0]);
        height = std::min(height, kLimits[attempt][1]);
      }
      launcher->SetScreenWidth(width);
      launcher->SetScreenHeight(height);
      LogInfo("left:   0");
      LogInfo("top:    0");
      LogInfo("width:  " + std::to_string(width));
      LogInfo("height: " + std::to_string(height));

      // 15. Settings.
      int colors = 24;
      static const int kDepths[5] = {8, 15, 16, 24, 32};
      // Items 0..4 map to 8, 15, 16, 24 and 32 bits; no selection or any other item keeps 24.
      if (const int item = cb_Colors->currentIndex(); item >= 0 && item <= 4) colors = kDepths[item];
      launcher->SetColorDepth(colors);
      LogInfo("Colors: " + std::to_string(colors));

      // Items 1 and 2 pass as they are; no selection (-1) or any other item becomes 0.
      auto mode012 = [](int item) { return item == 1 || item == 2 ? item : 0; };
      launcher->SetSoundMode(mode012(cbx_Sound->currentIndex()));
      launcher->SetWindowsKeyMode(mode012(cbx_WindowsKeys->currentIndex()));

      std::string keyboard;
      // No selection, or the "(default)" item, leaves the keyboard empty.
      if (cbx_KeyboardLayout->currentIndex() >= 0 && S(cbx_KeyboardLayout->currentText()) != "(default)")
        keyboard = S(cbx_KeyboardLayout->currentText());
      launcher->SetKeyboard(keyboard);

      int kind = cb_RDPbinary->currentIndex();
      // Any other client item, -1 included, is reset to 0, both for the launcher and in the box
      // itself.
      if (kind != 0 && kind != 1) {
        kind = 0;
        cb_RDPbinary->setCurrentIndex(0);
      }
      launcher->SetClientKind(static_cast<uint8_t>(kind));
      LogInfo(kind == 0 ? "using rdesktop" : "using xfreerdp");

      std::string keymaps;
      const KeymapFolderChecks& checks = KeymapChecks();
      // A keymap check function, when set, supplies the folder; otherwise the stored folder for
      // the chosen client is used. The launcher's working directory is that folder's parent.
      if (kind == 0)
        keymaps = checks.findRdesktopKeymaps ? checks.findRdesktopKeymaps() : RdesktopKeymapFolder;
      else
        keymaps = checks.findFreerdpKeymaps ? checks.findFreerdpKeymaps() : XfreerdpKeymapFolder;
      launcher->SetClientWorkingDir(KeymapsParentFolder(keymaps));

      launcher->SetRedirectDisk(cb_ConnectDiskDrives->isChecked());
      std::string printer;
      if (cb_ConnectPrinters->isChecked() && cbx_LocalPrinters1->currentIndex() >= 0) {
        // The list shows descriptions; the program prints through the queue name.
        const std::vector<std::string> devices = PrinterDevices();
        // The item index picks the matching entry of PrinterDevices; when that list is shorter
        // than the box, the shown text is used instead.
        const auto item = static_cast<std::size_t>(cbx_LocalPrinters1->currentIndex());
        printer = item < devices.size() ? devices[item] : S(cbx_LocalPrinters1->currentText());
      }
      launcher->SetPrinter(printer);

      const std::string domainText = S(Edit_Domain_Auth->text());
      const bool hasDomain = !domainText.empty() && domainText != "...";
      launcher->SetUserName(kind == 0 && hasDomain ? domainText + "\\" + user : user);
      const int performance = cb_Performance->currentIndex();
      // Items 1 and 2 give 'b' and 'l'; every other item, no selection included, gives 'm'.
      launcher->SetExperience(performance == 1 ? 'b' : performance == 2 ? 'l' : 'm');
      const std::string password = S(Edit_Password_Auth->text());
      // An empty password field sets no password at all.
      if (!password.empty()) launcher->SetPassword(password);
      launcher->SetDomain(hasDomain ? domainText : std::string());
      launcher->SetCustomOptions(S(edit_CustomRDPoptions->text()));
      LogInfo("RDP object: connect");

      // 16. Tunnel and start.
      const bool bar = cb_DisplayConnectionBar->isChecked();
      // One option mask serves both tunnel kinds: as OptionMask for the gateway and as
      // ClientFeatures for Velox.
      const auto mask = static_cast<int64_t>(VeloxOptionMask(*this));
      uint16_t localPort = 0;
      bool run = true;
      // SSL comes first: with both boxes checked, only the gateway tunnel is started, and its
      // DoVelox field carries the Velox choice.
      if (ssl) {
        std::string item, cert;
        if (cbx_SelectCert->currentIndex() >= 0) {
          item = S(cbx_SelectCert->currentText());
          // The listed file's name part; an item without one is encoded.
          const QVariant file = cbx_SelectCert->currentData();
          cert = file.isValid() ? S(file.toString()) : PunyEncodeUtf8(item);
        }
        LogInfo("Selected certificate: " + item + " [" + cert + "]");
        launcher->SetViaSslGateway(true);
        SslGatewayStartRequest request;
        request.LogFile = MainLogFile();
        // With load balancing the user name is sent in IPAddressOrUserName; otherwise it is
        // 127.0.0.1.
        request.IPAddressOrUserName = loadBalancing ? user : std::string("127.0.0.1");
        request.FarmMarker = loadBalancing ? 0xFFFF : 0;
        request.GatewayHost = host;
        request.GatewayPort = static_cast<uint16_t>(port);
        request.Keep = true;
        request.DoVelox = velox;
        request.ShowConnectionBar = bar;
        request.OptionMask = mask;
        request.MaxConnections = 1;
        request.CertName = cert;
        // The first function sets each candidate port on the request and starts the gateway
        // listener; the second tells whether the service left an error text. A result of 0 is
        // taken as no listener started.
        localPort = FindTunnelPort(
            [&](uint16_t local) {
              request.LocalPort = local;
              return Services().Start_SSL_TCP_Client_Server(request);
            },
            [] { return !SslLastErrorText().empty(); });
        run = localPort != 0;
      } else if (velox) {
        VeloxStartRequest request;
        request.LogFile = MainLogFile();
        request.ClientIdText = "127.0.0.1";
        request.ClientIdWord = 0;
        // The client-id word is used only when step 5 set tunnelled.
        request.UseClientIdWord = tunnelled;
        request.UpstreamHost = host;
        request.UpstreamPort = static_cast<uint16_t>(port);
        request.ShowConnectionBar = bar;
        request.ClientFeatures = mask;
        request.MaxConnections = 1;
        localPort = FindTunnelPort(
            [&](uint16_t local) {
              request.LocalPort = local;
              return Services().Start_Velox_TCP_Client_Server(request);
            },
            [] { return !VeloxLastError().empty(); });
        run = localPort != 0;
      }
      if (!run) {
        // No listener: no program runs, so no session end brings the window back.
        const std::string text = "Can not start the local listener on any port from " +
                                 std::to_string(kFirstTunnelPort) + " to " + std::to_string(kLastTunnelPort);
        LogError(text);
        ResetAfterSession();
        setVisible(true);
        Dialogs().MessageBox(this, Q("A problem occured: " + text + "..."), windowTitle(), MB_OK | MB_ICONWARNING);
      } else {
        if (ssl || velox) {
          launcher->SetServer("127.0.0.1");
          launcher->SetPort(localPort);
        } else {
          launcher->SetServer(host);
          launcher->SetPort(port);
        }
        launcher->RunClient();
      }
    } catch (const std::exception& e) {
      // 17.
      LogError(std::string("Exception RDP object: ") + e.what());
      // The window hidden before the geometry step is shown again and the launcher is freed, so
      // the next click starts from a new one.
      setVisible(true);
      FreeRdpLauncher(RDPObject);
      RDPObject = nullptr;
    } catch (...) {
      LogError("Exception RDP object: unknown");
      setVisible(true);
      FreeRdpLauncher(RDPObject);
      RDPObject = nullptr;
    }
  }

  // 18.
  bn_Connect_Auth->setEnabled(true);
  TakeOverFarmName();
  LogInfo("End Connect");
}
