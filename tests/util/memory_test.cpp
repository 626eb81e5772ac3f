// When a job hands memory back: the two measures of what it built (the process's growth, what
// its reads built) and the idle level a burst of overlapping jobs is held to. The process is
// measured by a stand-in the test sets, so each case says what the process did; whether a trim
// happened is read from give_back_count().
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/memory.h"

using namespace drelva;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The process as the jobs below see it: a base level (the real one, so jobs of other tests in
// this process are not trimmed for it) plus what each step says it grew.
std::size_t base_level = 0;
std::size_t grown = 0;
std::size_t stand_in() noexcept { return base_level + grown; }

class JobMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_level = anonymous_resident_bytes();
    grown = 0;
    // One lone job at the base level that trims: the idle level is the base.
    JobMemory settle(stand_in);
    note_values_built(kGiveBackAfterGrowth);
    settle.done();
  }
  // Whether `step` made a trim.
  template <typename Step>
  static bool trims(Step&& step) {
    const std::size_t before = give_back_count();
    step();
    return give_back_count() > before;
  }
};

// `["aaaaaaaaaaaa",...]` of about `bytes`: strings too long to be kept inside their value, so
// reading it builds several times its size.
std::string strings_of(std::size_t bytes) {
  std::string text = "[";
  while (text.size() < bytes) text += R"("aaaaaaaaaaaaaaaaaaaaaaaa",)";
  text.back() = ']';
  return text;
}

TEST_F(JobMemoryTest, AReadThatBuiltMuchTrimsThoughTheProcessDidNotGrow) {
  // 2 MiB of text that builds more than 8 MiB of values, in memory the process already had.
  const std::string text = strings_of(2 * kMiB);
  const std::size_t noted_before = values_built_total();
  EXPECT_TRUE(trims([&] {
    JobMemory job(stand_in);
    {
      auto read = parse_json_strict(text);
      ASSERT_TRUE(read) << read.error().message;
    }
    job.done();
  }));
  // What the reader noted is what its values took: more than the text, within its bound.
  const std::size_t noted = values_built_total() - noted_before;
  EXPECT_GE(noted, kGiveBackAfterGrowth);
  EXPECT_GT(noted, 4 * text.size());
  EXPECT_LE(noted, kJsonMemoryAllowance + kJsonMemoryPerTextByte * text.size());
}

TEST_F(JobMemoryTest, ARefusedReadNotesWhatItBuiltBeforeTheRefusal) {
  // `[[],[],...]` takes more than the bound allows: refused, its values freed.
  std::string text = "[";
  while (text.size() < 2 * kMiB) text += "[],";
  text.back() = ']';
  const std::size_t noted_before = values_built_total();
  EXPECT_TRUE(trims([&] {
    JobMemory job(stand_in);
    EXPECT_FALSE(parse_json_strict(text));
    job.done();
  }));
  EXPECT_GT(values_built_total() - noted_before, kJsonMemoryAllowance + kJsonMemoryPerTextByte * text.size());
}

TEST_F(JobMemoryTest, ASmallReadInAProcessThatStayedDoesNotTrim) {
  const std::string text = strings_of(256 * 1024);
  EXPECT_FALSE(trims([&] {
    JobMemory job(stand_in);
    { ASSERT_TRUE(parse_json_strict(text)); }
    job.done();
  }));
}

TEST_F(JobMemoryTest, WhenAJobTrims) {
  struct Case {
    const char* what;
    std::size_t grown_at_start;  // MiB above the base when the job starts
    std::size_t grown_at_end;
    bool trims;
  };
  const Case cases[] = {
      {"it grew the process by 8 MiB", 0, 8, true},
      {"it grew the process by 7 MiB", 0, 7, false},
      {"it started 9 MiB above the idle level and grew nothing", 9, 9, true},
      {"it started 7 MiB above the idle level and grew nothing", 7, 7, false},
  };
  for (const auto& c : cases) {
    SetUp();
    grown = c.grown_at_start * kMiB;
    JobMemory job(stand_in);
    grown = c.grown_at_end * kMiB;
    EXPECT_EQ(trims([&] { job.done(); }), c.trims) << c.what;
  }
}

TEST_F(JobMemoryTest, TheJobThatEndsABurstTrimsWhatTheBurstGrew) {
  // Four jobs overlap, each starting 2 MiB above the last and ending 7 MiB above its start:
  // none grows the process by 8 MiB over its own run, together they grow it by 13 MiB.
  std::vector<std::unique_ptr<JobMemory>> jobs;
  for (std::size_t i = 0; i < 4; ++i) {
    grown = i * 2 * kMiB;
    jobs.push_back(std::make_unique<JobMemory>(stand_in));
  }
  auto end = [&](std::size_t i) {
    grown = (i * 2 + 7) * kMiB;
    return trims([&] { jobs[i]->done(); });
  };
  EXPECT_FALSE(end(0));  // 7 MiB above the idle level
  EXPECT_TRUE(end(1));   // 9 MiB above it; the trim gave nothing back (the others hold it)
  // While jobs overlap, what the last trim left is the level to pass: 2 MiB above it.
  EXPECT_FALSE(end(2));
  // The last ends the burst, 13 MiB above the idle level: trimmed.
  EXPECT_TRUE(end(3));
  jobs.clear();

  // What the trim could not give back is in use: the next lone job is not trimmed for it.
  EXPECT_FALSE(trims([&] {
    JobMemory next(stand_in);
    next.done();
  }));
}

TEST_F(JobMemoryTest, AJobThatEndsWithoutDoneRunsNoLonger) {
  // Ran out of memory: destroyed without done(). Each job below ends with none running.
  { JobMemory ran_out(stand_in); }
  auto lone_job_trims = [&](std::size_t grown_mib) {
    grown = grown_mib * kMiB;
    return trims([&] {
      JobMemory job(stand_in);
      job.done();
    });
  };
  EXPECT_TRUE(lone_job_trims(9));   // 9 MiB above the idle level, which the trim's result becomes
  EXPECT_FALSE(lone_job_trims(0));  // back at the base: the idle level with it
  EXPECT_TRUE(lone_job_trims(9));   // 9 MiB above it again
}

}  // namespace
