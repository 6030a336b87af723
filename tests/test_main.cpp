// The entry of every test program: GoogleTest's, with SIGPIPE ignored for the whole test
// process, so that writing to a console that has gone fails with EPIPE instead of killing
// the tests. The consoles the tests start get the default SIGPIPE back.

#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
