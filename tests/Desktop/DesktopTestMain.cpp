// The desktop suite runs with one QApplication for the whole program, offscreen; the D-Bus tests
// find a private session bus (tests/support/with-session-bus.sh starts one per test).
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora Drive"));
    return RUN_ALL_TESTS();
}
