// An errno that no Win32 error stands for keeps what failed: an
// application-defined Win32 code holding the errno, whose message is the
// kernel's text and whose condition is the errno's.
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "layer_support.hpp"

namespace layer {
namespace {

TEST(KernelError, HasTheKernelsTextAndCondition)
{
    for (int err : {EXDEV, ETIMEDOUT, EOVERFLOW}) {
        SCOPED_TRACE(std::strerror(err));
        boost::system::error_code error = winpipe::win32_error(winpipe::errnoError(err));
        EXPECT_NE(error.message().find(std::strerror(err)), std::string::npos) << error.message();
        EXPECT_EQ(error.default_error_condition(),
                  boost::system::error_condition(err, boost::system::generic_category()));
    }
    // The bit alone is no errno.
    EXPECT_EQ(winpipe::win32_error(0x20000000).message(), "Unknown error 536870912");
}

}  // namespace
}  // namespace layer
