// The certificate combo of the Settings tab.
#include "foundation/names.h"
#include "foundation/utils.h"
#include "session/main_window.h"
#include "session/gui/text.h"
#include "sslgateway/client_cert_list.h"

using window_text::Q;

// Each item shows the certificate's common name and carries the name part
// of its file name: the connect road hands that to the gateway, so the file
// the user chose is the file opened, whatever its common name says.
void Tform_XClient::LoadCertificateList() {
  cbx_SelectCert->clear();
  for (const ClientCertChoice& choice : ListClientCertificates(AddPathDelimiter(ComputeAppDataDir()) + "certs"))
    cbx_SelectCert->addItem(Q(choice.Caption), Q(choice.CertName));
}
