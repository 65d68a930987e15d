// The order of the modules' start and stop steps and the exit statuses.
#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace {

// Sends a file descriptor to a file while it lives, then puts it back.
class Captured {
 public:
  // The original descriptor is duplicated before dup2 replaces it; in the other order there would
  // be nothing to go back to.
  explicit Captured(int fd) : fd_(fd), saved_(::dup(fd)) {
    std::FILE* file = std::tmpfile();
    ::dup2(::fileno(file), fd_);
    file_ = file;
  }
  ~Captured() {
    ::dup2(saved_, fd_);
    ::close(saved_);
    // The descriptor points at its original target again by now, so closing the file cannot cut
    // off later output.
    std::fclose(file_);
  }
  // Returns what has reached the descriptor so far; text still held in a stdio buffer is not in
  // it. The descriptor and the stream share one file position, and reading to the end puts it back
  // behind the last byte.
  std::string Text() {
    std::string text;
    std::rewind(file_);
    // An int keeps the byte 0xFF apart from EOF.
    for (int c; (c = std::fgetc(file_)) != EOF;)
      text.push_back(static_cast<char>(c));
    return text;
  }

 private:
  int fd_;
  int saved_;
  std::FILE* file_;
};

class RunProgramTest : public ::testing::Test {
 protected:
  runtime::Module Recording(const std::string& name, bool fail_start = false,
                            bool fail_stop = false) {
    return {[this, name, fail_start] {
              log.push_back("start " + name);
              if (fail_start) throw std::runtime_error("start failed");
            },
            [this, name, fail_stop] {
              log.push_back("stop " + name);
              if (fail_stop)
                throw runtime::ProgramError("Stop error", name + " failed",
                                            nullptr);
            }};
  }
  std::vector<std::string> log;
};

TEST_F(RunProgramTest, StartsInOrderAndStopsInReverse) {
  const runtime::Module modules[] = {Recording("a"), {{}, {}}, Recording("b")};
  const int status =
      runtime::RunProgram(modules, [this] { log.emplace_back("main"); });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "main",
                                           "stop b", "stop a"}));
}

TEST_F(RunProgramTest, FailingStartStopsTheEnteredModulesAndEnds217) {
  const runtime::Module modules[] = {Recording("a"), Recording("b", true),
                                     Recording("c")};
  Captured out(1);
  const int status =
      runtime::RunProgram(modules, [this] { log.emplace_back("main"); });
  EXPECT_EQ(status, 217);
  // The failing module's own stop step runs too; c was never entered.
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "start b", "stop b",
                                           "stop a"}));
  EXPECT_EQ(out.Text().rfind("Runtime error 217", 0), 0u) << out.Text();
}

TEST_F(RunProgramTest, ErrorEscapingTheMainBlockIsReportedAndEnds1) {
  const runtime::Module modules[] = {Recording("a")};
  Captured err(2);
  const int status = runtime::RunProgram(modules, [] {
    throw runtime::ProgramError("I/O error", "write to standard output: gone",
                                reinterpret_cast<const void*>(0x1234));
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"start a", "stop a"}));
  const std::string report = err.Text();
  EXPECT_NE(report.find("I/O error"), std::string::npos) << report;
  EXPECT_NE(report.find("kestrel_tests"), std::string::npos) << report;
  EXPECT_NE(report.find("0x1234"), std::string::npos) << report;
  EXPECT_NE(report.find("write to standard output: gone"), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
}

// A failing stop step is reported like a failing main block and ends the
// run with status 1; the stop steps after it still run.
TEST_F(RunProgramTest, FailingStopStepIsReportedAndTheRestStillStop) {
  const std::vector<std::string> full_run = {
      "start a", "start b", "start c", "main", "stop c", "stop b", "stop a"};
  struct Case {
    std::string failing;  // the steps that throw
    int status;
    std::vector<std::string> log;
    // In order on standard error: the kind of error and its message.
    std::vector<std::pair<std::string, std::string>> reports;
  } cases[] = {
      {"stop b", 1, full_run, {{"Stop error", "b failed"}}},
      {"stop b, stop c",
       1,
       full_run,
       {{"Stop error", "c failed"}, {"Stop error", "b failed"}}},
      {"main, stop b",
       1,
       full_run,
       {{"Error", "main failed"}, {"Stop error", "b failed"}}},
      // The start error's line on standard output is all that is reported.
      {"start b, stop b", 217, {"start a", "start b", "stop b", "stop a"}, {}},
  };
  for (const Case& c : cases) {
    const auto fails = [&](const std::string& step) {
      return c.failing.find(step) != std::string::npos;
    };
    log.clear();
    const runtime::Module modules[] = {
        Recording("a"), Recording("b", fails("start b"), fails("stop b")),
        Recording("c", false, fails("stop c"))};
    Captured out(1);
    Captured err(2);
    const int status = runtime::RunProgram(modules, [&] {
      log.emplace_back("main");
      if (fails("main")) throw std::runtime_error("main failed");
    });
    EXPECT_EQ(status, c.status) << c.failing;
    EXPECT_EQ(log, c.log) << c.failing;
    std::string expected;
    for (const auto& [kind, message] : c.reports)
      expected.append(kind)
          .append(" in ")
          .append(platform::ExecutableName())
          .append(": ")
          .append(message)
          .append("\r\n");
    EXPECT_EQ(err.Text(), expected) << c.failing;
  }
}

TEST(StepGate, DoesEachStepOnce) {
  runtime::StepGate gate;
  EXPECT_FALSE(gate.Leave());  // no stop without a start
  EXPECT_TRUE(gate.Enter());
  EXPECT_FALSE(gate.Enter());
  EXPECT_TRUE(gate.Leave());
  EXPECT_FALSE(gate.Leave());
}

}  // namespace
