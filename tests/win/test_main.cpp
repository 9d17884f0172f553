// The tests' main: the children the tests start must not inherit this
// process's own standard streams (ctest's pipes), or a child (or the console
// host wine gives it) would keep ctest waiting for the end of its output.
#include <windows.h>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(which);
        if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
