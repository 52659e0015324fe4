// The run log: every line also on standard error, one file per run, the
// oldest dropped, each run bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.hpp"
#include "support/paths.hpp"

namespace {

namespace fs = std::filesystem;
using lumo::platform::close_run_log;
using lumo::platform::log_line;
using lumo::platform::open_run_log;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened gives an empty
// string, so a missing log shows up as a failed content or size check in the caller.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The newline that ends a text adds no empty element: "a\nb\n" gives two entries. A last line
// without a newline still counts as one.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(RunLog, LinesGoToStandardErrorAndTheFileWithTheTime) {
  // The test creates neither "deeper" nor "logs", so opening succeeds only if open_run_log makes
  // the whole path.
  const fs::path folder = lumo::test::fresh_dir("run-log") / "deeper" / "logs";
  auto opened = open_run_log(folder, "orkano-lumo");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, folder / "orkano-lumo.log");
  testing::internal::CaptureStderr();
  log_line("Update check failed: error sending request for url (x)");
  log_line("J\xC3\xBCrgen \xE2\x80\x94 a line");
  close_run_log();
  log_line("after the close: standard error only");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Update check failed: error sending request for url (x)\nJ\xC3\xBCrgen \xE2\x80\x94 a line\nafter the "
            "close: standard error only\n");
  const auto lines = lines_of(read(*opened));
  ASSERT_EQ(lines.size(), 2u) << read(*opened);
  // "2026-12-18T00:27:36.123Z " and the line as it went to standard error.
  for (const auto& line : lines) {
    // Date (10), 'T', time with milliseconds (12), 'Z' and a space make 25 characters, so the text
    // starts at index 25. This length check must stay fatal, as the indexing below relies on it.
    ASSERT_GT(line.size(), 25u);
    EXPECT_EQ(line[10], 'T');
    EXPECT_EQ(line.substr(23, 2), "Z ");
  }
  EXPECT_EQ(lines[0].substr(25), "Update check failed: error sending request for url (x)");
  EXPECT_EQ(lines[1].substr(25), "J\xC3\xBCrgen \xE2\x80\x94 a line");
}

TEST(RunLog, RunsRotateAndEachIsBounded) {
  const fs::path folder = lumo::test::fresh_dir("run-log-rotate");
  lumo::platform::LogLimits limits;
  limits.files = 3;
  limits.bytes_per_run = 400;
  for (int run = 1; run <= 5; ++run) {
    // No close comes between runs, so opening has to move on from a log that is still open.
    ASSERT_TRUE(open_run_log(folder, "orkano-lumo", limits));
    testing::internal::CaptureStderr();
    log_line("run " + std::to_string(run));
    (void)testing::internal::GetCapturedStderr();
  }
  // Runs 5, 4 and 3 are kept, the newest under the plain name.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"orkano-lumo.1.log", "orkano-lumo.2.log", "orkano-lumo.log"}));
  // The leading space and the newline tie the match to a whole line after its time stamp.
  EXPECT_NE(read(folder / "orkano-lumo.log").find(" run 5\n"), std::string::npos);
  EXPECT_NE(read(folder / "orkano-lumo.1.log").find(" run 4\n"), std::string::npos);
  EXPECT_NE(read(folder / "orkano-lumo.2.log").find(" run 3\n"), std::string::npos);

  // A run that writes a lot stops at its bound with one closing line, from
  // many threads at once, and no line is torn.
  testing::internal::CaptureStderr();
  // Run 5's file is still open and starts with its "run 5" line. The threads offer 200 lines of 41
  // or 42 bytes each, over 8000 bytes against a bound of 400.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([t] {
      for (int i = 0; i < 50; ++i) log_line("writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  for (auto& w : writers) w.join();
  const std::string err = testing::internal::GetCapturedStderr();
  close_run_log();
  EXPECT_EQ(lines_of(err).size(), 200u);  // standard error has them all
  const std::string text = read(folder / "orkano-lumo.log");
  // The extra 100 bytes leave room for the closing line, which may go past the bound.
  EXPECT_LE(text.size(), 400u + 100u);
  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_NE(lines.back().find("the log of this run is full"), std::string::npos);
  // The first line is "run 5" and the last is the closing one; each line between must be a
  // writer's.
  for (std::size_t i = 1; i + 1 < lines.size(); ++i)
    EXPECT_NE(lines[i].find(" writer "), std::string::npos) << lines[i];
}

}  // namespace
