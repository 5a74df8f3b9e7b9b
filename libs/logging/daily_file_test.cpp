#include "logging/daily_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

#include "logging/file_writer.h"

namespace veltrani::logging {
namespace {

namespace fs = std::filesystem;

// 2024-05-01T23:59:59Z and the next second, the first of May 2.
const TimePoint kLastSecond = TimePoint(std::chrono::seconds(1714607999));
const TimePoint kMidnight = TimePoint(std::chrono::seconds(1714608000));

class DailyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("veltrani-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_umask_ = ::umask(0);  // so that only the code's own modes show
  }
  void TearDown() override {
    ::umask(old_umask_);
    fs::remove_all(dir_);
  }

  void touch(const std::string& name) { std::ofstream(dir_ / name) << "old\n"; }
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
    return out;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  mode_t mode(const std::string& name) const {
    struct stat st {};
    ::stat((dir_ / name).c_str(), &st);
    return st.st_mode & 07777;
  }

  // A writer whose file today is a pipe nobody reads yet, so its thread
  // stalls on the first line larger than the pipe's buffer while the
  // emitter keeps pushing. Null (with a failure) when it cannot be set up.
  std::unique_ptr<FileWriter> stalled_writer(std::size_t lines, std::size_t bytes) {
    const fs::path fifo = dir_ / "veltrani.log.2024-05-01";
    if (::mkfifo(fifo.c_str(), 0600) != 0 || (reader_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK)) < 0) {
      ADD_FAILURE() << "no pipe";
      return nullptr;
    }
    auto file = DailyFile::open(dir_, kLastSecond);
    if (!file) {
      ADD_FAILURE() << file.error();
      return nullptr;
    }
    return std::make_unique<FileWriter>(*std::move(file), lines, bytes);
  }
  // Waits until the writer's thread has filled the pipe and is stuck in its
  // write, so that it holds exactly the lines pushed so far as its batch and
  // what is pushed next has to wait in the queue.
  void wait_until_stalled() {
    const int capacity = ::fcntl(reader_, F_GETPIPE_SZ);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int held = 0;
    while ((::ioctl(reader_, FIONREAD, &held) != 0 || held < capacity) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(held, capacity) << "the writer never filled the pipe";
  }
  // Lets the pipe be read, shuts the writer down (it writes what waits and
  // closes the pipe) and returns everything that came through.
  std::string drain(std::unique_ptr<FileWriter> writer) {
    ::fcntl(reader_, F_SETFL, 0);
    std::string content;
    std::thread reading([&] {
      char buf[65536];
      for (ssize_t n; (n = ::read(reader_, buf, sizeof buf)) > 0;) content.append(buf, static_cast<std::size_t>(n));
    });
    writer.reset();
    reading.join();
    ::close(reader_);
    return content;
  }

  fs::path dir_;
  mode_t old_umask_ = 0;
  int reader_ = -1;
};

TEST_F(DailyFileTest, StartsANewOwnerOnlyFileAtUtcMidnight) {
  auto file = DailyFile::open(dir_, kLastSecond);
  ASSERT_TRUE(file.has_value()) << file.error();
  ASSERT_TRUE(file->write(kLastSecond, "before\n"));
  ASSERT_TRUE(file->write(kMidnight, "after\n"));
  // A line stamped a moment earlier (queued by another thread) stays put.
  ASSERT_TRUE(file->write(kLastSecond, "late\n"));

  EXPECT_EQ(read("veltrani.log.2024-05-01"), "before\n");
  EXPECT_EQ(read("veltrani.log.2024-05-02"), "after\nlate\n");
  EXPECT_EQ(mode("veltrani.log.2024-05-01"), 0600);
  EXPECT_EQ(mode("veltrani.log.2024-05-02"), 0600);
}

TEST_F(DailyFileTest, ReopeningTheSameDayAppends) {
  ASSERT_TRUE(DailyFile::open(dir_, kLastSecond)->write(kLastSecond, "one\n"));
  ASSERT_TRUE(DailyFile::open(dir_, kLastSecond)->write(kLastSecond, "two\n"));
  EXPECT_EQ(read("veltrani.log.2024-05-01"), "one\ntwo\n");
}

TEST_F(DailyFileTest, KeepsSevenFilesAcrossAChangeOfDay) {
  // Created oldest first; the other file is not the log's and stays.
  for (int d = 20; d <= 25; ++d) touch("veltrani.log.2024-04-" + std::to_string(d));
  touch("notes.txt");
  auto file = DailyFile::open(dir_, kLastSecond);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(names().size(), 8u);  // six old, today's, notes.txt

  ASSERT_TRUE(file->write(kMidnight, "x\n"));
  const std::set<std::string> expected{
      "notes.txt",         "veltrani.log.2024-04-21", "veltrani.log.2024-04-22", "veltrani.log.2024-04-23",
      "veltrani.log.2024-04-24", "veltrani.log.2024-04-25", "veltrani.log.2024-05-01", "veltrani.log.2024-05-02"};
  EXPECT_EQ(names(), expected);
}

TEST_F(DailyFileTest, PruningSkipsFoldersAndOtherNames) {
  for (int d = 10; d <= 19; ++d) touch("veltrani.log.2024-04-" + std::to_string(d));
  fs::create_directory(dir_ / "veltrani.log.folder");
  touch("other.log");
  prune_log_files(dir_, 3);
  const std::set<std::string> expected{"other.log", "veltrani.log.folder", "veltrani.log.2024-04-17",
                                       "veltrani.log.2024-04-18", "veltrani.log.2024-04-19"};
  EXPECT_EQ(names(), expected);
}

TEST_F(DailyFileTest, OpenFailsWhenTheFolderIsMissing) {
  auto file = DailyFile::open(dir_ / "missing", kLastSecond);
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().find("(os error 2)"), std::string::npos) << file.error();
}

