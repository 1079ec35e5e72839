// Handlers of areas that are not built yet. Each area removes its group here
// when it gets its own source file.
#include "session/main_window.h"

// ==== life cycle
void Tform_XClient::FormCreate() {}
void Tform_XClient::FormShow() {}
void Tform_XClient::FormClose(bool& hideOnly) { hideOnly = false; }
void Tform_XClient::FormDestroy() {}
void Tform_XClient::FormResize() {}
void Tform_XClient::CloseCleanup() {}
void Tform_XClient::Timer_AutoCloseTimer(KxTimer*) {}
void Tform_XClient::App_CustomExceptionHandler_Exception(const std::string&) {}
void Tform_XClient::bn_Close_AuthClick() { close(); }
void Tform_XClient::PageControl_jolMouseDown(Qt::MouseButtons, Qt::KeyboardModifiers) {}
void Tform_XClient::PageControl_jolChange() {}
std::string Tform_XClient::SetCaptionModeTags(const std::string& base) { return base; }
void Tform_XClient::ResetAfterSession() {}
void Tform_XClient::UpdateFarmNameAndSave(const std::string&) {}
std::string Tform_XClient::CurrentRdpFilePath() const { return {}; }
// ==== end life cycle

// ==== connect road
void Tform_XClient::bn_Connect_AuthClick() {}
bool Tform_XClient::ParseHostPort(const std::string&, bool&, int&) { return false; }
// ==== end connect road

// ==== work timer
void Tform_XClient::Timer_GetMeAnUpdateLoggingTimer(KxTimer*) {}
// ==== end work timer

// ==== connection files
void Tform_XClient::Read_RDP_file(const std::string&) {}
std::string Tform_XClient::Write_RDP_file(const std::string&, const std::string&) { return {}; }
// ==== end connection files

// ==== connection manager
void Tform_XClient::ApplyConnectionUsageMode(const std::string&, bool) {}
void Tform_XClient::rb_SingleConnectionUsageClick() {}
void Tform_XClient::rb_MultipleConnectionUsageClick() {}
void Tform_XClient::bn_FolderMultipleConnectionsRDPFilesClick() {}
void Tform_XClient::ReadAllRdpFiles() {}
std::string Tform_XClient::CreateFirstConnection() { return {}; }
void Tform_XClient::cmbx_FolderMultipleConnectionsRDPFilesChange() {}
void Tform_XClient::bn_MultipleConnectionsRDPFiles_RenameClick() {}
void Tform_XClient::bn_MultipleConnectionsRDPFiles_DeleteClick() {}
void Tform_XClient::bn_MultipleConnectionsRDPFiles_DuplicateClick() {}
// ==== end connection manager

// ==== window settings
void Tform_XClient::WriteAllIniValues() {}
void Tform_XClient::ReadAllIniValues() {}
// ==== end window settings

// ==== settings tab
void Tform_XClient::InitSettings() {}
void Tform_XClient::FillMonitorInfo() {}
void Tform_XClient::ApplyLanguageTexts() {}
void Tform_XClient::cb_DesktopsizeChange() {}
void Tform_XClient::edit_Desktopsize_widthChange() {}
void Tform_XClient::edit_Desktopsize_heightChange() {}
void Tform_XClient::cb_DoVeloxClick() {}
void Tform_XClient::cb_DoSSLGatewayClick() {}
void Tform_XClient::cb_ConnectPrintersClick() {}
void Tform_XClient::cbx_PSPDFPrinterFilesSelectChange() {}
void Tform_XClient::cb_RDPbinaryChange() {}
int Tform_XClient::GetCompactFormHeight() const { return 390; }
int Tform_XClient::GetFullFormHeight() const { return 700; }
// ==== end settings tab

// ==== farm list
void Tform_XClient::Read_V001C003_file(const std::string&, bool) {}
void Tform_XClient::RefreshServerList(const std::string&) {}
void Tform_XClient::ShowAskFirstTimePanel() {}
void Tform_XClient::HandleServerListTcpError() {}
void Tform_XClient::Timer_RefreshServerListTimer(KxTimer*) {}
void Tform_XClient::bn_GetListClick() {}
void Tform_XClient::bn_OkFirstTimeServer_AskFirstTimeClick() {}
void Tform_XClient::bn_OtherFarm_AuthClick() {}
void Tform_XClient::cb_DoLoadBalancingClick() {}
void Tform_XClient::cb_DoAskLoadBalancingHostnameClick() {}
void Tform_XClient::Edit_UserName_AuthChange() {}
// ==== end farm list

// ==== system probe
void Tform_XClient::Timer_LinuxTimer(KxTimer*) {}
// ==== end system probe

// ==== keyboard maps
void Tform_XClient::FillKeyboardLayouts() {}
// ==== end keyboard maps

// ==== printers
void Tform_XClient::ShowPrinterDialog() {}
void Tform_XClient::ClosePrinterDialog() {}
void Tform_XClient::cbx_LocalPrintersChange() {}
// ==== end printers

// ==== support zip
void Tform_XClient::bn_ZipClick() {}
// ==== end support zip

// ==== certificate lists
void Tform_XClient::LoadCertificateList() {}
// ==== end certificate lists
