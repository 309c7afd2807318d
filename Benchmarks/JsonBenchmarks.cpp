// Costs of the JSON work that the client does per call: reading an all-settings
// answer and building the body of a write.
#include <Qelt/JSONNode.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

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

} // namespace