TEST_F(DailyFileTest, WriterWritesEveryQueuedLineInOrderBeforeShutdownReturns) {
  auto file = DailyFile::open(dir_, kLastSecond);
  ASSERT_TRUE(file.has_value());
  FileWriter writer(*std::move(file));
  std::string expected;
  for (int i = 0; i < 1000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    expected += line;
    ASSERT_TRUE(writer.push(kLastSecond, std::move(line)));
  }
  writer.shutdown();
  EXPECT_FALSE(writer.push(kLastSecond, "after shutdown\n"));
  EXPECT_EQ(read("veltrani.log.2024-05-01"), expected);
}

TEST_F(DailyFileTest, AFullQueueDropsLinesInsteadOfBlockingAndSaysSoLater) {
  auto writer = stalled_writer(4, kLogQueueBytes);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->push(kLastSecond, std::string(256 * 1024, 'x') + "\n"));
  wait_until_stalled();
  int dropped = 0;
  for (int i = 0; i < 20; ++i) dropped += writer->push(kLastSecond, "small\n") ? 0 : 1;
  EXPECT_GE(dropped, 13);  // at most 4 wait, besides what the stalled batch took

  const std::string content = drain(std::move(writer));
  // The lines that waited follow a notice of what was lost.
  const auto notice = content.find("WARN logging: the log queue was full; " + std::to_string(dropped) + " lines");
  ASSERT_NE(notice, std::string::npos);
  EXPECT_NE(content.find(std::string(256 * 1024, 'x') + "\n"), std::string::npos);
  EXPECT_NE(content.find("small\n", notice), std::string::npos);
  EXPECT_TRUE(content.ends_with("small\n"));
}

TEST_F(DailyFileTest, WhatWaitsIsBoundedInBytesToo) {
  // The bound counts the stalled first line too, so little room is left behind it.
  auto writer = stalled_writer(1000, 128 * 1024);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->push(kLastSecond, std::string(100 * 1024, 'b') + "\n"));
  wait_until_stalled();
  int kept = 0;
  for (int i = 0; i < 40; ++i) kept += writer->push(kLastSecond, std::string(1024, '#') + "\n") ? 1 : 0;
  EXPECT_EQ(kept, 27);  // (128 KiB - 100 KiB - 1) / 1025 bytes a line
  EXPECT_FALSE(writer->push(kLastSecond, std::string(200 * 1024, '%') + "\n")) << "larger than the whole bound";

  const std::string content = drain(std::move(writer));
  EXPECT_NE(content.find("WARN logging: the log queue was full; 14 lines were dropped"), std::string::npos);
  EXPECT_EQ(std::count(content.begin(), content.end(), '#'), 27 * 1024);
  EXPECT_EQ(content.find('%'), std::string::npos);
}

TEST_F(DailyFileTest, LinesDroppedAfterTheLastWrittenOneAreToldAtShutDown) {
  // The one place in the queue is taken by the line being written, so the
  // next line is dropped and nothing follows it that could carry the notice.
  auto writer = stalled_writer(1, kLogQueueBytes);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->push(kLastSecond, std::string(100 * 1024, 'b') + "\n"));
  wait_until_stalled();
  EXPECT_FALSE(writer->push(kLastSecond, "lost\n"));

  const std::string content = drain(std::move(writer));
  EXPECT_TRUE(content.ends_with("WARN logging: the log queue was full; 1 lines were dropped\n")) << content.substr(100 * 1024);
}

}  // namespace
}  // namespace veltrani::logging
