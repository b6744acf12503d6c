/*
 * Checks that the error header builds and links, using its UTF-8 message constant.
 */
#include <gtest/gtest.h>
#include "platform/error.hpp"
TEST(Smoke, Builds) { EXPECT_EQ(vardek::platform::utf8_error_message, std::string("stream did not contain valid UTF-8")); }
