// Runs side by side, and readers holding the report: every report placed whole.
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <random>
#include <regex>
#include <functional>
#include <fstream>
#include <sstream>
#include <thread>

#include "e2e/fixture.h"

TEST_P(e2e, tempFileCannotBeCreated) {
  writeFile(t->finalReport(), "old");
  fs::create_directory(t->tempReport());
  dir.write("a.png", pngOf(1, 1));
  const runResult r = t->run({"-b", img("a.png")});
  EXPECT_EQ(5, r.code);
  EXPECT_EQ(banner, r.out);
  EXPECT_EQ(0u, r.err.find(cross + "Failed to create temp file: open " + t->tempName() + ": ")) << r.err;
  EXPECT_EQ("old", readFile(t->finalReport()));
}

TEST_P(e2e, finalReportHeldTheWholeRun) {
  dir.write("a.tif", geoTiff());
  std::thread holder;
  fs::path held = t->finalReport();
  if (native()) {
    // A directory with something in it can be neither removed nor renamed over.
    fs::create_directories(held / "inside");
  } else {
    writeFile(held, "old");
    // Held until the run has ended, however long it takes.
    holder = std::thread([&] {
      runProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("tests/holdFile.exe"), t->finalName(), "until",
                  img("held"), img("release")},
                 {});
    });
    if (!waitFor(dir.path() / "held")) {
      holder.join();
      FAIL() << "the helper never held the report";
    }
  }
  const runResult r = t->run({"-b", img("a.tif")});
  writeFile(dir.path() / "release", "");
  if (holder.joinable()) holder.join();
  EXPECT_EQ(6, r.code);
  EXPECT_GE(r.took.count(), 2000);
  EXPECT_EQ(banner + "[1/1] Processed a.tif\n", r.out);
  EXPECT_EQ(0u, r.err.find(cross + "Failed to finalize output file: rename " + t->tempName() + " " + t->finalName() +
                           ": "))
      << r.err;
  EXPECT_EQ(geoTiffEntry(img("a.tif")), readFile(t->tempReport()));
}

TEST_P(e2e, finalReportHeldBrieflyIsReplacedOnALaterAttempt) {
  // The hold ends only half a second after the run's temporary report is
  // complete, so the run must fail at least once and try again to succeed.
  dir.write("a.tif", geoTiff());
  std::thread holder;
  if (native()) {
    // A directory with something in it can be neither removed nor renamed over.
    fs::create_directories(t->finalReport() / "inside");
    holder = std::thread([&] {
      const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (readFile(t->tempReport()) != geoTiffEntry(img("a.tif")) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      fs::remove_all(t->finalReport());
    });
  } else {
    writeFile(t->finalReport(), "old");
    holder = std::thread([&] {
      runProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("tests/holdFile.exe"), t->finalName(), "500",
                  img("held"), t->tempName()},
                 {});
    });
    if (!waitFor(dir.path() / "held")) {
      holder.join();
      FAIL() << "the helper never held the report";
    }
  }
  const runResult r = t->run({"-b", img("a.tif")});
  holder.join();
  EXPECT_EQ(0, r.code) << r.err;
  EXPECT_GE(r.took.count(), 450) << "the run ended before the hold could have";
  EXPECT_EQ(geoTiffEntry(img("a.tif")), readFile(t->finalReport()));
}

TEST_P(e2e, readerNeverSeesAPartialReport) {
  // Two runs with different reports, alternating, while a reader keeps reading:
  // between runs the report is missing at most, never cut short or mixed.
  dir.write("a.tif", geoTiff());
  dir.write("b.png", pngOf(800, 600));
  std::vector<std::string> small = {"-b", img("b.png")};
  std::vector<std::string> large = {img("a.tif")};
  for (int i = 0; i < 300; ++i) large.push_back(img("b.png"));
  const std::string smallReport = sizeEntry(img("b.png"), "800", "600");
  std::string largeReport = geoTiffEntry(img("a.tif"));
  for (int i = 0; i < 300; ++i) largeReport += smallReport;

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread reader([&] {
    // A short pause between reads leaves the runs their share of the machine.
    for (; !done; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      std::ifstream in(t->finalReport(), std::ios::binary);
      if (!in) continue;
      std::ostringstream s;
      s << in.rdbuf();
      const std::string seen = s.str();
      ++reads;
      if (seen != smallReport && seen != largeReport) ++bad;
    }
  });
  for (int run = 0; run < 12; ++run) {
    const runResult r = t->run(run % 2 ? small : large);
    EXPECT_EQ(0, r.code) << r.err;
  }
  done = true;
  reader.join();
  EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 12);
}

