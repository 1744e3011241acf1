// The uninstall suite moves items to the sandbox's Trash through the Qt workspace, whose answers
// come through the Qt event loop: one QCoreApplication for the whole program.
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
