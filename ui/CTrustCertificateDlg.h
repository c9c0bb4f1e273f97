#pragma once

#include "CertificateDetails.h"

#include <QDialog>
#include <memory>

class QPushButton;

namespace Ui {
class TrustCertificateForm;
}

// Asks whether to trust a service's certificate that was refused: it says why, warns when the
// certificate is not the one trusted before, and shows the host, subject, issuer, validity and
// SHA-256 fingerprint. "Trust" accepts the dialog, "Cancel" (the default) and Escape reject it.
// It stores nothing: the caller does.
class CTrustCertificateDlg final : public QDialog {
    Q_OBJECT

public:
    explicit CTrustCertificateDlg(const http::CertificateDetails& details,
                                  QWidget* parent = nullptr);
    ~CTrustCertificateDlg() override;

    QPushButton* trustButton() const { return trust; }

private:
    std::unique_ptr<Ui::TrustCertificateForm> ui;
    QPushButton* trust = nullptr;
};

// Runs the dialog (through RunModal) on the interface thread; true when the user chose Trust.
bool AskToTrustCertificate(QWidget* parent, const http::CertificateDetails& details);
