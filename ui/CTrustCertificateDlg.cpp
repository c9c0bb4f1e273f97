/*
 * Fills the trust dialog from the certificate details and wires its buttons; AskToTrustCertificate
 * builds one on the stack, runs it modally and turns Accepted into true. The warning that the
 * certificate changed, and an extra row with the fingerprint trusted before, appear only when the
 * problem is Changed. Default and focus rest on Cancel, so accepting takes a deliberate press of
 * Trust.
 */
#include "CTrustCertificateDlg.h"

#include "ModalRun.h"
#include "ResourceStrings.h"
#include "StringIds.h"
#include "ui_TrustCertificateDlg.h"

#include <QLabel>
#include <QPushButton>

namespace {

// The certificate fields are UTF-8 text, hence fromStdString.
QString text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

} // namespace

CTrustCertificateDlg::CTrustCertificateDlg(const http::CertificateDetails& details, QWidget* parent)
    : QDialog(parent), ui(std::make_unique<Ui::TrustCertificateForm>()) {
    ui->setupUi(this);
    setObjectName(QStringLiteral("trustCertificateDialog"));
    ui->changedLabel->setVisible(details.problem == http::CertificateProblem::Changed);
    ui->problemLabel->setText(text(http::certificateProblemSentence(details)));
    ui->hostValue->setText(text(http::certificateAddress(details)));
    ui->subjectValue->setText(text(details.subject));
    ui->issuerValue->setText(text(details.issuer));
    ui->validFromValue->setText(text(details.validFrom));
    ui->validUntilValue->setText(text(details.validUntil));
    ui->fingerprintValue->setText(text(http::groupedFingerprint(details.fingerprint)));
    // A changed certificate: the one trusted before beside it, to compare group by group.
    if (details.problem == http::CertificateProblem::Changed && !details.trustedBefore.empty()) {
        auto* label =
            new QLabel(QString::fromStdU16String(LoadResString(IDS_TRUSTED_BEFORE)), this);
        auto* value = new QLabel(text(http::groupedFingerprint(details.trustedBefore)), this);
        value->setObjectName(QStringLiteral("trustedBeforeValue"));
        // Plain text and mouse-selectable: the fingerprint is shown literally and can be copied to
        // compare.
        value->setTextFormat(Qt::PlainText);
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // The new row goes below every row the form's layout already holds.
        const int row = ui->detailsLayout->rowCount();
        ui->detailsLayout->addWidget(label, row, 0);
        ui->detailsLayout->addWidget(value, row, 1);
    }
    // Trusting is a choice the user makes, never what Enter does by default.
    trust = ui->buttons->addButton(QStringLiteral("Trust"), QDialogButtonBox::AcceptRole);
    trust->setObjectName(QStringLiteral("trustButton"));
    // With autoDefault off, Trust does not become the default button when it takes the focus.
    trust->setAutoDefault(false);
    QPushButton* cancel = ui->buttons->button(QDialogButtonBox::Cancel);
    cancel->setDefault(true);
    cancel->setFocus();
    connect(ui->buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

CTrustCertificateDlg::~CTrustCertificateDlg() = default;

bool AskToTrustCertificate(QWidget* parent, const http::CertificateDetails& details) {
    CTrustCertificateDlg dialog(details, parent);
    return RunModal(dialog) == QDialog::Accepted;
}
