// Costs of the JSON work that the client does per call: reading an all-settings
// answer and building the body of a write.
#include <Qelt/JSONNode.h>

#include <benchmark/benchmark.h>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#if defined(__linux__)
#include <sys/resource.h>
#endif

namespace {

// An all-settings answer with `count` settings: the even ones have a value
// under "results", the odd ones only a default under "errors".
std::string allSettingsAnswer(std::size_t count) {
    std::string results;
    std::string errors;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "\"setting." + std::to_string(i) + "\"";
        if (i % 2 == 0) {
            results += results.empty() ? "" : ",";
            results += R"({"setting_name":)" + name + R"(,"value":"value of )" + std::to_string(i) + R"("})";
        } else {
            errors += errors.empty() ? "" : ",";
            errors += R"({"setting":{"name":)" + name + R"(,"default":"default \")" + std::to_string(i) +
                      R"(\""},"message":"not set"})";
        }
    }
    return R"({"results":[)" + results + R"(],"errors":[)" + errors + "]}";
}

// The walk the client makes over an answer: defaults first, then values over them.
std::unordered_map<std::string, std::string> readAllSettings(const std::string& body) {
    std::unordered_map<std::string, std::string> settings;
    const Qelt::JSONNode doc(body);
    if (!doc.isValid()) {
        return settings;
    }
    const Qelt::JSONRef errors = doc["errors"];
    for (auto it = errors.begin(); it != errors.end(); ++it) { // NOLINT(modernize-loop-convert)
        const Qelt::JSONRef entry = *it;
        if (!entry.exists("setting")) {
            continue;
        }
        const Qelt::JSONRef setting = entry["setting"];
        if (!setting.exists("name") || !setting.exists("default")) {
            continue;
        }
        settings[setting["name"].asHString("")] = setting["default"].asHString("");
    }
    const Qelt::JSONRef results = doc["results"];
    for (auto it = results.begin(); it != results.end(); ++it) { // NOLINT(modernize-loop-convert)
        const Qelt::JSONRef entry = *it;
        if (!entry.exists("setting_name") || !entry.exists("value")) {
            continue;
        }
        settings[entry["setting_name"].asHString("")] = entry["value"].asHString("");
    }
    return settings;
}

void parseAndWalkAllSettings(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::string body = allSettingsAnswer(count);
    if (readAllSettings(body).size() != count) {
        state.SkipWithError("the answer does not read back as expected");
        return;
    }
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        auto settings = readAllSettings(body);
        benchmark::DoNotOptimize(settings);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(parseAndWalkAllSettings)->Arg(10)->Arg(100)->Arg(1000);

// The body of a write: {"value": <text>}. Every 32nd character is a quote, so
// the writer has escaping to do.
void buildWriteBody(benchmark::State& state) {
    std::string value(static_cast<std::size_t>(state.range(0)), 'x');
    for (std::size_t i = 31; i < value.size(); i += 32) {
        value[i] = '"';
    }
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        Qelt::JSONNode doc("{}");
        doc["value"] = value;
        std::string body = doc.stringify(false);
        benchmark::DoNotOptimize(body);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(buildWriteBody)->Arg(16)->Arg(std::int64_t{64} * 1024);

// Values of a large write: prose with nothing to escape, the same prose
// opening with a quote (where a writer that escapes byte by byte after the
// first escape is slowest), and prose with 1% of its characters to escape.
enum class WriteValue { Prose, LeadingQuote, OnePercentEscapes };

std::string writeValue(WriteValue kind, std::size_t size) {
    static constexpr std::string_view kProse = "The quick brown fox jumps over the lazy dog, twice; then it rests. ";
    std::string value;
    value.reserve(size);
    while (value.size() < size) {
        value.append(kProse.substr(0, size - value.size()));
    }
    if (kind == WriteValue::LeadingQuote) {
        value.front() = '"';
    } else if (kind == WriteValue::OnePercentEscapes) {
        static constexpr std::string_view kEscaped = "\"\\\n\t";
        for (std::size_t i = 50, n = 0; i < value.size(); i += 100, ++n) {
            value[i] = kEscaped[n % kEscaped.size()];
        }
    }
    return value;
}

// Minor page faults of the process so far: a heap that is trimmed and grown
// again on every write shows here more plainly than in the time.
double minorPageFaults() {
#if defined(__linux__)
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt);
#else
    return 0;
#endif
}

// The body of a write as the client builds it: assign, then stringify(false).
void writeBodyViaJSONNode(benchmark::State& state, WriteValue kind, std::size_t size) {
    const std::string value = writeValue(kind, size);
    const double faultsBefore = minorPageFaults();
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        Qelt::JSONNode body("{}");
        body["value"] = value;
        std::string text = body.stringify(false);
        benchmark::DoNotOptimize(text);
    }
    state.counters["pageFaults"] =
        benchmark::Counter(minorPageFaults() - faultsBefore, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

// The same body made with Boost.JSON alone, for comparison.
void writeBodyViaBoostJson(benchmark::State& state, WriteValue kind, std::size_t size) {
    const std::string value = writeValue(kind, size);
    const double faultsBefore = minorPageFaults();
    for (auto _ : state) { // NOLINT(clang-analyzer-deadcode.DeadStores)
        boost::json::object body;
        body["value"] = value;
        std::string text = boost::json::serialize(body);
        benchmark::DoNotOptimize(text);
    }
    state.counters["pageFaults"] =
        benchmark::Counter(minorPageFaults() - faultsBefore, benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

constexpr std::size_t k64KiB = std::size_t{64} * 1024;
constexpr std::size_t k1MiB = std::size_t{1024} * 1024;
BENCHMARK_CAPTURE(writeBodyViaJSONNode, prose64KiB, WriteValue::Prose, k64KiB);
BENCHMARK_CAPTURE(writeBodyViaBoostJson, prose64KiB, WriteValue::Prose, k64KiB);
BENCHMARK_CAPTURE(writeBodyViaJSONNode, leadingQuote64KiB, WriteValue::LeadingQuote, k64KiB);
BENCHMARK_CAPTURE(writeBodyViaBoostJson, leadingQuote64KiB, WriteValue::LeadingQuote, k64KiB);
BENCHMARK_CAPTURE(writeBodyViaJSONNode, prose1MiB, WriteValue::Prose, k1MiB);
BENCHMARK_CAPTURE(writeBodyViaBoostJson, prose1MiB, WriteValue::Prose, k1MiB);
BENCHMARK_CAPTURE(writeBodyViaJSONNode, onePercentEscapes1MiB, WriteValue::OnePercentEscapes, k1MiB);
BENCHMARK_CAPTURE(writeBodyViaBoostJson, onePercentEscapes1MiB, WriteValue::OnePercentEscapes, k1MiB);

} // namespace
