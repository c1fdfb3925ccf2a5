// The waits of print_page and export_pdf against stand-ins for the main-thread print step: the
// file poll and the job's end, the single-flight flag, interrupted steps, a file that stood at
// the path before, and the trailer test.
#include "export/print.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/temp_root.h"
#include "support/test_support.h"

namespace qv::export_ {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short limits, so that the time-outs are reached quickly; only outcomes are checked.
constexpr PdfWait kQuick{.poll = 5ms, .steady = 40ms, .never_started = 300ms, .stalled = 300ms};

// Ends in the %%EOF marker, which is what makes a file count as finished; the rest is just enough
// to look like a PDF.
const std::string kPdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";

// Writes the file the way GTK's file printer publishes it: whole, under a temporary name, then
// renamed into place.
void publish(const fs::path& path, const std::string& bytes) {
  // The temporary name lies in the same folder, so the rename stays within one file system and
  // swaps the file in atomically. A poll sees either no file or all of it.
  fs::path temp = path.string() + ".part";
  test::write_file(temp, bytes);
  fs::rename(temp, path);
}

// A print step run at once on the calling thread; `job` runs on a thread of its own after a
// successful start, with the `finished` callback.
struct FakeStep {
  // With the defaults the step starts well and nothing is ever printed, which is all that
  // print_page and a refused second export need.
  Status<> start = ok();
  std::function<void(const std::string& path, PrintFinished)> job;
  std::thread worker;
  // Stays empty when the step was never reached, and also when it was called without a path; tests
  // use it for both.
  std::optional<std::string> seen_path;

