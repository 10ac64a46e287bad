/*
 * Checks that SetCurrentThreadName names the calling thread alone and cuts long names to 15 bytes,
 * the most Linux keeps besides the ending null. Names are set in short-lived threads, so the test
 * runner's own thread keeps its name.
 */
#include "service/util/thread/thread.h"

#include <pthread.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace service::util {
namespace {

// The name a started thread reports for itself after naming itself.
std::string NameSeenBy(const std::string& given) {
  std::string seen;
  std::thread([&] {
    SetCurrentThreadName(given);
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) == 0) seen = buf;
  }).join();
  // The join has finished by now, so reading seen is no race; it stays empty if the name couldn't
  // be read.
  return seen;
}

TEST(ThreadName, StartedThreadReportsItsName) {
  struct Case {
    std::string given, want;
  };
  const Case cases[] = {
      {"tf-mq-io", "tf-mq-io"},
      {"tf-exactly-15by", "tf-exactly-15by"},
      {"tf-longer-than-fifteen", "tf-longer-than-"},  // cut, not refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(NameSeenBy(c.given), c.want);
  }
}

TEST(ThreadName, OnlyTheCallingThreadIsNamed) {
  char before[64] = {}, after[64] = {};
  ASSERT_EQ(pthread_getname_np(pthread_self(), before, sizeof before), 0);
  EXPECT_EQ(NameSeenBy("tf-other"), "tf-other");
  ASSERT_EQ(pthread_getname_np(pthread_self(), after, sizeof after), 0);
  EXPECT_STREQ(before, after);
}

}  // namespace
}  // namespace service::util
