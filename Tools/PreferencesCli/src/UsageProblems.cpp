#include "UsageProblems.h"

#include "Invocation.h"

#include <BrisvaneTools/UsageErrors.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace BrisvanePrefsCli {

namespace {

// "a, b or c"
std::string listed(const std::vector<std::string>& names, const char* lastJoint) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        text += (i == 0 ? "" : i + 1 == names.size() ? lastJoint : ", ") + names[i];
    }
    return text;
}

std::string subcommandChoices(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::App* subcommand : app.get_subcommands([](const CLI::App* /*any*/) { return true; })) {
        names.push_back(subcommand->get_name());
    }
    return listed(names, " or ");
}

// Short, lower-case and plain, as a mistyped subcommand is; anything else
// standing there may be a token or a password pasted in the wrong place.
bool looksLikeAWord(const std::string& text) {
    constexpr std::size_t kLongestWord = 16;
    const auto isLetter = [](char c) { return c >= 'a' && c <= 'z'; };
    return !text.empty() && text.size() <= kLongestWord && isLetter(text.front()) &&
           std::all_of(text.begin(), text.end(), [&isLetter](char c) { return isLetter(c) || c == '-' || c == '_'; });
}

std::string unknownSubcommand(const CLI::App& app, const std::string& given) {
    const std::string shown = looksLikeAWord(given) ? "'" + given + "'" : "(not shown, since it may be a secret)";
    return "unknown subcommand " + shown + "; expected " + subcommandChoices(app);
}

std::string missingOption(const CLI::Option& option) {
    const std::string fromEnv = option.get_envname().empty() ? "" : " (or set " + option.get_envname() + ")";
    return option.get_name() + " is required" + fromEnv;
}

// What is missing first: a required option, the subcommand, or the
// subcommand's arguments, in the order the parser checks them.
std::string whatIsMissing(const CLI::App& app, const CLI::Error& error) {
    const auto missing =
        app.get_options([](const CLI::Option* option) { return option->get_required() && option->count() == 0; });
    if (!missing.empty()) {
        return missingOption(*missing.front());
    }
    const std::vector<CLI::App*> chosen = app.get_subcommands();
    if (chosen.empty()) {
        return "a subcommand is required: " + subcommandChoices(app);
    }
    std::vector<std::string> arguments;
    for (const CLI::Option* positional :
         chosen.front()->get_options([](const CLI::Option* option) { return option->get_positional(); })) {
        arguments.push_back(positional->get_name());
    }
    return arguments.empty() ? error.what() : chosen.front()->get_name() + " needs " + listed(arguments, " and ");
}

// The one line that tells what is wrong with the command line. Arguments
// that fit nothing come first: a misspelt option leaves a required one
// missing, and that is not what needs fixing.
std::string usageProblem(const CLI::App& app, const CLI::Error& error) {
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        const std::vector<std::string> leftovers = app.remaining(true);
        if (std::any_of(leftovers.begin(), leftovers.end(), BrisvaneTools::looksLikeAnOption)) {
            return BrisvaneTools::unexpectedArguments(leftovers);
        }
        if (!leftovers.empty() && app.get_subcommands().empty()) {
            return unknownSubcommand(app, leftovers.front());
        }
        return whatIsMissing(app, error);
    }
    return BrisvaneTools::parserProblem(app, error);
}

} // namespace

std::string usageErrorMessage(const CLI::App* app, const CLI::Error& error) {
    return BrisvaneTools::usageErrorLines(kToolName, usageProblem(*app, error));
}

} // namespace BrisvanePrefsCli
