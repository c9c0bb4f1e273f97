#include "CImagePrivacy.h"

#include "ResourceStrings.h"
#include "StringIds.h"
#include "ui_ImagePrivacyDlg.h"

CImagePrivacy::CImagePrivacy(Privacy privacy, QWidget* parent)
    : RadioChoiceDialog(static_cast<int>(privacy), QStringLiteral("imagePrivacyDialog"),
                        QStringLiteral("Image Privacy"), parent),
      ui(std::make_unique<Ui::ImagePrivacyForm>()) {
    ui->setupUi(page());
    setChoices({ui->publicButton, ui->privateButton},
               {privacyCommands.begin(), privacyCommands.end()});
    // Uploads carry the privacy one by one: a change cannot reach the pictures already out, and
    // the user must not believe it did.
    ui->scopeLabel->setText(QString::fromStdU16String(LoadResString(IDS_PRIVACY_FROM_NOW_ON)));
}

CImagePrivacy::~CImagePrivacy() = default;
