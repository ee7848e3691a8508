// Leaks one button's worth of settings on purpose; the leak check must report
// it (see tests/button/CMakeLists.txt). Nothing else happens here.

#include "RectangleButton.h"

#include <QApplication>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    TFlatRectButton button;
    // Allocated through the same owner-aware constructor the button uses,
    // then dropped.
    static_cast<void>(new TSubSetting(&button));
    return 0;
}