  // Destroying a joinable std::thread ends the program, so the join has to happen here, including
  // when a failed assertion leaves the test early. It also keeps the job from outliving the
  // members it uses.
  ~FakeStep() {
    if (worker.joinable()) worker.join();
  }
  // The returned function refers to this object, so the FakeStep must live until the export has
  // answered and its job has ended.
  SchedulePrint schedule() {
    return [this](std::optional<std::string> path, PrintStarted started, PrintFinished finished) {
      seen_path = path;
      started(start);
      // As with a real print job, nothing is written after a failed start, and without a path
      // there is no file to write.
      if (start && job && path)
        worker = std::thread([this, p = path.value_or(""), finished] { job(p, finished); });
      return ok();
    };
  }
};

// The job publishes a complete PDF and, with `signals`, reports its end as GTK does.
void publishes_pdf(FakeStep& step, bool signals) {
  // `signals` is captured by value because the job runs on another thread, after this function has
  // returned and its parameter is gone.
  step.job = [signals](const std::string& p, PrintFinished finished) {
    publish(p, kPdf);
    // Without the call the waiting side has only the file to go by and must reach its answer by
    // polling.
    if (signals) finished(ok());
  };
}

// The job prints into a private file, never into the user's folder, which holds nothing until
// the whole PDF is there (a kill while printing leaves nothing in it).
TEST(ExportPdf, AnswersOnceTheFileIsCompleteByTheJobsEndOrByPolling) {
  test::Sandbox sandbox;
  test::TempDir dir;
  // Each way of learning the end is tried alone: first the callback, then the poll over a file
  // that has stopped changing.
  for (bool signals : {true, false}) {
    fs::path folder = dir / (signals ? "signalled" : "polled");
    fs::create_directories(folder);
    fs::path out = folder / "export.pdf";
    FakeStep step;
    bool folder_empty_while_printing = false;
    step.job = [&, signals](const std::string& p, PrintFinished finished) {
      folder_empty_while_printing = fs::is_empty(folder);
      publish(p, kPdf);
      // Checked before and after the job's file is published, and both must hold. A job printing
      // straight into the user's folder would fail the second check.
      folder_empty_while_printing = folder_empty_while_printing && fs::is_empty(folder);
      if (signals) finished(ok());
    };
    auto result = export_pdf(out.string(), step.schedule(), kQuick);
    EXPECT_TRUE(result.ok()) << result.error();
    ASSERT_TRUE(step.seen_path);
    EXPECT_EQ(fs::path(*step.seen_path).parent_path(), platform::private_temp_root().value());
    EXPECT_FALSE(fs::exists(*step.seen_path)) << "the job's file is removed";
    EXPECT_TRUE(folder_empty_while_printing);
    EXPECT_EQ(test::read_file(out), kPdf);
    // Exactly one entry: the PDF itself, with no temporary file left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  }
}

// The fault this guards against: a complete PDF already at the path looks finished to a poll
// that only watches size and trailer, so a print that writes nothing would "succeed".
TEST(ExportPdf, AFileThatStoodThereBeforeIsNeverTakenForTheExport) {
  test::Sandbox sandbox;
  test::TempDir dir;
  fs::path out = dir / "old.pdf";
  const std::string old = "%PDF-1.4\nthe old export\n%%EOF\n";
  {
    test::write_file(out, old);
    FakeStep step;  // starts, then writes nothing, and its job ends "successfully"
    // The success reported here is not enough. The export also needs a file from this job, and the
    // private path is still empty.
    step.job = [](const std::string&, PrintFinished finished) { finished(ok()); };
    auto result = export_pdf(out.string(), step.schedule(), kQuick);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "The PDF never started writing. Try Print and Save as PDF instead.");
    EXPECT_EQ(test::read_file(out), old) << "nothing at the path is removed";
  }
  for (bool signals : {true, false}) {
    FakeStep step;
    publishes_pdf(step, signals);
    auto result = export_pdf(out.string(), step.schedule(), kQuick);
    EXPECT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(test::read_file(out), kPdf);
    // Puts the old file back so that the second pass, which only polls, also begins with a
    // complete PDF at the destination.
    test::write_file(out, old);
  }
}

TEST(ExportPdf, FailuresOfTheStepAndOfTheFile) {
  test::Sandbox sandbox;
  test::TempDir dir;
  fs::path out = dir / "x.pdf";
  // Each case has two parts: `step` decides what happens to the callbacks when the print is
  // scheduled, and `job`, where there is one, plays the printing on another thread. `error` is the
  // whole message expected.
  struct Case {
    std::string what;
    // The callbacks are passed by reference so that a case can drop them as well as call them.
    std::function<Status<>(PrintStarted&, PrintFinished&)> step;
    std::function<void(const std::string&, PrintFinished)> job;
    std::string error;
  } cases[] = {
      {"the shell cannot schedule", [](auto&, auto&) { return Status<>(fail("no main loop")); },
       nullptr, "no main loop"},
      {"the step is dropped unrun",
       [](PrintStarted& s, PrintFinished& f) {
         // Clearing both destroys the callbacks without a call, as happens when a main loop throws
         // away a queued step. The export must notice that no answer can come any more and not
         // wait for one.
         s = nullptr;
         f = nullptr;
         return ok();
       },
       nullptr, "PDF export was interrupted."},
      {"the operation does not start",
       [](PrintStarted& s, auto&) {
         s(fail("This page can't be printed right now."));
         return ok();
       },
       nullptr, "This page can't be printed right now."},
      {"the job fails",
       [](PrintStarted& s, auto&) {
         s(ok());
         return ok();
       },
       [](const std::string&, PrintFinished f) { f(fail("Printer not found")); },
       "PDF export failed: Printer not found"},
      {"a file without a trailer stops growing",
       [](PrintStarted& s, auto&) {
         s(ok());
         return ok();
       },
       [](const std::string& p, PrintFinished) { publish(p, "%PDF-1.4\nhalf"); },
       "The PDF stopped writing before it finished. Try Print and Save as PDF instead."},
      {"the job reports its end before the file is complete",
       [](PrintStarted& s, auto&) {
         s(ok());
         return ok();
       },
       [](const std::string& p, PrintFinished f) {
         publish(p, "%PDF-1.4\nhalf");
         f(ok());
       },
       "The PDF stopped writing before it finished. Try Print and Save as PDF instead."},
      {"a file that grows and then disappears",
       [](PrintStarted& s, auto&) {
         s(ok());
         return ok();
       },
       [](const std::string& p, PrintFinished) {
         // The file is gone again, so the outcome is that of a print that wrote nothing and not
         // that of a stalled one.
         publish(p, "%PDF-1.4\nhalf");
         fs::remove(p);
       },
       "The PDF never started writing. Try Print and Save as PDF instead."},
  };
  for (auto& c : cases) {
    // Removed first, so that the check at the end of the round speaks about this case alone.
    fs::remove(out);
    std::thread worker;
    SchedulePrint schedule = [&](std::optional<std::string> path, PrintStarted s, PrintFinished f) {
      auto scheduled = c.step(s, f);
      // The job refers to `c`, so the thread must be joined before the loop moves on.
      if (c.job && f) worker = std::thread([&c, p = path.value_or(""), f] { c.job(p, f); });
      return scheduled;
    };
    auto result = export_pdf(out.string(), schedule, kQuick);
    // Joined ahead of the assertions: a fatal one returns at once, and a thread still joinable at
    // that point would end the program.
    if (worker.joinable()) worker.join();
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what << ": nothing at the destination";
    // rfind with position 0 gives 0 only for a name that starts with the prefix, so this finds job
    // files left behind in the private folder after a failure.
    for (const auto& e : fs::directory_iterator(platform::private_temp_root().value()))
      EXPECT_NE(e.path().filename().string().rfind("quillvault-pdf-", 0), 0u) << c.what;
  }
  // Every failure above released the flag.
  FakeStep step;
  publishes_pdf(step, true);
  EXPECT_TRUE(export_pdf(out.string(), step.schedule(), kQuick).ok());
}

// Holds the first export inside its print step, tries a second one meanwhile, then lets the first
// finish and runs a third. Condition variables set the order, so no sleep has to be long enough.
TEST(ExportPdf, OneAtATime) {
  test::Sandbox sandbox;
  test::TempDir dir;
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  std::thread main_thread;
  SchedulePrint slow = [&](std::optional<std::string> path, PrintStarted s, PrintFinished f) {
    // The step runs on its own thread because the schedule function has to return at once, as
    // queuing onto a real main loop does.
    main_thread = std::thread([&, p = path.value_or(""), s, f] {
      {
        std::unique_lock lock(m);
        started = true;
        cv.notify_all();
        // The wait gives up the mutex, which lets the test thread see `started` and later set
        // `release`.
        cv.wait(lock, [&] { return release; });
      }
      s(ok());
      publish(p, kPdf);
      f(ok());
    });
    return ok();
  };
  Status<> first = ok();
  // export_pdf blocks until the export is over, so the first one needs a thread of its own.
  std::thread exporter([&] { first = export_pdf((dir / "a.pdf").string(), slow, kQuick); });
  {
    std::unique_lock lock(m);
    // Once the step has begun, the first export certainly holds the flag. Without this wait the
    // second call could come first and take it.
    cv.wait(lock, [&] { return started; });
  }
  FakeStep never;
  auto second = export_pdf((dir / "b.pdf").string(), never.schedule(), kQuick);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "A PDF export is already in progress. Give it a moment.");
  EXPECT_FALSE(never.seen_path) << "the second export never reached the step";
  {
    std::lock_guard lock(m);
    release = true;
    cv.notify_all();
  }
  // main_thread is assigned inside the step that the first export schedules, so the exporter is
  // joined first and the assignment is finished by the time the second join reads it.
  exporter.join();
  main_thread.join();
  EXPECT_TRUE(first.ok()) << first.error();
  FakeStep again;
  publishes_pdf(again, true);
  // The flag is free again after a success too, not only after the failures tested above.
  EXPECT_TRUE(export_pdf((dir / "c.pdf").string(), again.schedule(), kQuick).ok());
}

