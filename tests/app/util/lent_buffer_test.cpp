#include "app/util/lent_buffer.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using app::util::LentBuffer;

TEST(LentBuffer, BlocksGoBackToTheThreadAndABurstsBlocksLeaveOnceIdle) {
    boost::asio::io_context context;
    {
        LentBuffer a = LentBuffer::Borrow();
        LentBuffer b = LentBuffer::Borrow();
        LentBuffer c = LentBuffer::Borrow();
        EXPECT_EQ(LentBuffer::LentOnThisThread(), 3u);
        a.Fill(100);
        b.Fill(LentBuffer::kBlockSize);  // a burst filled this one
    }
    EXPECT_EQ(LentBuffer::LentOnThisThread(), 0u);
    EXPECT_EQ(LentBuffer::SpareOnThisThread(), 2u) << "a few are kept for the next reads";

    // Borrowed again before the thread was idle long enough: nothing goes yet.
    LentBuffer::TrimWhenIdle(context.get_executor());
    { LentBuffer again = LentBuffer::Borrow(); }
    context.run_one();
    EXPECT_EQ(LentBuffer::SpareOnThisThread(), 2u);

    // Then idle: the block the burst filled goes back to the system, the other stays.
    context.run();
    EXPECT_EQ(LentBuffer::SpareOnThisThread(), 1u);
}

}  // namespace