TEST_P(e2e, runsSideBySideEachPlaceAWholeReport) {
  // Each run has a report of its own; a watcher reads the final report the
  // whole time. Every read must be one run's complete report (or nothing, in
  // the instant between remove and rename), and every run must succeed.
  const int runsPerRound = native() ? 3 : 2, rounds = native() ? 15 : 4;
  std::vector<std::vector<std::string>> lists(runsPerRound);
  std::vector<std::string> reports(runsPerRound);
  for (int k = 0; k < runsPerRound; ++k) {
    const std::string name = "run" + std::to_string(k) + ".png";
    dir.write(name, pngOf(100 + k, 200 + k));
    for (int i = 0; i < 250; ++i) {
      lists[k].push_back(img(name));
      reports[k] += sizeEntry(img(name), std::to_string(100 + k), std::to_string(200 + k));
    }
  }
  const auto known = [&](const std::string& seen) {
    return std::find(reports.begin(), reports.end(), seen) != reports.end();
  };

  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::string badSample;
  std::thread watcher([&] {
    for (; !done; std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
      std::ifstream in(t->finalReport(), std::ios::binary);
      if (!in) continue;
      const std::string seen{std::istreambuf_iterator<char>(in), {}};
      ++reads;
      if (!known(seen) && bad++ == 0) badSample = seen.substr(0, 200) + " (" + std::to_string(seen.size()) + " bytes)";
    }
  });
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<runningProgram> running;
    for (int k = 0; k < runsPerRound; ++k) running.push_back(t->start(lists[k]));
    for (int k = 0; k < runsPerRound; ++k) {
      const runResult r = running[k].wait();
      EXPECT_EQ(0, r.code) << r.err;
      EXPECT_EQ("", r.err);
    }
    EXPECT_TRUE(known(readFile(t->finalReport())));
    EXPECT_FALSE(fs::exists(t->tempReport()));
  }
  done = true;
  watcher.join();
  EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads; the first: " << badSample;
  EXPECT_GT(reads.load(), rounds);
  std::printf("side by side (%s): %d rounds of %d runs; the watcher read the report %d times, %d not whole\n",
              t->name().c_str(), rounds, runsPerRound, reads.load(), bad.load());
}