TEST(PrintPage, AnswersOnceTheDialogIsUnderWay) {
  FakeStep opened;
  // This step has no job and never reports an end, so the command must answer from the start alone
  // and not wait for the dialog to close.
  EXPECT_TRUE(print_page(opened.schedule()).ok());
  EXPECT_EQ(opened.seen_path, std::nullopt) << "no save path: the dialog";
  FakeStep refused;
  refused.start = fail("The window isn't ready to print.");
  // The reason for a refused start is passed on as it is, with no prefix.
  EXPECT_EQ(print_page(refused.schedule()).error(), "The window isn't ready to print.");
  // Scheduling succeeds, but both callbacks are destroyed uncalled when the lambda returns, which
  // has to count as an answer.
  auto dropped = print_page([](auto, PrintStarted, PrintFinished) { return ok(); });
  EXPECT_EQ(dropped.error(), "Printing was interrupted.");
}

TEST(PrintGuard, AnExceptionInTheStepBecomesTheCommandsFailure) {
  // The optional tells "never answered" from an answer, which a plain Status could not.
  std::optional<Status<>> got;
  PrintStarted started = [&](Status<> s) { got = s; };
  guard_print_start("PDF export failed: ", started, [] { throw std::runtime_error("boom"); });
  EXPECT_EQ(got->error(), "PDF export failed: boom");
  // A thrown int carries no text, so a fixed phrase follows the prefix.
  guard_print_start("Printing failed: ", started, [] { throw 7; });
  EXPECT_EQ(got->error(), "Printing failed: unknown exception");
  // Cleared so that the last check cannot pass or fail on an answer from the calls before it.
  got.reset();
  // The step answers for itself here. A further failure from the guard would overwrite `got` and
  // be caught below.
  guard_print_start("Printing failed: ", started, [&] { started(ok()); });
  EXPECT_TRUE(got && got->ok());
}

TEST(PdfTrailer, LooksAtTheLastSixtyFourBytesOnly) {
  test::TempDir dir;
  // The window's edge in numbers: 5 marker bytes and 59 others make 64, so the marker just fits,
  // while with 60 the file has 65 bytes and the first % falls outside. The last case shows that
  // the marker need not end the file and that bytes that are not text do no harm.
  struct Case {
    std::string bytes;
    bool complete;
  } cases[] = {
      {"%%EOF", true},
      {"%PDF\n%%EOF\n", true},
      {"%%EO", false},
      {"", false},
      {"%%EOF" + std::string(59, 'x'), true},
      {"%%EOF" + std::string(60, 'x'), false},
      {std::string(1000, '\xff') + "%%EOF\xff", true},
  };
  for (const auto& c : cases) {
    test::write_file(dir / "f.pdf", c.bytes);
    EXPECT_EQ(pdf_has_trailer(dir / "f.pdf"), c.complete) << c.bytes.size() << " bytes";
  }
  EXPECT_FALSE(pdf_has_trailer(dir / "missing.pdf"));
  EXPECT_FALSE(pdf_has_trailer(dir.path()));
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait forever; the
  // mode lets the test's own user read it, so permissions are not what turns it away.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(pdf_has_trailer(dir / "fifo")) << "a FIFO neither hangs nor counts";
}

}  // namespace
}  // namespace qv::export_
