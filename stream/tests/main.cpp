#include <gtest/gtest.h>

#include <csignal>

extern "C" {
#include <libavutil/log.h>
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Damaged test streams make the decoders complain; the tests check the outcome instead.
    av_log_set_level(AV_LOG_QUIET);
    return RUN_ALL_TESTS();
}
