#include "TemporaryEnvironment.h"

#include <QApplication>
#include <gmock/gmock.h>

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Whatever QApplication itself writes (font caches, for one) goes to a temporary home
    // too; each test then sets up an environment of its own.
    const TemporaryEnvironment processEnvironment;
    QApplication application(argc, argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
