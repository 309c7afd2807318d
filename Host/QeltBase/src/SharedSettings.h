#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace Qelt::detail {

// The settings behind the exported option and record classes, which hold one
// std::shared_ptr to them so that their layout never changes as settings are
// added. Null stands for every setting at its default; copies share the
// settings until one of them writes, which then takes a copy of its own.

template <class Settings> const Settings& readSettings(const std::shared_ptr<Settings>& settings) {
    static const Settings defaults{};
    return settings ? *settings : defaults;
}

template <class Settings> Settings& writableSettings(std::shared_ptr<Settings>& settings) {
    if (!settings) {
        settings = std::make_shared<Settings>();
    } else if (settings.use_count() != 1) {
        settings = std::make_shared<Settings>(*settings);
    }
    return *settings;
}

// Sets one field and returns the owner, for setters that chain.
template <class Owner, class Settings, class Value>
Owner& setSetting(Owner& owner, std::shared_ptr<Settings>& settings, Value Settings::*field,
                  std::type_identity_t<Value> value) {
    writableSettings(settings).*field = std::move(value);
    return owner;
}

} // namespace Qelt::detail
