// The end-to-end suite runs offscreen with one QApplication per process (with-keyring.sh starts a
// process per test): the application's own tests put DriveApp together in it.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