TEST(wine, twoRunsWhileAReaderHoldsTheOldReport) {
  const std::shared_ptr<target> t = wineTarget();
  if (!t) GTEST_SKIP() << "no Windows build";
  scopedTempDir dir;
  const auto img = [&](const std::string& name) { return t->programPath(dir.path() / name); };
  std::vector<std::string> lists[2];
  std::string reports[2];
  for (int k = 0; k < 2; ++k) {
    const std::string name = "run" + std::to_string(k) + ".png";
    dir.write(name, pngOf(10 + k, 20 + k));
    for (int i = 0; i < 100; ++i) {
      lists[k].push_back(img(name));
      reports[k] += sizeEntry(img(name), std::to_string(10 + k), std::to_string(20 + k));
    }
  }
  fs::create_directories(t->reportDir());
  fs::remove(t->tempReport());
  writeFile(t->finalReport(), "old");
  // The reader lets go 300 ms after the first run's report is complete, well
  // inside the two seconds that run keeps trying to put it in place.
  runningProgram holder = startProgram({MARVOLAN_SOURCE_DIR "/scripts/wine-run", windowsProgram("tests/holdFile.exe"),
                                        t->finalName(), "300", img("held"), t->tempName()},
                                       {});
  ASSERT_TRUE(waitFor(dir.path() / "held")) << "the helper never held the report: " << holder.wait().err;
  runningProgram first = t->start(lists[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  runningProgram second = t->start(lists[1]);
  const runResult a = first.wait(), b = second.wait();
  EXPECT_EQ(0, holder.wait().code);
  EXPECT_EQ(0, a.code) << a.err;
  EXPECT_EQ(0, b.code) << b.err;
  const std::string placed = readFile(t->finalReport());
  EXPECT_TRUE(placed == reports[0] || placed == reports[1]) << placed.substr(0, 200);
  EXPECT_FALSE(fs::exists(t->tempReport()));
}

TEST_F(native, runsKilledAtRandomNeverBlockALaterRun) {
  // Runs on the usual report and on two reports of callers' own, in one folder,
  // start side by side, and about half of them are killed at a random moment;
  // as root each run has a PID namespace of its own (all of them pid 1), as
  // containers sharing a volume do. A watcher reads every report the whole
  // time: only whole reports. Two runs on one report name of the caller's may
  // overtake each other: the one whose report was replaced before it could
  // confirm it says so (6) and no other failure is allowed. Afterwards one
  // more run on every name places its report; what killed runs left is at
  // most their own temporary files, one each.
  dir.write("a.png", pngOf(3, 4));
  const std::string entry = sizeEntry((dir.path() / "a.png").string(), "3", "4");
  const std::vector<fs::path> reports = {t->finalReport(), dir.path() / "one.txt", dir.path() / "two.txt"};
  const bool namespaces = geteuid() == 0 && runProgram({"unshare", "-p", "-f", "true"}, {}).code == 0;
  // Marks this test's runs, so that what is left of them is told apart from
  // the same program started by tests running beside this one.
  const std::string marker = "MARVOLAN_KILLED_RUNS_OF=" + std::to_string(getpid());
  const auto command = [&](std::size_t name, int images) {
    std::vector<std::string> args;
    if (namespaces) args = {"unshare", "-p", "-f", "--kill-child"};
    args.push_back(MARVOLAN_NATIVE_EXE);
    if (name > 0) args.insert(args.end(), {"-o", reports[name].string()});
    args.push_back("-a");
    for (int i = 0; i < images; ++i) args.push_back((dir.path() / "a.png").string());
    return args;
  };
  const auto whole = [&](const std::string& seen) {
    if (seen.empty() || seen.size() % entry.size() != 0) return false;
    for (std::size_t at = 0; at < seen.size(); at += entry.size())
      if (seen.compare(at, entry.size(), entry) != 0) return false;
    return true;
  };
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, bad{0};
  std::thread watcher([&] {
    for (; !done; std::this_thread::sleep_for(std::chrono::milliseconds(1)))
      for (const fs::path& report : reports) {
        std::ifstream in(report, std::ios::binary);
        if (!in) continue;
        const std::string seen{std::istreambuf_iterator<char>(in), {}};
        ++reads;
        if (!whole(seen)) ++bad;
      }
  });
  std::mt19937 random(20261216);
  int killed = 0, failed = 0, runs = 0, overtaken = 0;
  for (int round = 0; round < 25; ++round) {
    std::vector<runningProgram> running;
    std::vector<bool> kill;
    for (std::size_t name = 0; name < reports.size(); ++name)
      for (int k = 0; k < 2; ++k) {
        running.push_back(startProgram(command(name, 1 + static_cast<int>(random() % 200)), {}, {marker}));
        kill.push_back(random() % 2 == 0);
      }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));
    for (std::size_t k = 0; k < running.size(); ++k)
      if (kill[k]) running[k].signal(SIGKILL);
    for (std::size_t k = 0; k < running.size(); ++k) {
      const runResult r = running[k].wait();
      ++runs;
      killed += r.code == 128 + SIGKILL;
      const bool wasOvertaken =
          r.code == 6 && r.err.find("another file took the report name before this report was confirmed") != std::string::npos;
      overtaken += wasOvertaken;
      // A run not killed may still have waited for a killed one: it must not fail.
      if (r.code != 0 && r.code != 128 + SIGKILL && !wasOvertaken) {
        ++failed;
        ADD_FAILURE() << r.code << " " << r.err;
      }
    }
  }
  // A run in a namespace of its own is ended by the system once unshare is
  // killed, a moment later: wait until no process of this test's runs is
  // left. Each carries the marker, whatever it runs: the program, unshare,
  // or unshare's child before it has started the program (which, its parent
  // killed first, may still start it). Once none is left, none can come.
  const auto runsLeft = [&] {
    int left = 0;
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::ifstream variables(e.path() / "environ", std::ios::binary);
      const std::string vars{std::istreambuf_iterator<char>(variables), {}};
      left += vars.find(marker + '\0') != std::string::npos;
    }
    return left;
  };
  for (int i = 0; i < 3000 && runsLeft() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(0, runsLeft()) << "runs still going a minute after the last was ended";
  done = true;
  watcher.join();
  EXPECT_EQ(0, bad.load()) << "of " << reads.load() << " reads";
  EXPECT_EQ(0, failed);
  for (std::size_t name = 0; name < reports.size(); ++name) {
    SCOPED_TRACE(reports[name]);
    const runResult last = runProgram(command(name, 2), {});
    EXPECT_EQ(0, last.code) << last.err;
    EXPECT_EQ(entry + entry, readFile(reports[name]));
  }
  const std::regex ownTemporary(R"(\.marvolan-[0-9a-f]{16}\.tmp)");
  int left = 0;
  for (const fs::path& folder : {t->reportDir(), dir.path()})
    for (const auto& e : fs::directory_iterator(folder)) {
      const std::string name = e.path().filename().string();
      if (name[0] != '.') continue;
      EXPECT_TRUE(folder == dir.path() && std::regex_match(name, ownTemporary)) << e.path();
      ++left;
    }
  EXPECT_LE(left, killed);
  std::printf("runs killed at random (%s): %d runs, %d killed, %d overtaken, %d failed; %d reads, %d not whole; "
              "%d temporary files left\n",
              namespaces ? "each in a PID namespace of its own" : "one PID namespace", runs, killed, overtaken, failed,
              reads.load(), bad.load(), left);
}
