// Status records: the sink with its context, and the outbox ring that keeps
// records when no sink is installed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/status.h"

namespace {

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ClearStatusOutbox();
    Counters() = ScanCounters{};
  }
  void TearDown() override {
    SetStatusSink(nullptr);
    ClearStatusOutbox();
    Counters() = ScanCounters{};
  }
};

// A sink that collects the records it gets into the vector it is given.
bool Collect(void* context, const StatusLine& s) {
  static_cast<std::vector<StatusLine>*>(context)->push_back(s);
  return s.counters[0] != 99;   // the sink's answer is SendStatusLine's
}

TEST_F(StatusTest, TheSinkGetsItsContextAndDecidesTheResult) {
  std::vector<StatusLine> got;
  SetStatusSink(Collect, &got);
  Counters().totalFiles = 7;
  CopyText(Status().currentFile, sizeof Status().currentFile, "C:\\A.COM");
  EXPECT_TRUE(SendStatusLine(true));
  Counters().totalFiles = 99;
  EXPECT_FALSE(SendStatusLine(false));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].counters[0], 7);
  EXPECT_STREQ(got[0].currentFile, "C:\\A.COM");
  EXPECT_TRUE(StatusOutbox().empty());   // nothing went to the outbox

  SetStatusSink(nullptr);
  EXPECT_TRUE(SendStatusLine(false));
  EXPECT_EQ(StatusOutbox().size(), 1u);
  EXPECT_EQ(got.size(), 2u);
}

TEST_F(StatusTest, AFullOutboxOverwritesItsOldestRecordInOrder) {
  const size_t extra = 5;
  for (size_t i = 0; i < kStatusOutboxLimit + extra; i++) {
    Counters().totalFiles = (int32_t)i;
    SendStatusLine(false);
  }
  ASSERT_EQ(StatusOutbox().size(), kStatusOutboxLimit);
  EXPECT_EQ(StatusOutbox()[0].counters[0], (int32_t)extra);
  EXPECT_EQ(StatusOutbox().back().counters[0], (int32_t)(kStatusOutboxLimit + extra - 1));
  int32_t expect = (int32_t)extra;
  for (const StatusLine& s : StatusOutbox()) {
    ASSERT_EQ(s.counters[0], expect);
    expect++;
  }
  ClearStatusOutbox();
  Counters().totalFiles = 1;
  SendStatusLine(false);
  ASSERT_EQ(StatusOutbox().size(), 1u);
  EXPECT_EQ(StatusOutbox()[0].counters[0], 1);
}

}  // namespace
