// SPDX-FileCopyrightText: 2026 Velto Flashlight Developers
// SPDX-License-Identifier: LGPL-2.1-or-later
#include "results.h"

// Each figure adds itself to its Results' list as it is made, so the list follows the members'
// declaration order.
Figure::Figure(Results *results, const char *key, const char *meaning)
    : m_key(key)
    , m_meaning(meaning)
{
    results->m_figures.append(this);
}

// Every figure goes in by its key, plus the per-thread switches.
QJsonObject Results::toJson() const
{
    QJsonObject json;
    for (const Figure *figure : m_figures)
        json.insert(QLatin1String(figure->key()), figure->value());
    json.insert(QStringLiteral("idle_switches_by_thread"), idleSwitchesByThread);
    return json;
}
