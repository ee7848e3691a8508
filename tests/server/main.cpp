// The server tests need a QCoreApplication (sockets, processes) but run no
// event loop: every wait is a bounded blocking call.
#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
