/*
 * Turns the measurements of a run into a Markdown report and a JSON document, and converts one
 * round's figures to and from JSON. Both outputs take the same path: a side's slices become a
 * vector with one number per round, summarise reduces that to median, quartiles and extremes, and
 * the summary becomes a table cell or a JSON object. Ratios between sides are formed within each
 * round before being summarised, so a slow spell that hits both sides of a round largely cancels
 * out. One shared table of kernel figures fixes their order in the report and their names in the
 * JSON.
 */
#include "Report.h"

#include "Statistics.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <string_view>

namespace SideBySide {

namespace {

// One entry per slice, in round order. A side without slices gives an empty vector, so callers
// that may meet a row without a floor test for that before summarising.
std::vector<double> rates(const SideMeasurement& side) {
    std::vector<double> result;
    result.reserve(side.slices.size());
    for (const SliceResult& slice : side.slices) {
        result.push_back(slice.rate());
    }
    return result;
}

// The time one thread spends on one operation, in microseconds.
std::vector<double> microsPerOperation(const SideMeasurement& side, unsigned threads) {
    std::vector<double> result;
    result.reserve(side.slices.size());
    for (const SliceResult& slice : side.slices) {
        // A slice in which nothing completed counts as 0 instead of dividing by zero. The wall
        // time is multiplied by the threads because they all worked through it: 4 threads
        // finishing 1,000,000 operations in 2 s spend 2 * 1e6 * 4 / 1,000,000 = 8 µs on each.
        result.push_back(slice.operations == 0 ? 0
                                               : slice.seconds * 1e6 * threads / static_cast<double>(slice.operations));
    }
    return result;
}

// Round by round, one side's rate over another's: above 1, the first is
// faster.
std::vector<double> ratios(const SideMeasurement& side, const SideMeasurement& other) {
    std::vector<double> result;
    // Stops at the shorter side, so comparing with a side that has no slices gives an empty
    // vector.
    for (std::size_t i = 0; i < side.slices.size() && i < other.slices.size(); ++i) {
        const double otherRate = other.slices[i].rate();
        // A round in which the other side completed nothing yields 0, not infinity or NaN. The
        // entry is kept so that position i still stands for round i.
        result.push_back(otherRate > 0 ? side.slices[i].rate() / otherRate : 0);
    }
    return result;
}

// A figure of the first sides of a row, joined with " / " in their order.
template <typename Figure> std::string perSide(const RowMeasurement& row, std::size_t sides, const Figure& figure) {
    // The first sides are taken by index, so passing kClientSides leaves out the floor only as
    // long as the floor has the last index. The separator depends on the cell being non-empty,
    // which means figure must not return an empty string for the first side.
    std::string cell;
    for (std::size_t side = 0; side < sides; ++side) {
        cell += (cell.empty() ? "" : " / ") + figure(row.sides.at(side));
    }
    return cell;
}

// The sides' names in the JSON document.
constexpr std::array<const char*, kAllSides> kSideKeys = {"library", "hand_written", "idiomatic", "floor"};

// Round by round, what the kernel did per operation; nothing where a round's
// figure is missing (futex calls the kernel would not count).
using KernelFigure = std::function<std::optional<std::uint64_t>(const KernelCounts&)>;

// All or nothing: one uncounted round discards the whole side, so that a median is not taken over
// just some of its rounds.
std::optional<std::vector<double>> kernelPerOperation(const SideMeasurement& side, const KernelFigure& figure) {
    std::vector<double> result;
    for (const SliceResult& slice : side.slices) {
        const std::optional<std::uint64_t> count = figure(slice.kernel);
        if (!count) {
            return std::nullopt;
        }
        result.push_back(slice.operations == 0 ? 0
                                               : static_cast<double>(*count) / static_cast<double>(slice.operations));
    }
    // A side without slices also gives nothing, the same result as an uncounted figure. Callers
    // that must tell the two apart look at slices themselves, as kernelCell does.
    if (result.empty()) {
        return std::nullopt;
    }
    return result;
}

// The order here is the column order of the second table, and printFloorAndKernelTable takes index
// 0 to be the futex calls. The names are JSON members: roundJson writes them as they are and
// sideJson wraps them as slice_..._per_op. roundFromJson spells them out again, so a renamed entry
// must be changed there too. Only the futex count can be absent; the other two are wrapped in an
// optional to fit KernelFigure.
const std::array<std::pair<const char*, KernelFigure>, 3> kKernelFigures = {{
    {"futex_calls", [](const KernelCounts& counts) { return counts.futexCalls; }},
    {"voluntary_switches",
     [](const KernelCounts& counts) { return std::optional<std::uint64_t>(counts.voluntarySwitches); }},
    {"minor_faults", [](const KernelCounts& counts) { return std::optional<std::uint64_t>(counts.minorFaults); }},
}};

std::string fixed(double value, int decimals) {
    std::array<char, 64> buffer{};
    // snprintf cuts the text at 63 characters and still terminates it, so the conversion to a
    // string below stays within the buffer.
    std::snprintf(buffer.data(), buffer.size(), "%.*f", decimals, value);
    return buffer.data();
}

// Whole numbers with thousands separators: 1234567 -> 1,234,567.
std::string grouped(double value) {
    // Rounding first sends halves away from zero, so 2.5 becomes 3; printf alone would round it to
    // the even 2.
    const std::string digits = fixed(std::round(value), 0);
    std::string text;
    // Room for the digits and at least as many commas as can be needed.
    text.reserve(digits.size() + digits.size() / 3);
    std::size_t left = digits.size();
    for (const char c : digits) {
        text += c;
        --left;
        // A comma goes in when the digits still to come form whole groups of three. For 1234567
        // that is after the 1, with 6 left, and after the 4, with 3 left. The sign is exempt, or
        // -123456 would begin with "-,".
        if (c != '-' && left > 0 && left % 3 == 0) {
            text += ',';
        }
    }
    return text;
}

// Three significant figures for small numbers, whole ones from 100 up.
std::string readable(double value) {
    // The limits apply to the unrounded value, so 9.999 prints as 10.00 and 99.96 as 100.0. Values
    // below 1 keep two decimals as well: 0.0123 prints as 0.01.
    if (value < 10) {
        return fixed(value, 2);
    }
    if (value < 100) {
        return fixed(value, 1);
    }
    return grouped(value);
}

// Shared by sideJson and toJson, so the summaries of rates, times, kernel figures and ratios all
// carry the same five members.
boost::json::object summaryJson(const Summary& summary) {
    return {{"min", summary.min},
            {"q1", summary.lowerQuartile},
            {"median", summary.median},
            {"q3", summary.upperQuartile},
            {"max", summary.max}};
}

boost::json::object sideJson(const SideMeasurement& side, unsigned threads) {
    boost::json::array rounds;
    for (std::size_t i = 0; i < side.slices.size(); ++i) {
        // roundCosts is filled only where rounds ran in processes of their own. A slice without a
        // matching entry is passed on with no costs, and roundJson then leaves out the two cost
        // members.
        rounds.push_back(
            roundJson(side.slices[i], i < side.roundCosts.size() ? std::optional(side.roundCosts[i]) : std::nullopt));
    }
    boost::json::object result{{"ops_per_second", summaryJson(summarise(rates(side)))},
                               {"us_per_op", summaryJson(summarise(microsPerOperation(side, threads)))},
                               {"allocations_per_op", side.perOperation.allocations},
                               {"faults_per_op", side.perOperation.minorFaults},
                               {"connections", side.connections},
                               {"bytes_on_wire", side.bytesOnWire},
                               {"rounds", std::move(rounds)}};
    // Over the slices, where the figures above are over counted operations
    // on one thread.
    for (const auto& [name, figure] : kKernelFigures) {
        const std::optional<std::vector<double>> perOperation = kernelPerOperation(side, figure);
        // An uncounted figure is written as null, so the member is present either way and cannot
        // be mistaken for a count of 0. The futex figure, for example, becomes
        // slice_futex_calls_per_op.
        result[std::string("slice_") + name + "_per_op"] =
            perOperation ? boost::json::value(summaryJson(summarise(*perOperation))) : boost::json::value(nullptr);
    }
    return result;
}

// The median over the rounds of a kernel figure per operation, or "n/a".
// "–" for a side the row does not have, "n/a" for a figure not counted.
std::string kernelCell(const SideMeasurement& side, const KernelFigure& figure) {
    // Tested first because kernelPerOperation returns nothing for an empty side too, which would
    // turn an absent floor into "n/a".
    if (side.slices.empty()) {
        return "–";
    }
    const std::optional<std::vector<double>> perOperation = kernelPerOperation(side, figure);
    return perOperation ? readable(summarise(*perOperation).median) : std::string("n/a");
}

// The median followed by the range: rounds of 1.10, 1.25 and 1.40 give "1.25 (1.10–1.40)".
std::string ratioCell(const std::vector<double>& values) {
    const Summary ratio = summarise(values);
    return fixed(ratio.median, 2) + " (" + fixed(ratio.min, 2) + "–" + fixed(ratio.max, 2) + ")";
}

void printFloorAndKernelTable(std::ostream& out, const std::vector<RowMeasurement>& rows) {
    out << "\nAgainst the floor (raw requests on a kept-alive socket, plain HTTP), and what the kernel did per "
           "operation over the slices, on the threads that ran them:\n\n"
           "| Work | Floor ops/s | Of the floor's rate library / hand-written / idiomatic | Futex calls/op "
           "library / hand-written / idiomatic / floor | Voluntary context switches/op library / hand-written / "
           "idiomatic / floor | Minor faults/op library / hand-written / idiomatic / floor |\n"
           "|---|---:|---:|---:|---:|---:|\n";
    // Stays true until a side that has slices lacks a futex count. It decides whether the
    // explanation of "n/a" follows the table.
    bool futexCounted = true;
    for (const RowMeasurement& row : rows) {
        const SideMeasurement& floor = row.sides.at(kFloor);
        const bool hasFloor = !floor.slices.empty();
        out << "| " << row.work << " | " << (hasFloor ? readable(summarise(rates(floor)).median) : "–") << " | "
            << (hasFloor ? perSide(row, kClientSides,
                                   [&floor](const SideMeasurement& side) {
                                       // The median of the per-round ratios, which can differ from
                                       // the ratio of the two medians.
                                       return fixed(summarise(ratios(side, floor)).median, 2);
                                   })
                         : "–");
        for (const auto& entry : kKernelFigures) {
            const KernelFigure& figure = entry.second;
            // This covers the floor as well; where a row has none, kernelCell fills its place with
            // a dash so that the cell still has its four figures.
            out << " | "
                << perSide(row, kAllSides, [&figure](const SideMeasurement& side) { return kernelCell(side, figure); });
        }
        out << " |\n";
        for (const SideMeasurement& side : row.sides) {
            // Sides without slices are passed over, since a row that simply has no floor says
            // nothing about whether the kernel can count.
            futexCounted = futexCounted && (side.slices.empty() || kernelPerOperation(side, kKernelFigures[0].second));
        }
    }
    if (!futexCounted) {
        out << "\nFutex calls could not be counted here (n/a): the kernel shows no syscalls:sys_enter_futex "
               "tracepoint or does not let this process open a perf counter on it. Voluntary context switches, "
               "a thread waiting on a lock or on I/O, are the nearest figure.\n";
    }
}

} // namespace

// The kernel members are written for every round, null where uncounted, because roundFromJson
// looks them up with at() and would throw if one were missing. The cost members appear only when
// costs are given, so only a round written with costs can be read back.
boost::json::object roundJson(const SliceResult& slice, const std::optional<OperationCosts>& costs) {
    boost::json::object round{{"operations", slice.operations}, {"seconds", slice.seconds}};
    for (const auto& [name, figure] : kKernelFigures) {
        const std::optional<std::uint64_t> count = figure(slice.kernel);
        round[name] = count ? boost::json::value(*count) : boost::json::value(nullptr);
    }
    if (costs) {
        round["allocations_per_op"] = costs->allocations;
        round["faults_per_op"] = costs->minorFaults;
    }
    return round;
}

std::pair<SliceResult, OperationCosts> roundFromJson(const boost::json::object& round) {
    SliceResult slice;
    // to_number throws when the value is no number or does not fit the type exactly, so a negative
    // or fractional count is rejected and not rounded.
    slice.operations = round.at("operations").to_number<std::uint64_t>();
    slice.seconds = round.at("seconds").to_number<double>();
    const boost::json::value& futexCalls = round.at("futex_calls");
    // Null is accepted for this count alone and restores the "not counted" state; the other two
    // kernel figures have to be numbers.
    slice.kernel.futexCalls =
        futexCalls.is_null() ? std::nullopt : std::optional(futexCalls.to_number<std::uint64_t>());
    slice.kernel.minorFaults = round.at("minor_faults").to_number<std::uint64_t>();
    slice.kernel.voluntarySwitches = round.at("voluntary_switches").to_number<std::uint64_t>();
    return {slice, {round.at("allocations_per_op").to_number<double>(), round.at("faults_per_op").to_number<double>()}};
}

void printTable(std::ostream& out, const RunDescription& run, const std::vector<RowMeasurement>& rows) {
    out << "Machine: " << run.cores << " cores (" << run.cpu << "), server " << run.server << ", libcurl "
        << run.curlVersion << ", " << run.buildType << " build; " << run.rounds << " rounds of " << run.sliceMs
        << " ms per side and row, order alternating; all clients send "
        << (run.userAgent.empty() ? std::string("no User-Agent") : "User-Agent " + run.userAgent) << ".\n\n";
    // The header, the alignment line and each row must agree on twelve cells, so a new column
    // means changing all three.
    out << "| Work | Library / hand-written (median, min–max) | Interquartile range | Library / idiomatic (median, "
           "min–max) | Library ops/s | Hand-written ops/s | Idiomatic ops/s | Library µs/op | Hand-written µs/op | "
           "Idiomatic µs/op | Allocations/op library / hand-written / idiomatic | Faults/op library / hand-written "
           "/ idiomatic |\n";
    out << "|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    for (const RowMeasurement& row : rows) {
        const SideMeasurement& library = row.sides.at(kLibrary);
        // Summarised here as well because ratioCell shows only the median and the extremes, while
        // the next column needs the quartiles.
        const Summary ratio = summarise(ratios(library, row.sides.at(kHandWritten)));
        out << "| " << row.work << " | " << ratioCell(ratios(library, row.sides.at(kHandWritten))) << " | "
            << fixed(ratio.lowerQuartile, 2) << "–" << fixed(ratio.upperQuartile, 2) << " | "
            << ratioCell(ratios(library, row.sides.at(kIdiomatic)));
        for (std::size_t side = 0; side < kClientSides; ++side) {
            out << " | " << readable(summarise(rates(row.sides.at(side))).median);
        }
        for (std::size_t side = 0; side < kClientSides; ++side) {
            out << " | " << readable(summarise(microsPerOperation(row.sides.at(side), row.threads)).median);
        }
        out << " | "
            << perSide(row, kClientSides,
                       [](const SideMeasurement& side) { return readable(side.perOperation.allocations); })
            << " | "
            << perSide(row, kClientSides,
                       [](const SideMeasurement& side) { return readable(side.perOperation.minorFaults); })
            << " |\n";
    }
    // Printed between the first table and the notes, whose closing text refers to "the first
    // table".
    printFloorAndKernelTable(out, rows);
    for (const RowMeasurement& row : rows) {
        const SideMeasurement& library = row.sides.at(kLibrary);
        const SideMeasurement& handWritten = row.sides.at(kHandWritten);
        // Zero means that the row does not count connections, so such rows get no sentence.
        if (library.connections != 0 || handWritten.connections != 0) {
            // The blank line keeps Markdown from reading the sentence as one more row of a table
            // above it.
            out << "\n"
                << row.work << ": at most " << library.connections << " connections open (library), "
                << handWritten.connections << " (hand-written), " << row.sides.at(kIdiomatic).connections
                << " (idiomatic).\n";
        }
        if (library.bytesOnWire != 0 || handWritten.bytesOnWire != 0) {
            out << "\n"
                << row.work << ": " << readable(static_cast<double>(library.bytesOnWire))
                << " bytes on the wire per operation (library), "
                << readable(static_cast<double>(handWritten.bytesOnWire)) << " (hand-written).\n";
        }
    }
    out << "\nA ratio above 1 means the library completed more operations per second. µs/op is the time one "
           "thread spends per operation (threads / rate). Allocations and minor page faults in the first table "
           "are counted on one thread; for processes that only write, over their slices. Of the floor's rate: "
           "each client's rate over the floor's, round by round (1 would be as fast as raw requests); – where "
           "the row has no floor.\n";
}

