/*
 * Uses in-memory and failing writers to show that a line reaches both sides when all goes well,
 * that a failure on either side still lets the other side receive the line, and that the failure
 * becomes the returned status. When both sides fail, the first side's message is the one returned.
 */
#include "app/fanout_writer.h"

#include <gtest/gtest.h>

#include "testing/writers.h"

namespace larkpost::app {
namespace {

using testing::FailingWriter;
using testing::StringWriter;

TEST(FanoutWriter, EachSideGetsEveryLineWhateverTheOtherDid) {
  {
    StringWriter out, file;
    FanoutWriter w(&out, &file);
    EXPECT_TRUE(w.Write("line\n").ok());
    EXPECT_EQ(out.data, "line\n");
    EXPECT_EQ(file.data, "line\n");
  }
  {
    FailingWriter out("write /dev/stdout: Bad file descriptor");
    StringWriter file;
    FanoutWriter w(&out, &file);
    base::Status st = w.Write("line\n");
    EXPECT_EQ(st.message(), "write /dev/stdout: Bad file descriptor");
    EXPECT_EQ(file.data, "line\n");  // the log file still has the line
  }
  {
    StringWriter out;
    FailingWriter file("write app.log: No space left on device");
    FanoutWriter w(&out, &file);
    EXPECT_EQ(w.Write("line\n").message(), "write app.log: No space left on device");
    EXPECT_EQ(out.data, "line\n");
  }
  {
    FailingWriter out("first"), file("second");
    FanoutWriter w(&out, &file);
    EXPECT_EQ(w.Write("line\n").message(), "first");
    // The second writer was still called once, even though the first had already failed.
    EXPECT_EQ(file.writes, 1);
  }
}

}  // namespace
}  // namespace larkpost::app
