/*
 * Reading and writing check the theme against the same two names, so an unknown stored value such
 * as "purple" reads as "light".
 */
#include "ThemeSettings.h"

std::string ThemeSettings::theme() const {
    const auto [theme, read] = m_preferences.getPreference("theme");
    if (!read.isOk() || (theme != "light" && theme != "dark")) {
        return "light";
    }
    return theme;
}

bool ThemeSettings::setTheme(const std::string& theme) const {
    if (theme != "light" && theme != "dark") {
        return false;
    }
    return m_preferences.setPreference("theme", theme).isOk();
}