std::string toJson(const RunDescription& run, const std::vector<RowMeasurement>& rows) {
    boost::json::array rowsJson;
    for (const RowMeasurement& row : rows) {
        const SideMeasurement& library = row.sides.at(kLibrary);
        const SideMeasurement& floor = row.sides.at(kFloor);
        // Kept in a variable because the document holds both the summary and the single values, in
        // round order.
        const std::vector<double> rowRatios = ratios(library, row.sides.at(kHandWritten));
        boost::json::object rowJson{
            {"id", row.id},
            {"work", row.work},
            {"threads", row.threads},
            {"ratio", summaryJson(summarise(rowRatios))},
            {"ratios", boost::json::array(rowRatios.begin(), rowRatios.end())},
            {"ratio_to_idiomatic", summaryJson(summarise(ratios(library, row.sides.at(kIdiomatic))))},
        };
        boost::json::object ofFloor;
        for (std::size_t side = 0; side < kAllSides; ++side) {
            const SideMeasurement& measured = row.sides.at(side);
            // Only the floor can be absent as a side. A client without slices is still written as
            // an object, so readers can expect one for each client.
            const bool present = side != kFloor || !floor.slices.empty();
            rowJson[kSideKeys.at(side)] =
                present ? boost::json::value(sideJson(measured, row.threads)) : boost::json::value(nullptr);
            // The floor is not compared with itself, and without floor slices ofFloor stays empty
            // and is replaced by null below.
            if (side != kFloor && !floor.slices.empty()) {
                ofFloor[kSideKeys.at(side)] = summaryJson(summarise(ratios(measured, floor)));
            }
        }
        rowJson["of_floor"] = floor.slices.empty() ? boost::json::value(nullptr) : boost::json::value(ofFloor);
        rowsJson.push_back(std::move(rowJson));
    }
    const boost::json::object document{
        {"machine",
         boost::json::object{
             {"cores", run.cores}, {"cpu", run.cpu}, {"libcurl", run.curlVersion}, {"build_type", run.buildType}}},
        {"server", run.server},
        {"rounds", run.rounds},
        {"slice_ms", run.sliceMs},
        {"user_agent", run.userAgent},
        {"rows", std::move(rowsJson)},
    };
    return boost::json::serialize(document);
}

} // namespace SideBySide
