#include "CImagePrivacy.h"

#include "ui_ImagePrivacyDlg.h"

CImagePrivacy::CImagePrivacy(Privacy privacy, QWidget* parent)
    : RadioChoiceDialog(static_cast<int>(privacy), QStringLiteral("imagePrivacyDialog"),
                        QStringLiteral("Image Privacy"), parent),
      ui(std::make_unique<Ui::ImagePrivacyForm>()) {
    ui->setupUi(page());
    setChoices({ui->publicButton, ui->privateButton},
               {privacyCommands.begin(), privacyCommands.end()});
}

CImagePrivacy::~CImagePrivacy() = default;
