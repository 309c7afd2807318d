/*
 * Measures one side's writes in a process of its own, and holds both ends of that exchange. The
 * parent starts this program again with child arguments, sends its output to two files and polls
 * until it ends. The child builds one client, times a slice of checked writes and prints the
 * figures as JSON. The exit status tells the parent whether to parse that output or which
 * exception to throw, with the child's stderr as the message.
 */
#include "WritesOnly.h"

#include "Clients.h"
#include "Errors.h"
#include "Report.h"
#include "Workload.h"

#include <TestSupport/ChildProcess.h>
#include <TestSupport/ScratchFiles.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace SideBySide {

namespace {

using Clock = std::chrono::steady_clock;

// Beyond its warm-up and slice, for starting and ending a process.
constexpr auto kChildAllowance = std::chrono::seconds(30);
constexpr auto kStopGrace = std::chrono::seconds(2);

// The slice ends with the first write that finishes after its length, as in
// the other rows.
template <typename Write>
WritesOnlyFigures writeForSlice(const Write& write, std::chrono::milliseconds warmUp,
                                std::chrono::milliseconds length) {
    // Not counted: the connection opens and buffers grow.
    const Clock::time_point warmUpEnd = Clock::now() + warmUp;
    // Two writes are made even when the warm-up is zero or the first write outlasts it.
    for (int done = 0; done < 2 || Clock::now() < warmUpEnd; ++done) {
        write();
    }

    WritesOnlyFigures figures;
    const ThreadKernelCounter kernel;
    const KernelCounts before = kernel.read();
    // Made last and read first, so its window lies inside the kernel counter's and leaves out that
    // counter's opening.
    const ThreadCostMeter meter;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    // At least one write runs, so the count is never zero. With a length of 100 ms and writes
    // ending at 98 and 104 ms, the second one ends the loop and the slice lasts 0.104 s, the time
    // to the end of its last write.
    do {
        write();
        ++figures.slice.operations;
        now = Clock::now();
    } while (now - start < length);
    figures.costs = meter.perOperation(figures.slice.operations);
    figures.slice.kernel = kernel.read() - before;
    figures.slice.seconds = std::chrono::duration<double>(now - start).count();
    return figures;
}

// What the child wrote to stderr, for a message.
std::string errorsOf(const std::filesystem::path& err) {
    std::string text = TestSupport::readFile(err);
    // Trimmed so that the text can end a message; output of nothing but newlines and spaces counts
    // as none.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text.empty() ? std::string("(nothing on stderr)") : text;
}

// Throws when the text is no JSON object, as with empty output; the caller adds which process it
// was and what it printed.
WritesOnlyFigures parseFigures(const std::string& text) {
    boost::json::error_code error;
    const boost::json::value document = boost::json::parse(text, error);
    const boost::json::object* object = error ? nullptr : document.if_object();
    if (object == nullptr) {
        throw std::runtime_error("not a JSON object");
    }
    const auto [slice, costs] = roundFromJson(*object);
    return {slice, costs};
}

} // namespace

int runWritesOnlyChild(const Options& options) {
    const WritesOnlyChild& child = options.writesOnlyChild;
    try {
        const std::string userAgent = userAgentToSend(options.withoutUserAgent);
        const auto side =
            static_cast<std::size_t>(std::find(kSideNames.begin(), kSideNames.end(), child.side) - kSideNames.begin());
        // Only the library's side has a library in its heap.
        std::optional<Library> library;
        if (side == kLibrary) {
            library.emplace(makeLibrary(child.baseUrl, userAgent, std::string()));
        }
        // Declared after the library, so destroyed before it: the pointer handed over here stays
        // valid for the client's whole life.
        const std::unique_ptr<SideClient> client =
            makeSideClient(side, child.baseUrl, userAgent, library ? &*library : nullptr);
        Workload workload;
        workload.value = makeValueText(child.valueBytes, options.escapedValues);
        const WritesOnlyFigures figures =
            writeForSlice([&] { performChecked(*client, side, Operation::Set, workload); },
                          std::chrono::milliseconds(child.warmUpMs), std::chrono::milliseconds(options.sliceMs));
        // Nothing else may go to stdout, since the parent parses all of it as one document. The
        // flush makes a failed write show in the stream's state, which the next line turns into
        // the exit status.
        std::cout << boost::json::serialize(roundJson(figures.slice, figures.costs)) << '\n' << std::flush;
        return std::cout ? 0 : kExitSetupFailed;
    } catch (const WrongOutcome& error) {
        std::cerr << error.what() << "\n";
        // A status of its own lets the parent throw WrongOutcome again instead of a general error.
        return kExitWrongOutcome;
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return kExitSetupFailed;
    }
}

WritesOnlyFigures runWritesOnlyProcess(const Options& options, const WritesOnlyChild& child,
                                       const std::filesystem::path& scratchDir, const std::atomic<bool>& stop) {
    const std::string who = "the " + child.side + " side's writes-only process";
    // The names differ by side alone, so two processes of the same side must not run at once in
    // one scratch directory.
    const std::filesystem::path out = scratchDir / (child.side + ".out");
    const std::filesystem::path err = scratchDir / (child.side + ".err");
    // The kernel's name for this very program, which stays right even if the
    // file is rebuilt meanwhile.
    TestSupport::ChildProcess process("/proc/self/exe", writesOnlyChildArguments(options, child), out, err);
    // A warm-up of 50 ms and a slice of 500 ms, for example, give the child 30.55 s in all.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(child.warmUpMs + options.sliceMs) + kChildAllowance;
    while (process.running()) {
        // Looked at on every poll, about 2 ms apart, so an interruption does not have to wait for
        // the slice to end.
        if (stop.load()) {
            process.stop({SIGTERM}, kStopGrace);
            throw Interrupted();
        }
        if (Clock::now() >= deadline) {
            process.stop({SIGTERM}, kStopGrace);
            throw std::runtime_error(who + " did not finish in time: " + errorsOf(err));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The loop above ends normally only once the process has stopped running, so no waiting time
    // is needed to fetch its status.
    const int status = process.wait(std::chrono::milliseconds(0));
    if (status == kExitWrongOutcome) {
        throw WrongOutcome(who + ": " + errorsOf(err));
    }
    if (status != 0) {
        throw std::runtime_error(who + " ended with status " + std::to_string(status) + ": " + errorsOf(err));
    }
    // Read only after status 0, when the child has flushed its line successfully.
    const std::string printed = TestSupport::readFile(out);
    try {
        return parseFigures(printed);
    } catch (const std::exception& error) {
        // Quotes the output itself, because a child that reported success may have left nothing on
        // stderr to explain it.
        throw std::runtime_error(who + " printed no figures (" + error.what() + "): " + printed + errorsOf(err));
    }
}

} // namespace SideBySide
