#include "console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "test_support.hpp"

namespace orvo {
namespace {

using test::readFile;
using test::TempDir;

TEST(Format, FillsDirectivesInOrder) {
  EXPECT_EQ(format("docker run failed: %v", Error{"exit status 125"}),
            "docker run failed: exit status 125");
  EXPECT_EQ(format("    Container:  running (%s)", std::string("Up 2 hours")),
            "    Container:  running (Up 2 hours)");
  EXPECT_EQ(format("%s and %v", "a", Error{"b"}), "a and b");
  // Values are inserted unchanged, even when they hold directives.
  EXPECT_EQ(format("[%s]", "%s %v %%"), "[%s %v %%]");
  EXPECT_EQ(format("100%% sure"), "100% sure");
  // Unknown directives and directives without a value stay as they are.
  EXPECT_EQ(format("%d %s %"), "%d %s %");
}

TEST(WriteOut, HandsEachMessageOverAtOnce) {
  TempDir dir;
  const std::string path = dir / "out";
  test::ScopedRedirect redirect(STDOUT_FILENO, path);
  print("==> %s\n", "first");
  // Visible in the file before anything else happens: nothing is buffered.
  EXPECT_EQ(readFile(path), "==> first\n");
  writeOut(".");
  EXPECT_EQ(readFile(path), "==> first\n.");
}

TEST(WriteOut, DeliversAMessageLargerThanAPipeWhole) {
  // A write to a pipe may be partial; the rest must follow, in order.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  std::string message;
  for (int i = 0; message.size() < 1'000'000; ++i) {
    message += std::to_string(i) + ",";
  }
  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) {
      received.append(buffer, static_cast<std::size_t>(got));
    }
  });
  {
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[1]);
    writeOut(message);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
  }
  reader.join();
  ::close(ends[0]);
  EXPECT_EQ(received.size(), message.size());
  EXPECT_TRUE(received == message);
}

TEST(EscapeControls, MakesControlCharactersVisible) {
  EXPECT_EQ(escapeControls("0x1a2b"), "0x1a2b");
  EXPECT_EQ(escapeControls(""), "");
  EXPECT_EQ(escapeControls("0x1\x1b[2J\x07"), "0x1\\x1b[2J\\x07");
  EXPECT_EQ(escapeControls(std::string("a\0b\x7f\n\r\t", 7)),
            "a\\x00b\\x7f\\x0a\\x0d\\x09");
  // C1 controls (U+009B is a one-character CSI) and their neighbours.
  EXPECT_EQ(escapeControls("\xC2\x9B"
                           "2J\xC2\x80"),
            "\\u009b2J\\u0080");
  EXPECT_EQ(escapeControls("\xC2\xA0\xC2\x7F"), "\xC2\xA0\xC2\\x7f");
  EXPECT_EQ(escapeControls("h\xC3\xB6he"), "h\xC3\xB6he");
}

TEST(EscapeControls, MakesBidirectionalControlsVisible) {
  struct Case {
    std::string text;
    std::string shown;
  };
  for (const Case& c : {
           // The embeddings and overrides, U+202A to U+202E.
           Case{"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD",
                "\\u202a\\u202b\\u202c\\u202d"},
           Case{"Up 3 minutes\xE2\x80\xAE)setunim 3 pU",
                "Up 3 minutes\\u202e)setunim 3 pU"},
           // The isolates, U+2066 to U+2069.
           Case{"0x1\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
                "0x1\\u2066\\u2067\\u2068\\u2069"},
           // The marks U+200E, U+200F and U+061C.
           Case{"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "\\u200e\\u200f\\u061c"},
           // Their neighbours are text: U+200D, U+2010, U+2029, U+202F,
           // U+2065, U+206A, U+061B, U+061D.
           Case{"\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF"
                "\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B\xD8\x9D",
                "\xE2\x80\x8D\xE2\x80\x90\xE2\x80\xA9\xE2\x80\xAF"
                "\xE2\x81\xA5\xE2\x81\xAA\xD8\x9B\xD8\x9D"},
           // Cut short, or in an overlong form (here of U+009B), bytes are
           // no character and pass as they stand.
           Case{"a\xE2\x80", "a\xE2\x80"},
           Case{"\xE2\xAE", "\xE2\xAE"},
           Case{"\xE0\x82\x9B", "\xE0\x82\x9B"},
           // A control byte inside a sequence is escaped as a byte.
           Case{"\xE2\x80\x1b", "\xE2\x80\\x1b"},
       }) {
    EXPECT_EQ(escapeControls(c.text), c.shown) << c.shown;
  }
}

TEST(EscapeControls, CanShowBytesThatAreNotUtf8) {
  struct Case {
    std::string text;
    std::string shown;
  };
  for (const Case& c : {
           Case{"0xab\xFF\xFE"
                "cd",
                "0xab\\xff\\xfecd"},
           // A cut-short sequence is each of its bytes; what follows is read
           // afresh, valid characters and controls as escapeControls has
           // them.
           Case{"caf\xE9/data", "caf\\xe9/data"},
           Case{"\xE2\x82\xC3\xB6\x1b\xC2\x9B",
                "\\xe2\\x82\xC3\xB6\\x1b\\u009b"},
           Case{"h\xC3\xB6he \xF0\x9F\x98\x80", "h\xC3\xB6he \xF0\x9F\x98\x80"},
       }) {
    EXPECT_EQ(escapeControlsAndInvalidUtf8(c.text), c.shown) << c.shown;
  }
}

TEST(FailDeathTest, PrintsItsLineAndExitsWithStatusOne) {
  TempDir dir;
  const std::string path = dir / "out";
  EXPECT_EXIT(
      {
        test::ScopedRedirect redirect(STDOUT_FILENO, path);
        fail("docker run failed: %v", Error{"exit status 125"});
        writeOut("after fail\n");  // must never run
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EQ(readFile(path), "docker run failed: exit status 125\n");
}

}  // namespace
}  // namespace orvo
